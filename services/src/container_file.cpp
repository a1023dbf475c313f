// Whole-file reading and atomic replacement for containers. POSIX calls are
// used directly: they report failures as values (no exceptions), and they are
// the only way to fsync a file and rename it over its target.
//
// Replacing a file, and what each step guards against:
//   1. create a fresh temporary `<name>.<unique>.tmp` beside the target with
//      O_EXCL, so concurrent writers never share one, at mode 0600 (less the
//      umask): from the first moment only this user can open it, so nobody
//      else can hold a descriptor to it that outlives the rename;
//   2. write every byte, give the file its final permissions, then fsync, so
//      the data is on disk before it has its name;
//   3. rename over the target: readers see the old file or the new one, never
//      a mix, even if the process dies at any point;
//   4. on any failure, remove the temporary; the target was never touched;
//   5. only a regular file (or nothing; or, when links are not followed, a
//      symbolic link itself) is ever replaced, checked before writing and
//      again just before the rename.
// Every step after the target is found works relative to a descriptor of
// its folder (fstatat, openat, renameat), so a folder renamed or replaced
// meanwhile cannot redirect the temporary or the rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "base/byte_order.hpp"
#include "base/errc.hpp"
#include "vor/container.hpp"

namespace vor::rt {
namespace {

// Fixed part of a container header after the magic (see vor/container.hpp).
constexpr std::size_t fixed_header_size = 34;

[[gnu::cold]] std::unexpected<vor::error> io_failure() {
  return std::unexpected(vor::error{errc::archive_io});
}

// Closes a descriptor when it goes out of scope, unless released.
struct FileDescriptor {
  int fd = -1;
  FileDescriptor() = default;
  explicit FileDescriptor(int value) : fd(value) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and reports whether the close succeeded (it can report a
  // deferred write error, so a writer must check it).
  bool close_checked() {
    int result = ::close(fd);
    fd = -1;
    return result == 0;
  }
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

// A name no other writer of this or another process is using right now: the
// process id, a per-process counter and a random word. O_EXCL settles the
// rare collision, and the caller retries with the next name.
std::string temporary_name(std::string_view name) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return std::string(name) + "." + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + "." +
         std::to_string(random() & 0xFFFFFF) + ".tmp";
}

// The permissions of a new file: 0666 less the umask. The umask is read from
// /proc (setting it to read it back would race with other threads creating
// files); where that fails, owner read and write, the narrower choice.
mode_t new_file_mode() {
  FileDescriptor status(open_retrying("/proc/self/status", O_RDONLY | O_CLOEXEC));
  char text[4096];
  ssize_t got = status.fd >= 0 ? ::read(status.fd, text, sizeof text - 1) : -1;
  if (got > 0) {
    const std::string_view view(text, static_cast<std::size_t>(got));
    const std::size_t at = view.find("\nUmask:\t");
    if (at != std::string_view::npos && at + 12 <= view.size()) {
      mode_t mask = 0;
      auto [end, error] = std::from_chars(view.data() + at + 8, view.data() + at + 12, mask, 8);
      if (error == std::errc{} && end == view.data() + at + 12) return 0666 & ~mask;
    }
  }
  return 0600;
}

// What is at `name` in `folder`, by the rules of a write: nothing or a
// regular file (its permissions) or a symbolic link (replaced itself); false
// for anything else, or when it cannot be seen.
struct Target {
  bool replaceable = false;
  std::optional<mode_t> regular_mode;
};
Target look_at(int folder, const char* name) {
  struct stat here;
  if (::fstatat(folder, name, &here, AT_SYMLINK_NOFOLLOW) != 0) return {errno == ENOENT, {}};
  if (S_ISREG(here.st_mode)) return {true, here.st_mode & 0777};
  return {S_ISLNK(here.st_mode), {}};
}

// Writes the temporary, gives it its final permissions and syncs it; the
// caller removes it when this fails.
bool fill_temporary(FileDescriptor& file, std::span<const std::byte> bytes, mode_t mode) {
  if (!write_all(file.fd, bytes)) return false;
  if (::fchmod(file.fd, mode) != 0) return false;
  if (::fsync(file.fd) != 0) return false;
  return file.close_checked();
}

// Reads up to `wanted` bytes into bytes[filled...]; the new fill, which is
// short only at end of file.
std::expected<std::size_t, vor::error> read_up_to(int fd,
                                                  std::vector<std::byte>& bytes,
                                                  std::size_t filled,
                                                  std::size_t wanted) {
  while (filled < wanted) {
    ssize_t got = ::read(fd, bytes.data() + filled, wanted - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_failure();
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

// The file a write replaces: `path` itself when nothing or a regular file is
// there; for a symbolic link, the regular file it finally names, so the link
// stays and points to the new file (or, not following links, the link
// itself). Anything else at the path (a folder, a FIFO, a device node, a
// socket, a link to one of those, a dangling link) is refused: renaming over
// it would destroy something that is not ours.
std::expected<std::filesystem::path, vor::error> replaceable(const std::filesystem::path& path,
                                                             bool follow_links) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status here = fs::symlink_status(path, error);
  if (here.type() == fs::file_type::not_found) return path;
  if (error) return io_failure();
  if (here.type() == fs::file_type::regular) return path;
  if (here.type() != fs::file_type::symlink) return io_failure();
  if (!follow_links) return path;
  fs::path target = fs::canonical(path, error);
  if (error || fs::status(target, error).type() != fs::file_type::regular || error) {
    return io_failure();
  }
  return target;
}

}  // namespace

std::expected<std::vector<std::byte>, vor::error> Container::read(const std::filesystem::path& path,
                                                                  std::string_view magic) {
  // O_NONBLOCK keeps a FIFO from blocking the open; anything but a regular
  // file (a directory, a device that never ends) is refused before reading.
  FileDescriptor file(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) return io_failure();
  struct stat info;
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return io_failure();

  // Never more than the size seen at open: a file that another process keeps
  // growing yields that snapshot (then a changed file fails its checksum),
  // not an endless read.
  std::size_t limit = static_cast<std::size_t>(info.st_size);
  std::vector<std::byte> bytes;
  std::size_t filled = 0;
  const std::size_t header = magic.size() + fixed_header_size;
  if (!magic.empty() && limit > header) {
    // Nor more than the header promises, plus one byte, so that a file with
    // bytes after its payload still shows as damaged without being read.
    bytes.resize(header);
    auto got = read_up_to(file.fd, bytes, 0, header);
    if (!got) return std::unexpected(got.error());
    filled = *got;
    if (filled == header) {
      const auto payload = load_le<std::uint64_t>(std::span(bytes).subspan(header - 8));
      if (payload < limit - header) limit = header + static_cast<std::size_t>(payload) + 1;
    }
  }
  bytes.resize(limit);
  auto got = read_up_to(file.fd, bytes, filled, limit);
  if (!got) return std::unexpected(got.error());
  bytes.resize(*got);
  return bytes;
}

std::expected<void, vor::error> Container::write(const std::filesystem::path& path,
                                                 std::span<const std::byte> bytes,
                                                 const WriteOptions& options) {
  if (path.empty() || !path.has_filename()) return io_failure();
  auto replaced = replaceable(path, options.follow_links);
  if (!replaced) return std::unexpected(replaced.error());
  // The link rule is settled: the folder writer replaces what is at the
  // final name, a link there included.
  const std::filesystem::path folder_path = replaced->parent_path();
  FileDescriptor folder(open_retrying(folder_path.empty() ? "." : folder_path.c_str(),
                                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return io_failure();
  return write(folder.fd, replaced->filename().string(), bytes, options);
}

std::expected<void, vor::error> Container::write(int folder,
                                                 std::string_view name,
                                                 std::span<const std::byte> bytes,
                                                 const WriteOptions& options) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return io_failure();
  }
  const std::string target(name);
  const Target before = look_at(folder, target.c_str());
  if (!before.replaceable) return io_failure();
  const mode_t mode = options.permissions   ? static_cast<mode_t>(*options.permissions) & 0777
                      : before.regular_mode ? *before.regular_mode
                                            : new_file_mode();

  std::string temporary;
  FileDescriptor file;
  for (int attempt = 0; attempt < 16 && file.fd < 0; ++attempt) {
    temporary = temporary_name(name);
    do {
      file.fd = ::openat(folder,
                         temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         mode_t{0600});
    } while (file.fd < 0 && errno == EINTR);
    if (file.fd < 0 && errno != EEXIST) return io_failure();
  }
  if (file.fd < 0) return io_failure();

  // Checked again just before the rename, which would replace whatever has
  // appeared at the target meanwhile.
  if (!fill_temporary(file, bytes, mode) || !look_at(folder, target.c_str()).replaceable ||
      ::renameat(folder, temporary.c_str(), folder, target.c_str()) != 0) {
    ::unlinkat(folder, temporary.c_str(), 0);
    return io_failure();
  }
  // Makes the rename itself durable. The new file is already in place, so a
  // failure here loses nothing and is not reported.
  ::fsync(folder);
  return {};
}

}  // namespace vor::rt
