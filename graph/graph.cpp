// build_graph: marks liveness and the nodes with a step (graph/steps.cpp);
// operand_edges lays out the operand edges for the DOT export.
//
// Edges in two linear passes. The operand edges come out of the node list
// already sorted by source (ascending user id, then operand position), which
// is the layout of a compressed-row graph. So the first pass only counts them
// (the sum of the arities), and the second hands Boost's sorted-edge
// constructor a walk over the node list: it fills the row starts as the
// sources advance and places each target and its position, with the storage
// reserved once from the count. No edge list is materialised and nothing is
// allocated per node.
#include "graph/graph.hpp"

#include <cassert>
#include <iterator>
#include <utility>

#include "graph/liveness.hpp"

namespace vor::rt {
namespace {

// Input iterator over the (user, operand) pairs of a node list, users
// ascending, operands in operand order. position() is the operand position.
class OperandEdgeIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = std::pair<std::uint64_t, std::uint64_t>;
  using difference_type = std::ptrdiff_t;
  using pointer = const value_type*;
  using reference = const value_type&;

  OperandEdgeIterator(std::span<const Node> nodes, std::size_t user) : nodes_(nodes), user_(user) {
    settle();
  }
  reference operator*() const { return edge_; }
  pointer operator->() const { return &edge_; }
  unsigned position() const { return position_; }
  OperandEdgeIterator& operator++() {
    ++position_;
    settle();
    return *this;
  }
  friend bool operator==(const OperandEdgeIterator& left, const OperandEdgeIterator& right) {
    return left.user_ == right.user_ && left.position_ == right.position_;
  }

 private:
  // Moves past users without an operand left, then loads the current edge.
  void settle() {
    while (user_ < nodes_.size() && position_ >= arity(nodes_[user_].op)) {
      ++user_;
      position_ = 0;
    }
    if (user_ == nodes_.size()) return;
    const Node& node = nodes_[user_];
    const NodeId operands[3] = {node.a, node.b, node.c};
    assert(operands[position_] < user_ && "operand must precede its user");
    edge_ = {user_, operands[position_]};
  }

  std::span<const Node> nodes_;
  std::size_t user_;
  unsigned position_ = 0;
  value_type edge_{};
};

// The edge properties, advanced in step with an OperandEdgeIterator.
class OperandPositionIterator {
 public:
  explicit OperandPositionIterator(OperandEdgeIterator walk) : walk_(walk) {}
  unsigned operator*() const { return walk_.position(); }
  OperandPositionIterator& operator++() {
    ++walk_;
    return *this;
  }

 private:
  OperandEdgeIterator walk_;
};

// GCC 16 at -O3 misreads the growth of the row-start vector inside Boost's
// constructor (from its one default entry to one per node plus one) as out
// of bounds; the warnings are false positives of inlined vector growth.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#if !defined(__clang__)  // a GCC-only warning (clang builds the fuzz harnesses)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
}  // namespace

OperandGraph operand_edges(std::span<const Node> nodes) {
  std::uint64_t count = 0;
  for (const Node& node : nodes) count += arity(node.op);
  OperandEdgeIterator first(nodes, 0), last(nodes, nodes.size());
  return OperandGraph(
      boost::edges_are_sorted, first, last, OperandPositionIterator(first), nodes.size(), count);
}
#pragma GCC diagnostic pop

std::shared_ptr<const SealedGraph> build_graph(const Arena& arena,
                                               OutputGroups groups,
                                               bool contract,
                                               std::uint64_t seeds) {
  assert(arena.is_sealed() && "a graph is built over a sealed arena");
  std::span<const Node> nodes = arena.nodes();
  auto graph = std::make_shared<SealedGraph>();
  graph->node_count = nodes.size();
  graph->outputs.reserve(groups.value.size() + groups.first.size() + groups.second.size());
  for (std::span<const NodeId> group : {groups.value, groups.first, groups.second}) {
    graph->outputs.insert(graph->outputs.end(), group.begin(), group.end());
  }
  graph->group_sizes = {groups.value.size(), groups.first.size(), groups.second.size()};
  graph->symbols = arena.symbol_count();
  graph->params = arena.parameter_count();
  graph->seeds = seeds;
  graph->live = live_nodes(nodes, graph->outputs);
  graph->stepped = step_nodes(nodes, graph->outputs, contract);
  graph->step_count = graph->stepped.count();
  graph->contract = contract;
  return graph;
}

}  // namespace vor::rt
