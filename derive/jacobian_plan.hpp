// JacobianPlan: the sparse Jacobian of an equation, one row per output and
// one column per symbol. Each output is differentiated once in reverse mode
// and only its structurally non-zero entries are kept, one derivative node
// each, so the sweep evaluates exactly those entries; `scatter_jacobian` then
// spreads the evaluated columns into the dense block the entry points return.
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

// Building twice appends nothing the second time (interning finds every node).
JacobianPlan jacobian_plan(Arena& arena, std::span<const NodeId> roots);

// Fills the dense block (R*S cells of n doubles, cell (o, j) at
// dense + (o*S + j)*n) with +0.0, then copies the n values of first[k] into
// the cell of stored entry k. first has one column per stored entry.
void scatter_jacobian(const SparsePattern& pattern,
                      std::span<const double* const> first,
                      double* dense,
                      std::size_t n);

}  // namespace vor::rt
