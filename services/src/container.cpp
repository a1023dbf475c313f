// Packing and unpacking of the checksummed container. The byte layout is
// documented beside Container in the public header; the offsets below
// must follow it field for field.
#include <algorithm>
#include <cstring>

#include <boost/crc.hpp>

#include "byte_order.hpp"
#include "base/errc.hpp"
#include "vor/container.hpp"

namespace vor::rt {
namespace {

// Fixed part after the magic: format 4, schema 4, scalar_size 1, scalar_kind 1,
// model_nodes 4, model_digest 8, payload_crc 4, payload length 8.
constexpr std::size_t fixed_header_size = 34;

std::uint32_t payload_checksum(std::span<const std::byte> payload) {
  boost::crc_32_type crc;
  crc.process_bytes(payload.data(), payload.size());
  return crc.checksum();
}

[[gnu::cold]] std::unexpected<vor::error> refuse(errc code) {
  return std::unexpected(vor::error{code});
}

}  // namespace

std::vector<std::byte> Container::pack(std::string_view magic, const FileHeader& header,
                                       std::span<const std::byte> payload) {
  std::vector<std::byte> out;
  out.reserve(magic.size() + fixed_header_size + payload.size());
  for (char c : magic) out.push_back(static_cast<std::byte>(c));
  detail::put_le(out, header.format, 4);
  detail::put_le(out, header.schema, 4);
  detail::put_le(out, header.scalar_size, 1);
  detail::put_le(out, header.scalar_kind, 1);
  detail::put_le(out, header.model_nodes, 4);
  detail::put_le(out, header.model_digest, 8);
  detail::put_le(out, payload_checksum(payload), 4);
  detail::put_le(out, payload.size(), 8);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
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

  std::size_t at = magic.size();
  auto field = [&](std::size_t width) {
    std::uint64_t value = detail::get_le(bytes, at, width);
    at += width;
    return value;
  };
  FileHeader header;
  header.magic = std::string_view(reinterpret_cast<const char*>(bytes.data()), magic.size());
  header.format = static_cast<std::uint32_t>(field(4));
  header.schema = static_cast<std::uint32_t>(field(4));
  header.scalar_size = static_cast<std::uint8_t>(field(1));
  header.scalar_kind = static_cast<std::uint8_t>(field(1));
  header.model_nodes = static_cast<std::uint32_t>(field(4));
  header.model_digest = field(8);
  header.payload_crc = static_cast<std::uint32_t>(field(4));
  std::uint64_t payload_size = field(8);

  // The stated length must account for every remaining byte, no more and no
  // less; comparing against the remainder cannot overflow.
  if (payload_size != bytes.size() - at) return refuse(errc::archive_corrupt);
  auto payload = bytes.subspan(at);
  if (payload_checksum(payload) != header.payload_crc) return refuse(errc::archive_corrupt);
  return std::pair{header, payload};
}

}  // namespace vor::rt
