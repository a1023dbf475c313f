// PrivateFolder: a folder that only this user can change, held open by
// descriptor (vor/container.hpp). The checks, in order:
//   1. the path is a usable name (not empty, no embedded NUL, which the
//      system calls would silently cut the name at);
//   2. with `create`, a missing folder is made at mode 0700;
//   3. its own name is opened with O_DIRECTORY | O_NOFOLLOW: a symbolic link
//      there, or anything that is not a directory, is refused;
//   4. the open folder (fstat, so no rename in between can swap it) is owned
//      by the effective user and grants no write permission to its group or
//      to others.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "vor/container.hpp"

namespace vor::rt {

std::expected<PrivateFolder, PrivateFolder::Problem> PrivateFolder::open(
    const std::filesystem::path& path, bool create) {
  const std::string& name = path.native();
  if (name.empty() || name.find('\0') != std::string::npos)
    return std::unexpected(Problem::unusable);
  if (create) ::mkdir(name.c_str(), 0700);  // an existing entry is judged below
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int failure = errno;
    struct stat here;
    if (failure == ENOENT) return std::unexpected(Problem::missing);
    if (::lstat(name.c_str(), &here) != 0) return std::unexpected(Problem::unusable);
    if (S_ISLNK(here.st_mode)) return std::unexpected(Problem::link);
    if (!S_ISDIR(here.st_mode)) return std::unexpected(Problem::not_a_folder);
    return std::unexpected(Problem::unusable);
  }
  PrivateFolder folder(fd);
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) return std::unexpected(Problem::unusable);
  if (info.st_uid != ::geteuid()) return std::unexpected(Problem::foreign_owner);
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::unexpected(Problem::open_to_others);
  return folder;
}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PrivateFolder::~PrivateFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::string_view describe(PrivateFolder::Problem problem) {
  using enum PrivateFolder::Problem;
  switch (problem) {  // one phrase per problem
    case missing: return "does not exist";
    case link: return "is a symbolic link";
    case not_a_folder: return "is not a folder";
    case foreign_owner: return "is owned by another user";
    case open_to_others: return "is writable by its group or by others";
    case unusable: break;
  }
  return "cannot be opened as a folder";
}

}  // namespace vor::rt
