// Repeating runs of a program's instructions, and how the one-point sweep
// runs each one a whole run at a time ("transposed").
//
// A run is R repetitions of a body of p instructions: instruction
// begin + r p + j is repetition r of body instruction j, and every repetition
// has the same kinds and reads its operands from the same places relative to
// itself. Instead of p R dispatches, the sweep (eval/interpret.hpp,
// run_program) executes body instruction j for all R repetitions in one
// inner loop, then the next body instruction: one dispatch for R element
// operations over contiguous columns, which the compiler vectorises where
// the operation allows. Every value is still made by the same operation
// from the same operand values, so the results are the same bits as running
// the instructions one by one.
//
// Invariants of a found run (find_runs checks them on every operand of every
// repetition, tracing registers, which the allocator reuses, to the
// instruction that last wrote them in program order):
//   - every value a repetition computes goes to its own scratch element:
//     column j, element r (the column of body instruction j); nothing in the
//     register file changes until the values the run leaves in registers are
//     written back (RunWrite: the last write of each register the run
//     writes, a block at a time; each register once, so in any order);
//   - an operand of body instruction j reads, in every repetition, either
//       a register last written before the run (or never: an input or a
//       constant): in place where the registers advance by one, copied
//       where they follow a stride in a few pieces or stay one register,
//       gathered by a table of R registers otherwise (RunSource), or
//       column j' at `distance` d >= 0 repetitions back (j' < j if d = 0);
//   - where d > r, repetition r reads a register written before the run:
//     those are the Fill elements of column j' before its element 0, and two
//     operands never ask one element for different registers;
//   - d <= max_run_distance, so a block of repetitions needs only the last d
//     elements of the block before.
// Order: body instructions run in a topological order of their column
// reads (RunUnit). One that reads its own column (a running sum, d >= 1)
// keeps its loop in repetition order. A group that reads itself through two
// or more instructions (a recurrence) runs repetition by repetition, its
// instructions in body order, one element at a time.
//
// Special cases: lower/repeats.hpp, cases 1 to 12.
//
//
//   RunSchedule schedule = find_runs(program.instructions(), first_computed,
//                                    program.register_count(), program.outputs());
//   scratch doubles a one-point sweep needs after the register file and
//   its one spare register: schedule.scratch_size()
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lower/repeats.hpp"

