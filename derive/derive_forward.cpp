// Forward mode: the tangent of every node the roots depend on, in ascending
// id order, so each operand's tangent exists before its user's. The partials
// are the reverse-mode rules with the literal seed 1, which the rewrites
// remove again (1 * t is t); products with the zero node vanish the same way,
// so a path through sign, lt or le ends in the zero node.
#include <cassert>

#include "derive/derive.hpp"
#include "derive/derive_internal.hpp"
#include "graph/liveness.hpp"

namespace vor::rt {
namespace {

using namespace rules;

NodeId push_forward(Arena& arena,
                    const std::vector<NodeId>& tangent,
                    std::span<const NodeId> seeds,
                    std::span<const NodeId> parameter_seeds,
                    NodeId i) {
  const Node node = arena.node(i);  // a copy: make() may grow the node list
  const auto operands = arity(node.op);
  if (operands == 0) {
    if (node.op == Op::var) {
      assert(node.slot < seeds.size() && "one seed per symbol");
      return seeds[node.slot];
    }
    if (node.op == Op::param && !parameter_seeds.empty()) {
      assert(node.slot < parameter_seeds.size() && "one seed per parameter");
      return parameter_seeds[node.slot];
    }
    return arena.constant_node(0.0);  // constant, seed, param of a plan
  }
  const Expr x = handle(arena, node.a);
  if (operands == 1) {
    const Expr partial = unary_partial(node.op, lit(1.0), x, handle(arena, i));
    return arena.make(Op::mul, node_of(partial, arena), tangent[node.a]);
  }
  if (operands == 2) {
    auto [d0, d1] = binary_partials(node.op, lit(1.0), x, handle(arena, node.b), handle(arena, i));
    const NodeId along_y = arena.make(Op::mul, node_of(d1, arena), tangent[node.b]);
    const NodeId along_x = arena.make(Op::mul, node_of(d0, arena), tangent[node.a]);
    return arena.make(Op::add, along_x, along_y);
  }
  assert(node.op == Op::select && "select is the one three-operand operation");
  return arena.make(Op::select, node.a, tangent[node.b], tangent[node.c]);
}

}  // namespace

std::vector<NodeId> tangents(Arena& arena,
                             std::span<const NodeId> roots,
                             std::span<const NodeId> seeds,
                             std::span<const NodeId> parameter_seeds) {
  arena.seal();
  const std::size_t count = arena.node_count();
  const NodeSet live = live_nodes(std::span(arena.nodes().data(), count), roots);
  std::vector<NodeId> tangent(count, no_node);
  for (auto i = live.find_first(); i != NodeSet::npos; i = live.find_next(i)) {
    tangent[i] = push_forward(arena, tangent, seeds, parameter_seeds, static_cast<NodeId>(i));
  }
  std::vector<NodeId> result;
  result.reserve(roots.size());
  for (NodeId root : roots) result.push_back(tangent[root]);
  return result;
}

}  // namespace vor::rt
