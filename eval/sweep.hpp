// sweep: the interpreter. Every number the runtime returns (values and every
// derivative, which are nodes too) comes out of one sweep of a compiled
// program (lower/program.hpp) over columns of points.
//
// Columns: one input column per symbol, in the symbols' order, then one per
// parameter, in the parameters' order, then one per seed input; one output
// column per output of each group. Element i of every column belongs to
// point i. Fewer than 8 points run one point at a time;
// from 8 points on, chunks of 8 points run side by side in lanes, the last
// chunk padded by repeating its last real point. Every lane applies exactly
// the scalar rules of graph/scalar.hpp, so both paths (and constant folding)
// give the same bits. The one exception is a NaN's sign and payload, which
// IEEE 754 leaves open and which follow the operand order the compiler picks
// for an addition or product: a NaN result is NaN on every path.
//
//   auto program = compile_program(arena, *graph);
//   const double* inputs[] = {x.data(), y.data()};      // n points each
//   double* values[] = {f.data()};
//   double* partials[] = {dfdx.data(), dfdy.data()};
//   sweep(*program, inputs, {values, partials, {}}, n);
//
// Columns that stay (a bound call's) may get their one-point stores planned
// once, in pieces of a stride each, instead of a pointer per output:
//
//   OutputSpans kept{values, partials, {}};
//   std::vector<OutputCopy> copies = plan_output_copies(*program, kept);
//   kept.copies = copies;
//   sweep(*program, inputs, kept, 1);
//
// The sweep reads only the program and the input columns and writes only
// element 0..n-1 of the output columns, so several threads may sweep one
// program at once; each thread keeps its own work arrays, which only grow.
// The caller checks the column counts beforehand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "lower/program.hpp"

