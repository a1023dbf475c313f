// The derivative rules at their special points, reverse and forward mode, the
// product plans, and plan building as a whole. Case numbers are those of the
// tables in derive_unary.cpp (UnaryPartial), derive_binary.cpp
// (BinaryPartials, PowPartial) and derive_reverse.cpp (Adjoints).
#include "derive/derive.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <format>
#include <limits>
#include <numbers>
#include <tuple>
#include <utility>

#include "derive/hessian_plan.hpp"
#include "derive/jacobian_plan.hpp"
#include "eval/naive_evaluator.hpp"
#include "graph/liveness.hpp"

namespace vor::rt {
namespace {

using test::dense_hessian;
using test::dense_jacobian;
using test::evaluate;

constexpr double inf = std::numeric_limits<double>::infinity();

// The fixture behind the aliases below, which only give the tests their case-table names. Each
// test gets a fresh arena in which x is symbol 0 and y is symbol 1, so by_symbol[0] is the slope
// in x and by_symbol[1] the slope in y.
class Derive : public ::testing::Test {
 protected:
  Expr handle(NodeId node) { return Expr::handle(&arena, node); }
  // Tests compare derivative ids with this one, which is stricter than comparing values: an
  // expression that merely evaluates to zero would fail. It relies on the arena returning the same
  // node for an equal constant.
  NodeId zero() { return arena.constant_node(0.0); }

  // The gradient of `root` at (x, y), evaluated.
  std::vector<double> gradient(NodeId root, double at_x, double at_y) {
    // Differentiation appends nodes to the arena, so it has to run before evaluate; otherwise the
    // values, indexed by node id, would have no entry for the derivative nodes.
    const Adjoints result = adjoints(arena, root);
    const auto values = evaluate(arena, std::vector{at_x, at_y});
    return {values[result.by_symbol[0]], values[result.by_symbol[1]]};
  }

