#include "graph/liveness.hpp"

namespace vor::rt {

// Repeated roots or operands only set the same bit again.
NodeSet live_nodes(std::span<const Node> nodes, std::span<const NodeId> roots) {
  NodeSet live(nodes.size());
  for (NodeId root : roots) live.set(root);
  // Only higher ids can use node i, so its bit is final once the walk reaches it.
  for (std::size_t i = nodes.size(); i-- > 0;) {
    if (!live.test(i)) continue;
    const Node& node = nodes[i];
    for (NodeId operand : {node.a, node.b, node.c}) {
      if (operand != no_node) live.set(operand);
    }
  }
  return live;
}

}  // namespace vor::rt
