// The weighted Hessian and weighted Hvp plans (derive/weighted_hessian.hpp).
#include "derive/weighted_hessian.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <numeric>
#include <optional>

#include "derive/derive.hpp"
#include "derive/derive_internal.hpp"
#include "derive/hessian_plan.hpp"

namespace vor::rt {

using namespace rules;

namespace {

constexpr std::uint64_t uncolored = std::numeric_limits<std::uint64_t>::max();

// Where each lower entry is read: colour and row of its product.
struct Source {
  std::uint64_t color;
  std::uint32_t row;
};

// Per lower entry (i, j), j <= i: row i of colour color[j] when column j is
// the only column of its colour in row i, else row j of colour color[i]
// when column i is the only one of its colour in row j. Empty when some
// entry is readable from neither (the colouring does not serve).
std::optional<std::vector<Source>> sources(const SparsePattern& full,
                                           std::span<const std::uint64_t> color,
                                           std::size_t colors) {
  const std::size_t n = full.rowptr.size() - 1;
  // count[r * ...] would be n * K; instead, per row, the colours met once.
  std::vector<std::uint32_t> seen(colors, 0), stamp(colors, 0);
  std::uint32_t epoch = 0;
  // unique[e]: column col[e] is the only column of its colour in its row.
  std::vector<bool> unique(full.col.size(), false);
  for (std::size_t r = 0; r < n; ++r) {
    ++epoch;
    for (auto e = full.rowptr[r]; e < full.rowptr[r + 1]; ++e) {
      const auto c = color[full.col[e]];
      if (stamp[c] != epoch) {
        stamp[c] = epoch;
        seen[c] = 0;
      }
      ++seen[c];
    }
    for (auto e = full.rowptr[r]; e < full.rowptr[r + 1]; ++e) {
      unique[e] = seen[color[full.col[e]]] == 1;
    }
  }
  std::vector<Source> result;
  for (std::size_t i = 0; i < n; ++i) {
    for (auto e = full.rowptr[i]; e < full.rowptr[i + 1]; ++e) {
      const std::uint32_t j = full.col[e];
      if (j > i) break;
      if (unique[e]) {
        result.push_back({color[j], static_cast<std::uint32_t>(i)});
        continue;
      }
      // The mirror (j, i): find i in row j.
      const auto first = full.col.begin() + static_cast<std::ptrdiff_t>(full.rowptr[j]);
      const auto last = full.col.begin() + static_cast<std::ptrdiff_t>(full.rowptr[j + 1]);
      const auto at = std::lower_bound(first, last, static_cast<std::uint32_t>(i));
      if (at == last || *at != i || !unique[static_cast<std::size_t>(at - full.col.begin())]) {
        return std::nullopt;
      }
      result.push_back({color[i], j});
    }
  }
  return result;
}

}  // namespace

std::vector<std::uint64_t> star_coloring(const SparsePattern& pattern, std::uint64_t budget) {
  const std::size_t n = pattern.rowptr.size() - 1;
  // Neighbours without the diagonal, and for each vertex its neighbours of
  // degree 2 or more: a neighbour x of degree 1 has no other neighbour y, so
  // a path w - x can never grow through it (a hub's spokes cost nothing).
  std::vector<std::uint64_t> start(n + 1, 0), far_start(n + 1, 0);
  std::vector<std::uint32_t> adjacent, far;
  adjacent.reserve(pattern.col.size());
  for (std::size_t v = 0; v < n; ++v) {
    for (auto e = pattern.rowptr[v]; e < pattern.rowptr[v + 1]; ++e) {
      if (pattern.col[e] != v) adjacent.push_back(pattern.col[e]);
    }
    start[v + 1] = adjacent.size();
  }
  auto neighbours = [&](std::size_t v) {
    return std::span(adjacent).subspan(start[v], start[v + 1] - start[v]);
  };
  for (std::size_t v = 0; v < n; ++v) {
    for (std::uint32_t x : neighbours(v)) {
      if (start[x + 1] - start[x] >= 2) far.push_back(x);
    }
    far_start[v + 1] = far.size();
  }
  // Largest degree first (ties by index), so hubs are coloured before the
  // vertices around them.
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::ranges::stable_sort(
      order, std::ranges::greater{}, [&](std::uint32_t v) { return start[v + 1] - start[v]; });
  std::vector<std::uint64_t> color(n, uncolored);
  std::vector<std::size_t> forbidden(n + 1, n);  // forbidden[c] == v: c is taken for v
  std::uint64_t work = 0;
  for (std::uint32_t v : order) {
    for (std::uint32_t w : neighbours(v)) {
      if (color[w] != uncolored) forbidden[color[w]] = v;
    }
    // No two-coloured path on four vertices through v: for a coloured path
    // v - w - x, colour[x] is taken unless the path cannot grow into one.
    for (std::uint32_t w : neighbours(v)) {
      if (color[w] == uncolored) {
        for (std::uint32_t x : neighbours(w)) {
          if (++work > budget) return {};
          if (x != v && color[x] != uncolored) forbidden[color[x]] = v;
        }
        continue;
      }
      for (std::uint32_t x :
           std::span(far).subspan(far_start[w], far_start[w + 1] - far_start[w])) {
        if (x == v || color[x] == uncolored) continue;
        for (std::uint32_t y : neighbours(x)) {
          if (++work > budget) return {};
          if (y != w && color[y] == color[w]) {
            forbidden[color[x]] = v;
            break;
          }
        }
      }
    }
    std::uint64_t c = 0;
    while (forbidden[c] == v) ++c;
    color[v] = c;
  }
  return color;
}

TriangleLayout triangle_layout(const SparsePattern& lower, Triangle triangle) {
  const std::size_t n = lower.rowptr.size() - 1;
  TriangleLayout layout;
  layout.pattern.columns = lower.columns;
  if (triangle == Triangle::lower) {
    layout.pattern = lower;
    layout.from.resize(lower.col.size());
    std::iota(layout.from.begin(), layout.from.end(), std::uint64_t{0});
    return layout;
  }
  // Counts per row: the upper triangle holds entry (j, i) for every lower
  // (i, j); both holds the lower row and the mirrored upper row.
  std::vector<std::uint64_t>& rowptr = layout.pattern.rowptr;
  rowptr.assign(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    for (auto e = lower.rowptr[i]; e < lower.rowptr[i + 1]; ++e) {
      const std::uint32_t j = lower.col[e];
      ++rowptr[j + 1];
      if (triangle == Triangle::both && j != i) ++rowptr[i + 1];
    }
  }
  std::partial_sum(rowptr.begin(), rowptr.end(), rowptr.begin());
  layout.pattern.col.resize(rowptr.back());
  layout.from.resize(rowptr.back());
  std::vector<std::uint64_t> next(rowptr.begin(), rowptr.end() - 1);
  // Row r of `both`: its lower part (columns <= r, ascending as stored) is
  // placed as rows are walked; entries (j, i) of the upper part arrive with
  // ascending i for a fixed j, after row j's own lower part. So each row is
  // ascending without sorting.
  for (std::size_t i = 0; i < n; ++i) {
    if (triangle == Triangle::both) {
      for (auto e = lower.rowptr[i]; e < lower.rowptr[i + 1]; ++e) {
        const std::uint64_t at = next[i]++;
        layout.pattern.col[at] = lower.col[e];
        layout.from[at] = e;
      }
    }
    for (auto e = lower.rowptr[i]; e < lower.rowptr[i + 1]; ++e) {
      const std::uint32_t j = lower.col[e];
      if (triangle == Triangle::both && j == i) continue;
      const std::uint64_t at = next[j]++;
      layout.pattern.col[at] = static_cast<std::uint32_t>(i);
      layout.from[at] = e;
    }
  }
  return layout;
}

std::vector<NodeId> weighted_rows(Arena& arena, const JacobianPlan& jacobian) {
  arena.seal();
  const SparsePattern& pattern = jacobian.pattern;
  std::vector<Expr> sum(pattern.columns, lit(0.0));
  for (std::size_t k = 0; k + 1 < pattern.rowptr.size(); ++k) {
    const Expr seed = handle(arena, seed_node(arena, static_cast<std::uint32_t>(k)));
    for (auto e = pattern.rowptr[k]; e < pattern.rowptr[k + 1]; ++e) {
      Expr& column = sum[pattern.col[e]];
      column = add(column, mul(handle(arena, jacobian.partial[e]), seed));
    }
  }
  std::vector<NodeId> rows;
  rows.reserve(sum.size());
  for (const Expr& column : sum) rows.push_back(node_of(column, arena));
  return rows;
}

WeightedHessianPlan weighted_hessian_plan(Arena& arena,
                                          std::span<const NodeId> roots,
                                          std::span<const NodeId> gradient) {
  arena.seal();
  const std::size_t n = arena.symbol_count();
  assert(gradient.size() == n && "one gradient entry per symbol");
  WeightedHessianPlan plan;
  plan.gradient.assign(gradient.begin(), gradient.end());
  const NodeId zero = arena.constant_node(0.0);
  const NodeId sum = node_of(weighted_sum(arena, roots), arena);
  const SparsePattern full = hessian_pattern(arena, sum);

  // The two colourings; the star colouring must serve (it always should),
  // and wins only with fewer colours.
  const Coloring distance2 = color_columns(full.rowptr, full.col);
  std::vector<std::uint64_t> color = distance2.color;
  std::size_t colors = color_count(distance2);
  // The walk's budget: far more than any banded or block pattern needs, and
  // about a second at most; beyond it the distance-2 colouring serves.
  const std::vector<std::uint64_t> star = star_coloring(full, 64 * full.col.size() + (1u << 28));
  std::optional<std::vector<Source>> read;
  if (!star.empty()) {
    const std::size_t star_colors = n == 0 ? 0 : *std::ranges::max_element(star) + 1;
    if (star_colors < colors) {
      read = sources(full, star, star_colors);
      if (read) {
        color = star;
        colors = star_colors;
        plan.star = true;
      }
    }
  }
  if (!read) read = sources(full, color, colors);
  assert(read && "a distance-2 colouring reads every entry directly");
  plan.colors = colors;

  // The lower triangle of the union pattern.
  plan.lower.columns = n;
  plan.lower.rowptr.assign(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t count = 0;
    for (auto e = full.rowptr[i]; e < full.rowptr[i + 1] && full.col[e] <= i; ++e) ++count;
    plan.lower.rowptr[i + 1] = plan.lower.rowptr[i] + count;
    for (auto e = full.rowptr[i]; e < full.rowptr[i] + count; ++e) {
      plan.lower.col.push_back(full.col[e]);
    }
  }

  // Per colour, the product and the cells read from it. Entries by colour,
  // in entry order (a stable counting sort), so each product is made once.
  std::vector<std::uint64_t> first(colors + 1, 0);
  for (const Source& source : *read) ++first[source.color + 1];
  std::partial_sum(first.begin(), first.end(), first.begin());
  std::vector<std::uint64_t> by_color(read->size()), next(first.begin(), first.end() - 1);
  for (std::size_t e = 0; e < read->size(); ++e) by_color[next[(*read)[e].color]++] = e;
  std::vector<std::vector<std::uint32_t>> columns(colors);
  for (std::size_t j = 0; j < n; ++j) {
    if (full.rowptr[j + 1] > full.rowptr[j])
      columns[color[j]].push_back(static_cast<std::uint32_t>(j));
  }
  plan.cells.assign(read->size(), zero);
  std::vector<NodeId> row_of(n, zero);
  for (std::size_t c = 0; c < colors; ++c) {
    if (first[c] == first[c + 1]) continue;
    Expr product = lit(0.0);  // the first add vanishes by the rewrites
    for (std::uint32_t j : columns[c]) product = add(product, handle(arena, gradient[j]));
    const std::vector<SymbolAdjoint> rows = symbol_adjoints(arena, node_of(product, arena));
    for (const SymbolAdjoint& entry : rows) row_of[entry.slot] = entry.adjoint;
    for (auto at = first[c]; at < first[c + 1]; ++at) {
      const std::uint64_t e = by_color[at];
      plan.cells[e] = row_of[(*read)[e].row];
    }
    for (const SymbolAdjoint& entry : rows) row_of[entry.slot] = zero;
  }
  release_reverse_workspace();
  return plan;
}

WeightedHvpPlan weighted_hvp_plan(Arena& arena,
                                  std::size_t outputs,
                                  std::span<const NodeId> gradient) {
  arena.seal();
  WeightedHvpPlan plan;
  plan.gradient.assign(gradient.begin(), gradient.end());
  Expr sum = lit(0.0);
  for (std::size_t i = 0; i < gradient.size(); ++i) {
    const Expr seed = handle(arena, seed_node(arena, static_cast<std::uint32_t>(outputs + i)));
    sum = add(sum, mul(handle(arena, gradient[i]), seed));
  }
  plan.product = adjoints(arena, node_of(sum, arena)).by_symbol;
  release_reverse_workspace();
  return plan;
}

}  // namespace vor::rt
