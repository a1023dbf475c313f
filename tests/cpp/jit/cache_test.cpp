// The object cache against hostile folders and entries: a folder someone
// else can change is not used at all; a FIFO at an entry's name neither
// stalls a compilation nor is replaced; an entry claiming a huge object is a
// miss, found before anything is allocated for it, and is rebuilt.
#if VOR_HAS_JIT
#include "jit/cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <format>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/byte_order.hpp"
#include "eval/plan.hpp"
#include "jit/compiler.hpp"

namespace vor::rt {
namespace {

namespace fs = std::filesystem;
using jit::Level;

class HostileCache : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           std::format("vor-hostile-cache-{}-{}",
                       ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    arena_ = std::make_shared<Arena>();
    NodeId x = arena_->symbol("x");
    plan_.emplace(arena_, std::vector<NodeId>{arena_->make(Op::sin, arena_->make(Op::mul, x, x))});
    program_ = plan_->prepare(Want::jacobian, true);
    options_.cache_dir = dir_.string();
    key_ = jit::cache_key(*program_->program, options_, Level::O2, jit::host_description());
    entry_ = jit::cache_path(options_.cache_dir, key_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }

  Kernel compile() { return jit::compile_kernel(*program_->program, options_, Level::O2); }
  // A good entry at the name, written by a compilation.
  std::vector<char> good_entry() {
    fs::remove(entry_);
    EXPECT_NE(compile().entry, nullptr);
    std::ifstream in(entry_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir_;
  ArenaPtr arena_;
  std::optional<EvaluationPlan> plan_;
  std::shared_ptr<const PreparedProgram> program_;
  jit::Options options_;
  std::string key_;
  std::string entry_;
};

// 1. A folder writable by others (or a link to a good folder): no entry is
// read from it and none is written into it; the kernel compiles all the same.
TEST_F(HostileCache, AFolderOthersCanChangeIsNotUsed) {
  const std::vector<char> entry = good_entry();
  ASSERT_FALSE(entry.empty());
  ASSERT_TRUE(jit::read_cached(options_.cache_dir, key_));
  for (mode_t mode : {0777, 01777, 0770, 0720}) {
    ASSERT_EQ(::chmod(dir_.c_str(), mode), 0);
    EXPECT_FALSE(jit::read_cached(options_.cache_dir, key_)) << std::oct << mode;
    fs::remove(entry_);
    EXPECT_NE(compile().entry, nullptr);
    EXPECT_FALSE(fs::exists(entry_)) << "written into a folder of mode " << std::oct << mode;
    std::ofstream(entry_, std::ios::binary)
        .write(entry.data(), static_cast<std::streamsize>(entry.size()));
    ::chmod(entry_.c_str(), 0600);
  }
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  EXPECT_TRUE(jit::read_cached(options_.cache_dir, key_));

  const fs::path link = dir_.string() + "-link";
  fs::remove(link);
  fs::create_directory_symlink(dir_, link);
  jit::Options through_link = options_;
  through_link.cache_dir = link.string();
  EXPECT_FALSE(jit::read_cached(through_link.cache_dir, key_));
  fs::remove(entry_);
  EXPECT_NE(jit::compile_kernel(*program_->program, through_link, Level::O2).entry, nullptr);
  EXPECT_FALSE(fs::exists(entry_));
  fs::remove(link);
}

// 1b. Another user's folder, even one only they may write (root makes it).
TEST_F(HostileCache, AnotherUsersFolderIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  good_entry();
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(jit::read_cached(options_.cache_dir, key_));
  fs::remove(entry_);
  EXPECT_NE(compile().entry, nullptr);
  EXPECT_FALSE(fs::exists(entry_));
}

// 2. A FIFO at the entry's name: reading is a miss at once, and the
// compilation leaves the FIFO where it is. Should the open block, a watchdog
// opens the FIFO's other end after a few seconds, so that the test fails
// instead of hanging.
TEST_F(HostileCache, AFifoAtTheNameIsAMissAndIsLeftAlone) {
  good_entry();
  fs::remove(entry_);
  ASSERT_EQ(::mkfifo(entry_.c_str(), 0600), 0);
  std::mutex lock;
  std::condition_variable finished;
  bool done = false, blocked = false;
  std::thread watchdog([&] {
    std::unique_lock hold(lock);
    if (finished.wait_for(hold, std::chrono::seconds(10), [&] { return done; })) return;
    blocked = true;
    while (!done) {
      hold.unlock();
      int writer = ::open(entry_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      hold.lock();
    }
  });
  const bool read = jit::read_cached(options_.cache_dir, key_).has_value();
  const bool compiled = compile().entry != nullptr;
  {
    std::lock_guard hold(lock);
    done = true;
  }
  finished.notify_all();
  watchdog.join();
  EXPECT_FALSE(blocked) << "opening the entry waited for a writer";
  EXPECT_FALSE(read);
  EXPECT_TRUE(compiled);
  EXPECT_EQ(fs::symlink_status(entry_).type(), fs::file_type::fifo);
}

// 3. An entry whose header claims more object than the file holds, or more
// than any program of its key compiles to (a sparse file makes the size
// match), is a miss, refused before allocating; compiling replaces it.
TEST_F(HostileCache, AnEntryClaimingAHugeObjectIsAMissAndIsRebuilt) {
  const std::vector<char> good = good_entry();
  const std::size_t header = 32;  // magic, key size, object size, object hash
  const std::uint64_t object = good.size() - header - key_.size();
  const std::uint64_t claims[] = {
      object + 1,                      // more than the file holds
      jit::max_object_size(key_) + 1,  // just over the bound, the file grown to match
      std::uint64_t{1} << 40,          // a terabyte, the file grown to match
      ~std::uint64_t{0} - header - 1,  // wraps around when sizes are added
  };
  for (std::uint64_t claim : claims) {
    std::vector<char> bytes = good;
    std::vector<std::byte> field;
    append_le(field, claim);
    std::memcpy(bytes.data() + 16, field.data(), 8);
    fs::remove(entry_);
    std::ofstream(entry_, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ::chmod(entry_.c_str(), 0600);
    const std::uint64_t matching = header + key_.size() + claim;
    if (claim != object + 1 && matching > claim) fs::resize_file(entry_, matching);
    EXPECT_FALSE(jit::read_cached(options_.cache_dir, key_)) << claim;
    EXPECT_NE(compile().entry, nullptr) << claim;
    EXPECT_EQ(fs::file_size(entry_), good.size()) << claim;
    EXPECT_TRUE(jit::read_cached(options_.cache_dir, key_)) << claim;
  }
  EXPECT_GE(jit::max_object_size(key_), 64 * object);
  EXPECT_LE(jit::max_object_size(std::string(1 << 26, 'k')), jit::object_limit_bytes);
}

}  // namespace
}  // namespace vor::rt
#endif
