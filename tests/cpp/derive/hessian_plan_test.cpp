// Hessian patterns (cases of hessian_pattern.cpp and the interaction rules),
// the compression step with colours that hold several columns, Hessian plans
// and the dense scatter. Nothing here depends on how many colours
// color_columns returns.
#include "derive/hessian_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "derive/derive.hpp"
#include "derive/greedy_coloring.hpp"
#include "derive/hessian_internal.hpp"
#include "eval/naive_evaluator.hpp"

namespace vor::rt {
namespace {

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

// The marked (row, column) pairs of a pattern, row-major.
Pairs marked(const std::vector<boost::dynamic_bitset<unsigned long>>& pattern) {
  Pairs result;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    for (std::size_t j = 0; j < pattern[k].size(); ++j) {
      if (pattern[k].test(j)) result.emplace_back(k, j);
    }
  }
  return result;
}

class HessianPlanCase : public ::testing::Test {
 protected:
  // The dense Hessian of output 0 at one point, through hessian_plans and scatter_hessian.
  std::vector<double> dense(NodeId root, std::vector<double> point) {
    const auto plans = hessian_plans(arena, std::span(&root, 1));
    const auto values = test::evaluate(arena, point);
    return test::dense_hessian(plans[0], {&values, 1})[0];
  }

