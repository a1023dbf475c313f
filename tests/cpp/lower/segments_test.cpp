// The kernels' plan of segments and loops, without a code generator: the
// loops found in the row models (lower/repeats.hpp, cases 13 to 16), the
// pairs of sin and cos one call computes, and the segments' bounds. That
// the kernels made from these plans equal the interpreter is
// tests/cpp/jit/kernel_test.cpp's part.
#include "lower/segments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "eval/plan.hpp"
#include "lower/row_models.hpp"

namespace vor::rt {
namespace {

using testing::row_model;

std::size_t items(const lower::Program& program) {
  return program.instructions().size() + program.outputs().size();
}

std::size_t covered(const std::vector<lower::LoopRun>& runs) {
  std::size_t count = 0;
  for (const lower::LoopRun& run : runs) count += run.period * run.repeats;
  return count;
}

// The loops found in wide programs at the default thresholds: the residual's
// Jacobian (N = 400) is three loops, its constant entries, its rows and its
// diagonal, and nothing else; a program whose rows break in the middle keeps
// the rows before and after as loops and the break as straight code
// (case 16).
TEST(Segments, LoopsCoverTheRepeatingRows) {
  const lower::SegmentSettings settings;
  auto [arena, roots] = row_model("residual", 400);
  EvaluationPlan plan(arena, roots);
  auto program = plan.prepare(Want::jacobian, true);
  const auto runs = lower::loop_runs(*program->program, settings);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_GT(covered(runs), items(*program->program) * 99 / 100);

  auto [broken_arena, broken_roots] = row_model("broken", 400);
  EvaluationPlan broken(broken_arena, broken_roots);
  const auto parts = lower::loop_runs(*broken.prepare(Want::value, true)->program, settings);
  ASSERT_GE(parts.size(), 2u);
  EXPECT_LT(parts[0].first + parts[0].period * parts[0].repeats, parts[1].first);
}

// Every row model split at a low threshold has loops, each of at least
// kernel_repeats.min_repeats repetitions and `loop_items` items (case 13),
// lying in order without overlap, and each loop is a segment of its own
// among segments that cover every item once.
TEST(Segments, EveryRowModelHasLoopsThatAreSegments) {
  lower::SegmentSettings settings;
  settings.split_items = settings.segment_steps = settings.segment_items = 100;
  settings.loop_items = 16;
  for (std::string_view kind : {"residual", "sum", "broken", "sincos", "recurrence", "scattered"}) {
    auto [arena, roots] = row_model(kind, kind == "recurrence" ? 80 : 30);
    EvaluationPlan plan(arena, roots);
    for (Want want : {Want::value, Want::jacobian, Want::hessian}) {
      const auto program = plan.prepare(want, true);
      const lower::Program& code = *program->program;
      // As in the kernels' test: too small to split, dense triangles, or a
      // Hessian without rows that repeat.
      if (items(code) <= settings.split_items || (kind == "recurrence" && want != Want::value) ||
          (kind == "scattered" && want == Want::hessian)) {
        continue;
      }
      SCOPED_TRACE(std::format("{} want {}", kind, static_cast<int>(want)));
      const lower::SegmentPlan segments = lower::plan_segments(code, settings);
      ASSERT_TRUE(segments.split);
      ASSERT_FALSE(segments.loops.empty());
      EXPECT_EQ(segments.items.size(), items(code));
      EXPECT_EQ(segments.bounds.front(), 0u);
      EXPECT_EQ(segments.bounds.back(), segments.items.size());
      EXPECT_TRUE(std::ranges::is_sorted(segments.bounds));
      std::size_t loops_seen = 0;
      for (std::size_t s = 0; s < segments.segments(); ++s) {
        EXPECT_LT(segments.begin(s), segments.end(s));
        const std::uint32_t l = segments.segment_loop[s];
        if (l == lower::SegmentPlan::none) continue;
        ASSERT_EQ(l, loops_seen++);
        const lower::Loop& loop = segments.loops[l];
        EXPECT_EQ(loop.first, segments.begin(s));
        EXPECT_EQ(loop.first + loop.period * loop.repeats, segments.end(s));
        EXPECT_GE(loop.repeats, lower::kernel_repeats.min_repeats);
        EXPECT_GE(loop.period * loop.repeats, settings.loop_items);
        EXPECT_LE(loop.period, lower::kernel_repeats.max_period);
        for (std::uint32_t carry : loop.carry) EXPECT_LE(carry, lower::kernel_repeats.max_distance);
      }
      EXPECT_EQ(loops_seen, segments.loops.size());
    }
  }
}

// The order of a step of repetitions run at once (case 17): the residual's
// Jacobian loops have one at 4 and 8 repetitions, in which every item
// follows the items of the same step it reads (the rows' store, which reads
// the row before, comes after the row's value); the running sum's loop has
// none, nor has a recurrence reading itself one and two back, whether the
// step is shorter than how far back it reads or not.
TEST(Segments, StepsOfRepetitionsReadOnlyValuesMadeBefore) {
  auto [arena, roots] = row_model("residual", 400);
  EvaluationPlan plan(arena, roots);
  const lower::SegmentPlan residual =
      lower::plan_segments(*plan.prepare(Want::jacobian, true)->program, {});
  ASSERT_EQ(residual.loops.size(), 3u);
  bool reordered = false;
  for (const lower::Loop& loop : residual.loops) {
    for (std::uint32_t repetitions : {4u, 8u}) {
      const std::vector<std::size_t> order = lower::step_order(loop, repetitions);
      ASSERT_EQ(order.size(), loop.period);
      std::vector<std::size_t> place(loop.period);
      for (std::size_t k = 0; k < order.size(); ++k) place[order[k]] = k;
      for (std::size_t item = 0; item < loop.period; ++item) {
        for (const lower::LoopOperand& operand : loop.operands[item]) {
          const bool same = operand.form == lower::LoopOperand::Form::same;
          const bool carried = operand.form == lower::LoopOperand::Form::carried;
          if (!same && !carried) continue;
          EXPECT_LE(operand.stride, repetitions);
          if (same || operand.stride < repetitions) {
            EXPECT_LT(place[static_cast<std::size_t>(operand.base)], place[item]);
          }
        }
      }
      reordered = reordered || !std::ranges::is_sorted(order);
    }
  }
  EXPECT_TRUE(reordered);

  lower::SegmentSettings settings;
  settings.split_items = settings.segment_steps = settings.segment_items = 100;
  settings.loop_items = 16;
  auto [sum_arena, sum_roots] = row_model("sum", 30);
  EvaluationPlan sum(sum_arena, sum_roots);
  const lower::SegmentPlan running =
      lower::plan_segments(*sum.prepare(Want::value, true)->program, settings);
  ASSERT_FALSE(running.loops.empty());
  EXPECT_TRUE(std::ranges::any_of(
      running.loops, [](const lower::Loop& loop) { return lower::step_order(loop, 4).empty(); }));
  auto [recurrence_arena, recurrence_roots] = row_model("recurrence", 80);
  EvaluationPlan recurrence(recurrence_arena, recurrence_roots);
  const lower::SegmentPlan two_back =
      lower::plan_segments(*recurrence.prepare(Want::value, true)->program, settings);
  ASSERT_FALSE(two_back.loops.empty());
  for (const lower::Loop& loop : two_back.loops) {
    EXPECT_TRUE(lower::step_order(loop, 1).empty());
    EXPECT_TRUE(lower::step_order(loop, 4).empty());
  }
}

// The pairs of sin and cos of one value: the Jacobian of sin(x)·y + cos(z)
// has sin and cos of x and of z, its value program none.
TEST(Segments, SinAndCosOfOneValueArePaired) {
  auto arena = std::make_shared<Arena>();
  NodeId x = arena->symbol("x"), y = arena->symbol("y"), z = arena->symbol("z");
  NodeId f = arena->make(
      Op::add, arena->make(Op::mul, arena->make(Op::sin, x), y), arena->make(Op::cos, z));
  EvaluationPlan plan(arena, {f});
  auto pairs = [](const lower::Program& program) {
    return std::ranges::count_if(lower::sincos_partners(program),
                                 [](std::uint32_t partner) { return partner != lower::unpaired; });
  };
  EXPECT_EQ(pairs(*plan.prepare(Want::value, true)->program), 0);
  EXPECT_EQ(pairs(*plan.prepare(Want::jacobian, true)->program), 2);
  // Unsplit, the whole program is one segment without loops.
  const auto program = plan.prepare(Want::jacobian, true);
  const lower::SegmentPlan one = lower::plan_segments(*program->program, {});
  EXPECT_FALSE(one.split);
  EXPECT_EQ(one.segments(), 1u);
  EXPECT_TRUE(one.loops.empty());
}

}  // namespace
}  // namespace vor::rt
