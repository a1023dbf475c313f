// The weighted Hessian plan: which colouring it keeps (star against
// distance-2) on the patterns that tell them apart, that its cells are the
// entries of sum_k w_k H_k read once per pair of mirror entries, the
// weighted Hessian-vector product, and the triangle layouts of results.
#include "derive/weighted_hessian.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "derive/derive.hpp"
#include "derive/hessian_plan.hpp"
#include "eval/naive_evaluator.hpp"

namespace vor::rt {
namespace {

std::size_t colours(const std::vector<std::uint64_t>& color) {
  return color.empty() ? 0 : *std::ranges::max_element(color) + 1;
}

// The dense n x n matrix of the plan's cells at `values`, both triangles.
std::vector<double> dense(const WeightedHessianPlan& plan, const std::vector<double>& values) {
  const std::size_t n = plan.lower.rowptr.size() - 1;
  std::vector<double> result(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (auto e = plan.lower.rowptr[i]; e < plan.lower.rowptr[i + 1]; ++e) {
      const std::size_t j = plan.lower.col[e];
      result[i * n + j] = result[j * n + i] = values[plan.cells[e]];
    }
  }
  return result;
}

struct Model {
  Arena arena;
  std::vector<NodeId> x;
  std::vector<NodeId> roots;
  explicit Model(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x.push_back(arena.symbol("x" + std::to_string(10 + i)));
  }
  NodeId sq(NodeId a) { return arena.make(Op::mul, a, a); }
  NodeId sub(NodeId a, NodeId b) { return arena.make(Op::add, a, arena.make(Op::neg, b)); }
};

// The arrowhead of sum_i (x_i - x_0)^2: the first column meets every row, so
// a distance-2 colouring needs n colours and a star colouring 2 (the hub
// alone, the spokes together: each spoke entry is read in the hub's row).
TEST(WeightedHessianPlan, StarColouringServesAnArrowheadWithTwoProducts) {
  Model m(12);
  NodeId f = m.sq(m.sub(m.x[1], m.x[0]));
  for (std::size_t i = 2; i < m.x.size(); ++i) {
    f = m.arena.make(Op::add, f, m.sq(m.sub(m.x[i], m.x[0])));
  }
  m.roots = {f, m.arena.make(Op::sin, m.x[3])};
  const ProductPlan vjp = vjp_plan(m.arena, m.roots);
  const WeightedHessianPlan plan = weighted_hessian_plan(m.arena, m.roots, vjp.product);
  EXPECT_TRUE(plan.star);
  EXPECT_EQ(plan.colors, 2u);
  const double w[] = {0.5, -3.0};
  std::vector<double> point(12);
  for (std::size_t i = 0; i < 12; ++i) point[i] = 0.1 * static_cast<double>(i) - 0.4;
  const auto values = test::evaluate(m.arena, point, w);
  const auto h = dense(plan, values);
  // H = 0.5 * (2 on the spokes' diagonal, 2 * 11 at (0, 0), -2 between hub
  // and spoke) - 3 * (-sin x_3) at (3, 3).
  EXPECT_DOUBLE_EQ(h[0], 0.5 * 22.0);
  EXPECT_DOUBLE_EQ(h[0 * 12 + 5], -1.0);
  EXPECT_DOUBLE_EQ(h[5 * 12 + 0], -1.0);
  EXPECT_DOUBLE_EQ(h[3 * 12 + 3], 1.0 + 3.0 * std::sin(point[3]));
  EXPECT_DOUBLE_EQ(h[4 * 12 + 5], 0.0);
  EXPECT_EQ(plan.lower.col.size(), 12u + 11u);  // diagonal and the hub's column
}

// A hub of 50,000 spokes, the hub last by index: coloured first all the
// same (largest degree first), and the spokes of degree one cost no walk.
TEST(StarColoring, ColoursAWideArrowheadInTwoColours) {
  const std::uint32_t n = 50'001, hub = n - 1;
  SparsePattern pattern{{0}, {}, n};
  for (std::uint32_t v = 0; v < hub; ++v) {
    pattern.col.insert(pattern.col.end(), {v, hub});
    pattern.rowptr.push_back(pattern.col.size());
  }
  for (std::uint32_t v = 0; v <= hub; ++v) pattern.col.push_back(v);
  pattern.rowptr.push_back(pattern.col.size());
  const auto color = star_coloring(pattern, 4 * n);
  ASSERT_EQ(color.size(), n);
  EXPECT_EQ(colours(color), 2u);
  EXPECT_NE(color[hub], color[0]);
}

// A tridiagonal union (a chain of constraints over neighbours): three
// colours either way; a star colouring of a path needs three as well.
TEST(WeightedHessianPlan, ChainKeepsThreeColoursAndOneCellPerLowerEntry) {
  Model m(40);
  for (std::size_t i = 0; i + 1 < m.x.size(); ++i) {
    m.roots.push_back(m.arena.make(Op::mul, m.sq(m.x[i]), m.arena.make(Op::exp, m.x[i + 1])));
  }
  const ProductPlan vjp = vjp_plan(m.arena, m.roots);
  const WeightedHessianPlan plan = weighted_hessian_plan(m.arena, m.roots, vjp.product);
  EXPECT_EQ(plan.colors, 3u);
  EXPECT_EQ(plan.cells.size(), 40u + 39u);
  // Against the per-output plans, weighted by hand.
  std::vector<double> w(m.roots.size()), point(m.x.size());
  for (std::size_t k = 0; k < w.size(); ++k) w[k] = std::cos(static_cast<double>(k));
  for (std::size_t i = 0; i < point.size(); ++i) point[i] = std::sin(static_cast<double>(i));
  const auto per_output = hessian_plans(m.arena, m.roots);
  const auto values = test::evaluate(m.arena, point, w);
  std::vector<double> expected(40 * 40, 0.0);
  for (std::size_t k = 0; k < per_output.size(); ++k) {
    const auto h = test::dense_hessian(per_output[k], {&values, 1}, 40)[0];
    for (std::size_t cell = 0; cell < h.size(); ++cell) expected[cell] += w[k] * h[cell];
  }
  const auto got = dense(plan, values);
  for (std::size_t cell = 0; cell < got.size(); ++cell) {
    EXPECT_NEAR(got[cell], expected[cell], 1e-12 * (1.0 + std::abs(expected[cell]))) << cell;
  }
}

TEST(StarColoring, IsProperAndHasNoTwoColouredPathOfFourVertices) {
  // A 6 x 6 grid graph's pattern (each vertex with its four neighbours).
  const std::size_t side = 6, n = side * side;
  SparsePattern pattern{{0}, {}, n};
  for (std::size_t v = 0; v < n; ++v) {
    const std::size_t r = v / side, c = v % side;
    std::vector<std::uint32_t> row{static_cast<std::uint32_t>(v)};
    if (r > 0) row.push_back(static_cast<std::uint32_t>(v - side));
    if (r + 1 < side) row.push_back(static_cast<std::uint32_t>(v + side));
    if (c > 0) row.push_back(static_cast<std::uint32_t>(v - 1));
    if (c + 1 < side) row.push_back(static_cast<std::uint32_t>(v + 1));
    std::ranges::sort(row);
    pattern.col.insert(pattern.col.end(), row.begin(), row.end());
    pattern.rowptr.push_back(pattern.col.size());
  }
  const auto color = star_coloring(pattern, 1u << 20);
  ASSERT_EQ(color.size(), n);
  EXPECT_LE(colours(color), 6u);  // a distance-2 colouring of a grid needs 5 or more
  auto adjacent = [&](std::size_t a, std::size_t b) {
    const auto first = pattern.col.begin() + static_cast<std::ptrdiff_t>(pattern.rowptr[a]);
    const auto last = pattern.col.begin() + static_cast<std::ptrdiff_t>(pattern.rowptr[a + 1]);
    return a != b && std::binary_search(first, last, static_cast<std::uint32_t>(b));
  };
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) {
      if (!adjacent(a, b)) continue;
      EXPECT_NE(color[a], color[b]);
      for (std::size_t c = 0; c < n; ++c) {
        if (c == a || !adjacent(b, c)) continue;
        for (std::size_t d = 0; d < n; ++d) {
          if (d == b || d == a || !adjacent(c, d)) continue;
          EXPECT_FALSE(color[a] == color[c] && color[b] == color[d])
              << a << "-" << b << "-" << c << "-" << d;
        }
      }
    }
  }
  EXPECT_TRUE(star_coloring(pattern, 10).empty());  // over budget: no colouring
}

