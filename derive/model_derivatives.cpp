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

bool is_var(const Arena& arena, NodeId symbol) { return arena.node(symbol).op == Op::var; }

// The plans' rows, columns and seeds are by symbol slot: var nodes.
std::uint32_t slot_of(const Arena& arena, NodeId symbol) {
  assert(is_symbol(arena, symbol) && is_var(arena, symbol) && "plans have slots for var nodes");
  return arena.node(symbol).slot;
}

// Case 5: the Hessian entries along a parameter, reverse mode applied twice
// by node: entry (i, j) is d/d wrt[i] of d root/d wrt[j], as the plan's
// cells are the derivative along their row of the gradient entry of their
// column. Fills the entries of `result` that are no_node, each column from
// one walk of its gradient entry.
void fill_by_node(Arena& arena,
                  NodeId root,
                  std::span<const NodeId> wrt,
                  NodeId zero,
                  std::vector<NodeId>& result) {
  const std::size_t n = wrt.size();
  const std::vector<NodeId> first = leaf_adjoints(arena, root, wrt);
  for (std::size_t j = 0; j < n; ++j) {
    bool needed = false;
    for (std::size_t i = 0; i < n; ++i) needed = needed || result[i * n + j] == no_node;
    if (!needed) continue;
    std::vector<NodeId> second;
    if (first[j] != no_node) second = leaf_adjoints(arena, first[j], wrt);
    for (std::size_t i = 0; i < n; ++i) {
      NodeId& entry = result[i * n + j];
      if (entry != no_node) continue;
      entry = second.empty() || second[i] == no_node ? zero : second[i];  // case 1
    }
  }
  release_reverse_workspace();
}

}  // namespace

bool is_symbol(const Arena& arena, NodeId id) {
  if (id == no_node || id >= arena.node_count()) return false;
  const Node& node = arena.node(id);
  const std::vector<NodeId>& listed =
      node.op == Op::param ? arena.parameter_nodes() : arena.symbol_nodes();
  return arity(node.op) == 0 && node.slot < listed.size() && listed[node.slot] == id;
}

std::vector<NodeId> jacobian_nodes(Arena& arena,
                                   std::span<const NodeId> roots,
                                   std::span<const NodeId> wrt) {
  KeepOpen open(arena);
  std::vector<NodeId> result;
  result.reserve(roots.size() * wrt.size());
  if (JacobianChoice choice = jacobian_choice(arena, roots); choice.forward) {  // case 6
    const JacobianPlan plan = jacobian_plan(arena, roots, choice);
    const SparsePattern& pattern = plan.pattern;
    std::vector<NodeId> parameters;  // the parameters of `wrt`, walked in reverse
    for (NodeId symbol : wrt) {
      if (!is_var(arena, symbol)) parameters.push_back(symbol);
    }
    for (std::size_t row = 0; row < roots.size(); ++row) {
      const std::vector<NodeId> along =
          parameters.empty() ? std::vector<NodeId>{} : leaf_adjoints(arena, roots[row], parameters);
      const auto first = pattern.col.begin() + static_cast<std::ptrdiff_t>(pattern.rowptr[row]);
      const auto last = pattern.col.begin() + static_cast<std::ptrdiff_t>(pattern.rowptr[row + 1]);
      std::size_t next_parameter = 0;
      for (NodeId symbol : wrt) {
        if (!is_var(arena, symbol)) {
          const NodeId adjoint = along[next_parameter++];
          result.push_back(adjoint == no_node ? plan.zero : adjoint);  // case 1
          continue;
        }
        const std::uint32_t column = slot_of(arena, symbol);
        const auto at = std::lower_bound(first, last, column);
        const bool stored = at != last && *at == column;
        result.push_back(stored ? plan.partial[static_cast<std::size_t>(at - pattern.col.begin())]
                                : plan.zero);  // case 1
      }
    }
    release_reverse_workspace();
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
  const std::size_t n = wrt.size();
  std::vector<NodeId> result(n * n, no_node);
  const auto var = [&](NodeId symbol) { return is_var(arena, symbol); };
  NodeId zero = no_node;
  if (std::ranges::any_of(wrt, var)) {
    const std::array roots{root};
    // The plans an equation of one output builds before its Hessians.
    jacobian_plan(arena, roots);
    vjp_plan(arena, roots);
    jvp_plan(arena, roots);
    hvp_plan(arena, roots);
    const std::vector<HessianPlan> plans = hessian_plans(arena, roots);
    const HessianPlan& plan = plans.front();
    const HessianLayout layout = hessian_layout(plan, arena.symbol_count());
    const SparsePattern& pattern = layout.pattern;
    zero = plan.zero;
    for (std::size_t i = 0; i < n; ++i) {  // case 3
      if (!var(wrt[i])) continue;
      const std::uint32_t row = slot_of(arena, wrt[i]);
      const auto first = pattern.col.begin() + static_cast<std::ptrdiff_t>(pattern.rowptr[row]);
      const auto last = pattern.col.begin() + static_cast<std::ptrdiff_t>(pattern.rowptr[row + 1]);
      for (std::size_t j = 0; j < n; ++j) {
        if (!var(wrt[j])) continue;
        const std::uint32_t column = slot_of(arena, wrt[j]);
        const auto at = std::lower_bound(first, last, column);
        if (at == last || *at != column) {
          result[i * n + j] = plan.zero;
          continue;
        }
        const auto entry = static_cast<std::size_t>(at - pattern.col.begin());
        result[i * n + j] = plan.compressed[layout.cell[entry]];
      }
    }
  }
  if (!std::ranges::all_of(wrt, var)) {
    if (zero == no_node) zero = arena.constant_node(0.0);
    fill_by_node(arena, root, wrt, zero, result);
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
  // Parameters get seeds only when `wrt` names one (case 5); otherwise their
  // tangent is the zero node, as in the plan.
  const NodeId zero = arena.constant_node(0.0);
  std::vector<NodeId> seeds(arena.symbol_count(), zero);
  std::vector<NodeId> parameter_seeds;
  for (std::size_t j = 0; j < wrt.size(); ++j) {
    assert(is_symbol(arena, wrt[j]) && "wrt holds symbols and parameters");
    std::vector<NodeId>* table = &seeds;
    if (!is_var(arena, wrt[j])) {
      if (parameter_seeds.empty()) parameter_seeds.assign(arena.parameter_count(), zero);
      table = &parameter_seeds;
    }
    NodeId& seed = (*table)[arena.node(wrt[j]).slot];
    assert(seed == zero && "wrt names each symbol once");
    seed = direction[j];
  }
  return tangents(arena, roots, seeds, parameter_seeds);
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
