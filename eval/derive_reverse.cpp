// Reverse mode: the adjoint of every node below a root, accumulated in one
// backward pass over ids. Operands precede their users, so when node i is
// reached every user of i has already contributed and adjoint[i] is complete.
//
// Reverse-mode results at special points, by case (tests: derive_test.cpp,
// Adjoint.CaseN...):
//   case 1  an operand used twice (x*x)     two contributions summed by
//                                           accumulate: the node x + x
//   case 2  a constant root, or a symbol    the zero node
//           the root does not reach
//   case 3  the condition of a select       nothing; the branch taken gets g
#include <cassert>

#include "eval/derive.hpp"
#include "eval/derive_internal.hpp"

namespace vor::rt {
namespace {

using namespace rules;

// Adds the contributions of node i, whose adjoint is g, to its operands.
void pull_back(Arena& arena, std::vector<NodeId>& adjoint, NodeId i, NodeId g) {
  const Node node = arena.node(i);  // a copy: make() may grow the node list
  const Expr seed = handle(arena, g);
  const auto operands = arity(node.op);
  if (operands == 0) return;
  const Expr x = handle(arena, node.a);
  if (operands == 1) {
    accumulate(arena, adjoint, node.a, unary_partial(node.op, seed, x, handle(arena, i)));
    return;
  }
  if (operands == 2) {
    const Expr y = handle(arena, node.b);
    auto [d0, d1] = binary_partials(node.op, seed, x, y, handle(arena, i));
    accumulate(arena, adjoint, node.a, d0);
    accumulate(arena, adjoint, node.b, d1);
    return;
  }
  assert(node.op == Op::select && "select is the one three-operand operation");
  // case 3: each branch gets g where it is taken; the condition gets nothing.
  accumulate(arena, adjoint, node.b, select(x, seed, lit(0.0)));
  accumulate(arena, adjoint, node.c, select(x, lit(0.0), seed));
}

}  // namespace

void accumulate(Arena& arena, std::vector<NodeId>& table, NodeId k, const Expr& e) {
  assert(!e.failed && "derivative rules never fail");
  const NodeId contribution = node_of(e, arena);
  if (arena.is_constant(contribution, 0.0)) return;
  NodeId& sum = table[k];
  sum = sum == no_node ? contribution : arena.make(Op::add, sum, contribution);  // case 1
}

Adjoints adjoints(Arena& arena, NodeId root) {
  arena.seal();
  const std::size_t count = arena.node_count();  // nodes appended below are never visited
  assert(root < count && "the root must be a node of the arena");
  std::vector<NodeId> adjoint(count, no_node);
  adjoint[root] = arena.constant_node(1.0);
  // Nodes above the root have no adjoint, so the walk starts at the root.
  for (NodeId i = root + 1; i-- > 0;) {
    const NodeId g = adjoint[i];
    if (g == no_node || arena.is_constant(g, 0.0)) continue;
    pull_back(arena, adjoint, i, g);
  }

  Adjoints result{root, std::vector<NodeId>(arena.symbol_count(), no_node)};
  const std::vector<NodeId>& symbol_nodes = arena.symbol_nodes();
  for (std::size_t slot = 0; slot < symbol_nodes.size(); ++slot) {
    const NodeId var = symbol_nodes[slot];
    if (var != no_node && var < count) result.by_symbol[slot] = adjoint[var];
  }
  NodeId zero = no_node;  // case 2; interned only when some symbol needs it
  for (NodeId& entry : result.by_symbol) {
    if (entry != no_node) continue;
    if (zero == no_node) zero = arena.constant_node(0.0);
    entry = zero;
  }
  return result;
}

}  // namespace vor::rt
