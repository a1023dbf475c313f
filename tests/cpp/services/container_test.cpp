#include "vor/container.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/errc.hpp"

// The writer's fchmod calls, seen from inside: while `watching`, each
// records the permissions its file had until then, and whether the file had
// a name (anybody who may open it could be holding it). The test binary's
// definition takes the place of the C library's for the writer, which links
// into it statically.
namespace fchmod_probe {
std::atomic<bool> watching{false};
std::mutex lock;
std::vector<mode_t> modes_before;  // of files with a name, guarded by `lock`
}  // namespace fchmod_probe

extern "C" int fchmod(int fd, mode_t mode) {
  if (fchmod_probe::watching.load()) {
    struct stat info;
    if (::fstat(fd, &info) == 0 && info.st_nlink > 0) {
      std::lock_guard hold(fchmod_probe::lock);
      fchmod_probe::modes_before.push_back(info.st_mode & 07777);
    }
  }
  return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}

namespace vor::rt::detail {
namespace {

namespace fs = std::filesystem;

// A string literal passed here ends at its first zero byte, because string_view measures it that
// way.
std::vector<std::byte> bytes_of(std::string_view text) {
  std::vector<std::byte> out;
  for (char c : text) out.push_back(static_cast<std::byte>(c));
  return out;
}

// The larger fields use differing bytes, so a swapped byte order would show. Magic and payload_crc
// are not set: pack gets the magic as an argument, and the checksum is compared after unpacking.
FileHeader sample_header() {
  FileHeader header;
  header.format = 3;
  header.schema = 0x888E6453;
  header.scalar_size = 8;
  header.scalar_kind = 1;
  header.model_nodes = 0x01020304;
  header.model_digest = 0x0102030405060708;
  return header;
}

TEST(Container, PacksALittleEndianLayoutAndUnpacksItBack) {
  auto payload = bytes_of("payload bytes");
  auto packed = Container::pack("vorgraph", sample_header(), payload);
  // 8 bytes of magic and 34 of header. Within the header the digest starts at 14, the checksum at
  // 22 and the payload length at 26, and the tests below patch bytes by these offsets.
  ASSERT_EQ(packed.size(), 8 + 34 + payload.size());
  // format 3 right after the magic, least significant byte first; the
  // payload length just before the payload.
  EXPECT_EQ(packed[8], std::byte{3});
  EXPECT_EQ(packed[9], std::byte{0});
  EXPECT_EQ(packed[8 + 14], std::byte{0x08});  // model_digest, low byte
  EXPECT_EQ(packed[8 + 26], std::byte{13});    // payload length, low byte

  auto unpacked = Container::unpack(packed, "vorgraph");
  ASSERT_TRUE(unpacked);
  const auto& [header, view] = *unpacked;
  EXPECT_EQ(header.magic, "vorgraph");
  // The unpacked magic points into packed instead of owning a copy, as does the payload view
  // below, so packed must outlive both.
  EXPECT_EQ(header.magic.data(), reinterpret_cast<const char*>(packed.data()));
  EXPECT_EQ(header.format, 3u);
  EXPECT_EQ(header.schema, 0x888E6453u);
  EXPECT_EQ(header.scalar_size, 8u);
  EXPECT_EQ(header.scalar_kind, 1u);
  EXPECT_EQ(header.model_nodes, 0x01020304u);
  EXPECT_EQ(header.model_digest, 0x0102030405060708u);
  EXPECT_EQ(header.payload_crc, 0xD8B6A5AAu);  // zlib.crc32(b"payload bytes")
  EXPECT_EQ(view.data(), packed.data() + 8 + 34);
  EXPECT_TRUE(std::equal(view.begin(), view.end(), payload.begin(), payload.end()));

  // A payload of no bytes is valid and comes back as an empty view, not as an error.
  auto empty = Container::pack("vorgraph", sample_header(), {});
  auto unpacked_empty = Container::unpack(empty, "vorgraph");
  ASSERT_TRUE(unpacked_empty);
  EXPECT_TRUE(unpacked_empty->second.empty());
}

TEST(Container, RefusesEveryTruncationAsCorrupt) {
  auto packed = Container::pack("vorgraph", sample_header(), bytes_of("some payload"));
  // The cuts fall inside the magic, the header and the payload, and include an input of no bytes
  // at all.
  for (std::size_t length = 0; length < packed.size(); ++length) {
    auto result = Container::unpack(std::span(packed).first(length), "vorgraph");
    ASSERT_FALSE(result) << length;
    EXPECT_EQ(result.error().code, errc::archive_corrupt) << length;
  }
}

TEST(Container, RefusesDamageAsCorruptAndAnotherMagicAsBadArchive) {
  auto packed = Container::pack("vorgraph", sample_header(), bytes_of("some payload"));
  // Gives an empty optional on success, so an archive accepted by mistake fails the comparison
  // instead of having its absent error read.
  auto code_of = [](std::span<const std::byte> bytes) {
    auto result = Container::unpack(bytes, "vorgraph");
    return result ? std::optional<errc>{} : std::optional{result.error().code};
  };
  auto flipped = packed;
  // Changes one payload bit while the stored checksum stays as it was.
  flipped.back() ^= std::byte{0x01};
  EXPECT_EQ(code_of(flipped), errc::archive_corrupt);
  auto wrong_crc = packed;
  // The reverse case: the payload is intact and the low byte of the stored checksum is changed.
  wrong_crc[8 + 22] ^= std::byte{0x80};
  EXPECT_EQ(code_of(wrong_crc), errc::archive_corrupt);
  auto longer = packed;
  // The stated length must match exactly, so even one extra byte at the end is refused.
  longer.push_back(std::byte{0});
  EXPECT_EQ(code_of(longer), errc::archive_corrupt);
  auto huge_length = packed;
  // Sets the top byte of the little-endian length, so the 12 stated bytes become a number far
  // beyond the data at hand.
  huge_length[8 + 33] = std::byte{0xFF};  // payload length near 2^64
  EXPECT_EQ(code_of(huge_length), errc::archive_corrupt);

  auto other = packed;
  other[0] = std::byte{'V'};
  EXPECT_EQ(code_of(other), errc::bad_archive);
  // An input shorter than the magic is judged by the bytes it has: these four differ from it,
  // while "vorg" below is its beginning and so counts as a cut archive.
  EXPECT_EQ(code_of(bytes_of("PK\x03\x04")), errc::bad_archive);
  EXPECT_EQ(code_of(bytes_of("vorg")), errc::archive_corrupt);
}

// A fresh folder per test, removed afterwards.
class ContainerFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's folders.
    folder_ = fs::temp_directory_path() /
              ("vor_container_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left, so that entries()
    // starts from zero.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Counts direct children only; a nested folder adds nothing beyond its parent.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder_), {}));
  }

