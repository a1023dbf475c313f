// Packing and unpacking of the checksummed container. The byte layout is
// documented beside Container in the public header; the offsets below
// must follow it field for field.
#include "vor/container.hpp"

#include <algorithm>
#include <boost/crc.hpp>
#include <cstring>

#include "base/byte_order.hpp"
#include "base/errc.hpp"

namespace vor::rt {
namespace {

// Fixed part after the magic: format 4, schema 4, scalar_size 1, scalar_kind 1,
// model_nodes 4, model_digest 8, payload_crc 4, payload length 8.
constexpr std::size_t fixed_header_size = Container::header_size;
static_assert(fixed_header_size == 4 + 4 + 1 + 1 + 4 + 8 + 4 + 8);

std::uint32_t payload_checksum(std::span<const std::byte> payload) {
  boost::crc_32_type crc;
  crc.process_bytes(payload.data(), payload.size());
  return crc.checksum();
}

[[gnu::cold]] std::unexpected<vor::error> refuse(errc code) {
  return std::unexpected(vor::error{code});
}

}  // namespace

std::vector<std::byte> Container::pack(std::string_view magic,
                                       const FileHeader& header,
                                       std::span<const std::byte> payload) {
  std::vector<std::byte> out;
  out.reserve(magic.size() + fixed_header_size + payload.size());
  for (char c : magic) out.push_back(static_cast<std::byte>(c));
  append_le(out, header.format);
  append_le(out, header.schema);
  append_le(out, header.scalar_size);
  append_le(out, header.scalar_kind);
  append_le(out, header.model_nodes);
  append_le(out, header.model_digest);
  append_le(out, payload_checksum(payload));
  append_le(out, std::uint64_t{payload.size()});
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::pair<FileHeader, std::uint64_t> Container::parse_header(std::span<const std::byte> bytes,
                                                             std::size_t magic_size) {
  std::size_t at = magic_size;
  auto field = [&]<class U>(U& value) {
    value = load_le<U>(bytes.subspan(at));
    at += sizeof(U);
  };
  FileHeader header;
  field(header.format);
  field(header.schema);
  field(header.scalar_size);
  field(header.scalar_kind);
  field(header.model_nodes);
  field(header.model_digest);
  field(header.payload_crc);
  std::uint64_t payload_size = 0;
  field(payload_size);
  return {header, payload_size};
}

std::expected<std::pair<FileHeader, std::span<const std::byte>>, vor::error> Container::unpack(
    std::span<const std::byte> bytes, std::string_view magic) {
  // Whatever part of the magic is present must match: a different opening is
  // another kind of file, while a matching but cut-short one is a damaged
  // container (an empty file included).
  std::size_t present = std::min(bytes.size(), magic.size());
  if (present > 0 && std::memcmp(bytes.data(), magic.data(), present) != 0) {
    return refuse(errc::bad_archive);
  }
  if (bytes.size() < magic.size() + fixed_header_size) return refuse(errc::archive_corrupt);

  auto [header, payload_size] = parse_header(bytes, magic.size());
  header.magic = std::string_view(reinterpret_cast<const char*>(bytes.data()), magic.size());
  const std::size_t at = magic.size() + fixed_header_size;

  // The stated length must account for every remaining byte, no more and no
  // less; comparing against the remainder cannot overflow.
  if (payload_size != bytes.size() - at) return refuse(errc::archive_corrupt);
  auto payload = bytes.subspan(at);
  if (payload_checksum(payload) != header.payload_crc) return refuse(errc::archive_corrupt);
  return std::pair{header, payload};
}

}  // namespace vor::rt