  // Must stay declared ahead of x and y: members are initialised in declaration order, and both
  // symbols are created in this arena.
  Arena arena;
  NodeId x = arena.symbol("x");
  NodeId y = arena.symbol("y");
};

using UnaryPartial = Derive;
using BinaryPartials = Derive;
using PowPartial = Derive;
using Adjoint = Derive;
using Products = Derive;
using Plans = Derive;

TEST_F(UnaryPartial, Case1AbsHasZeroSlopeAtItsKink) {
  const NodeId f = arena.make(Op::abs, x);
  // EXPECT_EQ treats 0.0 and -0.0 as equal, so these two checks fix the slope at the kink but not
  // the sign of its zero.
  EXPECT_EQ(gradient(f, 0.0, 0.0)[0], 0.0);
  EXPECT_EQ(gradient(f, -0.0, 0.0)[0], 0.0);
  EXPECT_EQ(gradient(f, 2.0, 0.0)[0], 1.0);
  EXPECT_EQ(gradient(f, -2.0, 0.0)[0], -1.0);
}

// With f = sign(x) * y, the only path from f to x runs through sign, so the slope in x has to be
// the zero constant itself. The slope in y is the existing node s, with no multiplication by one
// left around it.
TEST_F(UnaryPartial, Case2SignIsTheZeroNodeInBothModes) {
  const NodeId s = arena.make(Op::sign, x);
  const NodeId f = arena.make(Op::mul, s, y);
  const Adjoints reverse = adjoints(arena, f);
  EXPECT_EQ(reverse.by_symbol[0], zero());
  EXPECT_EQ(reverse.by_symbol[1], s);
  const NodeId seeds[] = {seed_node(arena, 0), seed_node(arena, 1)};
  const NodeId roots[] = {s};
  EXPECT_EQ(tangents(arena, roots, seeds)[0], zero());
}

TEST_F(UnaryPartial, Case3And4SqrtAndLogAreInfiniteAtPositiveZero) {
  // Mathematically the slopes are 1 / (2 sqrt(x)) and 1 / x, each a positive number over +0.0,
  // which IEEE division turns into +infinity.
  EXPECT_EQ(gradient(arena.make(Op::sqrt, x), 0.0, 0.0)[0], inf);
  EXPECT_EQ(gradient(arena.make(Op::log, x), 0.0, 0.0)[0], inf);
}

TEST_F(BinaryPartials, Case1MaxAndMinSplitATieInHalves) {
  for (Op op : {Op::max, Op::min}) {
    SCOPED_TRACE(info(op).name);
    const NodeId f = arena.make(op, x, y);
    EXPECT_EQ(gradient(f, 1.5, 1.5), (std::vector{0.5, 0.5}));
    const bool is_max = op == Op::max;
    // At (1, 2) max returns y, so its gradient is (0, 1), while min returns x and has (1, 0).
    EXPECT_EQ(gradient(f, 1.0, 2.0), (std::vector{is_max ? 0.0 : 1.0, is_max ? 1.0 : 0.0}));
    // max(x, x) is not folded; its two halves sum to the slope 1.
    EXPECT_EQ(gradient(arena.make(op, x, x), 0.7, 0.0)[0], 1.0);
  }
}

TEST_F(BinaryPartials, Case2ComparisonsContributeNothing) {
  for (Op op : {Op::lt, Op::le}) {
    SCOPED_TRACE(info(op).name);
    const NodeId f = arena.make(op, x, y);
    // The comparison reads both symbols, yet each adjoint must be the zero node and not just
    // evaluate to zero; the forward check below asks the same of the tangent.
    EXPECT_EQ(adjoints(arena, f).by_symbol, (std::vector{zero(), zero()}));
    const NodeId seeds[] = {seed_node(arena, 0), seed_node(arena, 1)};
    EXPECT_EQ(tangents(arena, std::span(&f, 1), seeds)[0], zero());
  }
}

TEST_F(BinaryPartials, Case3HypotAndAtan2AreNaNAtTheOrigin) {
  for (Op op : {Op::hypot, Op::atan2}) {
    SCOPED_TRACE(info(op).name);
    // At the origin the slopes of both operations have the form 0 / 0. The checks use isnan
    // because NaN compares unequal even to itself, so EXPECT_EQ could not express them.
    const auto slope = gradient(arena.make(op, x, y), 0.0, 0.0);
    EXPECT_TRUE(std::isnan(slope[0]));
    EXPECT_TRUE(std::isnan(slope[1]));
  }
}

TEST_F(PowPartial, Case1PositiveBase) {
  const NodeId f = arena.make(Op::pow, x, y);
  const auto slope = gradient(f, 2.0, 3.0);
  // For x^y at (2, 3) the slope in x is 3 * 2^2 = 12 and the slope in y is 2^3 * ln 2.
  EXPECT_DOUBLE_EQ(slope[0], 12.0);
  EXPECT_DOUBLE_EQ(slope[1], 8.0 * std::numbers::ln2);
  // A constant operand folds the guards away: no select is built.
  const NodeId cube = arena.make(Op::pow, x, arena.constant_node(3.0));
  const NodeId exponential = arena.make(Op::pow, arena.constant_node(2.0), y);
  const NodeId d_cube = adjoints(arena, cube).by_symbol[0];
  const NodeId d_exponential = adjoints(arena, exponential).by_symbol[1];
  EXPECT_NE(arena.node(d_cube).op, Op::select);
  EXPECT_NE(arena.node(d_exponential).op, Op::select);
  // One evaluation serves both derivatives because it comes after both adjoints calls. x = 2 feeds
  // the cube and y = 3 the exponential, which gives the same two slopes as the general case above.
  const auto values = evaluate(arena, std::vector{2.0, 3.0});
  EXPECT_DOUBLE_EQ(values[d_cube], 12.0);
  EXPECT_DOUBLE_EQ(values[d_exponential], 8.0 * std::numbers::ln2);
}

TEST_F(PowPartial, Case2ZeroToTheZero) {
  const NodeId f = arena.make(Op::pow, x, y);
  // Both zeros belong to the same case: pow(±0, 0) is 1 and the logarithm of either zero is
  // -infinity.
  for (double base : {0.0, -0.0}) {
    const auto slope = gradient(f, base, 0.0);
    EXPECT_EQ(slope[0], 0.0);
    EXPECT_EQ(slope[1], -inf);  // log 0 times f = 1: the guard wants f = 0
  }
}

TEST_F(PowPartial, Case3ZeroToAPositivePower) {
  const NodeId f = arena.make(Op::pow, x, y);
  // The slope in x is y * 0^(y-1): 2 * 0 = 0 for y = 2, but 1 * 0^0 = 1 for y = 1. In y, f is 0
  // here, and an unguarded f * log(0) would be 0 * -infinity, which is NaN instead of the expected
  // 0.
  EXPECT_EQ(gradient(f, 0.0, 2.0), (std::vector{0.0, 0.0}));
  EXPECT_EQ(gradient(f, 0.0, 1.0), (std::vector{1.0, 0.0}));
}

TEST_F(Adjoint, Case1SquareIsTheSumOfTwoContributions) {
  const NodeId square = arena.make(Op::mul, x, x);
  const NodeId slope = adjoints(arena, square).by_symbol[0];
  // x is both operands of the product, so it receives the contribution x twice. Building x + x
  // again returns the existing node, which lets the test compare structure by id; at 1.25 it
  // evaluates to 2.5.
  EXPECT_EQ(slope, arena.make(Op::add, x, x));
  EXPECT_EQ(evaluate(arena, std::vector{1.25, 0.0})[slope], 2.5);
}

TEST_F(Adjoint, Case2ConstantRootAndUnusedSymbolGiveTheZeroNode) {
  // by_symbol has an entry for every symbol of the arena, including those the root never reads, so
  // callers can index it without testing for a missing node.
  EXPECT_EQ(adjoints(arena, arena.constant_node(3.0)).by_symbol, (std::vector{zero(), zero()}));
  EXPECT_EQ(adjoints(arena, arena.make(Op::sin, x)).by_symbol[1], zero());
}

TEST_F(Adjoint, Case3SelectFollowsTheBranchTakenAndIgnoresItsCondition) {
  const NodeId taken_if = arena.make(Op::lt, x, y);
  const NodeId square = arena.make(Op::mul, x, x);
  const NodeId triple = arena.make(Op::mul, arena.constant_node(3.0), y);
  const NodeId f = arena.make(Op::select, taken_if, square, triple);
  // 1 < 2 takes x * x, whose gradient is (2x, 0) = (2, 0). At (2, 1) the condition is false and 3
  // * y gives (0, 3).
  EXPECT_EQ(gradient(f, 1.0, 2.0), (std::vector{2.0, 0.0}));
  EXPECT_EQ(gradient(f, 2.0, 1.0), (std::vector{0.0, 3.0}));
  // A numeric condition: x only decides, so d/dx is the zero node.
  const NodeId g = arena.make(Op::select, x, y, arena.constant_node(3.0));
  EXPECT_EQ(adjoints(arena, g).by_symbol[0], zero());
}

// case 4: the partials below an untaken branch are NaN or infinite, and
// neither the gradient nor any second-order product may see them. Each row
// is a model of (x, y) whose taken branch is finite at the point, with its
// gradient and Hessian there.
struct UntakenBranch {
  const char* name;
  // A plain function pointer, to which the captureless lambdas below convert. The model is built
  // on demand because node ids mean something only in the arena that made them.
  NodeId (*build)(Arena& arena, NodeId x, NodeId y);
  std::array<double, 2> point;
  std::array<double, 2> gradient;
  // Row-major over (x, y): entry 2 * row + column.
  std::array<double, 4> hessian;
};

// The strict test u > 0 written as 0 < u, so u = 0 selects the else branch.
NodeId positive(Arena& a, NodeId u) { return a.make(Op::lt, a.constant_node(0.0), u); }

const UntakenBranch untaken_branches[] = {
    {"select(x > 0, sqrt(x), 0) at x = -1",
     [](Arena& a, NodeId x, NodeId) {
       return a.make(Op::select, positive(a, x), a.make(Op::sqrt, x), a.constant_node(0.0));
     },
     {-1.0, 0.0},
     {0.0, 0.0},
     {0.0, 0.0, 0.0, 0.0}},
    {"select(x > 0, sqrt(x), log(-x)) at x = -2 (the else branch taken)",
     [](Arena& a, NodeId x, NodeId) {
       // The slope of log(-x) is 1 / x = -0.5 at x = -2 and its second derivative is -1 / x^2 =
       // -0.25, while sqrt(-2) in the other branch is NaN.
       return a.make(
           Op::select, positive(a, x), a.make(Op::sqrt, x), a.make(Op::log, a.make(Op::neg, x)));
     },
     {-2.0, 0.0},
     {-0.5, 0.0},
     {-0.25, 0.0, 0.0, 0.0}},
    {"select(x > 0, log(x) * y, 0) + x * y at x = -1: a guarded and a plain path",
     [](Arena& a, NodeId x, NodeId y) {
       // log(-1) is NaN, so only the plain x * y may contribute: gradient (y, x) = (3, -1) and a
       // Hessian with ones off the diagonal. The guard must silence one path to x without
       // silencing the other.
       const NodeId branch = a.make(Op::mul, a.make(Op::log, x), y);
       const NodeId chosen = a.make(Op::select, positive(a, x), branch, a.constant_node(0.0));
       return a.make(Op::add, chosen, a.make(Op::mul, x, y));
     },
     {-1.0, 3.0},
     {3.0, -1.0},
     {0.0, 1.0, 1.0, 0.0}},
    {"select(x > 0, select(y > 0, sqrt(x*y), 0), 0) at (-1, 2): nested guards",
     [](Arena& a, NodeId x, NodeId y) {
       const NodeId zero = a.constant_node(0.0);
       // Since y = 2 is positive, the inner condition holds and would let sqrt(-2) through. Only
       // the outer condition x > 0 is false, so a guard made from the innermost select alone would
       // leak NaN.
       const NodeId inner =
           a.make(Op::select, positive(a, y), a.make(Op::sqrt, a.make(Op::mul, x, y)), zero);
       return a.make(Op::select, positive(a, x), inner, zero);
     },
     {-1.0, 2.0},
     {0.0, 0.0},
     {0.0, 0.0, 0.0, 0.0}},
    // case 5: sqrt(x) is shared by two selects on different conditions,
    // neither taken: the sum of the guarded adjoints under the disjunction.
    {"select(x > y, sqrt(x), 0) + select(y > 3, y*sqrt(x), 0) at (-1, 0)",
     [](Arena& a, NodeId x, NodeId y) {
       const NodeId zero = a.constant_node(0.0);
       const NodeId root = a.make(Op::sqrt, x);
       // At (-1, 0) neither 0 < -1 nor 3 < 0 holds, so the shared sqrt(-1) must reach neither
       // derivative although two separate paths lead to it.
       const NodeId first = a.make(Op::select, a.make(Op::lt, y, x), root, zero);
       const NodeId second = a.make(
           Op::select, a.make(Op::lt, a.constant_node(3.0), y), a.make(Op::mul, y, root), zero);
       return a.make(Op::add, first, second);
     },
     {-1.0, 0.0},
     {0.0, 0.0},
     {0.0, 0.0, 0.0, 0.0}},
    // case 5: a condition and its negation meet at the shared node.
    {"select(y > 0, sqrt(x), 2*sqrt(x)) at (4, -1) and the branch of log(-x)",
     [](Arena& a, NodeId x, NodeId y) {
       // At (4, -1) the model reduces to 2 * sqrt(x): slope 1 / sqrt(4) = 0.5 and second
       // derivative -1 / (2 * 4^1.5) = -0.0625. Both uses of the root sit under the outer x > 0 as
       // well, and log(-4) is the NaN to keep out.
       const NodeId root = a.make(Op::sqrt, x);
       const NodeId shared =
           a.make(Op::select, positive(a, y), root, a.make(Op::mul, a.constant_node(2.0), root));
       const NodeId other =
           a.make(Op::select, positive(a, x), shared, a.make(Op::log, a.make(Op::neg, x)));
       return other;
     },
     {4.0, -1.0},
     {0.5, 0.0},
     {-0.0625, 0.0, 0.0, 0.0}},
};

class UntakenBranches : public ::testing::TestWithParam<UntakenBranch> {};

TEST_P(UntakenBranches, Case4And5DerivativesFollowTheTakenBranchInEveryProduct) {
  const UntakenBranch& row = GetParam();
  Arena arena;
  const NodeId x = arena.symbol("x"), y = arena.symbol("y");
  const NodeId f = row.build(arena, x, y);
  const NodeId roots[] = {f};
  // All five plans are built before the first evaluation, so one vector of values covers the nodes
  // of each of them.
  const JacobianPlan jacobian = jacobian_plan(arena, roots);
  const auto hessians = hessian_plans(arena, roots);
  const HvpPlan hvp = hvp_plan(arena, roots);
  const ProductPlan vjp = vjp_plan(arena, roots), jvp = jvp_plan(arena, roots);
  // Two passes, one per unit direction, so that together the products recover both columns of the
  // Hessian and both gradient entries. The weight changes from 1 to 2 to show that the vjp scales
  // with it.
  for (const auto& [direction, weight] :
       {std::pair{std::array{1.0, 0.0}, 1.0}, std::pair{std::array{0.0, 1.0}, 2.0}}) {
    const std::vector<double> point(row.point.begin(), row.point.end());
    const std::vector<double> seeds(direction.begin(), direction.end());
    const auto values = evaluate(arena, point, seeds);
    const std::vector<std::vector<double>> at{values};
    const auto gradient = dense_jacobian(jacobian, at)[0];
    // The comparison is exact, and a NaN in any entry fails it because NaN equals nothing.
    EXPECT_EQ(gradient, (std::vector(row.gradient.begin(), row.gradient.end())));
    EXPECT_EQ(dense_hessian(hessians[0], at, 2)[0],
              (std::vector(row.hessian.begin(), row.hessian.end())));
    const std::size_t i = direction[0] == 1.0 ? 0 : 1;
    // H v picks column i of the Hessian; J v picks gradient entry i.
    EXPECT_EQ(values[hvp.product[0]], row.hessian[i]);
    EXPECT_EQ(values[hvp.product[1]], row.hessian[2 + i]);
    EXPECT_EQ(values[jvp.product[0]], row.gradient[i]);
    // The vjp reads seed 0 as the weight of the output, whereas hvp and jvp read the same seeds as
    // a direction, so it needs an evaluation of its own.
    const auto weighted = evaluate(arena, point, std::vector{weight});
    EXPECT_EQ(weighted[vjp.product[0]], weight * row.gradient[0]);
    EXPECT_EQ(weighted[vjp.product[1]], weight * row.gradient[1]);
  }
}

INSTANTIATE_TEST_SUITE_P(Adjoint,
                         UntakenBranches,
                         ::testing::ValuesIn(untaken_branches),
                         [](const auto& info) { return std::format("Row{}", info.index); });

// A graph without a select is differentiated exactly as the chain rule reads:
// no guard, no select among its derivative nodes.
TEST_F(Adjoint, Case4WithoutSelectsNoGuardIsBuilt) {
  const NodeId f = arena.make(Op::mul, arena.make(Op::sqrt, x), arena.make(Op::sin, y));
  // Nodes are only appended, so ids from this count onwards are those that differentiation added.
  // A reused older node cannot be a select either, since the model has none.
  const std::size_t before = arena.node_count();
  adjoints(arena, f);
  for (std::size_t i = before; i < arena.node_count(); ++i) {
    EXPECT_NE(arena.node(static_cast<NodeId>(i)).op, Op::select);
  }
}

TEST_F(Derive, AccumulateSkipsZerosAndSumsTheRest) {
  // no_node marks an entry that has received no contribution yet, which is different from holding
  // the zero node.
  std::vector<NodeId> table(arena.node_count(), no_node);
  accumulate(arena, table, 0, Expr::literal(0.0));
  accumulate(arena, table, 0, Expr::literal(-0.0));
  // A zero is also recognised when it arrives as a constant node and not as a literal, and with
  // either sign.
  accumulate(arena, table, 0, handle(arena.constant_node(-0.0)));
  EXPECT_EQ(table[0], no_node);
  accumulate(arena, table, 0, handle(y));
  // The first non-zero contribution is stored as it is, without an addition to zero; the literal
  // after it becomes a constant node and is summed with y.
  EXPECT_EQ(table[0], y);
  accumulate(arena, table, 0, Expr::literal(2.0));
  EXPECT_EQ(table[0], arena.make(Op::add, y, arena.constant_node(2.0)));
}

TEST_F(Products, WeightedSumNestsToTheLeft) {
  // With no nodes to sum, the result is a literal zero, not a node of the arena.
  EXPECT_TRUE(weighted_sum(arena, {}).is_literal());
  EXPECT_EQ(weighted_sum(arena, {}).value, 0.0);
  EXPECT_TRUE(arena.is_sealed());
  const NodeId sine = arena.make(Op::sin, x);
  const NodeId nodes[] = {x, y, sine};
  const Expr sum = weighted_sum(arena, nodes);
  const NodeId first = arena.make(Op::mul, seed_node(arena, 0), x);
  const NodeId second = arena.make(Op::mul, y, seed_node(arena, 1));
  const NodeId third = arena.make(Op::mul, sine, seed_node(arena, 2));
  // Comparing ids checks the shape (w0 * x + w1 * y) + w2 * sin(x), where wi is seed i; the same
  // sum nested to the right would be a different node.
  EXPECT_EQ(sum.node, arena.make(Op::add, arena.make(Op::add, first, second), third));
}

TEST_F(Products, VjpWithAConstantLastOutputHasOneProductPerSymbol) {
  const NodeId roots[] = {arena.make(Op::mul, x, y), arena.constant_node(3.0)};
  const ProductPlan plan = vjp_plan(arena, roots);
  EXPECT_EQ(plan.value, (std::vector<NodeId>(std::begin(roots), std::end(roots))));
  ASSERT_EQ(plan.product.size(), 2u);
  // The weight of the constant output occurs in no product.
  EXPECT_FALSE(live_nodes(arena.nodes(), plan.product).test(seed_node(arena, 1)));
  // With weights (0.5, 7) at (2, 5) the products are 0.5 * y = 2.5 and 0.5 * x = 1. The 7 belongs
  // to the constant output and leaves no trace.
  const auto values = evaluate(arena, std::vector{2.0, 5.0}, std::vector{0.5, 7.0});
  EXPECT_EQ(values[plan.product[0]], 2.5);
  EXPECT_EQ(values[plan.product[1]], 1.0);
}

TEST_F(Plans, BuildingTwiceAppendsNothing) {
  const NodeId z = arena.symbol("z");
  const NodeId quotient = arena.make(Op::div, arena.make(Op::sin, x), arena.make(Op::hypot, y, z));
  const NodeId power = arena.make(Op::pow, arena.make(Op::exp, y), arena.make(Op::max, x, z));
  const NodeId chosen = arena.make(Op::select, arena.make(Op::lt, x, y), quotient, power);
  // The second root uses quotient and power outside the select, so the same nodes are reached both
  // under a condition and without one.
  const NodeId roots[] = {chosen, arena.make(Op::mul, quotient, power)};

  const auto build = [&] {
    return std::tuple{jacobian_plan(arena, roots),
                      hessian_plans(arena, roots),
                      hvp_plan(arena, roots),
                      vjp_plan(arena, roots),
                      jvp_plan(arena, roots)};
  };
  const auto first = build();
  EXPECT_TRUE(arena.is_sealed());
  const std::size_t count = arena.node_count();
  const auto second = build();
  // The second build must find every node it asks for already in the arena. The comparisons that
  // follow add that the plans also refer to the same ids, which an equal count alone would not
  // show.
  EXPECT_EQ(arena.node_count(), count);

  const auto& [jacobian, hessians, hvp, vjp, jvp] = first;
  const auto& [jacobian2, hessians2, hvp2, vjp2, jvp2] = second;
  EXPECT_EQ(jacobian.partial, jacobian2.partial);
  EXPECT_EQ(jacobian.pattern, jacobian2.pattern);
  ASSERT_EQ(hessians.size(), hessians2.size());
  for (std::size_t o = 0; o < hessians.size(); ++o) {
    EXPECT_EQ(hessians[o].partial, hessians2[o].partial);
    EXPECT_EQ(hessians[o].compressed, hessians2[o].compressed);
  }
  EXPECT_EQ(hvp.product, hvp2.product);
  EXPECT_EQ(vjp.product, vjp2.product);
  EXPECT_EQ(jvp.product, jvp2.product);
}

// Every walk is iterative: a deep chain must not exhaust the stack.
TEST_F(Plans, LongChainDifferentiatesWithoutRecursion) {
  constexpr int depth = 100'000;
  NodeId chain = x;
  // Each sine takes the previous one as its operand, so the graph is as deep as it is large and a
  // recursive walk would need one stack frame per level.
  for (int i = 0; i < depth; ++i) chain = arena.make(Op::sin, chain);
  const NodeId roots[] = {chain};
  const JacobianPlan jacobian = jacobian_plan(arena, roots);
  const ProductPlan jvp = jvp_plan(arena, roots);
  const auto hessians = hessian_plans(arena, roots);
  const HvpPlan hvp = hvp_plan(arena, roots);

  // d/dx sin(sin(...sin(x))) = the product of the cosines along the chain.
  double value = 0.5, slope = 1.0;
  for (int i = 0; i < depth; ++i) {
    // The cosine is taken at the input of each sine, so the slope has to be updated before value
    // moves on to the next level.
    slope *= std::cos(value);
    value = std::sin(value);
  }
  const auto values = evaluate(arena, std::vector{0.5, 0.0}, std::vector{1.0, 0.0});
  // y does not occur in the chain, so the Jacobian stores a single partial, the one for x.
  ASSERT_EQ(jacobian.partial.size(), 1u);
  // The slope shrinks with every cosine factor, so the tolerance is scaled by it; a fixed one
  // could accept a wrong result near zero.
  EXPECT_NEAR(values[jacobian.partial[0]], slope, 1e-9 * slope);
  EXPECT_NEAR(values[jvp.product[0]], slope, 1e-9 * slope);
  ASSERT_EQ(hessians[0].compressed.size(), 1u);
  // The direction is (1, 0), so the first entry of H v is the second derivative in x, the only
  // cell the compressed Hessian holds.
  EXPECT_DOUBLE_EQ(values[hessians[0].compressed[0]], values[hvp.product[0]]);
}

// A reverse walk lists a cone that is small against the ids below its root
// and reads a larger one from its visited bits; both visit the same nodes in
// the same order. The same model is built twice, once on its own (its cones
// are read from the bits) and once above many unrelated constants (the same
// cones are then listed): every plan has the same nodes, shifted by the
// constants' count.
TEST(ReverseWalks, ConesReadFromBitsMakeTheNodesOfListedCones) {
  constexpr std::size_t rows = 40;
  const auto build = [](Arena& arena, std::size_t filler) {
    std::vector<NodeId> u;
    // The symbols come before the filler and therefore have ids 0 to 39 in both arenas; the shift
    // below depends on this.
    for (std::size_t i = 0; i < rows; ++i) u.push_back(arena.symbol(std::format("u{:02}", i)));
    // Every value is distinct, so each constant adds exactly one node. Repeated values would share
    // a node and break the count that the shift relies on.
    for (std::size_t i = 0; i < filler; ++i) arena.constant_node(1e6 + static_cast<double>(i));
    NodeId sum = arena.constant_node(0.0);
    // Each term couples u[i] with u[i + 1], so the loop stops one short of the last symbol and
    // makes 39 terms.
    for (std::size_t i = 0; i + 1 < rows; ++i) {
      const NodeId square = arena.make(Op::mul, u[i], u[i]);
      const NodeId a = arena.make(Op::add, u[i + 1], arena.make(Op::neg, square));
      const NodeId term = arena.make(Op::mul, arena.make(Op::exp, a), arena.make(Op::sin, u[i]));
      sum = arena.make(Op::add, sum, term);
    }
    const NodeId roots[] = {sum};
    // Braced initialisation evaluates its elements from left to right, so both arenas append the
    // plans' nodes in the same order. Ordinary call arguments have no such order, and the ids
    // could then differ by more than the shift.
    return std::tuple{jacobian_plan(arena, roots),
                      vjp_plan(arena, roots),
                      jvp_plan(arena, roots),
                      hvp_plan(arena, roots),
                      hessian_plans(arena, roots)};
  };
  Arena alone, above;
  const auto [jacobian, vjp, jvp, hvp, hessians] = build(alone, 0);
  // The count already includes the derivative nodes of all plans, so the second arena has 64
  // unrelated nodes for every node of the first.
  const std::size_t filler = 64 * alone.node_count();
  const auto [jacobian2, vjp2, jvp2, hvp2, hessians2] = build(above, filler);
  // Apart from the filler, both arenas must have gained equally many nodes; only then can a
  // constant shift map one set of ids to the other.
  ASSERT_EQ(above.node_count(), alone.node_count() + filler);
  const auto shifted = [&](std::vector<NodeId> ids) {
    // Symbols lie below the filler and keep their ids, while everything made after it moves up by
    // the filler's size.
    for (NodeId& id : ids) id = id < rows ? id : static_cast<NodeId>(id + filler);
    return ids;
  };
  EXPECT_EQ(shifted(jacobian.partial), jacobian2.partial);
  EXPECT_EQ(shifted(vjp.product), vjp2.product);
  EXPECT_EQ(shifted(jvp.product), jvp2.product);
  EXPECT_EQ(shifted(hvp.product), hvp2.product);
  ASSERT_EQ(hessians2.size(), 1u);
  EXPECT_EQ(shifted(hessians[0].compressed), hessians2[0].compressed);
  // The 40 diagonal entries and the couplings between neighbours make more than 40 cells, so the
  // comparison above covers a Hessian that is not merely diagonal.
  EXPECT_GT(hessians[0].compressed.size(), rows);
}

}  // namespace
}  // namespace vor::rt
