// Hessian patterns (cases of hessian_pattern.cpp and the interaction rules),
// the compression step with colours that hold several columns, Hessian plans
// and the dense scatter. Nothing here depends on how many colours
// color_columns returns.
#include "derive/hessian_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <format>
#include <functional>
#include <limits>
#include <random>
#include <utility>

#include "derive/derive.hpp"
#include "derive/greedy_coloring.hpp"
#include "derive/hessian_internal.hpp"
#include "eval/naive_evaluator.hpp"
#include "graph/liveness.hpp"

namespace vor::rt {
namespace {

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

// The marked (row, column) pairs of a pattern, row-major.
Pairs marked(const SparsePattern& pattern) {
  Pairs result;
  for (std::size_t k = 0; k + 1 < pattern.rowptr.size(); ++k) {
    for (auto e = pattern.rowptr[k]; e < pattern.rowptr[k + 1]; ++e) {
      result.emplace_back(k, pattern.col[e]);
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
    return test::dense_hessian(plans[0], {&values, 1}, arena.symbol_count())[0];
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
  // Sized by its support, which is empty: no partial, no column.
  EXPECT_TRUE(plans[0].support.empty());
  EXPECT_TRUE(plans[0].partial.empty());
  EXPECT_TRUE(plans[0].coloring.color.empty());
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

// The interaction rules of the operation table's Hessian column, applied with
// one n-bit set per node and per pattern row: the oracle for hessian_pattern,
// which keeps small sets as index lists and only dense ones as bitsets.
SparsePattern bitset_pattern(const Arena& arena, NodeId root) {
  using Bits = boost::dynamic_bitset<unsigned long>;
  enum Rule { none, symbol, pass, self, sum, product, quotient, coupled, branch };
#define VOR_RULE(code, label, arity, comm, value, partial, hessian, ...) hessian,
  constexpr Rule rules[] = {VOR_OPERATIONS(VOR_RULE)};
#undef VOR_RULE
  const std::size_t n = arena.symbol_count();
  std::vector<Bits> rows(n, Bits(n)), deps(root + 1, Bits(n));
  const auto interact = [&](const Bits& left, const Bits& right) {
    for (auto a = left.find_first(); a != Bits::npos; a = left.find_next(a)) rows[a] |= right;
    for (auto b = right.find_first(); b != Bits::npos; b = right.find_next(b)) rows[b] |= left;
  };
  const NodeSet live = live_nodes(arena.nodes(), std::span(&root, 1));
  for (NodeId i = 0; i <= root; ++i) {
    if (!live.test(i)) continue;  // what the root does not read adds nothing
    const Node& node = arena.node(i);
    const Bits empty(n);
    const Bits& a = node.a == no_node ? empty : deps[node.a];
    const Bits& b = node.b == no_node ? empty : deps[node.b];
    const Bits& c = node.c == no_node ? empty : deps[node.c];
    switch (rules[static_cast<std::size_t>(node.op)]) {
      case none: break;
      case symbol: deps[i].set(node.slot); break;
      case pass: deps[i] = a; break;
      case self: interact(a, a), deps[i] = a; break;
      case sum: deps[i] = a | b; break;
      case product: interact(a, b), deps[i] = a | b; break;
      case quotient: interact(a, b), interact(b, b), deps[i] = a | b; break;
      case coupled: deps[i] = a | b, interact(deps[i], deps[i]); break;
      case branch: deps[i] = b | c; break;
    }
  }
  SparsePattern pattern{{0}, {}, n};
  for (const Bits& row : rows) {
    for (auto j = row.find_first(); j != Bits::npos; j = row.find_next(j)) {
      pattern.col.push_back(static_cast<std::uint32_t>(j));
    }
    pattern.rowptr.push_back(pattern.col.size());
  }
  return pattern;
}

// Random models over 40 or 300 symbols whose sets and rows cross from index
// lists to bitsets (beyond n/32 entries) at different depths: sums of runs of
// symbols, products, quotients, unary and coupled operations, selects and
// comparisons, with shared subexpressions. The pattern equals the bitset
// oracle's (and so does its colouring: coloring_test.cpp).
TEST(HessianPattern, EqualsTheBitsetRulesOnRandomModels) {
  const Op unary[] = {Op::sin, Op::neg, Op::exp, Op::abs};
  const Op binary[] = {Op::add, Op::add, Op::mul, Op::div, Op::pow, Op::max, Op::lt};
  for (std::uint64_t seed = 0; seed < 24; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 random(seed);
    Arena arena;
    const std::size_t n = seed % 2 == 0 ? 40 : 300;
    std::vector<NodeId> pool;
    for (std::size_t i = 0; i < n; ++i) pool.push_back(arena.symbol(std::format("x{:03}", i)));
    pool.push_back(arena.constant_node(1.5));
    for (int step = 0; step < 400; ++step) {
      const auto pick = [&] { return pool[random() % pool.size()]; };
      NodeId made = no_node;
      switch (random() % 6) {
        case 0: {  // a run of symbols summed: grows sets past the threshold
          const std::size_t first = random() % n, length = 1 + random() % 20;
          made = pool[first];
          for (std::size_t k = 1; k < length && first + k < n; ++k) {
            made = arena.make(Op::add, made, pool[first + k]);
          }
          break;
        }
        case 1: made = arena.make(unary[random() % std::size(unary)], pick()); break;
        case 2: made = arena.make(Op::select, pick(), pick(), pick()); break;
        default: made = arena.make(binary[random() % std::size(binary)], pick(), pick()); break;
      }
      pool.push_back(made);
    }
    NodeId root = pool.back();
    for (int k = 0; k < 30; ++k) root = arena.make(Op::add, root, pool[pool.size() - 2 - k]);
    const SparsePattern pattern = hessian_pattern(arena, root);
    const SparsePattern expected = bitset_pattern(arena, root);
    EXPECT_EQ(pattern, expected);
    EXPECT_GT(pattern.col.size(), 0u);
  }
}

// x*y + z*z: no two columns share a row, so one colour holds all three and a
// single product yields every entry.
TEST(CompressHessian, OneColourOfSeveralColumnsYieldsEachEntry) {
  Arena arena;
  const NodeId x = arena.symbol("x"), y = arena.symbol("y"), z = arena.symbol("z");
  const NodeId f = arena.make(Op::add, arena.make(Op::mul, x, y), arena.make(Op::mul, z, z));
  HessianPlan plan;
  plan.support = test::every_symbol(3);
  plan.partial = adjoints(arena, f).by_symbol;
  plan.coloring = test::greedy_coloring(hessian_pattern(arena, f));
  ASSERT_EQ(color_count(plan.coloring), 1u);
  plan.zero = arena.constant_node(0.0);
  plan.compressed = compress_hessian(arena, plan.partial, plan.coloring, plan.zero);
  ASSERT_EQ(plan.compressed.size(), 3u);
  const auto values = test::evaluate(arena, std::vector{1.0, 2.0, 3.0});
  EXPECT_EQ(test::dense_hessian(plan, {&values, 1}, 3)[0],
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
  const HessianLayout layout = hessian_layout(plans[0], 3);
  const auto values = test::evaluate(arena, std::vector{0.5, 1.5, -0.25});
  const auto dense = test::dense_hessian(plans[0], {&values, 1}, 3)[0];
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
