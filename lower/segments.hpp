// Segments and loops: how a kernel runs a program's items, planned once
// from the program's shape and nothing else (no code generator is
// involved, so the plan is tested without LLVM). jit/codegen.hpp writes the
// plan out as IR.
//
// Items. Every instruction followed by the stores of the outputs whose final
// value it makes (the stores of outputs that are inputs or constants come
// first). One body runs them all in order.
//
// Large programs are split. A code generator's passes, the machine
// scheduler above all, grow faster than linearly with the size of a basic
// block, and a wide Jacobian program is one block of 10^4 steps and 4·10^4
// stores. So the items of a program of more than `split_items` items are
// cut into segments of at most `segment_steps` instructions and
// `segment_items` items. A value one segment makes and a later one reads
// (an operand, or an output it stores) goes through a scratch slot, one per
// point of a block; an output is stored at its column by the segment that
// holds its value (outputs that are inputs or constants by the first
// segments), except the outputs of computed values that fill more than
// max_stores_per_value columns, which a loop copies from their slots after
// the segment that makes them, reading a table of (slot, group, column)
// entries (SegmentPlan::scatter). Slots are reused once their last reader has
// run, so the scratch holds only the values live across one cut.
//
// Loops. A model built row by row makes a program whose items repeat with
// constant strides: the same instructions, registers, input columns and
// output columns advancing by the same amounts every repetition. A split
// program's runs of at least `loop_items` such items (and min_loop_repeats
// repetitions) are segments of their own that loop over the repetitions,
// the body emitted once (Loop). Every operand of every repetition is traced
// to the item that wrote it before a run is taken (the shape alone can
// mislead, registers being reused), so a loop runs exactly the items it
// replaces, in their order. loop_runs lists the runs taken:
//   residual row i: fnma, add, div, exp, add, store  ->  one loop of 10^4
//
// The interpreter finds its repeating runs with its own rules
// (lower/runs.hpp); lower/repeats.hpp sets both side by side and keeps the
// one list of special cases of repeated patterns.
//
//   const SegmentPlan plan = plan_segments(program, SegmentSettings{});
//   for (std::size_t s = 0; s < plan.segments(); ++s)
//     plan.segment_loop[s] == SegmentPlan::none ? /* straight items */ : /* a loop */;
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "lower/program.hpp"
#include "lower/repeats.hpp"

