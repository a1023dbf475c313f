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
// outputs; nothing outside element 0..n-1 of a column is touched. Output
// columns must not overlap input columns (each output is stored as soon as
// its final value is made).
//
// Large programs are split. LLVM's passes, the machine scheduler above all,
// grow faster than linearly with the size of a basic block, and a wide
// Jacobian program is one block of 10^4 steps and 4·10^4 stores. So the
// items of a program of more than `split_items` items (instructions and
// output stores, each store right after the instruction that makes its
// value) are cut into segments of at most `segment_steps` instructions and
// `segment_items` items, each an internal noinline function computing one
// point. The kernel runs the points in blocks of `block` and calls every
// segment for all the points of a block before the next segment (through a
// constant table of the segments), so a segment's outputs for consecutive
// points share cache lines. With `width` above 1 (then equal to `block`),
// every segment also has a vector twin that computes a whole block as
// vectors of `width` lanes; full blocks run the twins, the last short block
// the scalar segments. A value one segment makes and a later one reads
// (an operand, or an output it stores) goes through a scratch slot of
// `block` doubles, one per point of the block; an output is stored at its
// column by the segment that holds its value (outputs that are inputs or
// constants by the first segments), except the outputs of computed values
// that fill more than max_stores_per_value columns, which a loop copies
// from their slots after the segment that makes them, reading a constant
// table of (slot, group, column) entries. Slots are reused once
// their last reader has run, so the scratch array holds only the values live
// across one cut: on the kernel's stack up to max_scratch_bytes, else the
// calling thread's scratch buffer (scratch_function), which a loop's arrays
// of 10^4 repetitions and more need. Every segment loads the inputs it reads
// itself. The arithmetic is the same instructions in the same order, so
// results are the same bits.
//
// Loops. A model built row by row makes a program whose items repeat with
// constant strides: the same instructions, registers, input columns and
// output columns advancing by the same amounts every repetition. A split
// program's runs of at least `loop_items` such items (and min_loop_repeats
// repetitions) are segments of their own that loop over the repetitions,
// the body emitted once: operands read the same repetition's values, inputs
// and slots at strided positions, or values carried in registers from up to
// max_loop_carry repetitions back; values a later segment reads go to an
// array of slots (one slot when only the last repetition's is read); input
// columns, constants and store columns advance by a stride or come from
// tables. Every operand of every
// repetition is traced to the item that wrote it before a run is taken
// (the shape alone can mislead, registers being reused), so a loop runs
// exactly the items it replaces, in their order. With `width` 1, whole
// blocks still run the loops as vectors (vector twins of the loops only;
// the other segments' block entries run their scalar segment point by
// point). loop_runs lists the runs taken:
//   residual row i: fnma, add, div, exp, add, store  ->  one loop of 10^4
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
#include <vector>

#include "eval/program.hpp"

namespace llvm {
class LLVMContext;
class Module;
}  // namespace llvm

namespace vor::jit {

inline constexpr std::string_view kernel_symbol = "vor_kernel";

// Programs of more items (instructions and output stores) than
// `split_items` are split into segments of `segment_steps` instructions and
// `segment_items` items (above). Below the threshold lie the programs of ordinary models and
// their derivatives, which stay one straight-line body; the segment size
// keeps every function LLVM optimises and schedules small (measured:
// docs/benchmarks.md).
inline constexpr std::size_t default_split_items = 1000;
inline constexpr std::size_t default_segment_steps = 128;
inline constexpr std::size_t default_segment_items = 128;
// A split program whose straight-line segments hold more items than this
// (vector twins counted again) is compiled in the fast tier: its IR passes
// only share common values (EarlyCSE) and its code generator runs at its
// lowest level (fast instruction selection and register allocation). Above
// it the full tier took about 60 µs per item, seconds for a Jacobian of 10^4
// outputs that all differ (docs/benchmarks.md).
inline constexpr std::size_t fast_straight_items = 16384;
// In a split program, the outputs of a computed value that fills more
// columns than this are copied by a loop over a constant table instead of
// a store each: a store per output is faster to run, but slow to compile
// when a few values fill thousands of columns.
inline constexpr std::size_t max_stores_per_value = 4;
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

// In a split program, a run of at least this many items that repeats with
// constant strides is emitted as a loop over its repetitions (below).
inline constexpr std::size_t default_loop_items = 64;
// The longest repetition looked for, in items.
inline constexpr std::size_t max_loop_period = 64;
// How many repetitions back a loop's body may read a value of its own.
inline constexpr std::size_t max_loop_carry = 8;
// The fewest repetitions a loop has (two would match any pair of alike runs).
inline constexpr std::size_t min_loop_repeats = 4;

struct EmitSettings {
  std::uint32_t width = 1;    // points per chunk; 1: one point at a time
  std::string vector_prefix;  // e.g. "_ZGVdN4": libmvec's variants at this width; empty: none
  std::size_t split_items = default_split_items;  // 0: never split
  std::size_t segment_steps = default_segment_steps;
  std::size_t segment_items = default_segment_items;
  std::size_t loop_items = default_loop_items;  // 0: no loops
  std::uint32_t block = 8;  // points per block of a split program (`width` when above 1)
};

// A run of a split program's items emitted as a loop: `period` items (each
// instruction followed by the stores of its outputs) repeated `repeats`
// times from item `first`.
struct LoopRun {
  std::size_t first = 0;
  std::size_t period = 0;
  std::size_t repeats = 0;
};
std::vector<LoopRun> loop_runs(const rt::Program& program, const EmitSettings& settings);

// Whether emit_module splits `program` into segment functions: it has more
// items (instructions and output stores) than `split_items` (0: never).
bool splits(const rt::Program& program, std::size_t split_items = default_split_items);

// What emit_module made of a program: whether it split it, and how many
// items its straight-line segments (not loops) hold, counted again for their
// vector twins.
struct EmitSummary {
  bool split = false;
  std::size_t straight_items = 0;
};

std::unique_ptr<llvm::Module> emit_module(llvm::LLVMContext& context,
                                          const rt::Program& program,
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

// For each instruction, the later instruction that computes the other of
// sin and cos of the same value, or `unpaired`: the pairs a kernel computes
// with one paired_function call (unless a segment cut or a vector variant
// separates them). The two read one register that no instruction writes
// from the first up to the second (the first may not write it either: it
// would change the value the second reads). Each instruction is in at most
// one pair: the latest open sin (or cos) of a value takes the next cos (or
// sin) of it.
//   sin r1 -> r2; cos r1 -> r3            paired
//   sin r1 -> r1; cos r1 -> r3            not: r1 changed in between
//   sin r1 -> r2; add -> r1; cos r1 -> r3 not
inline constexpr std::uint32_t unpaired = ~std::uint32_t{0};
std::vector<std::uint32_t> sincos_partners(const rt::Program& program);

}  // namespace vor::jit
