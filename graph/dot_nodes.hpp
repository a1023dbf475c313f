// The per-node descriptions DOT rendering draws a sealed graph with: a caption
// ("7: +", "0: x", "3: 0.5", "12: v[2]"), a shape (outputs "doubleoctagon",
// leaves "box", operations "ellipse"), liveness, and whether the operands'
// order matters (so edges carry their positions).
//
//   auto nodes = dot_nodes(arena, *program->graph);
//   std::string text =
//       to_dot(operand_edges(graph_nodes(arena, *program->graph)), nodes, Scope::live);
#pragma once

#include <vector>

#include "graph/graph.hpp"
#include "graph/liveness.hpp"

namespace vor::rt {

// One description per node of the graph, read from its arena (lock held).
std::vector<DotNode> dot_nodes(const Arena& arena, const SealedGraph& graph);

}  // namespace vor::rt
