// Repeated patterns: the rules by which the interpreter's runs
// (lower/runs.hpp) and the kernels' loops (lower/segments.hpp) take a
// stretch of a program that repeats, and the one list of their special
// cases.
//
// Both take R repetitions of a body of p instructions (items, for a kernel:
// an instruction and the stores of its outputs) only after tracing every
// operand of every repetition to the instruction that last wrote its
// register, so that a run computes exactly what the instructions it
// replaces compute, in the same order; both then run the body once per
// repetition instead of the instructions one by one. They differ in what a
// repetition costs and where the values it carries live, and the rules
// differ with it (RepeatRules, one row each):
//   - min_repeats: an interpreter run pays per body instruction a dispatch
//     and a few pointers for every block of repetitions, against one
//     dispatch per repetition saved, and needs 8 repetitions to pay; a
//     kernel's loop costs nothing at run time over the straight code it
//     replaces and saves compile time from the fourth repetition on (two or
//     three would match any pair of alike stretches);
//   - max_distance: an interpreter run keeps the last d elements of the
//     block before in each column (memory, cheap), up to 16; a kernel's loop
//     carries the values it reads from earlier repetitions in registers, up
//     to 8 of each, beyond which they spill;
//   - max_period and min_items are the same for both: a body's instructions
//     fit one 64-bit mask, and a run of fewer than 64 instructions saves too
//     little to be worth its setup (interpreter) or its extra function
//     (kernel).
// Measured with the two rows swapped (bench/split_kernels.py and
// bench/one_point_numpy.py, both builds side by side in one run): the same
// times and compile times within the machine's noise, since the benchmark
// models' runs are 10^3 to 10^4 repetitions long and read at most two
// back. Nothing measured argues for one row, so each keeps the one its
// costs argue for.
//
//   static_assert(kernel_repeats.max_period == interpreter_repeats.max_period);
//
// Runs of the interpreter (tests/cpp/lower/runs_test.cpp; the row models are
// tests/cpp/lower/row_models.hpp; TransposedRunsEqualPlainSweeps simulates
// every schedule and compares the values bit for bit):
//   1. rows whose registers rotate from row to row are one run: only where
//      values come from matters, never the register numbers (residual);
//   2. a run whose first repetitions read values made just before it (a
//      running sum's start, a running product's) fills the columns'
//      elements before 0 from the registers (sum, shared); where the first
//      repetition reads them in a form later ones do not, the run starts one
//      repetition later (SeededRandomRows);
//   3. a row broken in the middle ends the run there (broken);
//   4. a recurrence through two instructions runs repetition by repetition
//      (pair);
//   5. values a run leaves in registers are written back, the last write of
//      each register, so later instructions and the outputs read them
//      (broken, every model's outputs);
//   6. a run whose gathers and write-backs cost more than the dispatches
//      they save runs one by one (RunFinder::pays; since strided reads
//      count half a gather, the residual's last rows, its diagonal Jacobian
//      entries, pay: CoverTheRepeatingRows);
//   7. a program without runs has an empty schedule and sweeps as before
//      (CoverTheRepeatingRows);
//   8. registers that follow a stride, also in a few pieces (the sum's
//      Hessian rows, whose last rows read registers the allocator placed
//      elsewhere; the residual's diagonal entries, whose first row does),
//      or one register read by every repetition, are copied without a
//      table, once per block for all operands reading the same; registers
//      that follow no stride keep a table (shuffled rows:
//      OperandsReadRegistersWithoutTablesWhereTheyFollowAStride);
//   9. the write-backs of one column whose registers follow a stride are
//      stored in one loop that never crosses a block's end (every model;
//      the schedule simulation checks each piece stays in its block);
//  10. rows that read values an earlier run made, each row reaching a
//      different distance back (the sum's Hessian rows read them in the
//      reverse order of their making), are a run: values made before a
//      run's start are registers, however far back (CoverTheRepeatingRows);
//  11. write-backs that only outputs read (no later instruction writes
//      their registers or reads them there rather than in a column,
//      special case 12) are pieces of their own, marked outputs_only: a
//      one-point sweep with planned output copies stores those outputs
//      from the column instead and skips them (every model: the schedule
//      simulation checks no later instruction touches them;
//      OutputCopiesStoreWhatTheColumnsWould, the values);
//  12. a later run reads an earlier run's values from that run's column,
//      not from the registers it writes them back to: the column read is
//      kept whole (RunSchedule::kept_columns: every repetition, the blocks
//      one after the other, in a place of the scratch no other column
//      uses), and the reader's operands index the scratch through the
//      register file (the scratch follows the registers and their spare
//      one: index register_count + 1 + offset). Only columns read later
//      are kept; the others stay one block long. A write-back whose every
//      reader reads the column instead, and which no output reads, is left
//      out (the sum's Hessian rows read its gradient rows, the residual's
//      Jacobian rows its exp values: LaterRunsReadKeptColumns; the schedule
//      simulation checks every read, also of the instructions between
//      runs, every output, and that every write-back left is read). The
//      kept columns together stay under max_kept_scratch doubles; beyond
//      it values go through the registers as before.
//
// Loops of the kernels (tests/cpp/lower/segments_test.cpp, and
// LoopsEqualTheInterpreter in tests/cpp/jit/kernel_test.cpp):
//  13. a run needs kernel_repeats.min_repeats repetitions (two would match any pair
//      of alike stretches) and SegmentSettings::loop_items items;
//  14. registers that rotate from row to row, or sources in a loop of a
//      longer period, trace only at a multiple of the shortest period: the
//      multiples are tried in turn (residual rows two at a time);
//  15. store columns, input columns and constants that follow no stride
//      are matched only when no strided run starts at an item, and then
//      come from tables ("scattered");
//  16. rows that break in the middle end one loop and start another after
//      the straight items between ("broken");
//  17. at one point under a vector library a loop runs a step of
//      repetitions at once, one lane each, only where its items can be
//      ordered so that each follows the items of the same step it reads (a
//      row whose store reads the row before, carried one back, is stored
//      after that row's item of this step); a body that reads itself fewer
//      than a step back (a running sum) runs one repetition at a time
//      ("sum", "recurrence": LoopsAcrossRepetitionsEqualTheInterpreter).
#pragma once

#include <cstddef>

namespace vor::lower {

struct RepeatRules {
  std::size_t min_repeats;   // the fewest repetitions a run has
  std::size_t min_items;     // the fewest instructions (items) it covers
  std::size_t max_period;    // the longest body, in instructions (items)
  std::size_t max_distance;  // how many repetitions back a body reads its own values
};

inline constexpr RepeatRules interpreter_repeats{
    .min_repeats = 8, .min_items = 64, .max_period = 64, .max_distance = 16};
inline constexpr RepeatRules kernel_repeats{
    .min_repeats = 4, .min_items = 64, .max_period = 64, .max_distance = 8};

}  // namespace vor::lower
