// The object cache: compiled kernels kept on disk, so that another process
// (or a later equation) links the object instead of compiling it again.
//
// A cache file is executable code, so it is trusted only after every check:
//   1. The file name is a hash of the key; the key itself is the full
//      description of what was compiled (program, code-affecting options,
//      optimisation level, host triple, CPU and features, LLVM version, the
//      code generator's generation) and
//      is stored in the file and compared byte for byte, so a hash collision
//      or a file for something else is a miss, never a wrong kernel.
//   2. The file is opened without following links and must be a regular
//      file owned by this user, writable by nobody else, of exactly the size
//      its header states; the object's content hash must match.
//   3. Writes go through the container's atomic writer (Container::write):
//      a fresh temporary file in the same directory, flushed, then renamed
//      over the name, so readers see a whole file or none; the entry is
//      made mode 0600 whatever the umask, and a link at the name is
//      replaced, never written through.
// Anything that fails a check is ignored and rebuilt (and replaced on write);
// an error while writing is ignored (the kernel is used all the same).
//
//   std::string key = cache_key(program, options, level, host_description());
//   if (auto object = read_cached(dir, key)) link(*object);
//   else write_cached(dir, key, compile());
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "eval/options.hpp"
#include "eval/program.hpp"

namespace vor::jit {

std::string cache_key(const rt::Program& program,
                      const Options& options,
                      Level level,
                      const std::string& host);

// The file a key is stored in, inside `dir`.
std::string cache_path(const std::string& dir, const std::string& key);

std::optional<std::vector<char>> read_cached(const std::string& dir, const std::string& key);
// Returns whether the object was stored.
bool write_cached(const std::string& dir, const std::string& key, std::span<const char> object);

}  // namespace vor::jit
