// Graph: the immutable description of one kind of result over a sealed
// arena. The evaluation plan builds one per kind of result, the first time it
// is asked for, and shares it read-only.
//
// What it fixes:
//   * node_count  the arena's nodes it covers: ids below it (nodes are only
//                 appended, so those records never change; the graph keeps
//                 no copy of them: compile_program, the DOT export and the
//                 operand edges read them from the arena, with the
//                 interpreter lock held);
//   * outputs     the value, first-order and second-order groups,
//                 concatenated, with their lengths in group_sizes (ids may
//                 repeat);
//   * live        the outputs and everything they depend on;
//   * stepped     the nodes that get a step of the evaluation program, one
//                 bit per node (with contraction, a product that only feeds
//                 fused adds is live but gets no step). A node's step follows
//                 from its record and `contract` (step_of), so the program's
//                 step list is never stored: at 20 bytes a step it would
//                 cost as much as the compiled program itself.
// Sweeps run the compiled Program (lower/program.hpp), never the graph.
//
//   arena.seal();
//   auto graph = build_graph(arena, {roots, partials, {}}, /*contract=*/true, 0);
//   for_each_step(graph_nodes(arena, *graph), *graph, [](const Step& step) { ... });
//   graph->step_count;                                   // Equation.nodes(want)
//   graph->live.test(id);                                // does a result need id?
//   OperandGraph edges = operand_edges(graph_nodes(arena, *graph));   // for DOT
//
// Nodes appended to the arena after the build are not part of the graph; no
// id at or beyond node_count occurs in it.
#pragma once

#include <array>
#include <boost/dynamic_bitset.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/node.hpp"
#include "graph/arena.hpp"
#include "graph/liveness.hpp"
#include "vor/dot.hpp"

namespace vor::rt {

// One entry of the evaluation program.
//   plain (a == no_node): value[target] = the target node's own operation;
//   fused:                value[target] = fma(value[b], negate ? -value[a] : value[a], value[c])
// with one rounding. A fused step replaces an add whose operand is a product
// (possibly negated); the add's operation is then ignored.
struct Step {
  NodeId target = no_node;
  NodeId a = no_node, b = no_node, c = no_node;
  std::uint8_t negate = 0;

  bool is_fused() const noexcept { return a != no_node; }
  friend bool operator==(const Step&, const Step&) = default;
};
static_assert(sizeof(Step) == 20);

struct SealedGraph {
  std::uint64_t node_count = 0;  // the arena's nodes at build time
  std::vector<NodeId> outputs;
  std::array<std::uint64_t, 3> group_sizes{};
  std::uint64_t symbols = 0;  // symbol inputs
  std::uint64_t params = 0;   // parameter inputs, read after the symbol inputs
  std::uint64_t seeds = 0;    // seed inputs read after the parameter inputs
  boost::dynamic_bitset<unsigned long> live;
  boost::dynamic_bitset<unsigned long> stepped;  // the nodes with a step
  std::uint64_t step_count = 0;                  // stepped.count()
  bool contract = false;                         // adds of products are fused steps
};

// The three output groups of one kind of result, in this order.
struct OutputGroups {
  std::span<const NodeId> value, first, second;
};

// The sealed graph of `groups` over the arena's current nodes. `contract`
// allows fused multiply-add steps; `seeds` is the number of seed inputs the
// program reads. Every output id must name a node of the arena.
std::shared_ptr<const SealedGraph> build_graph(const Arena& arena,
                                               OutputGroups groups,
                                               bool contract,
                                               std::uint64_t seeds);

// The arena's nodes the graph covers (the arena may have grown since).
inline std::span<const Node> graph_nodes(const Arena& arena, const SealedGraph& graph) {
  return std::span<const Node>(arena.nodes()).first(graph.node_count);
}

// The operand edges of `nodes` in compressed-row form: vertex i's out-edges
// are its operands in operand order, each edge's property is the operand
// position (0, 1, 2), so a select whose branches are one node still has
// three edges. Built on demand (the DOT export), never kept.
OperandGraph operand_edges(std::span<const Node> nodes);

// The nodes of `nodes` that get a step of the evaluation program of `roots`:
// every node the roots need. With `contract`, an add of a (possibly negated)
// product becomes one fused step, and a product that only feeds fused adds
// gets no step of its own; a product also used elsewhere keeps its step.
NodeSet step_nodes(std::span<const Node> nodes, std::span<const NodeId> roots, bool contract);

// The step of node `id`: fused when `contract` and the node is an add of a
// (possibly negated) product, plain otherwise.
Step step_of(std::span<const Node> nodes, NodeId id, bool contract);

// Calls visit(step) for every step of `graph`, ascending target. `nodes` are
// the graph's nodes (graph_nodes).
template <class Visit>
void for_each_step(std::span<const Node> nodes, const SealedGraph& graph, Visit&& visit) {
  const NodeSet& stepped = graph.stepped;
  for (auto i = stepped.find_first(); i != NodeSet::npos; i = stepped.find_next(i)) {
    visit(step_of(nodes, static_cast<NodeId>(i), graph.contract));
  }
}

// The step list of `roots`, ascending target (tests and inspection; programs
// are compiled from the bits).
std::vector<Step> build_steps(std::span<const Node> nodes,
                              std::span<const NodeId> roots,
                              bool contract);
// The step list of a built graph.
std::vector<Step> graph_steps(const Arena& arena, const SealedGraph& graph);

}  // namespace vor::rt
