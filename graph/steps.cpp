// Program construction: which nodes get a step, and which adds become fused
// multiply-adds.
//
// Contraction. An add whose operand is a product, x*y + z, is evaluated as one
// fma(y, x, z) with a single rounding instead of two roundings. The operands
// of the add are examined in operand order; one level of neg is looked
// through (-(x*y) + z becomes fma(y, -x, z), still exact: negation does not
// round). Nothing else is fused.
//
// Liveness under contraction is not the plain operand closure: a fused add
// reads the product's factors and the addend, not the product. So the marking
// walks down from the roots and lets a fused add mark its three fused
// operands instead of its own operands. A product (or the neg around it) that
// only fed fused adds is then never marked and gets no step, while a product
// that a root or another node also reads stays marked through that reader.
#include <cassert>

#include "base/interrupt.hpp"
#include "graph/graph.hpp"
#include "graph/liveness.hpp"

namespace vor::rt {
namespace {

void mark_operands(NodeSet& live, const Node& node) {
  for (NodeId operand : {node.a, node.b, node.c}) {
    if (operand != no_node) live.set(operand);
  }
}

}  // namespace

Step step_of(std::span<const Node> nodes, NodeId id, bool contract) {
  const Node& node = nodes[id];
  Step step{.target = id};
  if (!contract || node.op != Op::add) return step;
  const NodeId operands[2] = {node.a, node.b};
  for (int i = 0; i < 2; ++i) {
    NodeId candidate = operands[i];
    bool negated = nodes[candidate].op == Op::neg;
    if (negated) candidate = nodes[candidate].a;
    const Node& product = nodes[candidate];
    if (product.op != Op::mul) continue;
    step.a = product.a;
    step.b = product.b;
    step.c = operands[1 - i];
    step.negate = negated ? 1 : 0;
    return step;
  }
  return step;
}

NodeSet step_nodes(std::span<const Node> nodes, std::span<const NodeId> roots, bool contract) {
  if (!contract) return live_nodes(nodes, roots);
  // One backward pass suffices, as for plain liveness: every fused operand
  // (factor or addend) precedes the add that reads it.
  NodeSet live(nodes.size());
  for (NodeId root : roots) {
    assert(root < nodes.size() && "a root must name a node");
    live.set(root);
  }
  InterruptPoll poll;
  for (std::size_t i = nodes.size(); i-- > 0;) {
    poll();
    if (!live.test(i)) continue;
    Step step = step_of(nodes, static_cast<NodeId>(i), true);
    if (!step.is_fused()) {
      mark_operands(live, nodes[i]);
      continue;
    }
    live.set(step.a);
    live.set(step.b);
    live.set(step.c);
  }
  return live;
}

namespace {

std::vector<Step> steps_of(std::span<const Node> nodes, const NodeSet& stepped, bool contract) {
  std::vector<Step> steps;
  steps.reserve(stepped.count());
  InterruptPoll poll;
  for (auto i = stepped.find_first(); i != NodeSet::npos; i = stepped.find_next(i)) {
    poll();
    steps.push_back(step_of(nodes, static_cast<NodeId>(i), contract));
  }
  return steps;
}

}  // namespace

std::vector<Step> build_steps(std::span<const Node> nodes,
                              std::span<const NodeId> roots,
                              bool contract) {
  return steps_of(nodes, step_nodes(nodes, roots, contract), contract);
}

std::vector<Step> graph_steps(const Arena& arena, const SealedGraph& graph) {
  return steps_of(graph_nodes(arena, graph), graph.stepped, graph.contract);
}

}  // namespace vor::rt
