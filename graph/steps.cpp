// Program construction: which nodes get a step, and which adds become fused
// steps (graph/graph.hpp, StepForm).
//
// Subtraction. The graph has no subtraction node: x - y is add(x, neg(y)). An
// add with a negated operand runs as one sub step, x - y, which IEEE 754
// defines as x + (-y): the same rounding, the same signed zeros, the same
// infinities; only the sign or payload of a NaN result may differ, and NaNs
// count as equal everywhere results are compared. So this holds with and
// without contraction. Operand 1 is tried first, then operand 0
// ((-y) + x is x - y as well); add(neg(x), neg(y)) strips one neg only.
//
// Contraction. An add whose operand is a product, x*y + z, is evaluated as one
// fma(y, x, z) with a single rounding instead of two roundings. The operands
// of the add are examined in operand order; one level of neg is looked
// through (-(x*y) + z becomes fma(y, -x, z), still exact: negation does not
// round). Contraction is tried before subtraction, so x*y + (-z) stays
// fma(y, x, -z) and the neg keeps its step.
//
// Liveness of fused steps is not the plain operand closure: a fused step reads
// its fused operands, not the add's own operands. So the marking walks down
// from the roots and lets a fused step mark its fused operands instead. A
// product or negation that only fed fused steps is then never marked and gets
// no step, while one that a root or another node also reads stays marked
// through that reader.
#include <cassert>
#include <initializer_list>

#include "graph/graph.hpp"
#include "graph/liveness.hpp"

namespace vor::rt {
namespace {

// The multiply-add form of the add `node`, or a plain step when neither
// operand is a (possibly negated) product.
Step multiply_add_form(std::span<const Node> nodes, const Node& node, NodeId id) {
  const NodeId operands[2] = {node.a, node.b};
  for (int i = 0; i < 2; ++i) {
    NodeId candidate = operands[i];
    const bool negated = nodes[candidate].op == Op::neg;
    if (negated) candidate = nodes[candidate].a;
    const Node& product = nodes[candidate];
    if (product.op != Op::mul) continue;
    return Step{.target = id,
                .a = product.a,
                .b = product.b,
                .c = operands[1 - i],
                .form = negated ? StepForm::fnma : StepForm::fma};
  }
  return Step{.target = id};
}

// The step of node `id`: a fused form of an add where one applies, else plain.
Step step_of(std::span<const Node> nodes, NodeId id, bool contract) {
  const Node& node = nodes[id];
  if (node.op != Op::add) return Step{.target = id};
  if (contract) {
    Step fused = multiply_add_form(nodes, node, id);
    if (fused.is_fused()) return fused;
  }
  if (nodes[node.b].op == Op::neg) {
    return Step{.target = id, .a = node.a, .b = nodes[node.b].a, .form = StepForm::sub};
  }
  if (nodes[node.a].op == Op::neg) {
    return Step{.target = id, .a = node.b, .b = nodes[node.a].a, .form = StepForm::sub};
  }
  return Step{.target = id};
}

void mark(NodeSet& live, std::initializer_list<NodeId> operands) {
  for (NodeId operand : operands) {
    if (operand != no_node) live.set(operand);
  }
}

}  // namespace

std::vector<Step> build_steps(std::span<const Node> nodes,
                              std::span<const NodeId> roots,
                              bool contract) {
  // One backward pass suffices, as for plain liveness: every fused operand
  // (factor, addend, minuend, subtrahend) precedes the add that reads it.
  NodeSet live(nodes.size());
  for (NodeId root : roots) {
    assert(root < nodes.size() && "a root must name a node");
    live.set(root);
  }
  std::size_t count = 0;
  for (std::size_t i = nodes.size(); i-- > 0;) {
    if (!live.test(i)) continue;
    ++count;
    const Step step = step_of(nodes, static_cast<NodeId>(i), contract);
    const Node& node = nodes[i];
    if (step.is_fused()) {
      mark(live, {step.a, step.b, step.c});
    } else {
      mark(live, {node.a, node.b, node.c});
    }
  }
  std::vector<Step> steps;
  steps.reserve(count);
  for (auto i = live.find_first(); i != NodeSet::npos; i = live.find_next(i)) {
    steps.push_back(step_of(nodes, static_cast<NodeId>(i), contract));
  }
  return steps;
}

}  // namespace vor::rt
