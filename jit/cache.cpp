#include "jit/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <format>

#include "base/byte_order.hpp"
#include "base/fnv.hpp"
#include "lower/segments.hpp"
#include "vor/container.hpp"

namespace vor::jit {
namespace {

constexpr char magic[8] = {'V', 'O', 'R', 'K', 'O', 'B', 'J', '1'};
constexpr std::size_t header_size = sizeof(magic) + 3 * sizeof(std::uint64_t);

// FNV-1a, 64 bits: names files and detects damage (the key is compared in
// full, so it never has to resist a chosen collision).
std::uint64_t fnv1a(std::string_view bytes) {
  Fnv1a<std::uint64_t> hash;
  hash.bytes(bytes);
  return hash.value();
}

std::string_view text_of(std::span<const char> bytes) { return {bytes.data(), bytes.size()}; }

// The key is text: its integers are appended little-endian, one char a byte.
template <std::unsigned_integral U>
void put(std::string& out, U value) {
  for_each_le_byte(value, [&out](std::uint8_t b) { out.push_back(static_cast<char>(b)); });
}

std::uint64_t get(const char* at) {
  return load_le<std::uint64_t>(std::as_bytes(std::span(at, sizeof(std::uint64_t))));
}

// Reads exactly `size` bytes; false on a short read or an error.
bool read_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t got = ::read(fd, data, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The generation of the code generator's output. Objects made by an older
// generation still compute the same results, but a process should not keep
// linking code the generator no longer makes (a split kernel from before
// loops, say): raise it whenever the code made for the same program and
// options changes, so that older entries miss and are replaced.
constexpr int code_generation = 3;

}  // namespace

std::string cache_key(const lower::Program& program,
                      const Options& options,
                      Level level,
                      const std::string& host) {
  std::string key = std::format("vor kernel object {}\n{}\n", code_generation, host);
  const Codegen& c = options.codegen;
  put(key, c.lanes.width_);
  for (auto byte : {static_cast<std::uint8_t>(level),
                    static_cast<std::uint8_t>(c.codegen_level),
                    static_cast<std::uint8_t>(c.slp),
                    static_cast<std::uint8_t>(c.loop_vectorize),
                    static_cast<std::uint8_t>(c.veclib),
                    static_cast<std::uint8_t>(c.contract)}) {
    put(key, byte);
  }
  put(key, static_cast<std::uint64_t>(program.input_count()));
  put(key, static_cast<std::uint64_t>(program.register_count()));
  put(key, program.constant_base());
  for (std::uint64_t size : program.group_sizes()) put(key, size);
  put(key, static_cast<std::uint64_t>(program.loads().size()));
  for (const lower::InputLoad& load : program.loads()) {
    put(key, load.input);
    put(key, load.target);
  }
  put(key, static_cast<std::uint64_t>(program.constants().size()));
  for (double value : program.constants()) put(key, std::bit_cast<std::uint64_t>(value));
  put(key, static_cast<std::uint64_t>(program.instructions().size()));
  for (const lower::Instruction& step : program.instructions()) {
    put(key, static_cast<std::uint8_t>(step.kind));
    put(key, step.target);
    put(key, step.x);
    put(key, step.y);
    put(key, step.z);
  }
  put(key, static_cast<std::uint64_t>(program.outputs().size()));
  for (lower::Register output : program.outputs()) put(key, output);
  // With a vector library, the loops of a split program run their
  // repetitions as vectors at one point: those kernels changed, and only
  // those have this line (the others keep the keys they had).
  if (c.veclib == VecLib::LIBMVEC && !lower::loop_runs(program, {}).empty()) {
    key += "loops across repetitions\n";
  }
  return key;
}

std::string cache_name(const std::string& key) { return std::format("{:016x}.vko", fnv1a(key)); }

std::string cache_path(const std::string& dir, const std::string& key) {
  return std::format("{}/{}", dir, cache_name(key));
}

std::uint64_t max_object_size(const std::string& key) {
  return std::min<std::uint64_t>(object_base_bytes + object_bytes_per_key_byte * key.size(),
                                 object_limit_bytes);
}

std::optional<std::vector<char>> read_cached(const rt::PrivateFolder& folder,
                                             const std::string& key) {
  // Non-blocking, so that a FIFO planted at the name cannot stall the open
  // (the reads below only ever meet a regular file, which never blocks).
  const std::string name = cache_name(key);
  Descriptor file{
      ::openat(folder.descriptor(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return std::nullopt;
  struct stat info{};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::nullopt;
  }
  char header[header_size];
  if (!read_all(file.fd, header, header_size) || std::memcmp(header, magic, sizeof(magic)) != 0) {
    return std::nullopt;
  }
  const std::uint64_t key_size = get(header + 8), object_size = get(header + 16);
  const std::uint64_t object_hash = get(header + 24);
  const auto file_size = static_cast<std::uint64_t>(info.st_size);
  // Every size is checked before anything is allocated for it: the claimed
  // object must fill the file exactly and stay within what a program of
  // this key can compile to.
  if (key_size != key.size() || object_size == 0 || object_size > max_object_size(key) ||
      object_size > file_size || file_size - object_size != header_size + key_size) {
    return std::nullopt;
  }
  std::string stored(key_size, '\0');
  if (!read_all(file.fd, stored.data(), stored.size()) || stored != key) return std::nullopt;
  std::vector<char> object(object_size);
  if (!read_all(file.fd, object.data(), object.size()) || fnv1a(text_of(object)) != object_hash) {
    return std::nullopt;
  }
  return object;
}

std::optional<std::vector<char>> read_cached(const std::string& dir, const std::string& key) {
  auto folder = rt::PrivateFolder::open(dir, /*create=*/false);
  if (!folder) return std::nullopt;
  return read_cached(*folder, key);
}

bool write_cached(const rt::PrivateFolder& folder,
                  const std::string& key,
                  std::span<const char> object) {
  std::vector<std::byte> entry;
  entry.reserve(header_size + key.size() + object.size());
  const auto magic_bytes = std::as_bytes(std::span(magic));
  entry.insert(entry.end(), magic_bytes.begin(), magic_bytes.end());
  append_le(entry, static_cast<std::uint64_t>(key.size()));
  append_le(entry, static_cast<std::uint64_t>(object.size()));
  append_le(entry, fnv1a(text_of(object)));
  const auto key_bytes = std::as_bytes(std::span(key));
  entry.insert(entry.end(), key_bytes.begin(), key_bytes.end());
  const auto object_bytes = std::as_bytes(object);
  entry.insert(entry.end(), object_bytes.begin(), object_bytes.end());
  // Inside the folder's descriptor, never through a link planted at the
  // name, never over anything but a regular file, and only the owner may
  // write it: the reader trusts nothing else.
  using std::filesystem::perms;
  return rt::Container::write(
             folder.descriptor(),
             cache_name(key),
             entry,
             {.follow_links = false, .permissions = perms::owner_read | perms::owner_write})
      .has_value();
}

}  // namespace vor::jit
