// Hessian and Hvp plans, and the dense assembly of compressed Hessians.
#include "derive/hessian_plan.hpp"

#include <algorithm>
#include <cassert>
#include <numeric>
#include <utility>

#include "derive/derive.hpp"
#include "derive/derive_internal.hpp"
#include "derive/hessian_internal.hpp"

namespace vor::rt {

using namespace rules;

// Builds each output's second derivatives as graph nodes and spreads the evaluated results into
// sparse or dense form. hessian_plans seals the arena and runs hessian_plan on the roots in turn,
// sharing one zero node and one ConePatterns; each run finds the support, colours its columns and
// has compress_hessian differentiate one summed gradient node per colour. hessian_layout and
// scatter_hessian work afterwards from the colouring and support alone, without the arena. Indices
// inside a colouring are local, and only `support` turns them back into symbols.
std::vector<NodeId> compress_hessian(Arena& arena,
                                     std::span<const NodeId> partial,
                                     const Coloring& coloring,
                                     NodeId zero,
                                     std::span<const std::uint32_t> support) {
  const std::size_t n = coloring.color.size();
  const std::size_t colors = color_count(coloring);
  assert(partial.size() == n && "one gradient entry per column");
  assert((support.empty() || support.size() == n) && "one symbol per column");
  const auto used = std::ranges::count_if(coloring.cell, [](auto c) { return c != no_entry; });
  std::vector<NodeId> compressed(static_cast<std::size_t>(used), zero);

  // The columns of each colour in ascending order: a stable counting sort.
  std::vector<std::size_t> first(colors + 1, 0);
  // Counts land one slot up, so the running sum turns them into range starts: colours [0, 1, 0]
  // give [0, 2, 1], then [0, 2, 3], and by_color becomes [0, 2, 1].
  for (auto color : coloring.color) ++first[color + 1];
  std::partial_sum(first.begin(), first.end(), first.begin());
  // `next` is a separate copy because the fill advances it, while `first` must keep the range
  // bounds for the loop below.
  std::vector<std::size_t> by_color(n), next(first.begin(), first.end() - 1);
  for (std::size_t j = 0; j < n; ++j) by_color[next[coloring.color[j]]++] = j;

  for (std::size_t c = 0; c < colors; ++c) {
    Expr sum = lit(0.0);  // the first add vanishes by the rewrites
    for (std::size_t at = first[c]; at < first[c + 1]; ++at) {
      sum = add(sum, handle(arena, partial[by_color[at]]));
    }
    // Row k of the product, k local: symbol support[k] (k itself without a
    // support), found in the product's entries (ascending by symbol), so a
    // plan costs time in its support, not in the symbol count.
    const std::vector<SymbolAdjoint> product = symbol_adjoints(arena, node_of(sum, arena));
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t entry = c * n + k;
      // No column of this colour has an entry in row k, so there is no cell to write.
      if (coloring.scatter[entry] == no_entry) continue;
      const auto symbol = static_cast<std::uint32_t>(support.empty() ? k : support[k]);
      const auto at = std::ranges::lower_bound(product, symbol, {}, &SymbolAdjoint::slot);
      // The pattern is conservative, so a used cell may have no adjoint in the product and then
      // holds `zero`. lower_bound only gives the first slot not below the symbol, hence the
      // equality test: with product slots 2 and 9, a search for 5 stops at 9 and yields `zero`.
      compressed[coloring.cell[entry]] =
          at != product.end() && at->slot == symbol ? at->adjoint : zero;
    }
  }
  return compressed;
}

// With an empty support, row and column k stand for symbol k, so `partial` needs one entry per
// symbol in symbol order.
std::vector<NodeId> compress_hessian(Arena& arena,
                                     std::span<const NodeId> partial,
                                     const Coloring& coloring,
                                     NodeId zero) {
  return compress_hessian(arena, partial, coloring, zero, {});
}

