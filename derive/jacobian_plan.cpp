// Jacobian pattern cases (tests: jacobian_plan_test.cpp, JacobianPlanCase.CaseN...):
//   case 1  f = 2x            one stored entry, the constant node 2
//   case 2  f = [x*y, 3]      rowptr [0, 2, 2]: the constant row stores nothing
//   case 3  f = sign(x) + y   d/dx is the zero node and is not stored: only (0, y)
//   case 4  f = [x*y, x+y] forced forward: x and y share a row, so two
//                             colours and two passes; entry (o, j) is row o
//                             of the pass of j's colour, reverse's values
//   case 5  one output, or outputs sharing no node but symbols: reverse,
//           without colouring
//   case 6  80 outputs of a chain over 4 symbols: forward, 4 colours
#include "derive/jacobian_plan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <limits>
#include <numeric>

#include "base/interrupt.hpp"
#include "derive/derive.hpp"
#include "derive/derive_internal.hpp"

namespace vor::rt {

namespace {

// Which operands a derivative flows into: the hessian column of the
// operation table, read here only for its operands, not for its interactions.
using Flow = rules::HessianClass;
constexpr Flow flow(Op op) { return rules::hessian_class(op); }

// The operands of `node` its derivative reaches (no_node for the others): a
// select's condition, a comparison's operands and the leaves get none.
std::array<NodeId, 2> derivative_operands(const Node& node) {
  switch (flow(node.op)) {
    case Flow::none:
    case Flow::symbol: return {no_node, no_node};
    case Flow::pass:
    case Flow::self: return {node.a, no_node};
    case Flow::branch: return {node.b, node.c};
    case Flow::sum:
    case Flow::product:
    case Flow::quotient:
    case Flow::coupled: return {node.a, node.b};
  }
  return {no_node, no_node};
}

// A node a pass spends steps on: an operation its derivative flows
// through. Leaves are not steps: a symbol shared by many rows (the band of
// a banded Jacobian) costs a reverse pass nothing, and its seed costs a
// forward pass nothing.
bool is_step(const Node& node) { return arity(node.op) > 0 && flow(node.op) != Flow::none; }

// Colouring work allowed, in row-entry pairs per entry and node: a few rows
// far wider than the rest (an objective beside its constraints) would make
// the pairs quadratic, and such a Jacobian has as many colours as its
// widest row anyway.
constexpr std::uint64_t coloring_pairs_per_entry = 64;

// Greedy colouring of the columns of `pattern`, in ascending column order:
// column j takes the least colour that no column sharing a row with it has
// taken. Past the work limit every column gets its own colour. Returns the
// colour count.
std::uint32_t color_columns_greedy(const SparsePattern& pattern,
                                   std::size_t nodes,
                                   std::vector<std::uint32_t>& color) {
  const std::size_t columns = pattern.columns, rows = pattern.rowptr.size() - 1;
  std::uint64_t pairs = 0;
  for (std::size_t o = 0; o < rows; ++o) {
    const std::uint64_t width = pattern.rowptr[o + 1] - pattern.rowptr[o];
    pairs += width * width;
  }
  color.assign(columns, 0);
  if (pairs > coloring_pairs_per_entry * (pattern.col.size() + nodes)) {
    std::iota(color.begin(), color.end(), std::uint32_t{0});
    return static_cast<std::uint32_t>(columns);
  }
  // The rows of each column (transposed pattern).
  std::vector<std::uint64_t> start(columns + 1, 0);
  for (std::uint32_t j : pattern.col) ++start[j + 1];
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<std::uint32_t> rows_of(pattern.col.size());
  std::vector<std::uint64_t> fill(start.begin(), start.end() - 1);
  for (std::size_t o = 0; o < rows; ++o) {
    for (auto k = pattern.rowptr[o]; k < pattern.rowptr[o + 1]; ++k) {
      rows_of[fill[pattern.col[k]]++] = static_cast<std::uint32_t>(o);
    }
  }
  constexpr std::uint32_t unset = std::numeric_limits<std::uint32_t>::max();
  std::ranges::fill(color, unset);
  std::vector<std::uint32_t> forbidden(columns + 1, unset);  // colour -> last column barred
  std::uint32_t colors = 0;
  InterruptPoll poll;
  for (std::uint32_t j = 0; j < columns; ++j) {
    for (auto e = start[j]; e < start[j + 1]; ++e) {
      const std::uint32_t o = rows_of[e];
      poll.advance(static_cast<std::uint32_t>(pattern.rowptr[o + 1] - pattern.rowptr[o]) + 1);
      for (auto k = pattern.rowptr[o]; k < pattern.rowptr[o + 1]; ++k) {
        const std::uint32_t other = color[pattern.col[k]];
        if (other != unset) forbidden[other] = j;
      }
    }
    std::uint32_t c = 0;
    while (forbidden[c] == j) ++c;
    color[j] = c;
    colors = std::max(colors, c + 1);
  }
  return colors;
}

// The derivative dependence of every output: its row of the conservative
// pattern, and per step node the number of outputs whose cone holds it,
// summed into the reverse steps; `union_steps` counts the steps of the union of the
// cones once. stamp[i] is non-zero exactly for the nodes of some cone.
SparsePattern dependence(const Arena& arena,
                         std::span<const NodeId> roots,
                         std::vector<std::uint32_t>& stamp,
                         std::uint64_t& reverse_steps,
                         std::uint64_t& union_steps) {
  SparsePattern pattern;
  pattern.rowptr.reserve(roots.size() + 1);
  pattern.rowptr.push_back(0);
  pattern.columns = arena.symbol_count();
  stamp.assign(arena.node_count(), 0);
  std::vector<NodeId> pending;
  std::vector<std::uint32_t> row;
  InterruptPoll poll;  // every cone of many outputs: as long as their reverse walks
  for (std::size_t o = 0; o < roots.size(); ++o) {
    const auto mark = static_cast<std::uint32_t>(o + 1);
    row.clear();
    pending.assign(1, roots[o]);
    if (stamp[roots[o]] == 0 && is_step(arena.node(roots[o]))) ++union_steps;
    stamp[roots[o]] = mark;
    while (!pending.empty()) {
      poll();
      const NodeId i = pending.back();
      pending.pop_back();
      const Node& node = arena.node(i);
      if (node.op == Op::var) row.push_back(node.slot);
      if (is_step(node)) ++reverse_steps;
      for (NodeId operand : derivative_operands(node)) {
        if (operand == no_node || stamp[operand] == mark) continue;
        if (stamp[operand] == 0 && is_step(arena.node(operand))) ++union_steps;
        stamp[operand] = mark;
        pending.push_back(operand);
      }
    }
    std::ranges::sort(row);
    pattern.col.insert(pattern.col.end(), row.begin(), row.end());
    pattern.rowptr.push_back(pattern.col.size());
  }
  return pattern;
}

// Masks wider than this many words in all (16 MiB) are not made: the
// colouring then has hundreds of colours, and reverse stays.
constexpr std::size_t forward_mask_words = std::size_t{1} << 21;

// The steps of the forward passes: each node of a cone once per colour it
// depends on. 0 when the masks would be too large.
std::uint64_t forward_steps(const Arena& arena,
                            const std::vector<std::uint32_t>& stamp,
                            const std::vector<std::uint32_t>& color,
                            std::uint32_t colors) {
  const std::size_t words = (colors + 63) / 64, count = stamp.size();
  if (words * count > forward_mask_words) return 0;
  std::vector<std::uint64_t> mask(words * count, 0);
  std::uint64_t steps = 0;
  InterruptPoll poll;
  for (std::size_t i = 0; i < count; ++i) {
    if (stamp[i] == 0) continue;  // in no cone; operands of a cone node are in it
    poll.advance(static_cast<std::uint32_t>(words));
    const Node& node = arena.node(static_cast<NodeId>(i));
    std::uint64_t* own = mask.data() + i * words;
    if (node.op == Op::var) {
      const std::uint32_t c = color[node.slot];
      own[c / 64] |= std::uint64_t{1} << (c % 64);
    }
    for (NodeId operand : derivative_operands(node)) {
      if (operand == no_node) continue;
      const std::uint64_t* from = mask.data() + std::size_t{operand} * words;
      for (std::size_t w = 0; w < words; ++w) own[w] |= from[w];
    }
    if (!is_step(node)) continue;
    for (std::size_t w = 0; w < words; ++w)
      steps += static_cast<std::uint64_t>(std::popcount(own[w]));
  }
  return steps;
}

JacobianPlan reverse_plan(Arena& arena, std::span<const NodeId> roots) {
  JacobianPlan plan;
  plan.value.assign(roots.begin(), roots.end());
  plan.pattern.rowptr.reserve(roots.size() + 1);
  plan.pattern.rowptr.push_back(0);
  plan.zero = arena.constant_node(0.0);
  for (NodeId root : roots) {
    for (const SymbolAdjoint& entry : symbol_adjoints(arena, root)) {
      if (arena.is_constant(entry.adjoint, 0.0)) continue;  // case 3; case 1 keeps constant 2
      plan.partial.push_back(entry.adjoint);
      plan.pattern.col.push_back(entry.slot);
    }
    plan.pattern.rowptr.push_back(plan.partial.size());  // case 2
  }
  plan.pattern.columns = arena.symbol_count();
  release_reverse_workspace();
  return plan;
}

// case 4: one forward pass per colour; entry (o, j) is row o of the pass of
// j's colour, kept unless it folded to the constant 0.
JacobianPlan forward_plan(Arena& arena,
                          std::span<const NodeId> roots,
                          const SparsePattern& dependence,
                          const std::vector<std::uint32_t>& color,
                          std::uint32_t colors) {
  JacobianPlan plan;
  plan.value.assign(roots.begin(), roots.end());
  plan.zero = arena.constant_node(0.0);
  const NodeId one = arena.constant_node(1.0);
  std::vector<std::vector<NodeId>> by_color(colors);
  std::vector<NodeId> seeds(arena.symbol_count());
  for (std::uint32_t c = 0; c < colors; ++c) {
    for (std::size_t j = 0; j < seeds.size(); ++j) seeds[j] = color[j] == c ? one : plan.zero;
    by_color[c] = tangents(arena, roots, seeds);
  }
  plan.pattern.rowptr.reserve(roots.size() + 1);
  plan.pattern.rowptr.push_back(0);
  for (std::size_t o = 0; o < roots.size(); ++o) {
    for (auto k = dependence.rowptr[o]; k < dependence.rowptr[o + 1]; ++k) {
      const std::uint32_t j = dependence.col[k];
      const NodeId entry = by_color[color[j]][o];
      if (arena.is_constant(entry, 0.0)) continue;  // case 3 in forward mode
      plan.partial.push_back(entry);
      plan.pattern.col.push_back(j);
    }
    plan.pattern.rowptr.push_back(plan.partial.size());
  }
  plan.pattern.columns = arena.symbol_count();
  return plan;
}

}  // namespace

JacobianChoice jacobian_choice(const Arena& arena, std::span<const NodeId> roots) {
  JacobianChoice choice;
  if (roots.size() < 2) return choice;  // case 5: one reverse pass is the fewest
  std::vector<std::uint32_t> stamp;
  std::uint64_t union_steps = 0;
  choice.pattern = dependence(arena, roots, stamp, choice.reverse_steps, union_steps);
  // Reverse on the face of it (case 5): a forward pass meets each node at
  // least once, so forward needs fewer steps only where outputs share nodes,
  // and needs at least as many colours as the widest row has entries.
  std::uint64_t widest = 0;
  for (std::size_t o = 0; o + 1 < choice.pattern.rowptr.size(); ++o) {
    widest = std::max(widest, choice.pattern.rowptr[o + 1] - choice.pattern.rowptr[o]);
  }
  if (widest >= roots.size() || choice.reverse_steps <= union_steps) {
    return choice;
  }
  choice.colors = color_columns_greedy(choice.pattern, arena.node_count(), choice.color);
  if (choice.colors >= roots.size()) return choice;
  choice.forward_steps = forward_steps(arena, stamp, choice.color, choice.colors);
  choice.forward = choice.forward_steps != 0 && choice.forward_steps < choice.reverse_steps;
  return choice;
}

JacobianPlan jacobian_plan(Arena& arena, std::span<const NodeId> roots, JacobianMode mode) {
  arena.seal();
  JacobianPlan plan;
  if (mode == JacobianMode::reverse) {
    plan = reverse_plan(arena, roots);
  } else if (mode == JacobianMode::forward) {
    JacobianChoice forced;
    std::vector<std::uint32_t> stamp;
    std::uint64_t union_steps = 0;
    forced.pattern = dependence(arena, roots, stamp, forced.reverse_steps, union_steps);
    forced.colors = color_columns_greedy(forced.pattern, arena.node_count(), forced.color);
    plan = forward_plan(arena, roots, forced.pattern, forced.color, forced.colors);
  } else {
    return jacobian_plan(arena, roots, jacobian_choice(arena, roots));
  }
  // Kept for the equation's life: the slack of growing by pushes goes.
  plan.partial.shrink_to_fit();
  plan.pattern.col.shrink_to_fit();
  return plan;
}

JacobianPlan jacobian_plan(Arena& arena,
                           std::span<const NodeId> roots,
                           const JacobianChoice& choice) {
  arena.seal();
  JacobianPlan plan = choice.forward
                          ? forward_plan(arena, roots, choice.pattern, choice.color, choice.colors)
                          : reverse_plan(arena, roots);
  plan.partial.shrink_to_fit();
  plan.pattern.col.shrink_to_fit();
  return plan;
}

void scatter_jacobian(const SparsePattern& pattern,
                      std::span<const double* const> first,
                      double* dense,
                      std::size_t n) {
  assert(!pattern.rowptr.empty() && "rowptr holds at least its leading 0");
  const std::size_t rows = pattern.rowptr.size() - 1;
  const std::size_t columns = pattern.columns;
  std::fill_n(dense, rows * columns * n, 0.0);
  for (std::size_t o = 0; o < rows; ++o) {
    for (std::size_t k = pattern.rowptr[o]; k < pattern.rowptr[o + 1]; ++k) {
      assert(k < first.size() && "one first-order column per stored entry");
      std::copy_n(first[k], n, dense + (o * columns + pattern.col[k]) * n);
    }
  }
}

}  // namespace vor::rt