  fs::path folder_;
};

TEST_F(ContainerFile, WritesAndReadsBackTheSameBytes) {
  auto packed = Container::pack("vorgraph", sample_header(), bytes_of("payload"));
  auto path = folder_ / "model.vor";
  ASSERT_TRUE(Container::write(path, packed));
  auto again = Container::pack("vorgraph", sample_header(), bytes_of("another payload"));
  ASSERT_TRUE(Container::write(path, again));  // replaces
  auto read = Container::read(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, again);
  EXPECT_EQ(entries(), 1u);  // no temporary left behind

  // Writing no bytes still creates a file, and reading it succeeds with an empty result.
  ASSERT_TRUE(Container::write(folder_ / "empty", {}));
  auto empty = Container::read(folder_ / "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(ContainerFile, ReportsInputOutputFailuresAsArchiveIo) {
  auto packed = bytes_of("data");
  // Both helpers expect a failure and go straight to error(), so use them only for paths that must
  // fail.
  auto read_code = [](const fs::path& path) { return Container::read(path).error().code; };
  auto write_code = [&](const fs::path& path) {
    return Container::write(path, packed).error().code;
  };
  EXPECT_EQ(read_code(folder_ / "missing"), errc::archive_io);
  EXPECT_EQ(read_code(folder_), errc::archive_io);
  EXPECT_EQ(read_code(""), errc::archive_io);
  EXPECT_EQ(write_code(folder_ / "missing" / "file"), errc::archive_io);
  EXPECT_EQ(write_code(folder_ / ""), errc::archive_io);
  EXPECT_EQ(write_code(""), errc::archive_io);
  // A folder with something in it cannot be replaced by a file. The inner folder shows that the
  // failed write did not clear it.
  fs::create_directories(folder_ / "sub" / "inner");
  EXPECT_EQ(write_code(folder_ / "sub"), errc::archive_io);
  EXPECT_TRUE(fs::is_directory(folder_ / "sub" / "inner"));
  EXPECT_EQ(entries(), 1u);  // only "sub": every temporary was removed
}

TEST_F(ContainerFile, ReadRefusesAFifoWithoutBlocking) {
  auto path = folder_ / "pipe";
  // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a read that
  // waited would hang the test.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto read = Container::read(path);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, errc::archive_io);
}

// A write that fails midway (here: the file size limit) leaves the earlier
// file as it was and no temporary behind. Works as root too, unlike a
// read-only folder.
TEST_F(ContainerFile, FailedWriteLeavesTheEarlierFileIntact) {
  auto path = folder_ / "model.vor";
  auto original = bytes_of("the original contents");
  ASSERT_TRUE(Container::write(path, original));

  std::vector<std::byte> large(1 << 20, std::byte{0x5A});
  // Growing a file past the limit raises SIGXFSZ, which ends the process by default. When it is
  // ignored, the system write call returns an error instead.
  auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit previous_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_limit), 0);
  rlimit small = previous_limit;
  // Lowers the soft limit only. The hard limit stays, so a process without privileges can raise it
  // again afterwards.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Only stores the result: the limit and the handler go back before an assertion on it can leave
  // the test.
  auto result = Container::write(path, large);
  ::setrlimit(RLIMIT_FSIZE, &previous_limit);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, errc::archive_io);
  auto read = Container::read(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, original);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ContainerFile, ConcurrentWritersLeaveOneWholeFile) {
  auto path = folder_ / "model.vor";
  std::vector<std::vector<std::byte>> contents;
  for (int writer = 0; writer < 4; ++writer) {
    // Each writer has its own byte value and length, 100,000 to 100,003, so a mixture of two
    // writers or a cut file equals none of them.
    contents.emplace_back(100'000 + writer, static_cast<std::byte>(writer));
  }
  std::vector<std::thread> threads;
  for (int writer = 0; writer < 4; ++writer) {
    // The writer number is captured by value because the loop goes on changing it. The path and
    // contents are shared by reference and stay unchanged until the threads are joined.
    threads.emplace_back([&, writer] {
      for (int round = 0; round < 10; ++round) {
        EXPECT_TRUE(Container::write(path, contents[writer]));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto read = Container::read(path);
  ASSERT_TRUE(read);
  // Which writer finishes last is open, so any one of the four contents is accepted, but only as a
  // whole.
  EXPECT_NE(std::find(contents.begin(), contents.end(), *read), contents.end());
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ContainerFile, ReplacingKeepsTheFilesPermissions) {
  auto path = folder_ / "model.vor";
  ASSERT_TRUE(Container::write(path, bytes_of("one")));
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(Container::write(path, bytes_of("two")));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// WriteOptions: stated permissions win over the umask and the replaced
// file's; without following links, a link at the path is replaced itself
// and the file it names is left alone.
TEST_F(ContainerFile, WriteOptionsSetPermissionsAndReplaceLinksThemselves) {
  auto path = folder_ / "entry";
  const WriteOptions owner_only{.follow_links = false,
                                .permissions = fs::perms::owner_read | fs::perms::owner_write};
  ASSERT_TRUE(Container::write(path, bytes_of("one")));
  // Full permissions on the old file and a zero umask leave the stated options as the only source
  // of the narrow result.
  fs::permissions(path, fs::perms::all);
  const mode_t previous_umask = ::umask(0);
  ASSERT_TRUE(Container::write(path, bytes_of("two"), owner_only));
  ::umask(previous_umask);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto victim = folder_ / "victim";
  ASSERT_TRUE(Container::write(victim, bytes_of("keep")));
  // The name must be free, because create_symlink fails on an existing path.
  fs::remove(path);
  fs::create_symlink(victim, path);
  ASSERT_TRUE(Container::write(path, bytes_of("three"), owner_only));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(*Container::read(path), bytes_of("three"));
  EXPECT_EQ(*Container::read(victim), bytes_of("keep"));
  // The replaced entry and the untouched victim, with no temporary beside them.
  EXPECT_EQ(entries(), 2u);
}

// A temporary is born readable and writable by its owner alone, whatever
// the umask and whatever the file it replaces allows: another user who
// opened it before its permissions were narrowed would keep that access
// after the rename (and could change what this user later runs or reads).
// It gets its final permissions only once it is complete.
TEST_F(ContainerFile, TemporariesAreBornPrivateAndEndWithTheirFinalPermissions) {
  struct Case {
    const char* what;
    mode_t umask;
    std::optional<mode_t> existing;  // the replaced file's permissions
    std::optional<fs::perms> stated;
    mode_t final_mode;
  };
  const Case cases[] = {
      {"new file, umask 0", 0, {}, {}, 0666},
      {"new file, umask 022", 022, {}, {}, 0644},
      {"replacing a 0600 file, umask 022", 022, 0600, {}, 0600},
      {"replacing a 0644 file, umask 0", 0, 0644, {}, 0644},
      {"stated 0600, umask 0", 0, {}, fs::perms::owner_read | fs::perms::owner_write, 0600},
  };
  for (const Case& c : cases) {
    const fs::path path = folder_ / "model.vor";
    fs::remove(path);
    if (c.existing) {
      ASSERT_TRUE(Container::write(path, bytes_of("old")));
      ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
    }
    const mode_t previous_umask = ::umask(c.umask);
    {
      std::lock_guard hold(fchmod_probe::lock);
      fchmod_probe::modes_before.clear();
    }
    fchmod_probe::watching = true;
    const bool written =
        Container::write(path, bytes_of("new contents"), {.permissions = c.stated}).has_value();
    fchmod_probe::watching = false;
    ::umask(previous_umask);
    ASSERT_TRUE(written) << c.what;
    std::lock_guard hold(fchmod_probe::lock);
    for (mode_t before : fchmod_probe::modes_before) {
      EXPECT_EQ(before & 077, 0u) << c.what << ": a temporary was open to others at " << std::oct
                                  << before;
    }
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.final_mode) << c.what;
    EXPECT_EQ(entries(), 1u) << c.what;
  }
}

// Writing inside a folder descriptor: the entry lands in the folder that was
// opened even after its path was renamed and another folder planted there;
// a link at the name is replaced itself; anything else that is not a regular
// file, and any name that is not one path component, is refused and left.
TEST_F(ContainerFile, WritesInsideAFolderDescriptor) {
  fs::create_directories(folder_ / "kept");
  auto folder = PrivateFolder::open(folder_ / "kept", /*create=*/false);
  ASSERT_TRUE(folder);
  fs::rename(folder_ / "kept", folder_ / "moved");
  fs::create_directories(folder_ / "kept");
  ASSERT_TRUE(Container::write(folder->descriptor(), "entry", bytes_of("one")));
  EXPECT_EQ(*Container::read(folder_ / "moved" / "entry"), bytes_of("one"));
  EXPECT_FALSE(fs::exists(folder_ / "kept" / "entry"));

  const fs::path moved = folder_ / "moved";
  ASSERT_TRUE(Container::write(moved / "victim", bytes_of("keep")));
  fs::create_symlink(moved / "victim", moved / "link");
  ASSERT_TRUE(Container::write(folder->descriptor(), "link", bytes_of("two")));
  EXPECT_FALSE(fs::is_symlink(moved / "link"));
  EXPECT_EQ(*Container::read(moved / "victim"), bytes_of("keep"));

  ASSERT_EQ(::mkfifo((moved / "pipe").c_str(), 0600), 0);
  fs::create_directories(moved / "sub");
  for (const char* name : {"pipe", "sub", "", ".", "..", "sub/entry", "../entry"}) {
    auto result = Container::write(folder->descriptor(), name, bytes_of("three"));
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().code, errc::archive_io) << name;
  }
  EXPECT_EQ(fs::status(moved / "pipe").type(), fs::file_type::fifo);
  EXPECT_FALSE(fs::exists(moved / "sub" / "entry"));
  EXPECT_FALSE(fs::exists(folder_ / "entry"));
  for (const auto& entry : fs::directory_iterator(moved)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

// PrivateFolder: only a directory of this user that nobody else may write,
// opened without following a link at its own name.
TEST_F(ContainerFile, PrivateFoldersAreThisUsersAlone) {
  using enum PrivateFolder::Problem;
  fs::create_directories(folder_ / "private");
  ::chmod((folder_ / "private").c_str(), 0700);
  fs::create_directories(folder_ / "group writable");
  ::chmod((folder_ / "group writable").c_str(), 0770);
  fs::create_directories(folder_ / "world writable");
  ::chmod((folder_ / "world writable").c_str(), 01777);
  fs::create_directory_symlink(folder_ / "private", folder_ / "link");
  ASSERT_TRUE(Container::write(folder_ / "file", bytes_of("x")));
  ASSERT_EQ(::mkfifo((folder_ / "pipe").c_str(), 0600), 0);
  const std::pair<std::string, std::optional<PrivateFolder::Problem>> cases[] = {
      {"private", {}},
      {"readable by others", {}},
      {"group writable", open_to_others},
      {"world writable", open_to_others},
      {"link", link},
      {"file", not_a_folder},
      {"pipe", not_a_folder},
      {"missing", missing},
  };
  fs::create_directories(folder_ / "readable by others");
  ::chmod((folder_ / "readable by others").c_str(), 0755);
  for (const auto& [name, problem] : cases) {
    auto opened = PrivateFolder::open(folder_ / name, /*create=*/false);
    EXPECT_EQ(opened ? std::nullopt : std::optional{opened.error()}, problem) << name;
  }
  EXPECT_EQ(PrivateFolder::open("", false).error(), unusable);
  EXPECT_EQ(PrivateFolder::open(std::string("priv\0ate", 8), false).error(), unusable);

  auto made = PrivateFolder::open(folder_ / "made", /*create=*/true);
  ASSERT_TRUE(made);
  EXPECT_EQ(fs::status(folder_ / "made").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(PrivateFolder::open(folder_ / "link", /*create=*/true).error(), link);
  for (auto problem : {missing, link, not_a_folder, foreign_owner, open_to_others, unusable}) {
    EXPECT_FALSE(describe(problem).empty());
  }
}

// Another user's folder, made by root for the user "nobody": refused, even
// though root may write anywhere.
TEST_F(ContainerFile, AnotherUsersFolderIsNotPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  fs::create_directories(folder_ / "theirs");
  ASSERT_EQ(::chmod((folder_ / "theirs").c_str(), 0700), 0);
  ASSERT_EQ(::chown((folder_ / "theirs").c_str(), 65534, 65534), 0);
  auto opened = PrivateFolder::open(folder_ / "theirs", /*create=*/true);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), PrivateFolder::Problem::foreign_owner);
}

}  // namespace
}  // namespace vor::rt::detail