// Expects a sealed arena and `zero` as its constant 0 node, since partials are compared with it by
// node id.
HessianPlan hessian_plan(Arena& arena, NodeId root, NodeId zero, ConePatterns& patterns) {
  HessianPlan plan;
  plan.value = root;
  plan.zero = zero;
  const std::vector<SymbolAdjoint> gradient = symbol_adjoints(arena, root);
  const LocalPattern pattern = patterns.of(root);
  // The support: symbols with a partial or a Hessian row, ascending.
  std::vector<std::uint32_t>& support = plan.support;
  for (const SymbolAdjoint& entry : gradient) {
    if (entry.adjoint != zero) support.push_back(entry.slot);
  }
  // A symbol can have a pattern row although its partial is `zero`. The pattern is symmetric, so
  // adding its rows also covers every column symbol that local() looks up later.
  support.insert(support.end(), pattern.rows.begin(), pattern.rows.end());
  std::ranges::sort(support);
  support.erase(std::ranges::unique(support).begin(), support.end());
  // Valid only for symbols in the support; any other would silently get the position of the next
  // larger one. With support {2, 5, 9}, local(5) is 1.
  auto local = [&](std::uint32_t symbol) {
    return static_cast<std::uint32_t>(std::ranges::lower_bound(support, symbol) - support.begin());
  };
  plan.partial.assign(support.size(), zero);
  for (const SymbolAdjoint& entry : gradient) {
    if (entry.adjoint != zero) plan.partial[local(entry.slot)] = entry.adjoint;
  }
  // The pattern restricted to the support, in local indices (rows keep their order).
  std::vector<std::uint64_t> start{0};
  std::vector<std::uint32_t> rows;
  rows.reserve(pattern.col.size());
  std::size_t next = 0;  // the pattern's next row
  for (std::uint32_t symbol : support) {
    // Both lists ascend and every pattern row is in the support, so one forward pass meets them
    // all.
    if (next < pattern.rows.size() && pattern.rows[next] == symbol) {
      for (auto at = pattern.start[next]; at < pattern.start[next + 1]; ++at) {
        rows.push_back(local(pattern.col[at]));
      }
      ++next;
    }
    // Pushed for symbols without a pattern row too, giving them an empty range. Support {2, 5, 9}
    // with row 2 holding 9 and row 9 holding 2 gives start [0, 1, 1, 2] and rows [2, 0].
    start.push_back(rows.size());
  }
  plan.coloring = color_columns(start, rows);
  plan.compressed = compress_hessian(arena, plan.partial, plan.coloring, zero, support);
  return plan;
}

std::vector<HessianPlan> hessian_plans(Arena& arena, std::span<const NodeId> roots) {
  arena.seal();
  std::vector<HessianPlan> plans;
  plans.reserve(roots.size());
  const NodeId zero = arena.constant_node(0.0);
  // Made once for all roots. Nodes appended by earlier plans lie outside the cones of the later
  // roots, which already existed.
  ConePatterns patterns(arena);
  for (NodeId root : roots) plans.push_back(hessian_plan(arena, root, zero, patterns));
  release_reverse_workspace();
  return plans;
}

// Differentiates the gradient's weighted sum with the seeds, which yields H v without forming H.
// For f = x*y the partials are [y, x], the sum is y*v0 + x*v1, and the product is [v1, v0].
HvpPlan hvp_plan(Arena& arena, std::span<const NodeId> roots) {
  assert(!roots.empty() && "hvp differentiates output 0");
  arena.seal();
  // Where asserts are compiled out, an empty list returns a plan whose nodes are no_node.
  if (roots.empty()) return {};
  HvpPlan plan{roots[0], adjoints(arena, roots[0]).by_symbol, {}};
  const NodeId weighted = node_of(weighted_sum(arena, plan.partial), arena);
  plan.product = adjoints(arena, weighted).by_symbol;
  release_reverse_workspace();
  return plan;
}

HessianLayout hessian_layout(const Coloring& coloring) {
  const std::size_t n = coloring.color.size();
  const std::size_t colors = color_count(coloring);
  HessianLayout layout;
  std::vector<std::uint64_t>& rowptr = layout.pattern.rowptr;
  rowptr.assign(n + 1, 0);
  for (std::size_t entry = 0; entry < colors * n; ++entry) {
    // Entries are numbered c*n + k, so the remainder is the row: with n = 3, entry 7 is row 1 of
    // colour 2.
    if (coloring.scatter[entry] != no_entry) ++rowptr[entry % n + 1];
  }
  std::partial_sum(rowptr.begin(), rowptr.end(), rowptr.begin());
  layout.pattern.col.resize(rowptr.back());
  layout.cell.resize(rowptr.back());
  // Colour by colour, so a row's entries arrive in colour order; each row is
  // then sorted by column (a row holds one entry per colour, so rows are short).
  std::vector<std::uint64_t> next(rowptr.begin(), rowptr.end() - 1);
  for (std::size_t entry = 0; entry < colors * n; ++entry) {
    const std::uint64_t column = coloring.scatter[entry];
    if (column == no_entry) continue;
    const std::uint64_t at = next[entry % n]++;
    layout.pattern.col[at] = static_cast<std::uint32_t>(column);
    layout.cell[at] = coloring.cell[entry];
  }
  std::vector<std::pair<std::uint32_t, std::uint64_t>> row;
  for (std::size_t r = 0; r < n; ++r) {
    row.clear();
    for (auto at = rowptr[r]; at < rowptr[r + 1]; ++at) {
      row.emplace_back(layout.pattern.col[at], layout.cell[at]);
    }
    // Columns within a row are distinct, so the column alone decides the order and each cell index
    // travels with its column.
    std::ranges::sort(row);
    for (std::size_t i = 0; i < row.size(); ++i) {
      layout.pattern.col[rowptr[r] + i] = row[i].first;
      layout.cell[rowptr[r] + i] = row[i].second;
    }
  }
  layout.pattern.columns = n;
  return layout;
}

