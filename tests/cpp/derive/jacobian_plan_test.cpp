// The sparse Jacobian plan (cases of jacobian_plan.cpp) and the dense scatter.
#include "derive/jacobian_plan.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "eval/naive_evaluator.hpp"

namespace vor::rt {
namespace {

// Checks which derivatives a Jacobian plan stores, and that the scatter into a dense matrix fills
// in the others. The fixture's cases build roots in one arena, derive the plan, then compare node
// ids and the compressed row pattern; two also evaluate the arena and assemble dense matrices. The
// plan has to come before the evaluation, which covers just the nodes the arena holds at that
// moment.
class JacobianPlanCase : public ::testing::Test {
 protected:
  // Declared before x and y, whose initialisers call it; x becomes column 0 and y column 1.
  Arena arena;
  NodeId x = arena.symbol("x");
  NodeId y = arena.symbol("y");
};

TEST_F(JacobianPlanCase, Case1ConstantDerivativeIsStored) {
  const NodeId roots[] = {arena.make(Op::mul, arena.constant_node(2.0), x)};
  const JacobianPlan plan = jacobian_plan(arena, roots);
  EXPECT_EQ(plan.partial, (std::vector{arena.constant_node(2.0)}));
  // The column count is 2 although the output never reads y.
  EXPECT_EQ(plan.pattern, (SparsePattern{{0, 1}, {0}, 2}));
  const std::vector<std::vector<double>> points{{-1.0, 0.0}, {0.0, 0.0}, {3.0, 0.0}};
  std::vector<std::vector<double>> values;
  for (const auto& point : points) values.push_back(test::evaluate(arena, point));
  for (const auto& dense : test::dense_jacobian(plan, values)) {
    EXPECT_EQ(dense, (std::vector{2.0, 0.0}));
  }
}

TEST_F(JacobianPlanCase, Case2ConstantRowStoresNothing) {
  const NodeId roots[] = {arena.make(Op::mul, x, y), arena.constant_node(3.0)};
  const JacobianPlan plan = jacobian_plan(arena, roots);
  EXPECT_EQ(plan.value, (std::vector<NodeId>(std::begin(roots), std::end(roots))));
  // Row 1 is empty because its start and end offsets are both 2.
  EXPECT_EQ(plan.pattern, (SparsePattern{{0, 2, 2}, {0, 1}, 2}));
  // Entries follow the columns: d(xy)/dx is y, d(xy)/dy is x, hence 5 and 2 at (2, 5).
  EXPECT_EQ(plan.partial, (std::vector{y, x}));
  EXPECT_EQ(plan.zero, arena.constant_node(0.0));
  const auto values = test::evaluate(arena, std::vector{2.0, 5.0});
  EXPECT_EQ(test::dense_jacobian(plan, {&values, 1})[0], (std::vector{5.0, 2.0, 0.0, 0.0}));
}

TEST_F(JacobianPlanCase, Case3StructuralZeroIsNotStored) {
  const NodeId roots[] = {arena.make(Op::add, arena.make(Op::sign, x), y)};
  const JacobianPlan plan = jacobian_plan(arena, roots);
  EXPECT_EQ(plan.pattern, (SparsePattern{{0, 1}, {1}, 2}));
  EXPECT_EQ(plan.partial, (std::vector{arena.constant_node(1.0)}));
}

TEST(ScatterJacobian, PlacesEachEntryInItsCellAndZeroFillsTheRest) {
  // Two outputs, three symbols, two points: row 0 stores column 1, row 1
  // stores columns 0 and 2.
  const SparsePattern pattern{{0, 1, 3}, {1, 0, 2}, 3};
  const double entry0[] = {1, 2}, entry1[] = {3, 4}, entry2[] = {5, 6};
  const double* first[] = {entry0, entry1, entry2};
  // Cell c at point p sits at c * 2 + p, so entry2, in cell 5, lands at indices 10 and 11. The
  // -0.0 prefill exposes skipped cells.
  std::vector<double> dense(2 * 3 * 2, -0.0);
  // A NaN in an unstored cell would survive a scatter that added to old contents.
  dense[0] = std::numeric_limits<double>::quiet_NaN();
  scatter_jacobian(pattern, first, dense.data(), 2);
  const std::vector<double> expected{0,
                                     0,
                                     1,
                                     2,
                                     0,
                                     0,  // output 0: cells (0,0) (0,1) (0,2)
                                     3,
                                     4,
                                     0,
                                     0,
                                     5,
                                     6};  // output 1
  EXPECT_EQ(dense, expected);
  // Needed because -0.0 == 0.0, so the comparison above cannot tell them apart.
  for (double value : dense) EXPECT_FALSE(std::signbit(value)) << "zero fill is +0.0";
}

}  // namespace
}  // namespace vor::rt
