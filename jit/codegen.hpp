// Code generation: the LLVM IR of one Program (eval/program.hpp), the same
// instruction list the interpreter runs, as one function with the kernel
// entry signature (eval/compiled.hpp):
//
//   void vor_kernel(const double* const* inputs, double* const* value,
//                   double* const* first, double* const* second, size_t n)
//
// It runs the points in chunks of `width` consecutive points as vectors of
// `width` doubles (explicit vector IR), then the remaining points one by one
// with the same instructions on single doubles. One iteration loads the
// inputs, computes every instruction in order as SSA values and stores the
// outputs; nothing outside element 0..n-1 of a column is touched.
//
// How an operation is emitted is the operation table's emit column
// (base/ops.hpp): a C library function, an LLVM intrinsic, or "custom" (the
// instructions are written in codegen.cpp).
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
//      calls, once per lane, through opaque names (vor.libm.sin, ...) that the
//      optimiser cannot recognise, so it neither folds nor rewrites them
//      (pow(x, 0.5) stays pow). sqrt, fabs and fma are the exactly rounded
//      intrinsics, vector or scalar.
// With a vector library (`vector_prefix` set) a chunk calls glibc's vector
// variant of each function instead (all but erf); results then differ from
// the C library's in the last bits (docs/jit.md gives the measured bound).
// The remaining points still call the C library.
//
//   llvm::LLVMContext context;
//   std::unique_ptr<llvm::Module> module = emit_module(context, program, settings);
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "eval/program.hpp"

namespace llvm {
class LLVMContext;
class Module;
}  // namespace llvm

namespace vor::jit {

inline constexpr std::string_view kernel_symbol = "vor_kernel";

struct EmitSettings {
  std::uint32_t width = 1;    // points per chunk; 1: one point at a time
  std::string vector_prefix;  // e.g. "_ZGVdN4": libmvec's variants at this width; empty: none
};

std::unique_ptr<llvm::Module> emit_module(llvm::LLVMContext& context,
                                          const rt::Program& program,
                                          const EmitSettings& settings);

// The name a kernel calls a C library function by (the operation table's emit
// column): "vor.libm." and the function's name. The engine defines it as the
// address of the process's own function of that name.
inline constexpr std::string_view opaque_prefix = "vor.libm.";
std::string opaque_name(std::string_view name);

}  // namespace vor::jit
