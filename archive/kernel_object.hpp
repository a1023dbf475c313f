// KernelObject: a compiled kernel kept with an equation, as archives carry
// it. This build compiles nothing: it writes no kernel objects and keeps the
// ones a file holds without interpreting them (their fields mean something
// only to a compiling back end).
//
//   for (const KernelObject& object : saved.objects)     // checked by validation:
//     assert(static_cast<std::size_t>(object.want) < want_count);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "eval/options.hpp"
#include "eval/want.hpp"

namespace vor::rt {

struct KernelObject {
  Want want = Want::value;
  std::string symbol;
  std::string host;
  std::uint64_t digest = 0;
  jit::Codegen codegen;
  std::vector<std::byte> code;
};

}  // namespace vor::rt
