// Remembered single-point runs: which mode each call takes, that incremental
// runs re-evaluate only the steps downstream of the changed inputs, and that
// every mode gives a fresh sweep's bits.
#include "eval/remembered.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "eval/sweep_fixture.hpp"

namespace vor::rt {
namespace {

using testing::same;

// f0 = sin(x) * y + 1 / z, f1 = exp(z) + x
struct Fixture {
  Fixture() {
    // Creation order fixes the order of the inputs: run() and fresh() pass x, y and z as columns
    // 0, 1 and 2.
    const NodeId x = arena.symbol("x"), y = arena.symbol("y"), z = arena.symbol("z");
    const NodeId f0 = arena.make(Op::add,
                                 arena.make(Op::mul, arena.make(Op::sin, x), y),
                                 arena.make(Op::div, arena.constant_node(1.0), z));
    const NodeId f1 = arena.make(Op::add, arena.make(Op::exp, z), x);
    arena.seal();
    std::vector<NodeId> roots{f0, f1};
    compiled = make_compiled(roots);
  }
  PreparedProgram make_compiled(std::span<const NodeId> roots) {
    // The `true` asks for contraction, which lets f0's product and sum become one step. Kept
    // apart, they would make a change of y cost two steps, not one.
    auto graph = build_graph(arena, {roots, {}, {}}, true, 0);
    auto program = compile_program(arena, *graph);
    return {graph, program, {}, 0, {}, {}};
  }
  // One run through the record; the outputs land in `out`.
  RunReport run(const std::array<double, 3>& point) {
    const double* inputs[] = {&point[0], &point[1], &point[2]};
    double* columns[] = {&out[0], &out[1]};
    return remembered_run(record, compiled, arena, inputs, {columns, {}, {}}, unlock);
  }
  // The reference result: a plain sweep of the same program into its own array, touching neither
  // `record` nor `out`.
  std::array<double, 2> fresh(const std::array<double, 3>& point) {
    const double* inputs[] = {&point[0], &point[1], &point[2]};
    std::array<double, 2> result{};
    double* columns[] = {&result[0], &result[1]};
    sweep(*compiled.program, inputs, {columns, {}, {}}, 1);
    return result;
  }

  Arena arena;
  PreparedProgram compiled;
  // Kept from one run() to the next, so the mode of a call depends on the calls before it in the
  // same test.
  RememberedRun record;
  NoUnlock unlock;
  std::array<double, 2> out{};
};

TEST(RememberedRun, ModesFollowTheInputs) {
  Fixture f;
  EXPECT_EQ(f.run({0.5, 2.0, 4.0}).mode, RunMode::full);
  EXPECT_EQ(f.run({0.5, 2.0, 4.0}).mode, RunMode::copy);
  const RunReport changed_y = f.run({0.5, 3.0, 4.0});
  EXPECT_EQ(changed_y.mode, RunMode::incremental);
  // y feeds only f0's fused multiply-add sin(x) * y + 1 / z.
  EXPECT_EQ(changed_y.steps, 1u);
  EXPECT_LT(changed_y.steps, f.record.program->instructions().size());
  // The first pass changes only z (4.0 to -0.0), the second only x (0.5 to 0.25). Each of them
  // feeds both outputs.
  for (double v : {0.5, 0.25}) {
    const std::array<double, 3> point{v, 3.0, -0.0};
    f.run(point);
    const auto expected = f.fresh(point);
    EXPECT_TRUE(same(f.out[0], expected[0]) && same(f.out[1], expected[1]));
  }
}

TEST(RememberedRun, SignedZeroIsAChangeAndTheSameNanIsNot) {
  Fixture f;
  f.run({1.0, 1.0, 0.0});
  EXPECT_EQ(f.out[0], std::sin(1.0) + std::numeric_limits<double>::infinity());
  // 0.0 == -0.0 holds, so comparing inputs by value would miss this change and leave f0 at
  // +infinity, while 1 / -0.0 is -infinity.
  EXPECT_EQ(f.run({1.0, 1.0, -0.0}).mode, RunMode::incremental);
  EXPECT_EQ(f.out[0], -std::numeric_limits<double>::infinity());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  f.run({nan, 1.0, 1.0});
  // NaN never equals itself, so a copy here shows that inputs are not compared with ==.
  EXPECT_EQ(f.run({nan, 1.0, 1.0}).mode, RunMode::copy);
}

TEST(RememberedRun, ANewProgramRunsInFull) {
  Fixture f;
  f.run({0.5, 2.0, 4.0});
  // The point stays the same, so only the replaced program can force the full run below.
  f.compiled = f.make_compiled(
      std::vector<NodeId>{f.compiled.graph->outputs[0], f.compiled.graph->outputs[1]});
  EXPECT_EQ(f.run({0.5, 2.0, 4.0}).mode, RunMode::full);
  invalidate(f.record);
  EXPECT_EQ(f.run({0.5, 2.0, 4.0}).mode, RunMode::full);
}

TEST(RememberedRun, ABusyRecordIsBypassedNotAwaited) {
  Fixture f;
  f.run({0.5, 2.0, 4.0});
  // This thread holds the lock itself, so a run that waited for it would never return.
  std::unique_lock held(f.record.lock);
  EXPECT_EQ(f.run({0.5, 2.0, 5.0}).mode, RunMode::bypass);
  const auto expected = f.fresh({0.5, 2.0, 5.0});
  EXPECT_TRUE(same(f.out[0], expected[0]) && same(f.out[1], expected[1]));
  held.unlock();
  // A copy at z = 4.0 shows that the bypassed run at z = 5.0 left the remembered point alone.
  EXPECT_EQ(f.run({0.5, 2.0, 4.0}).mode, RunMode::copy);
}

TEST(RememberedRun, IncrementalRunsMatchFreshSweepsOnRandomWalks) {
  Fixture f;
  std::array<double, 3> point{0.1, 0.2, 0.3};
  for (int i = 0; i < 200; ++i) {
    // Moves one input per step, in turn, by -0.6, -0.23, 0.14, 0.51 or 0.88: x goes to -0.5, then
    // y to -0.03, then z to 0.44. No increment is zero, so a stale value left in the record by one
    // step can show up in a later one.
    point[static_cast<std::size_t>(i % 3)] += 0.37 * (i % 5) - 0.6;
    f.run(point);
    const auto expected = f.fresh(point);
    ASSERT_TRUE(same(f.out[0], expected[0]) && same(f.out[1], expected[1])) << "step " << i;
  }
}

}  // namespace
}  // namespace vor::rt