namespace vor::rt {

// The interpreter runs what the lowering stage made (lower/program.hpp).
using lower::compile_program;
using lower::first_fused_kind;
using lower::InputLoad;
using lower::Instruction;
using lower::Kind;
using lower::max_run_period;
using lower::not_kept;
using lower::operand_count;
using lower::Program;
using lower::Register;
using lower::Registers;
using lower::Run;
using lower::run_block;
using lower::run_column_stride;
using lower::run_scratch_size;
using lower::RunFill;
using lower::RunOperand;
using lower::RunPiece;
using lower::RunSchedule;
using lower::RunSource;
using lower::RunStep;
using lower::RunUnit;
using lower::RunWrite;

// After a sweep at one point, to[i step] = register from + i stride for
// i < count: outputs whose columns lie a fixed step apart in memory and whose
// registers follow a stride, stored in one loop. A copy from a run (`run`
// not from_registers) stores instead element repeat + i of column `from` of
// the program's run number `run`, after the block of repetitions that makes
// them: outputs whose registers only outputs read (lower/runs.hpp, special
// case 11), which the run then does not write back.
inline constexpr std::uint32_t from_registers = ~std::uint32_t{0};
struct OutputCopy {
  double* to = nullptr;
  Register from = 0;
  std::int32_t stride = 0;
  std::uint32_t count = 0;
  std::int32_t step = 1;
  std::uint32_t run = from_registers;
  std::uint32_t repeat = 0;
};
inline constexpr std::size_t max_output_step = 16;

// One column pointer per output of each group. `copies`, when not empty,
// stores a one-point sweep's outputs instead of the columns one by one:
// plan_output_copies made it for these same columns and this same program.
struct OutputSpans {
  std::span<double* const> value, first, second;
  std::span<const OutputCopy> copies{};
};

// The copies that store element 0 of every output column of `outputs`, or
// none where two outputs share a column. The columns may be cells of
// several arrays anywhere in memory (a bound call's value block and sparse
// data are two): the planning costs memory in the number of outputs, never
// in the distance between the arrays.
// First the copies from runs, in the order of the runs and of their
// repetitions: every output whose register a run writes back for outputs
// only, in pieces of consecutive repetitions of one column within a block
// whose destinations lie a fixed step apart (several outputs reading one
// register each get a piece). Then the copies from registers: from each
// destination not yet stored, in address order, the longest piece of
// destinations a step of at most max_output_step apart whose registers
// follow a stride (a piece of one where none is longer). The stores are the
// same values into the same columns as column by column
// (tests/cpp/lower/runs_test.cpp, OutputCopiesStoreWhatTheColumnsWould:
// program order, a sparse Hessian's data order, shuffled, a shared column,
// outputs sharing a register, outputs that are inputs or constants, groups
// in arrays far apart).
// Planned once for columns that stay (a bound call's, a kept result set's).
std::vector<OutputCopy> plan_output_copies(const Program& program, const OutputSpans& outputs);

void sweep(const Program& program,
           std::span<const double* const> inputs,
           OutputSpans outputs,
           std::size_t n);

// A one-point sweep set up once for columns that stay (a bound call's): the
// input cells it reads and the output columns it writes are fixed when it
// is made, with the outputs' stores planned (plan_output_copies). It owns
// its register file, sized to the program, with the constants written once
// (no instruction writes a constant's register), and the sweep level's
// one-point kernel, chosen once. Each run loads the point, runs the
// instructions and stores the outputs: the same bits as
// sweep(program, inputs, outputs, 1). Each run reads the cells anew, so
// writing them moves the point.
// Invariants:
//   1. It holds the program, so the program outlives it.
//   2. The cells and columns it was made with stay valid while it is used;
//      it keeps the pointers, never the spans.
//   3. One run at a time: the register file is its own (sweep() lets any
//      number of threads run one program; a PointSweep is one caller's).
// Special cases (tests/cpp/eval/sweep_test.cpp, runs_test.cpp and
// sweep_random_test.cpp compare every one with sweep() bit for bit):
//   1. Cells that lie one after the other in load order are loaded by one
//      copy; others one by one.
//   2. A program without repeating runs runs from a copy of its code that
//      ends in a stop (interpret::stop), so the threaded loop checks no end;
//      a program with runs runs as the one-point sweep runs it.
//   3. In that copy, sin and cos of one value (its register not written
//      between them) are one sincos call where the C library has one: the
//      partner's result waits in a register of its own, after the
//      program's, and the partner becomes a copy from it
//      (PointSweepPairsSinAndCosToTheSameBits).
//   4. Outputs sharing a column get no copies (plan_output_copies): they
//      are stored column by column, as the sweep stores them
//      (PointSweepStoresSharedColumnsAsTheSweepDoes).
//
//   PointSweep run(program, inputs, {values, partials, {}});  // allocates
//   point[0] = 2.0;
//   run();                                                   // allocates nothing
class PointSweep {
 public:
  PointSweep(std::shared_ptr<const Program> program,
             std::span<const double* const> inputs,
             const OutputSpans& outputs);
  void operator()();
  const std::shared_ptr<const Program>& program() const noexcept { return program_; }

  // The kernel a sweep level runs one point with: registers loaded, the
  // instructions, then the outputs' stores. `code`: the program's
  // instructions followed by a stop (interpret::stop) for a program
  // without runs, else null.
  using Kernel = void (*)(const Program& program,
                          const Instruction* code,
                          double* registers,
                          const OutputSpans& outputs);

 private:
  void pair_sin_and_cos();  // special case 3

  std::shared_ptr<const Program> program_;
  const double* packed_ = nullptr;                         // the first cell, when packed
  std::vector<std::pair<const double*, Register>> loads_;  // cell, register; when not
  std::vector<double> registers_;                          // then the runs' scratch
  std::vector<double*> columns_;                           // the three groups' columns
  std::vector<OutputCopy> copies_;
  std::vector<Instruction> code_;  // a program without runs: its code, then a stop
  OutputSpans outputs_;            // into columns_ and copies_
  Kernel kernel_ = nullptr;
};

}  // namespace vor::rt