HessianLayout hessian_layout(const HessianPlan& plan, std::size_t n) {
  HessianLayout local = hessian_layout(plan.coloring);
  // The support is strictly ascending and below n, so at size n it must be 0..n-1 and local
  // indices already are symbols.
  if (plan.support.size() == n) return local;  // the support is every symbol
  // Local rows and columns to symbols: the support ascends, so rows stay sorted.
  HessianLayout layout;
  layout.pattern.columns = n;
  layout.pattern.rowptr.assign(n + 1, 0);
  for (std::size_t t = 0; t < plan.support.size(); ++t) {
    // Row lengths go one slot up; symbols outside the support keep length 0. Support {1, 3} with
    // lengths 2 and 1 and n = 4 gives [0, 0, 2, 0, 1], summed to [0, 0, 2, 2, 3].
    layout.pattern.rowptr[plan.support[t] + 1] =
        local.pattern.rowptr[t + 1] - local.pattern.rowptr[t];
  }
  std::partial_sum(
      layout.pattern.rowptr.begin(), layout.pattern.rowptr.end(), layout.pattern.rowptr.begin());
  layout.pattern.col.reserve(local.pattern.col.size());
  for (std::uint32_t column : local.pattern.col) layout.pattern.col.push_back(plan.support[column]);
  // Renaming rows and columns leaves the entry order unchanged, so the cell list carries over as
  // it is.
  layout.cell = std::move(local.cell);
  return layout;
}

namespace {

// Both scatter_hessian forms: cell (k, column) of the colouring's s x s
// matrix lands at (symbol(k), symbol(column)) of the n x n result.
template <class Symbol>
void scatter_cells(const Coloring& coloring,
                   std::size_t n,
                   std::span<const double* const> second,
                   double* dense,
                   std::size_t n_points,
                   Symbol symbol) {
  const std::size_t s = coloring.color.size();
  // `dense` must hold n * n * n_points doubles; cells the colouring does not store keep this 0.0.
  std::fill_n(dense, n * n * n_points, 0.0);
  const std::size_t colors = color_count(coloring);
  for (std::size_t c = 0; c < colors; ++c) {
    for (std::size_t k = 0; k < s; ++k) {
      const std::size_t entry = c * s + k;
      const std::uint64_t column = coloring.scatter[entry];
      if (column == no_entry) continue;
      assert(coloring.cell[entry] < second.size() && "one second-order column per used cell");
      const std::size_t row = symbol(k), col = symbol(column);
      // The points of one cell are contiguous. With n = 3, n_points = 4 and support {0, 2}, local
      // cell (1, 0) becomes (2, 0) and starts at (2*3 + 0)*4 = 24.
      std::copy_n(second[coloring.cell[entry]], n_points, dense + (row * n + col) * n_points);
    }
  }
}

}  // namespace

// `second` is indexed like plan.compressed, and every support symbol must be below n or the writes
// leave the block.
void scatter_hessian(const HessianPlan& plan,
                     std::size_t n,
                     std::span<const double* const> second,
                     double* dense,
                     std::size_t n_points) {
  scatter_cells(plan.coloring, n, second, dense, n_points, [&plan](std::size_t t) {
    return static_cast<std::size_t>(plan.support[t]);
  });
}

void scatter_hessian(const Coloring& coloring,
                     std::span<const double* const> second,
                     double* dense,
                     std::size_t n_points) {
  scatter_cells(
      coloring, coloring.color.size(), second, dense, n_points, [](std::size_t t) { return t; });
}

}  // namespace vor::rt
