// Jacobian pattern cases (tests: jacobian_plan_test.cpp, JacobianPlanCase.CaseN...):
//   case 1  f = 2x            one stored entry, the constant node 2
//   case 2  f = [x*y, 3]      rowptr [0, 2, 2]: the constant row stores nothing
//   case 3  f = sign(x) + y   d/dx is the zero node and is not stored: only (0, y)
#include "derive/jacobian_plan.hpp"

#include <algorithm>
#include <cassert>

#include "derive/derive.hpp"

namespace vor::rt {

JacobianPlan jacobian_plan(Arena& arena, std::span<const NodeId> roots) {
  arena.seal();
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
  // Kept for the equation's life: the slack of growing by pushes goes.
  plan.partial.shrink_to_fit();
  plan.pattern.col.shrink_to_fit();
  release_reverse_workspace();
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