  Arena arena;
  NodeId x = arena.symbol("x");
  NodeId y = arena.symbol("y");
};

TEST_F(HessianPlanCase, Case1ProductCouplesItsTwoSymbols) {
  const NodeId f = arena.make(Op::mul, x, y);
  EXPECT_EQ(marked(hessian_pattern(arena, f)), (Pairs{{0, 1}, {1, 0}}));
  EXPECT_EQ(dense(f, {2.0, 5.0}), (std::vector{0.0, 1.0, 1.0, 0.0}));
}

TEST_F(HessianPlanCase, Case2SquareTimesYNeedsTwoColours) {
  const NodeId f = arena.make(Op::mul, arena.make(Op::mul, x, x), y);
  EXPECT_EQ(marked(hessian_pattern(arena, f)), (Pairs{{0, 0}, {0, 1}, {1, 0}}));
  const auto plans = hessian_plans(arena, std::span(&f, 1));
  EXPECT_NE(plans[0].coloring.color[0], plans[0].coloring.color[1]);
  EXPECT_EQ(dense(f, {2.0, 5.0}), (std::vector{10.0, 4.0, 4.0, 0.0}));  // [[2y, 2x], [2x, 0]]
}

TEST_F(HessianPlanCase, Case3SinePlusYMarksOnlyXX) {
  const NodeId f = arena.make(Op::add, arena.make(Op::sin, x), y);
  EXPECT_EQ(marked(hessian_pattern(arena, f)), (Pairs{{0, 0}}));
  EXPECT_EQ(dense(f, {0.5, 3.0}), (std::vector{-std::sin(0.5), 0.0, 0.0, 0.0}));
}

TEST_F(HessianPlanCase, Case4AbsIsMarkedButEvaluatesToZero) {
  const NodeId f = arena.make(Op::abs, x);
  EXPECT_EQ(marked(hessian_pattern(arena, f)), (Pairs{{0, 0}}));
  for (double at : {-1.5, 0.0, 2.0}) {
    EXPECT_EQ(dense(f, {at, 0.0}), (std::vector{0.0, 0.0, 0.0, 0.0}));
  }
}

TEST_F(HessianPlanCase, Case5ConstantOutputHasAnEmptyPattern) {
  const NodeId f = arena.constant_node(4.0);
  EXPECT_EQ(marked(hessian_pattern(arena, f)), Pairs{});
  const auto plans = hessian_plans(arena, std::span(&f, 1));
  EXPECT_TRUE(plans[0].compressed.empty());
  EXPECT_EQ(plans[0].partial, (std::vector{plans[0].zero, plans[0].zero}));
  const auto result = dense(f, {1.0, 2.0});
  EXPECT_EQ(result, (std::vector{0.0, 0.0, 0.0, 0.0}));
  for (double value : result) EXPECT_FALSE(std::signbit(value));
}

struct PatternRow {
  const char* shape;
  std::function<NodeId(Arena&, NodeId x, NodeId y, NodeId z)> build;
  Pairs upper;  // marked (k, j) with k <= j; the pattern is their symmetric closure
};

TEST(HessianPattern, FollowsTheInteractionRulesOfEachOperation) {
  const std::vector<PatternRow> rows{
      {"x + y", [](Arena& a, NodeId x, NodeId y, NodeId) { return a.make(Op::add, x, y); }, {}},
      {"-(x*y)",
       [](Arena& a, NodeId x, NodeId y, NodeId) { return a.make(Op::neg, a.make(Op::mul, x, y)); },
       {{0, 1}}},
      {"(x*y)*z",
       [](Arena& a, NodeId x, NodeId y, NodeId z) {
         return a.make(Op::mul, a.make(Op::mul, x, y), z);
       },
       {{0, 1}, {0, 2}, {1, 2}}},
      {"x / y",
       [](Arena& a, NodeId x, NodeId y, NodeId) { return a.make(Op::div, x, y); },
       {{0, 1}, {1, 1}}},
      {"pow(x, y)",
       [](Arena& a, NodeId x, NodeId y, NodeId) { return a.make(Op::pow, x, y); },
       {{0, 0}, {0, 1}, {1, 1}}},
      {"max(x, z) + y",
       [](Arena& a, NodeId x, NodeId y, NodeId z) {
         return a.make(Op::add, a.make(Op::max, x, z), y);
       },
       {{0, 0}, {0, 2}, {2, 2}}},
      {"sign(x + y)",
       [](Arena& a, NodeId x, NodeId y, NodeId) { return a.make(Op::sign, a.make(Op::add, x, y)); },
       {{0, 0}, {0, 1}, {1, 1}}},
      {"lt(x, y) * z",
       [](Arena& a, NodeId x, NodeId y, NodeId z) {
         return a.make(Op::mul, a.make(Op::lt, x, y), z);
       },
       {}},
      {"select(x, y, z*z)",
       [](Arena& a, NodeId x, NodeId y, NodeId z) {
         return a.make(Op::select, x, y, a.make(Op::mul, z, z));
       },
       {{2, 2}}},
      {"seed * x",
       [](Arena& a, NodeId x, NodeId, NodeId) { return a.make(Op::mul, seed_node(a, 0), x); },
       {}},
  };
  for (const PatternRow& row : rows) {
    SCOPED_TRACE(row.shape);
    Arena arena;
    const NodeId x = arena.symbol("x"), y = arena.symbol("y"), z = arena.symbol("z");
    Pairs expected;
    for (auto [k, j] : row.upper) {
      expected.emplace_back(k, j);
      if (k != j) expected.emplace_back(j, k);
    }
    std::ranges::sort(expected);
    EXPECT_EQ(marked(hessian_pattern(arena, row.build(arena, x, y, z))), expected);
  }
}

// x*y + z*z: no two columns share a row, so one colour holds all three and a
// single product yields every entry.
TEST(CompressHessian, OneColourOfSeveralColumnsYieldsEachEntry) {
  Arena arena;
  const NodeId x = arena.symbol("x"), y = arena.symbol("y"), z = arena.symbol("z");
  const NodeId f = arena.make(Op::add, arena.make(Op::mul, x, y), arena.make(Op::mul, z, z));
  HessianPlan plan;
  plan.partial = adjoints(arena, f).by_symbol;
  plan.coloring = test::greedy_coloring(hessian_pattern(arena, f));
  ASSERT_EQ(color_count(plan.coloring), 1u);
  plan.zero = arena.constant_node(0.0);
  plan.compressed = compress_hessian(arena, plan.partial, plan.coloring, plan.zero);
  ASSERT_EQ(plan.compressed.size(), 3u);
  const auto values = test::evaluate(arena, std::vector{1.0, 2.0, 3.0});
  EXPECT_EQ(test::dense_hessian(plan, {&values, 1})[0],
            (std::vector<double>{0, 1, 0, 1, 0, 0, 0, 0, 2}));
}

TEST(ScatterHessian, PlacesEachCellAndZeroFillsTheRest) {
  constexpr std::uint64_t unused = no_entry;
  // Two symbols, two colours: colour 0 = column 1 (rows 0 and 1), colour 1 =
  // column 0 (row 1 only).
  const Coloring coloring{{1, 0}, {1, 1, unused, 0}, {0, 1, unused, 2}};
  EXPECT_EQ(color_count(coloring), 2u);
  EXPECT_EQ(color_count(Coloring{}), 0u);
  const double cell0[] = {1, 2}, cell1[] = {3, 4}, cell2[] = {5, 6};
  const double* second[] = {cell0, cell1, cell2};
  std::vector<double> dense(2 * 2 * 2, std::numeric_limits<double>::quiet_NaN());
  scatter_hessian(coloring, second, dense.data(), 2);
  const std::vector<double> expected{0,
                                     0,
                                     1,
                                     2,  // row 0: (0,0) unstored, (0,1) = cell 0
                                     5,
                                     6,
                                     3,
                                     4};  // row 1: (1,0) = cell 2, (1,1) = cell 1
  EXPECT_EQ(dense, expected);
  EXPECT_FALSE(std::signbit(dense[0]));
}

// The layout of the same colouring: rows in order, columns ascending within a
// row although row 1 receives column 1 (colour 0) before column 0 (colour 1).
TEST(HessianLayout, ListsEveryUsedCellByRowThenColumn) {
  constexpr std::uint64_t unused = no_entry;
  const Coloring coloring{{1, 0}, {1, 1, unused, 0}, {0, 1, unused, 2}};
  const HessianLayout layout = hessian_layout(coloring);
  EXPECT_EQ(layout.pattern, (SparsePattern{{0, 1, 3}, {1, 0, 1}, 2}));
  EXPECT_EQ(layout.cell, (std::vector<std::uint64_t>{0, 2, 1}));
  EXPECT_EQ(hessian_layout(Coloring{}).pattern, (SparsePattern{{0}, {}, 0}));
}

// On a real plan the layout's entries are exactly the non-zero cells of the
// dense Hessian, each reading the compressed node of its cell.
TEST(HessianLayout, AgreesWithTheDenseScatter) {
  Arena arena;
  const NodeId x = arena.symbol("x"), y = arena.symbol("y"), z = arena.symbol("z");
  const NodeId f = arena.make(Op::add,
                              arena.make(Op::mul, arena.make(Op::mul, x, x), y),
                              arena.make(Op::exp, arena.make(Op::mul, y, z)));
  const auto plans = hessian_plans(arena, std::span(&f, 1));
  const HessianLayout layout = hessian_layout(plans[0].coloring);
  const auto values = test::evaluate(arena, std::vector{0.5, 1.5, -0.25});
  const auto dense = test::dense_hessian(plans[0], {&values, 1})[0];
  std::vector<double> rebuilt(9, 0.0);
  for (std::size_t row = 0; row < 3; ++row) {
    for (auto k = layout.pattern.rowptr[row]; k < layout.pattern.rowptr[row + 1]; ++k) {
      rebuilt[row * 3 + layout.pattern.col[k]] = values[plans[0].compressed[layout.cell[k]]];
    }
  }
  EXPECT_EQ(rebuilt, dense);
  EXPECT_EQ(layout.pattern.col.size(), 7u);  // all but (x, z) and (z, x)
}

}  // namespace
}  // namespace vor::rt
