// The object cache: compiled kernels kept on disk, so that another process
// (or a later equation) links the object instead of compiling it again.
//
// A cache file is executable code, so it is trusted only after every check:
//   1. The folder is a PrivateFolder (vor/container.hpp): a directory opened
//      without following a link at its name, owned by this user and
//      writable by nobody else; entries are reached only through its
//      descriptor (openat, renameat). Any other folder is not used at all.
//   2. The file name is a hash of the key; the key itself is the full
//      description of what was compiled (program, code-affecting options,
//      optimisation level, host triple, CPU and features, LLVM version, the
//      code generator's generation) and
//      is stored in the file and compared byte for byte, so a hash collision
//      or a file for something else is a miss, never a wrong kernel.
//   3. The entry is opened without following links and without blocking (a
//      FIFO at the name cannot stall the open) and must be a regular file
//      owned by this user, writable by nobody else, of exactly the size its
//      header states, claiming an object no larger than max_object_size of
//      the key (all checked before anything is allocated); the object's
//      content hash must match.
//   4. Writes go through the container's atomic writer (Container::write
//      into the folder's descriptor): a temporary file created at mode 0600
//      with O_EXCL in the same folder, flushed, then renamed over the name,
//      so readers see a whole file or none and nobody else ever holds it
//      open; a link at the name is replaced, never written through, and
//      anything else that is not a regular file is left alone.
// Anything that fails a check is ignored and rebuilt (and replaced on write);
// an error while writing is ignored (the kernel is used all the same).
//
//   auto folder = rt::PrivateFolder::open(options.cache_dir, /*create=*/true);
//   std::string key = cache_key(program, options, level, host_description());
//   if (auto object = folder ? read_cached(*folder, key) : std::nullopt) link(*object);
//   else if (folder) write_cached(*folder, key, compile());
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "eval/options.hpp"
#include "lower/program.hpp"
#include "vor/container.hpp"

namespace vor::jit {

std::string cache_key(const lower::Program& program,
                      const Options& options,
                      Level level,
                      const std::string& host);

// The name of the entry a key is stored under, and its path inside `dir`.
std::string cache_name(const std::string& key);
std::string cache_path(const std::string& dir, const std::string& key);

// The largest object an entry of this key may claim. Objects grow with the
// program, and so does the key (every instruction, load, constant and
// output is in it), so the bound is linear in the key's size and capped.
// Measured objects are 0.01 (loops) to 4.2 (8 lanes at O3 with both
// vectorisers) bytes per key byte, 1.1 to 2.6 kB for the smallest
// programs; the bound leaves 15 times that.
inline constexpr std::uint64_t object_base_bytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t object_bytes_per_key_byte = 64;
inline constexpr std::uint64_t object_limit_bytes = std::uint64_t{1} << 30;
std::uint64_t max_object_size(const std::string& key);

// The object stored for `key`, or nothing (a miss) when any check fails.
std::optional<std::vector<char>> read_cached(const rt::PrivateFolder& folder,
                                             const std::string& key);
// The same, in the folder at `dir` when it is a PrivateFolder (else a miss).
std::optional<std::vector<char>> read_cached(const std::string& dir, const std::string& key);
// Returns whether the object was stored.
bool write_cached(const rt::PrivateFolder& folder,
                  const std::string& key,
                  std::span<const char> object);

}  // namespace vor::jit
