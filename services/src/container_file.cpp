// Whole-file reading and atomic replacement for containers. POSIX calls are
// used directly: they report failures as values (no exceptions), and they are
// the only way to fsync a file and rename it over its target.
//
// Replacing a file, and what each step guards against:
//   1. create a fresh temporary `<target>.<unique>.tmp` beside the target with
//      O_EXCL, so concurrent writers never share one;
//   2. write every byte, then fsync, so the data is on disk before it has a name;
//   3. rename over the target: readers see the old file or the new one, never
//      a mix, even if the process dies at any point;
//   4. on any failure, remove the temporary; the target was never touched.
#include <atomic>
#include <cerrno>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errc.hpp"
#include "vor/container.hpp"

namespace vor::rt {
namespace {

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
std::string temporary_name(const std::string& target) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return target + "." + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + "." +
         std::to_string(random() & 0xFFFFFF) + ".tmp";
}

// Makes the rename itself durable. The new file is already in place when this
// runs, so a failure here loses nothing and is not reported.
void sync_folder(const std::filesystem::path& target) {
  auto folder = target.parent_path();
  FileDescriptor dir(open_retrying(folder.empty() ? "." : folder.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) ::fsync(dir.fd);
}

// Writes and syncs the temporary; the caller removes it when this fails.
bool fill_temporary(FileDescriptor& file, const std::string& target,
                    std::span<const std::byte> bytes) {
  // Keep the permissions of a file being replaced; a new file gets the
  // ordinary 0666 less the umask, applied by open.
  struct stat existing;
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    if (::fchmod(file.fd, existing.st_mode & 0777) != 0) return false;
  }
  if (!write_all(file.fd, bytes)) return false;
  if (::fsync(file.fd) != 0) return false;
  return file.close_checked();
}

}  // namespace

std::expected<std::vector<std::byte>, vor::error> Container::read(
    const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; anything but a regular
  // file (a directory, a device that never ends) is refused before reading.
  FileDescriptor file(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) return io_failure();
  struct stat info;
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return io_failure();

  std::vector<std::byte> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  // Read to the end of file rather than to the size seen by fstat: a file
  // that changes meanwhile yields what was read, and the checksum decides.
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() + 4096);
    ssize_t got = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_failure();
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

std::expected<void, vor::error> Container::write(const std::filesystem::path& path,
                                                 std::span<const std::byte> bytes) {
  if (path.empty() || !path.has_filename()) return io_failure();
  const std::string target = path.string();

  std::string temporary;
  FileDescriptor file;
  for (int attempt = 0; attempt < 16 && file.fd < 0; ++attempt) {
    temporary = temporary_name(target);
    file.fd = open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file.fd < 0 && errno != EEXIST) return io_failure();
  }
  if (file.fd < 0) return io_failure();

  if (!fill_temporary(file, target, bytes) || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return io_failure();
  }
  sync_folder(path);
  return {};
}

}  // namespace vor::rt
