// Code generation: the LLVM IR of one Program (lower/program.hpp), the same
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
// outputs; nothing outside element 0..n-1 of a column is touched. Output
// columns must not overlap input columns (each output is stored as soon as
// its final value is made).
//
// Split programs. The kernel follows the plan of lower/segments.hpp: it
// runs the points in blocks of `block` and calls every segment for all the
// points of a block before the next segment (through a constant table of
// the segments), so a segment's outputs for consecutive points share cache
// lines. Each segment is an internal noinline function computing one point;
// with `width` above 1 (then equal to `block`), every segment also has a
// vector twin that computes a whole block as vectors of `width` lanes; full
// blocks run the twins, the last short block the scalar segments. Scratch
// slots hold `block` doubles, one per point of the block: on the kernel's
// stack up to max_scratch_bytes, else the calling thread's scratch buffer
// (scratch_function), which a loop's arrays of 10^4 repetitions and more
// need. Every segment loads the inputs it reads itself. The arithmetic is
// the same instructions in the same order, so results are the same bits.
//
// Loops (lower/segments.hpp, Loop) are emitted with the body once: operands
// read the same repetition's values, inputs and slots at strided positions,
// or values carried in registers; input columns, constants and store
// columns advance by a stride or come from tables. With `width` 1, whole
// blocks still run the loops as vectors (vector twins of the loops only;
// the other segments' block entries run their scalar segment point by
// point).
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
//   4. Where a program takes sin and cos of one value (derivatives of sin and
//      cos do), the two are one C library sincos call per lane, found by a
//      pass over the instructions; glibc's sincos gives the same bits as its
//      sin and cos (tested). Not with a vector variant in use.
// With a vector library (`vector_prefix` set) a chunk calls glibc's vector
// variant of each function instead (all but erf); results then differ from
// the C library's in the last bits (docs/jit.md gives the measured bound).
// The remaining points still call the C library, but for the loops of
// one-point segments when `repetitions` is above 1: those run that many
// repetitions at once, one lane each, with the variants of
// `repetition_prefix` (emit_loop says when a body allows it).
//
//   llvm::LLVMContext context;
//   std::unique_ptr<llvm::Module> module = emit_module(context, program, settings);
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lower/program.hpp"
#include "lower/segments.hpp"

namespace llvm {
class LLVMContext;
class Module;
}  // namespace llvm

namespace vor::jit {

inline constexpr std::string_view kernel_symbol = "vor_kernel";

// A split program whose straight-line segments hold more items than this
// (vector twins counted again) is compiled in the fast tier: its IR passes
// only share common values (EarlyCSE) and its code generator runs at its
// lowest level (fast instruction selection and register allocation). Above
// it the full tier took about 60 µs per item, seconds for a Jacobian of 10^4
// outputs that all differ (docs/benchmarks.md).
inline constexpr std::size_t fast_straight_items = 16384;
// The largest scratch array a split kernel keeps on its stack (small enough
// for any thread's stack); a kernel that needs more takes the calling
// thread's scratch buffer from scratch_function.
inline constexpr std::size_t max_scratch_bytes = std::size_t{1} << 20;
// The function a kernel whose scratch array exceeds max_scratch_bytes calls
// once per call for it: double* (std::size_t bytes), a buffer of at least
// that many bytes aligned to 64 that belongs to the calling thread (the
// engine defines it; a kernel calls no kernel, so one buffer per thread
// serves every kernel).
inline constexpr std::string_view scratch_function = "vor.scratch";

// What a kernel is made of: the plan's settings (lower/segments.hpp), the
// chunk width and the vector library.
struct EmitSettings : lower::SegmentSettings {
  std::uint32_t width = 1;    // points per chunk; 1: one point at a time
  std::string vector_prefix;  // e.g. "_ZGVdN4": libmvec's variants at this width; empty: none
  std::uint32_t block = 8;    // points per block of a split program (`width` when above 1)
  // Repetitions of a loop that a one-point segment runs at once, one lane
  // each (1: one at a time), and the vector variants' prefix at that width.
  std::uint32_t repetitions = 1;
  std::string repetition_prefix;
};

// What emit_module made of a program: whether it split it, and how many
// items its straight-line segments (not loops) hold, counted again for their
// vector twins.
struct EmitSummary {
  bool split = false;
  std::size_t straight_items = 0;
};

std::unique_ptr<llvm::Module> emit_module(llvm::LLVMContext& context,
                                          const lower::Program& program,
                                          const EmitSettings& settings,
                                          EmitSummary* summary = nullptr);

// The name a kernel calls a C library function by (the operation table's emit
// column): "vor.libm." and the function's name. The engine defines it as the
// address of the process's own function of that name.
inline constexpr std::string_view opaque_prefix = "vor.libm.";
std::string opaque_name(std::string_view name);

// The C library function that computes sin and cos of one value together
// (void sincos(double, double*, double*)), called by its opaque name too.
inline constexpr std::string_view paired_function = "sincos";

}  // namespace vor::jit
