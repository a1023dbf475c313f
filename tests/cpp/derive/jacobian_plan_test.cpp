// The sparse Jacobian plan (cases of jacobian_plan.cpp) and the dense scatter.
#include "derive/jacobian_plan.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "eval/naive_evaluator.hpp"

namespace vor::rt {
namespace {

// Checks sparse Jacobian plans on small expression graphs: which entries are stored, which node
// computes each, and whether forward or reverse mode is chosen. The cases build roots in an arena,
// ask for a plan or just the choice of mode, and compare patterns and node ids. Some then evaluate
// the arena at given points and spread the stored entries into a dense matrix. Evaluation comes
// after planning because the values must cover the derivative nodes too. The fixture makes x
// before y, so x is column 0 and y column 1 in the expected patterns.
class JacobianPlanCase : public ::testing::Test {
 protected:
  Arena arena;
  NodeId x = arena.symbol("x");
  NodeId y = arena.symbol("y");
};

TEST_F(JacobianPlanCase, Case1ConstantDerivativeIsStored) {
  const NodeId roots[] = {arena.make(Op::mul, arena.constant_node(2.0), x)};
  const JacobianPlan plan = jacobian_plan(arena, roots);
  EXPECT_EQ(plan.partial, (std::vector{arena.constant_node(2.0)}));
  // Row 0 owns entries [0, 1), entry 0 lies in column 0, and the width stays 2 although y is never
  // used.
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
  // Equal offsets 2 and 2 make row 1 empty, yet the constant output keeps its row.
  EXPECT_EQ(plan.pattern, (SparsePattern{{0, 2, 2}, {0, 1}, 2}));
  EXPECT_EQ(plan.partial, (std::vector{y, x}));
  EXPECT_EQ(plan.zero, arena.constant_node(0.0));
  const auto values = test::evaluate(arena, std::vector{2.0, 5.0});
  // At x = 2, y = 5 the row of x * y is (y, x) = (5, 2); the constant's row has no entries and is
  // filled with zeros.
  EXPECT_EQ(test::dense_jacobian(plan, {&values, 1})[0], (std::vector{5.0, 2.0, 0.0, 0.0}));
}

TEST_F(JacobianPlanCase, Case3StructuralZeroIsNotStored) {
  const NodeId roots[] = {arena.make(Op::add, arena.make(Op::sign, x), y)};
  const JacobianPlan plan = jacobian_plan(arena, roots);
  // The root reaches x, but sign has a zero derivative, so only column 1 remains.
  EXPECT_EQ(plan.pattern, (SparsePattern{{0, 1}, {1}, 2}));
  EXPECT_EQ(plan.partial, (std::vector{arena.constant_node(1.0)}));
}

TEST_F(JacobianPlanCase, Case4ForcedForwardStoresReversesEntries) {
  const NodeId roots[] = {arena.make(Op::mul, x, y),
                          arena.make(Op::add, x, y),
                          arena.make(Op::mul, arena.make(Op::sin, x), arena.make(Op::sign, y))};
  const JacobianPlan reverse = jacobian_plan(arena, roots, JacobianMode::reverse);
  const JacobianPlan forward = jacobian_plan(arena, roots, JacobianMode::forward);
  // sign(y) has the zero derivative: (2, y) is in neither pattern.
  EXPECT_EQ(forward.pattern, (SparsePattern{{0, 2, 4, 5}, {0, 1, 0, 1, 0}, 2}));
  EXPECT_EQ(forward.pattern, reverse.pattern);
  const auto values = test::evaluate(arena, std::vector{0.5, -3.0});
  EXPECT_EQ(test::dense_jacobian(forward, {&values, 1})[0],
            test::dense_jacobian(reverse, {&values, 1})[0]);
}

TEST_F(JacobianPlanCase, Case5OneOutputOrUnsharedOutputsStayReverse) {
  const NodeId single[] = {arena.make(Op::mul, arena.make(Op::sin, x), y)};
  JacobianChoice choice = jacobian_choice(arena, single);
  EXPECT_FALSE(choice.forward);
  // Zero colours means that no colouring was made, not that the pattern is empty.
  EXPECT_EQ(choice.colors, 0u);
  // Two outputs of their own nodes: no node is met twice, so no colouring.
  const NodeId apart[] = {arena.make(Op::exp, x), arena.make(Op::cos, y)};
  choice = jacobian_choice(arena, apart);
  EXPECT_FALSE(choice.forward);
  EXPECT_EQ(choice.colors, 0u);
  // The pattern is filled in even when the choice skips the colouring.
  EXPECT_EQ(choice.pattern, (SparsePattern{{0, 1, 2}, {0, 1}, 2}));
}

// An explicit Euler chain: u_{k+1} = u_k + h*(a*u_k - b*u_k*v_k), v likewise,
// each state an output. Every output depends on all four symbols, and each
// shares the whole chain below it.
TEST(JacobianChoiceCase, Case6TallChainTakesFourForwardPasses) {
  Arena arena;
  const NodeId a = arena.symbol("a"), b = arena.symbol("b"), c = arena.symbol("c"),
               d = arena.symbol("d");
  // The step and both start values are constants, so the Jacobian has four columns against 80
  // outputs.
  const NodeId h = arena.constant_node(0.05);
  NodeId u = arena.constant_node(1.0), v = arena.constant_node(0.5);
  std::vector<NodeId> roots;
  for (int k = 0; k < 40; ++k) {
    const NodeId uv = arena.make(Op::mul, u, v);
    const NodeId du = arena.make(
        Op::add, arena.make(Op::mul, a, u), arena.make(Op::neg, arena.make(Op::mul, b, uv)));
    const NodeId dv = arena.make(
        Op::add, arena.make(Op::mul, c, uv), arena.make(Op::neg, arena.make(Op::mul, d, v)));
    // Both du and dv must be built before u is replaced; otherwise dv would read the new u and the
    // step would no longer be explicit.
    u = arena.make(Op::add, u, arena.make(Op::mul, h, du));
    v = arena.make(Op::add, v, arena.make(Op::mul, h, dv));
    roots.push_back(u);
    roots.push_back(v);
  }
  const JacobianChoice choice = jacobian_choice(arena, roots);
  EXPECT_TRUE(choice.forward);
  // Later outputs depend on all four symbols, so no two columns can share a colour.
  EXPECT_EQ(choice.colors, 4u);
  EXPECT_LT(5 * choice.forward_steps, choice.reverse_steps);
  // Deciding is a function of the graph: asked twice, the same answer.
  EXPECT_EQ(jacobian_choice(arena, roots).forward_steps, choice.forward_steps);

  const JacobianPlan automatic = jacobian_plan(arena, roots);
  const JacobianPlan forward = jacobian_plan(arena, roots, JacobianMode::forward);
  // Equal node ids show that the default mode took the forward route, not merely that the values
  // agree.
  EXPECT_EQ(automatic.partial, forward.partial);
  const JacobianPlan reverse = jacobian_plan(arena, roots, JacobianMode::reverse);
  // Only the patterns are compared with reverse mode, since the two may build different nodes for
  // one derivative; the values are compared below within a rounding tolerance.
  EXPECT_EQ(automatic.pattern, reverse.pattern);
  const auto values = test::evaluate(arena, std::vector{1.1, 0.4, 0.3, 0.9});
  const auto by_forward = test::dense_jacobian(forward, {&values, 1})[0];
  const auto by_reverse = test::dense_jacobian(reverse, {&values, 1})[0];
  for (std::size_t cell = 0; cell < by_forward.size(); ++cell) {
    // The bound is absolute near zero and relative for large entries: 1e-13 at 0, 1e-11 at 99.
    EXPECT_NEAR(by_forward[cell], by_reverse[cell], 1e-13 * (1 + std::abs(by_reverse[cell])));
  }
}

TEST(ScatterJacobian, PlacesEachEntryInItsCellAndZeroFillsTheRest) {
  // Two outputs, three symbols, two points: row 0 stores column 1, row 1
  // stores columns 0 and 2.
  const SparsePattern pattern{{0, 1, 3}, {1, 0, 2}, 3};
  // Each array holds one stored entry at both points, so entry1 is cell (1, 0) with 3 at point 0
  // and 4 at point 1.
  const double entry0[] = {1, 2}, entry1[] = {3, 4}, entry2[] = {5, 6};
  const double* first[] = {entry0, entry1, entry2};
  std::vector<double> dense(2 * 3 * 2, -0.0);
  // NaN equals nothing, so the comparison fails if this cell is skipped or added to instead of
  // overwritten.
  dense[0] = std::numeric_limits<double>::quiet_NaN();
  scatter_jacobian(pattern, first, dense.data(), 2);
  // A value sits at (output * 3 + column) * 2 + point: cell (1, 2) at point 1 is index 11, which
  // holds 6.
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
  // The comparison above treats -0.0 and 0.0 as equal, so only the sign bit reveals a cell still
  // holding its initial -0.0.
  for (double value : dense) EXPECT_FALSE(std::signbit(value)) << "zero fill is +0.0";
}

}  // namespace
}  // namespace vor::rt
