// JacobianPlan: the sparse Jacobian of an equation, one row per output and
// one column per symbol. Only structurally non-zero entries are kept, one
// derivative node each, so the sweep evaluates exactly those entries;
// `scatter_jacobian` then spreads the evaluated columns into the dense block
// the entry points return.
//
// Two ways to build the entries, chosen once from the graph alone (so the
// same bits whatever was asked of the equation before, and the same choice
// for a cache or a rebuild):
//   reverse  one reverse pass per output (`symbol_adjoints`); rows that share
//            no symbol could share a pass, but they share no node either, so
//            a pass per row costs the same steps;
//   forward  the columns are coloured so that two columns of one colour
//            never share a row, and one forward pass per colour pushes the
//            tangent seeded 1 on the colour's symbols and 0 elsewhere; row o
//            of that pass is the entry of the one column of the colour in
//            row o.
// `jacobian_choice` estimates the steps of each from the derivative
// dependence of the nodes (every node a pass meets, reverse: once per
// output whose cone holds it; forward: once per colour it depends on) and
// takes forward only when it needs strictly fewer, so an equation with one
// output, or whose outputs share no node, stays reverse. A tall Jacobian
// (80 residuals of an integrated ODE over 4 parameters) takes 4 forward
// passes instead of 80 reverse ones. Archives keep the entries' nodes, so
// a loaded plan is the plan that was saved, whichever way it was built.
//
// Invariants: |partial| = |pattern.col| = pattern.rowptr.back();
// |pattern.rowptr| = outputs + 1; pattern.columns = the arena's symbol count;
// `zero` is the arena's constant 0.0, the value of every entry not stored.
// An entry is stored unless its node is a constant equal to 0: the constant 2
// of d(2x)/dx is stored, and so is a node that is zero only at some points.
//
//   JacobianPlan plan = jacobian_plan(arena, roots);    // seals the arena
//   ... evaluate plan.partial at n points into columns first[k] ...
//   std::vector<double> dense(roots.size() * arena.symbol_count() * n);
//   scatter_jacobian(plan.pattern, first, dense.data(), n);
//   double d = dense[(o * S + j) * n + point];          // d output o / d symbol j
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "graph/arena.hpp"
#include "graph/pattern.hpp"

namespace vor::rt {

struct JacobianPlan {
  std::vector<NodeId> value;    // the roots, one per output
  std::vector<NodeId> partial;  // one derivative node per stored entry, in `col` order
  SparsePattern pattern;
  NodeId zero = no_node;
};

enum class JacobianMode : std::uint8_t { automatic, reverse, forward };

// What the automatic mode decides, and on what. `pattern` is the conservative
// pattern of the derivative dependence (a superset of the stored entries:
// sign's derivative, say, is zero), empty for one output, which is reverse
// without looking; `color` one colour per symbol, empty when no colouring
// was needed to decide (reverse on the face of it: a row as wide as there
// are outputs, or outputs that share no node).
struct JacobianChoice {
  bool forward = false;
  std::uint64_t reverse_steps = 0;
  std::uint64_t forward_steps = 0;  // 0 unless the colouring was made
  std::uint32_t colors = 0;
  std::vector<std::uint32_t> color;
  SparsePattern pattern;
};
JacobianChoice jacobian_choice(const Arena& arena, std::span<const NodeId> roots);

// Building twice appends nothing the second time (interning finds every node).
// A forced mode is for tests and benchmarks: both give the same values (to
// rounding) and the same pattern up to entries that are structurally zero
// in one mode's folding only.
JacobianPlan jacobian_plan(Arena& arena,
                           std::span<const NodeId> roots,
                           JacobianMode mode = JacobianMode::automatic);
// The automatic mode's plan given its choice (jacobian_choice of the same
// roots), for a caller that reads the choice first: it is not made again.
JacobianPlan jacobian_plan(Arena& arena,
                           std::span<const NodeId> roots,
                           const JacobianChoice& choice);

// Fills the dense block (R*S cells of n doubles, cell (o, j) at
// dense + (o*S + j)*n) with +0.0, then copies the n values of first[k] into
// the cell of stored entry k. first has one column per stored entry.
void scatter_jacobian(const SparsePattern& pattern,
                      std::span<const double* const> first,
                      double* dense,
                      std::size_t n);

}  // namespace vor::rt
