// Checksummed file framing: pack/unpack, read/write.
//
//   auto bytes = vor::rt::detail::Container::pack("vorgraph", header, payload);
//   if (auto ok = vor::rt::detail::Container::write(path, bytes); !ok) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errc.hpp"

namespace vor::rt {

// File framing.
//
// Byte layout of a container, every integer little-endian whatever the host:
//
//   offset     size  field
//   0          M     magic, the bytes of the magic string (M = its length)
//   M          4     format
//   M+4        4     schema
//   M+8        1     scalar_size
//   M+9        1     scalar_kind
//   M+10       4     model_nodes
//   M+14       8     model_digest
//   M+22       4     payload_crc: CRC-32 (the zip/PNG polynomial, reflected,
//                    initial and final value 0xFFFFFFFF) of the payload bytes
//   M+26       8     payload length L
//   M+34       L     payload
//
// The file ends exactly after the payload. unpack refuses with bad_archive
// when the bytes present differ from the magic, and with archive_corrupt when
// the file is shorter than M+34 bytes (an empty file included), when L does
// not equal the number of bytes after the header, or when the checksum of the
// payload differs from payload_crc. The header's own fields are not checked
// here: their values are the caller's to judge.
struct FileHeader {
  std::string_view magic;
  std::uint32_t format = 0;
  std::uint32_t schema = 0;
  std::uint8_t scalar_size = 0;
  std::uint8_t scalar_kind = 0;
  std::uint32_t model_nodes = 0;
  std::uint64_t model_digest = 0;
  std::uint32_t payload_crc = 0;
};

// How Container::write treats the file it replaces.
struct WriteOptions {
  // true: a symbolic link at the path is followed (below). false: the link
  // itself is replaced by the new file, and nothing it names is touched.
  bool follow_links = true;
  // Set: the new file gets exactly these permissions, whatever the umask and
  // whatever the replaced file had. Unset: a replaced file's permissions are
  // kept and a new file gets 0666 less the umask.
  std::optional<std::filesystem::perms> permissions;
};

struct Container {
  // magic + header + payload, with payload_crc set to the payload's checksum.
  static std::vector<std::byte> pack(std::string_view magic,
                                     const FileHeader& header,
                                     std::span<const std::byte> payload);
  // The header (its magic a view into `bytes`) and a view of the payload.
  // bad_archive: wrong magic; archive_corrupt: short, inconsistent or bad checksum.
  static std::expected<std::pair<FileHeader, std::span<const std::byte>>, vor::error> unpack(
      std::span<const std::byte> bytes, std::string_view magic);
  // The whole file as it was when opened (bytes appended meanwhile are not
  // read); archive_io when it cannot be read. With a magic, no more than the
  // header of a container with that magic promises (plus one byte, which
  // unpack then finds too many).
  static std::expected<std::vector<std::byte>, vor::error> read(const std::filesystem::path& path,
                                                                std::string_view magic = {});
  // Replaces the file atomically (temporary file in the same folder, synced,
  // then renamed over the target); archive_io on failure, leaving any earlier
  // file untouched and no temporary behind. A replaced file keeps its
  // permissions. Only a regular file is replaced: anything else at `path`
  // (a folder, FIFO, device node or socket) is refused with archive_io. A
  // symbolic link is followed: the regular file it names is replaced and
  // the link kept; a link to anything else, or to nothing, is refused.
  // read refuses anything but a regular file (folders, FIFOs, devices).
  // `options` changes the link and permission rules (WriteOptions).
  static std::expected<void, vor::error> write(const std::filesystem::path& path,
                                               std::span<const std::byte> bytes,
                                               const WriteOptions& options = {});
};

}  // namespace vor::rt
