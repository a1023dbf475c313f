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
  // Writes into a folder descriptor never follow a link at the name.
  bool follow_links = true;
  // Set: the new file gets exactly these permissions, whatever the umask and
  // whatever the replaced file had. Unset: a replaced file's permissions are
  // kept and a new file gets 0666 less the umask.
  std::optional<std::filesystem::perms> permissions;
};

// A folder only this user can change, held open: a directory (not a symbolic
// link to one: its own name is opened without following links) owned by the
// effective user and writable by nobody else. Files in it are reached
// through its descriptor (openat, renameat), so whatever is renamed or
// planted at the folder's path later does not redirect them. Folders above
// it are not checked.
//
//   auto folder = PrivateFolder::open(dir, /*create=*/true);
//   if (!folder) return;                        // describe(folder.error())
//   Container::write(folder->descriptor(), "entry.bin", bytes, options);
class PrivateFolder {
 public:
  // Why a path is not a private folder.
  enum class Problem : std::uint8_t {
    missing,         // nothing at the path
    link,            // a symbolic link
    not_a_folder,    // a file, FIFO, device node or socket
    foreign_owner,   // owned by another user
    open_to_others,  // writable by its group or by others
    unusable,        // empty, an embedded NUL, or it cannot be opened
  };
  // create: a missing folder is made first (mode 0700, one level).
  static std::expected<PrivateFolder, Problem> open(const std::filesystem::path& path, bool create);
  int descriptor() const noexcept { return fd_; }

  PrivateFolder(PrivateFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder();

 private:
  explicit PrivateFolder(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

// A short phrase for a problem ("is writable by its group or by others").
std::string_view describe(PrivateFolder::Problem problem);

struct Container {
  // Bytes of the header after the magic: format through payload length.
  static constexpr std::size_t header_size = 34;
  // The header fields after a magic of `magic_size` bytes as they stand
  // (nothing checked, the magic left empty) and the stated payload length.
  // `bytes` holds at least magic_size + header_size bytes.
  //   auto [header, length] = Container::parse_header(bytes, magic.size());
  static std::pair<FileHeader, std::uint64_t> parse_header(std::span<const std::byte> bytes,
                                                           std::size_t magic_size);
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
  //
  // The temporary is created with O_EXCL at mode 0600 (less the umask), so
  // no other user can open it while it is written; it gets its final
  // permissions only once every byte is in it, just before the rename.
  static std::expected<void, vor::error> write(const std::filesystem::path& path,
                                               std::span<const std::byte> bytes,
                                               const WriteOptions& options = {});
  // The same inside an open folder (a PrivateFolder's descriptor): `name` is
  // one path component, reached only through `folder` (fstatat, openat,
  // renameat). A symbolic link at the name is replaced itself, never
  // followed; anything else but a regular file there is refused.
  static std::expected<void, vor::error> write(int folder,
                                               std::string_view name,
                                               std::span<const std::byte> bytes,
                                               const WriteOptions& options = {});
};

}  // namespace vor::rt
