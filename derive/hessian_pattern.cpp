// The symbolic sparsity pattern of one output's Hessian. Each live node gets
// its dependency set D (the symbols it depends on as far as derivatives go),
// and each non-linear node lets sets interact: interact(A, B) marks (a, b) and
// (b, a) for every a in A and b in B. The pattern is conservative: every
// one-operand operation but neg counts as non-linear (abs and sign included),
// and pow, atan2, hypot, max and min couple all symbols below them.
//
// Pattern cases (tests: hessian_plan_test.cpp, HessianPlanCase.CaseN...):
//   case 1  x*y            {(x, y), (y, x)}; the dense Hessian is [[0, 1], [1, 0]]
//   case 2  x*x*y          x and y share row x, so they need two colours;
//                          H = [[2y, 2x], [2x, 0]]
//   case 3  sin(x) + y     only (x, x); row and column y stay 0
//   case 4  abs(x)         (x, x) is marked but evaluates to 0 everywhere
//   case 5  a constant     the empty pattern; the dense Hessian is all zeros
#include <cstdint>

#include "derive/hessian_plan.hpp"
#include "graph/liveness.hpp"

namespace vor::rt {
namespace {

using SymbolSet = boost::dynamic_bitset<unsigned long>;  // bit i: symbol i
using Pattern = std::vector<SymbolSet>;

void interact(Pattern& pattern, const SymbolSet& left, const SymbolSet& right) {
  for (auto a = left.find_first(); a != SymbolSet::npos; a = left.find_next(a)) pattern[a] |= right;
  for (auto b = right.find_first(); b != SymbolSet::npos; b = right.find_next(b)) pattern[b] |= left;
}

// The dependency set of `node`, after adding its interactions to `pattern`.
SymbolSet propagate(const Node& node, const std::vector<SymbolSet>& deps, std::size_t n,
                  Pattern& pattern) {
  switch (node.op) {
    case Op::var: {
      SymbolSet single(n);
      single.set(node.slot);
      return single;
    }
    case Op::constant:
    case Op::seed:
    case Op::lt:
    case Op::le:  // a comparison has no derivative: it depends on nothing here
      return SymbolSet(n);
    case Op::neg:
      return deps[node.a];
    case Op::abs: case Op::sign: case Op::sin: case Op::cos: case Op::exp: case Op::tan:
    case Op::log: case Op::log10: case Op::sqrt: case Op::cbrt: case Op::asin: case Op::acos:
    case Op::atan: case Op::sinh: case Op::cosh: case Op::tanh: case Op::asinh: case Op::acosh:
    case Op::atanh: case Op::erf: {
      SymbolSet inner = deps[node.a];
      interact(pattern, inner, inner);  // cases 3 and 4
      return inner;
    }
    case Op::add:
      return deps[node.a] | deps[node.b];
    case Op::mul:
      interact(pattern, deps[node.a], deps[node.b]);  // cases 1 and 2
      return deps[node.a] | deps[node.b];
    case Op::div:
      interact(pattern, deps[node.a], deps[node.b]);
      interact(pattern, deps[node.b], deps[node.b]);
      return deps[node.a] | deps[node.b];
    case Op::pow: case Op::atan2: case Op::hypot: case Op::max: case Op::min: {
      SymbolSet both = deps[node.a] | deps[node.b];
      interact(pattern, both, both);
      return both;
    }
    case Op::select:  // the condition is ignored: its derivative never flows
      return deps[node.b] | deps[node.c];
  }
  return SymbolSet(n);
}

}  // namespace

Pattern hessian_pattern(const Arena& arena, NodeId root) {
  const std::size_t n = arena.symbol_count();
  Pattern pattern(n, SymbolSet(n));
  const std::span<const Node> nodes(arena.nodes());
  const NodeSet live = live_nodes(nodes, std::span(&root, 1));
  // A dependency set is dropped after its last live user has read it, so the
  // sets held at once are those of the walk's frontier, not of the graph.
  std::vector<std::uint32_t> users(nodes.size(), 0);
  for (auto i = live.find_first(); i != NodeSet::npos; i = live.find_next(i)) {
    for (NodeId operand : {nodes[i].a, nodes[i].b, nodes[i].c}) {
      if (operand != no_node) ++users[operand];
    }
  }
  std::vector<SymbolSet> deps(nodes.size());
  for (auto i = live.find_first(); i != NodeSet::npos; i = live.find_next(i)) {
    deps[i] = propagate(nodes[i], deps, n, pattern);
    for (NodeId operand : {nodes[i].a, nodes[i].b, nodes[i].c}) {
      if (operand != no_node && --users[operand] == 0) deps[operand] = SymbolSet();
    }
  }
  return pattern;  // case 5: a constant root leaves every row empty
}

}  // namespace vor::rt
