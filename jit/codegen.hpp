// Code generation: the LLVM IR of one Program (eval/program.hpp), the same
// instruction list the interpreter runs, as one function with the kernel
// entry signature (eval/compiled.hpp):
//
//   void vor_kernel(const double* const* inputs, double* const* value,
//                   double* const* first, double* const* second, size_t n)
//
// It loops over the points 0..n-1 (n >= 1); one iteration loads the point's
// input elements, computes every instruction in order as SSA values and
// stores the outputs. The loop carries parallel-access metadata (no point
// depends on another), so LLVM's loop vectoriser may run it in lanes.
//
// Exactness (veclib NONE): each kind emits exactly the interpreter's scalar
// rule (graph/scalar.hpp), so results equal the sweep's bit for bit, NaN
// payloads aside:
//   1. No fast-math flag on any instruction; the target machine fuses
//      nothing (its FP fusion is strict): fused multiply-adds appear only at
//      fma/fnma steps, as llvm.fma.
//   2. max, min, sign, select, lt and le are the same compares and selects as
//      the scalar rules, ordered compares where the rule uses <, >, ==.
//   3. Elementary functions call the C library functions the interpreter
//      calls, through opaque names (vor.libm.sin, ...) that the optimiser
//      cannot recognise, so it neither folds nor rewrites them (pow(x, 0.5)
//      stays pow). sqrt, fabs and fma are the exactly rounded intrinsics.
// With a vector library the elementary functions are called by their
// standard names instead, which lets the vectoriser map them to vector
// variants (results then differ in the last bits, docs/jit.md).
//
//   llvm::LLVMContext context;
//   std::unique_ptr<llvm::Module> module = emit_module(context, program, settings);
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "eval/program.hpp"

namespace llvm {
class LLVMContext;
class Module;
}  // namespace llvm

namespace vor::jit {

inline constexpr std::string_view kernel_symbol = "vor_kernel";

struct EmitSettings {
  bool standard_names = false;  // call elementary functions by their C names (vector library)
  std::uint32_t lanes = 0;      // vectorisation width asked of the loop; 0: the vectoriser's
  bool vectorize = false;       // allow the loop vectoriser on the point loop
};

std::unique_ptr<llvm::Module> emit_module(llvm::LLVMContext& context, const rt::Program& program,
                                          const EmitSettings& settings);

// The C library function behind an elementary kind's call, by its standard
// name; null for names that are not called.
using LibmFunction = void (*)();
struct LibmEntry {
  std::string_view name;
  LibmFunction address;
};
std::span<const LibmEntry> libm_entries();
inline constexpr std::string_view opaque_prefix = "vor.libm.";

}  // namespace vor::jit
