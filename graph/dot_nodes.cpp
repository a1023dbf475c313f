/*
 * Builds one drawing record per node the graph covers, in a single ascending pass, so entry i of
 * the result describes node i.
 */
#include "graph/dot_nodes.hpp"

#include <cassert>
#include <format>

namespace vor::rt {
namespace {

// What slot indexes depends on the op: the symbol table, the parameter table, or the seed number
// itself.
std::string caption(const Arena& arena, std::size_t i) {
  const Node& node = arena.node(static_cast<NodeId>(i));
  if (node.op == Op::constant) return std::format("{}: {}", i, node.value);
  if (node.op == Op::var) return std::format("{}: {}", i, arena.symbols()[node.slot]);
  if (node.op == Op::param) return std::format("{}: {}", i, arena.parameters()[node.slot]);
  if (node.op == Op::seed) return std::format("{}: v[{}]", i, node.slot);
  return std::format("{}: {}", i, info(node.op).label);
}

}  // namespace

std::vector<DotNode> dot_nodes(const Arena& arena, const SealedGraph& graph) {
  assert(arena.node_count() >= graph.node_count && "the graph covers this arena's first nodes");
  NodeSet outputs(graph.node_count);
  // An id repeated across output groups just sets its bit again.
  for (NodeId id : graph.outputs) outputs.set(id);
  std::vector<DotNode> nodes;
  nodes.reserve(graph.node_count);
  for (std::size_t i = 0; i < graph.node_count; ++i) {
    // Being an output wins: a parameter returned directly gets doubleoctagon, not house.
    const Op op = arena.node(static_cast<NodeId>(i)).op;
    // Parameters are drawn apart from the symbols: inputs that no derivative
    // runs along.
    const std::string_view shape =
        outputs.test(i) ? "doubleoctagon"
                        : (op == Op::param ? "house" : (arity(op) == 0 ? "box" : "ellipse"));
    // A single operand has no order to show, hence the arity test.
    nodes.push_back(
        {caption(arena, i), shape, graph.live.test(i), arity(op) >= 2 && !is_commutative(op)});
  }
  return nodes;
}

}  // namespace vor::rt