namespace vor::lower {

// Programs of more items (instructions and output stores) than
// `split_items` are split into segments of `segment_steps` instructions and
// `segment_items` items (above). Below the threshold lie the programs of
// ordinary models and their derivatives, which stay one straight-line body;
// the segment size keeps every function the code generator optimises and
// schedules small (measured: docs/benchmarks.md).
inline constexpr std::size_t default_split_items = 1000;
inline constexpr std::size_t default_segment_steps = 128;
inline constexpr std::size_t default_segment_items = 128;
// In a split program, the outputs of a computed value that fills more
// columns than this are copied by a loop over a constant table instead of
// a store each: a store per output is faster to run, but slow to compile
// when a few values fill thousands of columns.
inline constexpr std::size_t max_stores_per_value = 4;

// A split program's runs of at least this many items that repeat with
// constant strides are loops.
inline constexpr std::size_t default_loop_items = kernel_repeats.min_items;

struct SegmentSettings {
  std::size_t split_items = default_split_items;  // 0: never split
  std::size_t segment_steps = default_segment_steps;
  std::size_t segment_items = default_segment_items;
  std::size_t loop_items = default_loop_items;  // 0: no loops
};

// Whether `program` is split into segments: it has more items
// (instructions and output stores) than `split_items` (0: never).
bool splits(const Program& program, std::size_t split_items = default_split_items);

// Output k's column: its group and its index within the group.
using OutputColumns = std::vector<std::pair<std::size_t, std::uint64_t>>;
OutputColumns columns_of_outputs(const Program& program);

// Where an operand of a loop's body item comes from, the same way in every
// repetition j:
//   input     input column base + j·stride
//   constant  the constant in register base
//   same      body item base, in the same repetition
//   slot      scratch slot base + j·stride: a value made before the loop,
//             by an earlier segment or an earlier loop
//   carried   body item base of repetition j - stride (in the first
//             `stride` repetitions, a value from before the loop: `fills`)
//   an input or a constant may instead come from `table`, one entry per
//   repetition (an input column, or a constant's value)
struct LoopOperand {
  enum class Form : std::uint8_t { input, constant, same, slot, carried };
  Form form = Form::constant;
  std::int64_t base = 0;
  std::int64_t stride = 0;
  std::vector<double> table;  // constants' values, or input columns
};

// A run of items emitted as one segment that loops over its repetitions:
// repetition j runs items [first + j·period, first + (j + 1)·period), the
// body, with the same instructions and stores; only input columns, output
// columns and scratch slots advance, by constant strides.
//
// A body value that a later segment reads is stored by every repetition
// into an array of scratch slots, `array[b] + j`. A body that reads a value
// of its own m repetitions back (a running sum, or registers that rotate)
// keeps the last m values of that body item in registers (`carry[b]` of
// them), which hold, before the first repetitions, what the program had
// before the loop (`fills`).
struct Loop {
  std::size_t first = 0;
  std::size_t period = 0;
  std::size_t repeats = 0;
  std::vector<std::array<LoopOperand, 3>> operands;  // per body item
  // Store items: the output's group, and its column base + j·stride, or
  // when the columns follow no stride, column_table[b][j].
  std::vector<std::uint32_t> group;
  std::vector<std::int64_t> column, column_stride;
  std::vector<std::vector<std::uint32_t>> column_table;
  // Per body item: the slot of repetition 0's value, or none, and 1 if
  // repetition j's goes to array + j, 0 if each rewrites the one slot
  // (when only the last repetition's is read).
  std::vector<std::uint32_t> array;
  std::vector<std::int64_t> array_stride;
  // Per body item: the later body item that computes the other half of sin
  // and cos of the same value (one sincos call for both), or none.
  std::vector<std::uint32_t> partner;
  // Per body item: how many repetitions back the loop reads its values.
  std::vector<std::uint32_t> carry;
  // What body item `body` held `back` repetitions before the first.
  struct Fill {
    std::uint32_t body, back;
    LoopOperand source;
  };
  std::vector<Fill> fills;
};

// How a program runs: as one body, or split into segments.
//
// The items are each instruction followed by the stores of the outputs
// whose final value it makes (the stores of outputs that are inputs or
// constants come first). One body runs them all in order.
//
// SegmentPlan: runs of items that repeat with constant strides become loops, one
// segment each (Loop); the other items are cut into segments of at most
// `segment_steps` instructions and `segment_items` items. A value one
// segment makes and a later one reads (an operand, or an output it stores)
// is stored at the end of its segment into a scratch slot and loaded from
// there by the readers (a loop stores it as it goes, into an array of
// slots). A slot is reused once its last reader is done. Inputs and
// constants are never read from slots: every segment loads or materialises
// them itself.
struct SegmentPlan {
  struct Item {
    bool store = false;       // an output store
    std::uint32_t index = 0;  // into program.instructions(), or program.outputs()
  };
  bool split = false;
  std::vector<Item> items;
  std::vector<std::size_t> bounds{0};  // segment s is items [bounds[s], bounds[s + 1])
  std::size_t slots = 0;               // scratch slots, each one block's values
  // The slot operand k of item i is loaded from, or none (the operand is
  // made in the same segment, or is an input or a constant).
  std::vector<std::uint32_t> operand_slot;
  // Per segment: the (register, slot) pairs stored at its end.
  std::vector<std::vector<std::pair<Register, std::uint32_t>>> stores;
  // The outputs copied by table after each segment, segment after segment:
  // segment s's are [scatter_begin[s], scatter_begin[s + 1]).
  struct Scatter {
    std::uint32_t slot, group, column;
  };
  std::vector<Scatter> scatter;
  std::vector<std::size_t> scatter_begin;
  std::vector<Loop> loops;
  std::vector<std::uint32_t> segment_loop;  // per segment: its loop, or none

  static constexpr std::uint32_t none = ~std::uint32_t{0};

  // Per instruction: the segment its item is in.
  std::vector<std::uint32_t> instruction_segment;

  std::size_t segments() const { return bounds.size() - 1; }
  std::size_t begin(std::size_t segment) const { return bounds[segment]; }
  std::size_t end(std::size_t segment) const { return bounds[segment + 1]; }
};

// The plan of `program` under `settings`.
SegmentPlan plan_segments(const Program& program, const SegmentSettings& settings);

// The order in which a step of `repetitions` repetitions of `loop`, one
// lane each, computes the body items, or empty where the body has none
// (lower/repeats.hpp, case 17): each item comes after every item whose
// values of the same step it reads, those of its own repetition and those
// it reads fewer than `repetitions` back (lanes of that item's vectors of
// this step and the step before, shifted), and no item reads more than
// `repetitions` back. A body that reads itself fewer than a step back has no
// such order.
//   residual rows, the store reading the row's value one back: fnma, add,
//   div, exp, add (the value), then the store
std::vector<std::size_t> step_order(const Loop& loop, std::uint32_t repetitions);

// A run of a split program's items made a loop: `period` items (each
// instruction followed by the stores of its outputs) repeated `repeats`
// times from item `first`.
struct LoopRun {
  std::size_t first = 0;
  std::size_t period = 0;
  std::size_t repeats = 0;
};
std::vector<LoopRun> loop_runs(const Program& program, const SegmentSettings& settings);

// For each instruction, the later instruction that computes the other of
// sin and cos of the same value, or `unpaired`: the pairs a kernel computes
// with one sincos call (unless a segment cut or a vector variant separates
// them). The two read one register that no instruction writes from the
// first up to the second (the first may not write it either: it would
// change the value the second reads). Each instruction is in at most one
// pair: the latest open sin (or cos) of a value takes the next cos (or sin)
// of it.
//   sin r1 -> r2; cos r1 -> r3            paired
//   sin r1 -> r1; cos r1 -> r3            not: r1 changed in between
//   sin r1 -> r2; add -> r1; cos r1 -> r3 not
inline constexpr std::uint32_t unpaired = ~std::uint32_t{0};
std::vector<std::uint32_t> sincos_partners(const Program& program);

}  // namespace vor::lower