TEST(WeightedHvpPlan, DirectionFollowsTheWeightsInTheSeeds) {
  Model m(3);
  m.roots = {m.arena.make(Op::mul, m.x[0], m.x[1]), m.sq(m.x[2])};
  const ProductPlan vjp = vjp_plan(m.arena, m.roots);
  const WeightedHvpPlan plan = weighted_hvp_plan(m.arena, m.roots.size(), vjp.product);
  // seeds: w = (2, 5), then v = (1, 10, 100)
  const double seeds[] = {2.0, 5.0, 1.0, 10.0, 100.0};
  const double point[] = {0.5, 0.25, 3.0};
  const auto values = test::evaluate(m.arena, point, seeds);
  // H = [[0, 2, 0], [2, 0, 0], [0, 0, 10]]
  EXPECT_EQ(values[plan.product[0]], 20.0);
  EXPECT_EQ(values[plan.product[1]], 2.0);
  EXPECT_EQ(values[plan.product[2]], 1000.0);
  EXPECT_EQ(values[plan.gradient[2]], 5.0 * 6.0);
}

TEST(TriangleLayout, MirrorsTheLowerTriangle) {
  // Lower triangle of a 3 x 3 pattern: (0,0), (1,0), (2,1), (2,2).
  const SparsePattern lower{{0, 1, 2, 4}, {0, 0, 1, 2}, 3};
  const TriangleLayout both = triangle_layout(lower, Triangle::both);
  EXPECT_EQ(both.pattern, (SparsePattern{{0, 2, 4, 6}, {0, 1, 0, 2, 1, 2}, 3}));
  EXPECT_EQ(both.from, (std::vector<std::uint64_t>{0, 1, 1, 2, 2, 3}));
  const TriangleLayout upper = triangle_layout(lower, Triangle::upper);
  EXPECT_EQ(upper.pattern, (SparsePattern{{0, 2, 3, 4}, {0, 1, 2, 2}, 3}));
  EXPECT_EQ(upper.from, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(triangle_layout(lower, Triangle::lower).pattern, lower);
}

}  // namespace
}  // namespace vor::rt
