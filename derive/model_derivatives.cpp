// Each builder replays what the evaluation plan of an equation over the same
// roots does (eval/plan.cpp), step for step, because the nodes that exist
// decide the ids of later ones, the operand order of commutative nodes, and
// with them which products fuse and in which order sums accumulate: the
// Jacobian plan interns the zero first and walks the roots in order; a
// Hessian follows the Jacobian, vjp, jvp and hvp plans of its root; the
// products are the plans' own walks with the caller's nodes where the plans
// have seeds.
#include "derive/model_derivatives.hpp"

#include <algorithm>
#include <array>
#include <cassert>

#include "derive/derive.hpp"
#include "derive/derive_internal.hpp"
#include "derive/hessian_plan.hpp"
#include "derive/jacobian_plan.hpp"

namespace vor::rt {
namespace {

using namespace rules;

// Case 2: seals for the builders, which seal on entry, and opens the arena
// again on the way out if it was open.
class KeepOpen {
 public:
  explicit KeepOpen(Arena& arena) : arena_(arena), open_(!arena.is_sealed()) { arena.seal(); }
  ~KeepOpen() {
    if (open_) arena_.unseal();
  }
  KeepOpen(const KeepOpen&) = delete;
  KeepOpen& operator=(const KeepOpen&) = delete;

 private:
  Arena& arena_;
  bool open_;
};

// The plans' rows, columns and seeds are by symbol slot: var nodes.
std::uint32_t slot_of(const Arena& arena, NodeId symbol) {
  assert(is_symbol(arena, symbol) && arena.node(symbol).op == Op::var &&
         "hessian and jvp take symbols made by var");
  return arena.node(symbol).slot;
}

}  // namespace

bool is_symbol(const Arena& arena, NodeId id) {
  if (id == no_node || id >= arena.node_count()) return false;
  const std::uint32_t slot = arena.node(id).slot;
  return slot < arena.symbol_count() && arena.symbol_nodes()[slot] == id &&
         arity(arena.node(id).op) == 0;
}

std::vector<NodeId> jacobian_nodes(Arena& arena,
                                   std::span<const NodeId> roots,
                                   std::span<const NodeId> wrt) {
  KeepOpen open(arena);
  std::vector<NodeId> result;
  result.reserve(roots.size() * wrt.size());
  if (jacobian_choice(arena, roots).forward) {  // case 5
    const JacobianPlan plan = jacobian_plan(arena, roots);
    const SparsePattern& pattern = plan.pattern;
    for (std::size_t row = 0; row < roots.size(); ++row) {
      const auto first = pattern.col.begin() + static_cast<std::ptrdiff_t>(pattern.rowptr[row]);
      const auto last = pattern.col.begin() + static_cast<std::ptrdiff_t>(pattern.rowptr[row + 1]);
      for (NodeId symbol : wrt) {
        const std::uint32_t column = slot_of(arena, symbol);
        const auto at = std::lower_bound(first, last, column);
        const bool stored = at != last && *at == column;
        result.push_back(stored ? plan.partial[static_cast<std::size_t>(at - pattern.col.begin())]
                                : plan.zero);  // case 1
      }
    }
    return result;
  }
  const NodeId zero = arena.constant_node(0.0);  // as jacobian_plan, before any walk
  for (NodeId root : roots) {
    // jacobian_plan's walk (symbol_adjoints), read by node.
    for (NodeId adjoint : leaf_adjoints(arena, root, wrt)) {
      result.push_back(adjoint == no_node ? zero : adjoint);  // case 1
    }
  }
  release_reverse_workspace();
  return result;
}

std::vector<NodeId> hessian_nodes(Arena& arena, NodeId root, std::span<const NodeId> wrt) {
  KeepOpen open(arena);
  const std::array roots{root};
  // The plans an equation of one output builds before its Hessians.
  jacobian_plan(arena, roots);
  vjp_plan(arena, roots);
  jvp_plan(arena, roots);
  hvp_plan(arena, roots);
  const std::vector<HessianPlan> plans = hessian_plans(arena, roots);
  const HessianPlan& plan = plans.front();
  const HessianLayout layout = hessian_layout(plan.coloring);
  const SparsePattern& pattern = layout.pattern;
  std::vector<NodeId> result;
  result.reserve(wrt.size() * wrt.size());
  for (NodeId row_symbol : wrt) {  // case 3
    const std::uint32_t row = slot_of(arena, row_symbol);
    const auto first = pattern.col.begin() + static_cast<std::ptrdiff_t>(pattern.rowptr[row]);
    const auto last = pattern.col.begin() + static_cast<std::ptrdiff_t>(pattern.rowptr[row + 1]);
    for (NodeId column_symbol : wrt) {
      const std::uint32_t column = slot_of(arena, column_symbol);
      const auto at = std::lower_bound(first, last, column);
      if (at == last || *at != column) {
        result.push_back(plan.zero);
        continue;
      }
      const auto entry = static_cast<std::size_t>(at - pattern.col.begin());
      result.push_back(plan.compressed[layout.cell[entry]]);
    }
  }
  return result;
}

std::vector<NodeId> jvp_nodes(Arena& arena,
                              std::span<const NodeId> roots,
                              std::span<const NodeId> wrt,
                              std::span<const NodeId> direction) {
  assert(wrt.size() == direction.size() && "one direction component per symbol");
  KeepOpen open(arena);
  // Where the plan has one seed per symbol, the direction's components, and
  // the zero for the symbols not differentiated.
  const NodeId zero = arena.constant_node(0.0);
  std::vector<NodeId> seeds(arena.symbol_count(), zero);
  for (std::size_t j = 0; j < wrt.size(); ++j) {
    NodeId& seed = seeds[slot_of(arena, wrt[j])];
    assert(seed == zero && "wrt names each symbol once");
    seed = direction[j];
  }
  return tangents(arena, roots, seeds);
}

std::vector<NodeId> vjp_nodes(Arena& arena,
                              std::span<const NodeId> roots,
                              std::span<const NodeId> wrt,
                              std::span<const NodeId> weights) {
  assert(roots.size() == weights.size() && "one weight per root");
  KeepOpen open(arena);
  // weighted_sum's order, with weight k where it has seed k.
  Expr sum = lit(0.0);
  for (std::size_t k = 0; k < roots.size(); ++k) {
    const Expr weight = handle(arena, weights[k]);
    const Expr node = handle(arena, roots[k]);
    const Expr term = k == 0 ? mul(weight, node) : mul(node, weight);
    sum = add(sum, term);
  }
  // vjp_plan's walk (adjoints), read by node.
  std::vector<NodeId> result = leaf_adjoints(arena, node_of(sum, arena), wrt);
  release_reverse_workspace();
  NodeId zero = no_node;  // case 1
  for (NodeId& entry : result) {
    if (entry != no_node) continue;
    if (zero == no_node) zero = arena.constant_node(0.0);
    entry = zero;
  }
  return result;
}

}  // namespace vor::rt
