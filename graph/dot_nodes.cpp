#include "graph/dot_nodes.hpp"

#include <format>

namespace vor::rt {
namespace {

std::string caption(const SealedGraph& graph, std::size_t i) {
  const GraphNode& node = graph.nodes[i];
  if (node.op == Op::constant) return std::format("{}: {}", i, node.value);
  if (node.op == Op::var) return std::format("{}: {}", i, graph.symbols[node.slot]);
  if (node.op == Op::seed) return std::format("{}: v[{}]", i, node.slot);
  return std::format("{}: {}", i, info(node.op).label);
}

}  // namespace

std::vector<DotNode> dot_nodes(const SealedGraph& graph) {
  NodeSet outputs(graph.nodes.size());
  for (NodeId id : graph.outputs) outputs.set(id);
  std::vector<DotNode> nodes;
  nodes.reserve(graph.nodes.size());
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const Op op = graph.nodes[i].op;
    const std::string_view shape =
        outputs.test(i) ? "doubleoctagon" : (arity(op) == 0 ? "box" : "ellipse");
    nodes.push_back(
        {caption(graph, i), shape, graph.live.test(i), arity(op) >= 2 && !is_commutative(op)});
  }
  return nodes;
}

}  // namespace vor::rt