namespace vor::lower {

enum class Kind : std::uint8_t;
struct Instruction;
using Register = std::uint32_t;

// Repetitions run a block at a time, so that the columns stay in the first
// level cache; a column holds the last max_run_distance elements of the
// block before, then the block.
inline constexpr std::size_t run_block = 256;
inline constexpr std::size_t max_run_distance = interpreter_repeats.max_distance;
inline constexpr std::size_t max_run_period = interpreter_repeats.max_period;
// The doubles all kept columns may take (special case 12): 1 MiB.
inline constexpr std::size_t max_kept_scratch = std::size_t{1} << 17;
inline constexpr std::uint32_t not_kept = 0xffff'ffff;

// Where an operand's values come from, repetition r reading:
//   column     element r - distance of a body instruction's column;
//   in_place   register first + r, read where it is in the register file;
//   strided    registers that advance by a fixed stride (0: one register for
//              every repetition) over a few pieces of the run (RunPiece),
//              copied into a temporary column of its own a block at a time,
//              once for every operand of the run that reads the same;
//   broadcast  register first in every repetition, spread over a temporary
//              column of its own once, before the run's first block;
//   gathered   the r-th register of a table, gathered into a temporary.
// The forms are tried in that order; only gathered keeps a table.
enum class RunSource : std::uint8_t { column, gathered, in_place, strided, broadcast };

struct RunOperand {
  RunSource source = RunSource::column;
  std::uint32_t column = 0;    // column: the body instruction read
  std::uint32_t distance = 0;  // column: repetitions back
  std::uint32_t first = 0;     // in_place: the first register; broadcast: the register;
                               // strided: the first piece; gathered: the table's first entry
  std::uint32_t pieces = 0;    // strided: how many pieces
  std::uint32_t temp = 0;      // gathered, strided, broadcast: the temporary column it fills
};

// From repetition `repeat` until the next piece's, a strided operand reads
// register first + (r - repeat) * stride.
struct RunPiece {
  std::uint32_t repeat = 0;
  Register first = 0;
  std::int32_t stride = 0;
  friend bool operator==(const RunPiece&, const RunPiece&) = default;
};

struct RunStep {
  Kind kind;
  std::uint8_t carried = 0;  // bit k: operand k reads this column one repetition back
  std::uint32_t column = 0;  // its body index
  std::array<RunOperand, 3> operands{};
};

// Steps [first, first + count) of the run's steps, in execution order: one step runs
// all its repetitions at once; several (a recurrence) run repetition by
// repetition.
struct RunUnit {
  std::uint32_t first = 0, count = 0;
};

// Element -back of `column` holds register `source` as it was before the run.
struct RunFill {
  std::uint32_t column = 0, back = 0;
  Register source = 0;
};

// After repetitions repeat .. repeat + count - 1 (within one block),
// register target + i stride holds element repeat + i of `column`: the
// write-backs of one column whose registers follow a stride, stored in one
// loop rather than one by one. `outputs_only`: no instruction after the run
// reads or writes these registers, so only the program's outputs read them;
// a sweep that stores those outputs straight from the column
// (eval/sweep.hpp, OutputCopy) leaves them out.
struct RunWrite {
  std::uint32_t repeat = 0, count = 0, column = 0;
  Register target = 0;
  std::int32_t stride = 0;
  bool outputs_only = false;
};

struct Run {
  std::uint32_t begin = 0, period = 0, repeats = 0;
  std::uint32_t depth = 0;  // the largest distance read
  std::uint32_t temp_count = 0;
  std::uint32_t first_step = 0;  // period steps
  std::uint32_t first_unit = 0, unit_count = 0;
  std::uint32_t first_fill = 0, fill_count = 0;
  std::uint32_t first_write = 0, write_count = 0;
  std::uint32_t first_copy = 0, copy_count = 0;
  std::uint32_t first_spread = 0, spread_count = 0;
  std::uint32_t end() const noexcept { return begin + period * repeats; }
};

class RunSchedule {
 public:
  bool empty() const noexcept { return runs_.empty(); }
  std::span<const Run> runs() const noexcept { return runs_; }
  std::span<const RunStep> steps(const Run& run) const noexcept {
    return std::span(steps_).subspan(run.first_step, run.period);
  }
  std::span<const RunUnit> units(const Run& run) const noexcept {
    return std::span(units_).subspan(run.first_unit, run.unit_count);
  }
  std::span<const RunFill> fills(const Run& run) const noexcept {
    return std::span(fills_).subspan(run.first_fill, run.fill_count);
  }
  std::span<const RunWrite> writes(const Run& run) const noexcept {
    return std::span(writes_).subspan(run.first_write, run.write_count);
  }
  // The run's strided operands, one for each temporary column they fill.
  std::span<const RunOperand> copies(const Run& run) const noexcept {
    return std::span(copies_).subspan(run.first_copy, run.copy_count);
  }
  // The run's broadcast operands, one for each temporary column they fill.
  std::span<const RunOperand> spreads(const Run& run) const noexcept {
    return std::span(spreads_).subspan(run.first_spread, run.spread_count);
  }
  // A gathered operand's R registers.
  const Register* table(const RunOperand& operand) const noexcept {
    return registers_.data() + operand.first;
  }
  std::span<const RunPiece> pieces(const RunOperand& operand) const noexcept {
    return std::span(pieces_).subspan(operand.first, operand.pieces);
  }
  // Per body instruction of `run`: where its column, kept whole, starts in
  // the scratch (its element 0 lies run.depth further on), or not_kept.
  std::span<const std::uint32_t> kept_columns(const Run& run) const noexcept {
    return std::span(kept_).subspan(run.first_step, run.period);
  }
  // Where in the scratch every run's columns that are not kept and its
  // temporary columns start (run_scratch_size(run) doubles).
  std::size_t blocks_offset() const noexcept { return blocks_offset_; }
  // Where an operand not read from a column reads in repetition r: a
  // register, or at register_count + 1 + offset and on, the element at that
  // offset of the scratch, in a kept column (special case 12).
  Register read(const RunOperand& operand, std::size_t r) const noexcept;
  // Doubles of scratch after the register file (and its one spare register)
  // that the kept regions and the largest run of the others need.
  std::size_t scratch_size() const noexcept { return scratch_size_; }
  // Instructions inside runs.
  std::size_t covered() const noexcept;

 private:
  friend class RunFinder;
  std::vector<Run> runs_;
  std::vector<RunStep> steps_;
  std::vector<RunUnit> units_;
  std::vector<RunFill> fills_;
  std::vector<RunWrite> writes_;
  std::vector<Register> registers_;
  std::vector<RunPiece> pieces_;
  std::vector<RunOperand> copies_;
  std::vector<RunOperand> spreads_;
  std::vector<std::uint32_t> kept_;  // per step slot (run.first_step + column)
  std::size_t blocks_offset_ = 0;
  std::size_t scratch_size_ = 0;
};

// Scratch doubles of one run: a column per body instruction, then the
// temporary columns of its gathered operands.
constexpr std::size_t run_column_stride(const Run& run) { return run.depth + run_block; }
constexpr std::size_t run_scratch_size(const Run& run) {
  return run.period * run_column_stride(run) + run.temp_count * run_block;
}

// The runs of `code`, whose registers below `first_computed` are inputs and
// constants and whose `outputs` read the registers as the code leaves them.
// Linear in the size of the program for programs made of runs.
RunSchedule find_runs(std::span<const Instruction> code,
                      Register first_computed,
                      std::size_t register_count,
                      std::span<const Register> outputs);

}  // namespace vor::lower
