// Graph: the immutable snapshot of a sealed arena that one kind of result is
// evaluated from. The evaluation plan builds one per kind of result, the first
// time it is asked for, and shares it read-only; sweeps, the DOT export and
// the node listing read it without the interpreter lock, which is safe because
// nothing writes to it after build_graph returns.
//
// What it fixes:
//   * nodes    one GraphNode per arena node present at build time (id order);
//   * edges    the operand edges in compressed-row form: vertex i's out-edges
//              are its operands in operand order, each edge's property is the
//              operand position (0, 1, 2), so a select whose branches are one
//              node still has three edges;
//   * outputs  the value, first-order and second-order groups, concatenated,
//              with their lengths in group_sizes (ids may repeat);
//   * live     the outputs and everything they depend on;
//   * steps    the evaluation program over the live nodes, ascending target.
//
//   arena.seal();
//   auto graph = build_graph(arena, {roots, partials, {}}, {}, {}, /*contract=*/true, 0);
//   for (const Step& step : graph->steps) ...           // ascending target
//   graph->live.test(id);                                // does a result need id?
//   auto [first, last] = boost::out_edges(id, graph->edges);
//
// Nodes appended to the arena after the build are not part of the graph; no
// id at or beyond nodes.size() occurs in it.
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
#include "graph/pattern.hpp"
#include "vor/coloring.hpp"
#include "vor/dot.hpp"

namespace vor::rt {

// A node without its operands (they are the edges).
struct GraphNode {
  Op op = Op::constant;
  double value = 0.0;      // the constant of a constant node, else 0.0
  std::uint32_t slot = 0;  // symbol index of a var, seed index of a seed, else 0
};
static_assert(sizeof(GraphNode) == 24);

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
  std::vector<GraphNode> nodes;
  OperandGraph edges;
  std::vector<NodeId> outputs;
  std::array<std::uint64_t, 3> group_sizes{};
  Coloring coloring;
  SparsePattern pattern;
  std::vector<std::string> symbols;
  std::uint64_t seeds = 0;  // seed inputs read after the symbol inputs
  boost::dynamic_bitset<unsigned long> live;
  std::vector<NodeId> live_list;
  std::vector<Step> steps;
};

// The three output groups of one kind of result, in this order.
struct OutputGroups {
  std::span<const NodeId> value, first, second;
};

// The sealed graph of `groups` over the arena's current nodes. `coloring` and
// `pattern` are the result's scatter layout (or empty); `contract` allows
// fused multiply-add steps; `seeds` is the number of seed inputs the program
// reads. Every output id must name a node of the arena.
std::shared_ptr<const SealedGraph> build_graph(const Arena& arena,
                                               OutputGroups groups,
                                               const Coloring& coloring,
                                               const SparsePattern& pattern,
                                               bool contract,
                                               std::uint64_t seeds);

// The evaluation program of `roots` over `nodes`: one step per node the roots
// need, ascending. With `contract`, an add of a (possibly negated) product
// becomes one fused step, and a product that only feeds fused adds gets no
// step of its own; a product also used elsewhere keeps its step.
std::vector<Step> build_steps(std::span<const Node> nodes,
                              std::span<const NodeId> roots,
                              bool contract);

}  // namespace vor::rt
