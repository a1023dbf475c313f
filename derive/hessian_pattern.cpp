// The symbolic sparsity pattern of one output's Hessian. Each live node gets
// its dependency set D (the symbols it depends on as far as derivatives go),
// and each non-linear node lets sets interact: interact(A, B) marks (a, b) and
// (b, a) for every a in A and b in B. The pattern is conservative: every
// one-operand operation but neg counts as non-linear (abs and sign included),
// and pow, atan2, hypot, max and min couple all symbols below them. Each
// operation's rule is its Hessian class, a column of the operation table.
//
// Pattern cases (tests: hessian_plan_test.cpp, HessianPlanCase.CaseN...):
//   case 1  x*y            {(x, y), (y, x)}; the dense Hessian is [[0, 1], [1, 0]]
//   case 2  x*x*y          x and y share row x, so they need two colours;
//                          H = [[2y, 2x], [2x, 0]]
//   case 3  sin(x) + y     only (x, x); row and column y stay 0
//   case 4  abs(x)         (x, x) is marked but evaluates to 0 everywhere
//   case 5  a constant     the empty pattern; the dense Hessian is all zeros
#include <array>
#include <cstdint>

#include "derive/hessian_plan.hpp"
#include "graph/liveness.hpp"

namespace vor::rt {
namespace {

using SymbolSet = boost::dynamic_bitset<unsigned long>;  // bit i: symbol i
using Pattern = std::vector<SymbolSet>;

void interact(Pattern& pattern, const SymbolSet& left, const SymbolSet& right) {
  for (auto a = left.find_first(); a != SymbolSet::npos; a = left.find_next(a)) pattern[a] |= right;
  for (auto b = right.find_first(); b != SymbolSet::npos; b = right.find_next(b))
    pattern[b] |= left;
}

// How an operation combines its operands' dependency sets: the hessian
// column of the operation table (base/ops.hpp describes each class).
enum class HessianClass : std::uint8_t {
  none,
  symbol,
  pass,
  self,
  sum,
  product,
  quotient,
  coupled,
  branch
};

#define VOR_HESSIAN_CLASS(code, label, arity, comm, value, partial, hessian, ...) \
  HessianClass::hessian,
constexpr std::array<HessianClass, op_count> hessian_classes{VOR_OPERATIONS(VOR_HESSIAN_CLASS)};
#undef VOR_HESSIAN_CLASS

// The operands each class reads.
constexpr std::uint64_t operands_read(HessianClass kind) {
  switch (kind) {
    case HessianClass::none:
    case HessianClass::symbol: return 0;
    case HessianClass::pass:
    case HessianClass::self: return 1;
    case HessianClass::sum:
    case HessianClass::product:
    case HessianClass::quotient:
    case HessianClass::coupled: return 2;
    case HessianClass::branch: return 3;
  }
  return 0;
}
static_assert(
    [] {
      for (std::size_t code = 0; code < op_count; ++code) {
        const HessianClass kind = hessian_classes[code];
        if (kind == HessianClass::none) continue;  // any arity: no derivative flows
        if (operands_read(kind) != ops[code].arity) return false;
        if (kind == HessianClass::symbol && static_cast<Op>(code) != Op::var) return false;
      }
      return true;
    }(),
    "a Hessian class reads exactly its operation's operands; only var is a symbol");

// The dependency set of `node`, after adding its interactions to `pattern`.
// A dispatch switch, one case per Hessian class.
SymbolSet propagate(const Node& node,
                    const std::vector<SymbolSet>& deps,
                    std::size_t n,
                    Pattern& pattern) {
  switch (hessian_classes[static_cast<std::size_t>(node.op)]) {
    case HessianClass::none:  // constants, seeds; a comparison has no derivative
      return SymbolSet(n);
    case HessianClass::symbol: {
      SymbolSet single(n);
      single.set(node.slot);
      return single;
    }
    case HessianClass::pass: return deps[node.a];
    case HessianClass::self: {
      SymbolSet inner = deps[node.a];
      interact(pattern, inner, inner);  // cases 3 and 4
      return inner;
    }
    case HessianClass::sum: return deps[node.a] | deps[node.b];
    case HessianClass::product:
      interact(pattern, deps[node.a], deps[node.b]);  // cases 1 and 2
      return deps[node.a] | deps[node.b];
    case HessianClass::quotient:
      interact(pattern, deps[node.a], deps[node.b]);
      interact(pattern, deps[node.b], deps[node.b]);
      return deps[node.a] | deps[node.b];
    case HessianClass::coupled: {
      SymbolSet both = deps[node.a] | deps[node.b];
      interact(pattern, both, both);
      return both;
    }
    case HessianClass::branch:  // the condition is ignored: its derivative never flows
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
