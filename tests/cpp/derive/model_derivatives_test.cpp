// Derivatives built while a model runs are the equation's own plan nodes:
// after them, the plans of an equation over the same roots, built in the
// evaluation plan's order, find every node and append none. The arena stays
// open (case 2), and entries follow wrt (cases 1 and 3).
#include "derive/model_derivatives.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "derive/derive.hpp"
#include "derive/hessian_plan.hpp"
#include "derive/jacobian_plan.hpp"

namespace vor::rt {
namespace {

class ModelDerivatives : public ::testing::Test {
 protected:
  Arena arena;
  NodeId x = arena.symbol("x");
  NodeId y = arena.symbol("y");
  NodeId z = arena.symbol("z");
  // f = sin(x * y) + exp(x) / y, g = x * x; z is reached by neither.
  NodeId f = arena.make(Op::add,
                        arena.make(Op::sin, arena.make(Op::mul, x, y)),
                        arena.make(Op::div, arena.make(Op::exp, x), y));
  NodeId g = arena.make(Op::mul, x, x);
};

TEST_F(ModelDerivatives, JacobianIsThePlansEntries) {
  const std::array roots{f, g};
  const std::vector<NodeId> nodes = jacobian_nodes(arena, roots, std::array{z, y, x});
  EXPECT_FALSE(arena.is_sealed());  // case 2
  const std::size_t count = arena.node_count();
  const JacobianPlan plan = jacobian_plan(arena, roots);
  EXPECT_EQ(arena.node_count(), count);
  // Stored entries: (f, x), (f, y), (g, x); wrt is z, y, x (case 3).
  EXPECT_EQ(nodes,
            (std::vector{plan.zero,
                         plan.partial[1],
                         plan.partial[0],
                         plan.zero,
                         plan.zero,
                         plan.partial[2]}));  // case 1: z, and g's y, give the zero
}

TEST_F(ModelDerivatives, HessianIsThePlansCellsAfterThePlansBeforeIt) {
  const std::vector<NodeId> nodes = hessian_nodes(arena, f, std::array{x, y});
  const std::size_t count = arena.node_count();
  const std::array roots{f};
  jacobian_plan(arena, roots);
  vjp_plan(arena, roots);
  jvp_plan(arena, roots);
  hvp_plan(arena, roots);
  const std::vector<HessianPlan> plans = hessian_plans(arena, roots);
  EXPECT_EQ(arena.node_count(), count);
  for (NodeId node : nodes) {
    EXPECT_TRUE(std::ranges::find(plans[0].compressed, node) != plans[0].compressed.end());
  }
  EXPECT_EQ(hessian_nodes(arena, f, std::array{z})[0], plans[0].zero);
}

TEST_F(ModelDerivatives, ProductsAreThePlansWalksWithTheGivenNodes) {
  const NodeId one = arena.constant_node(1.0);
  // A unit direction along x gives the Jacobian's x column, and a unit
  // weight on g its row.
  const std::array roots{f, g};
  const std::vector<NodeId> column = jacobian_nodes(arena, roots, std::array{x});
  EXPECT_EQ(jvp_nodes(arena, roots, std::array{x}, std::array{one}), column);
  const NodeId zero = arena.constant_node(0.0);
  EXPECT_EQ(vjp_nodes(arena, roots, std::array{x, z}, std::array{zero, one}),
            (std::vector{jacobian_nodes(arena, std::array{g}, std::array{x})[0], zero}));
  // A symbol named after them is a new symbol; a sealed arena stays sealed.
  EXPECT_NE(arena.symbol("w"), no_node);
  arena.seal();
  jacobian_nodes(arena, roots, std::array{x});
  EXPECT_TRUE(arena.is_sealed());
}

TEST_F(ModelDerivatives, ParametersAreDifferentiatedByNodeAndStayConstantsToThePlans) {
  // Case 5: h = k * x with k a parameter.
  const NodeId k = arena.parameter("k");
  const NodeId h = arena.make(Op::mul, k, x);
  const std::array roots{h};
  const std::vector<NodeId> first = jacobian_nodes(arena, roots, std::array{k, x});
  EXPECT_EQ(first, (std::vector{x, k}));
  const NodeId two = arena.constant_node(2.0);
  EXPECT_EQ(jvp_nodes(arena, roots, std::array{k}, std::array{two}),
            (std::vector{arena.make(Op::mul, x, two)}));
  EXPECT_EQ(vjp_nodes(arena, roots, std::array{k}, std::array{two}),
            (std::vector{arena.make(Op::mul, x, two)}));
  // d2 h / dk dx is 1 in both orders; the var block is the plan's zero.
  const NodeId one = arena.constant_node(1.0);
  const NodeId zero = arena.constant_node(0.0);
  EXPECT_EQ(hessian_nodes(arena, h, std::array{k, x}), (std::vector{zero, one, one, zero}));
  EXPECT_EQ(hessian_nodes(arena, h, std::array{k}), (std::vector{zero}));
  // The plans still list nothing along k.
  const JacobianPlan plan = jacobian_plan(arena, roots);
  EXPECT_EQ(plan.partial, (std::vector{k}));
  ASSERT_EQ(plan.pattern.col.size(), 1U);
  EXPECT_EQ(plan.pattern.col[0], arena.node(x).slot);
  EXPECT_TRUE(is_symbol(arena, k));
}

TEST_F(ModelDerivatives, SymbolsAreTheArenasListedLeaves) {
  EXPECT_TRUE(is_symbol(arena, y));
  EXPECT_FALSE(is_symbol(arena, f));
  EXPECT_FALSE(is_symbol(arena, arena.constant_node(0.0)));  // slot 0, but not x's node
  EXPECT_FALSE(is_symbol(arena, no_node));
}

}  // namespace
}  // namespace vor::rt
