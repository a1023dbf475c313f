// Reverse mode: the adjoint of every node below a root, accumulated in one
// backward pass over ids. Operands precede their users, so when node i is
// reached every user of i has already contributed and adjoint[i] is complete.
//
// Reverse-mode results at special points, by case (tests: derive_test.cpp,
// Adjoint.CaseN...):
//   case 1  an operand used twice (x*x)     two contributions summed by
//                                           accumulate: the node x + x
//   case 2  a constant root, or a symbol    the zero node
//           the root does not reach
//   case 3  the condition of a select       nothing; the branch taken gets g
#include <algorithm>
#include <boost/dynamic_bitset.hpp>
#include <cassert>
#include <functional>

#include "derive/derive.hpp"
#include "derive/derive_internal.hpp"

namespace vor::rt {
namespace {

using namespace rules;

// Adds the contributions of node i, whose adjoint is g, to its operands.
void pull_back(Arena& arena, std::vector<NodeId>& adjoint, NodeId i, NodeId g) {
  const Node node = arena.node(i);  // a copy: make() may grow the node list
  const Expr seed = handle(arena, g);
  const auto operands = arity(node.op);
  if (operands == 0) return;
  const Expr x = handle(arena, node.a);
  if (operands == 1) {
    accumulate(arena, adjoint, node.a, unary_partial(node.op, seed, x, handle(arena, i)));
    return;
  }
  if (operands == 2) {
    const Expr y = handle(arena, node.b);
    auto [d0, d1] = binary_partials(node.op, seed, x, y, handle(arena, i));
    accumulate(arena, adjoint, node.a, d0);
    accumulate(arena, adjoint, node.b, d1);
    return;
  }
  assert(node.op == Op::select && "select is the one three-operand operation");
  // case 3: each branch gets g where it is taken; the condition gets nothing.
  accumulate(arena, adjoint, node.b, select(x, seed, lit(0.0)));
  accumulate(arena, adjoint, node.c, select(x, lit(0.0), seed));
}

// Reused between walks: the adjoint table (no_node outside a walk), a
// visited bit per node (clear outside a walk), and the cone of the current
// root. A word and a bit per arena node; the walk clears what it set.
struct ReverseWorkspace {
  std::vector<NodeId> adjoint;
  boost::dynamic_bitset<unsigned long> visited;
  std::vector<NodeId> cone;
  std::vector<NodeId> pending;
};

thread_local ReverseWorkspace reverse_work;

ReverseWorkspace& workspace(std::size_t count) {
  ReverseWorkspace& work = reverse_work;
  if (work.adjoint.size() < count) {
    // Between walks every adjoint is no_node and no bit is set, so the
    // tables are made anew, the old ones freed first (no copy, no overlap).
    const std::size_t size = std::max(count, 2 * work.adjoint.size());
    work.adjoint = {};
    work.adjoint.assign(size, no_node);
    work.visited = {};
    work.visited.resize(size);
  }
  return work;
}

// The root and every node below it, in descending id order. Iterative: a
// chain of a million nodes needs no stack.
void collect_cone(const Arena& arena, NodeId root, ReverseWorkspace& work) {
  work.cone.clear();
  work.pending.assign(1, root);
  work.visited.set(root);
  while (!work.pending.empty()) {
    // Every marked node is in the cone or pending, even if a push throws,
    // so the walk's Reset clears every bit it set.
    const NodeId i = work.pending.back();
    work.cone.push_back(i);
    work.pending.pop_back();
    const Node& node = arena.node(i);
    for (NodeId operand : {node.a, node.b, node.c}) {
      if (operand == no_node || work.visited.test(operand)) continue;
      work.pending.push_back(operand);
      work.visited.set(operand);
    }
  }
  std::sort(work.cone.begin(), work.cone.end(), std::greater<>());
}

}  // namespace

void accumulate(Arena& arena, std::vector<NodeId>& table, NodeId k, const Expr& e) {
  assert(!e.failed && "derivative rules never fail");
  const NodeId contribution = node_of(e, arena);
  if (arena.is_constant(contribution, 0.0)) return;
  NodeId& sum = table[k];
  sum = sum == no_node ? contribution : arena.make(Op::add, sum, contribution);  // case 1
}

std::vector<SymbolAdjoint> symbol_adjoints(Arena& arena, NodeId root) {
  arena.seal();
  const std::size_t count = arena.node_count();  // nodes appended below are never visited
  assert(root < count && "the root must be a node of the arena");
  ReverseWorkspace& work = workspace(count);
  struct Reset {
    ReverseWorkspace& work;
    ~Reset() {
      for (const auto* list : {&work.cone, &work.pending}) {
        for (NodeId i : *list) {
          work.adjoint[i] = no_node;
          work.visited.reset(i);
        }
      }
      work.pending.clear();
    }
  } reset{work};
  collect_cone(arena, root, work);
  // Every node with an adjoint lies in the root's cone, so visiting the cone
  // in descending id order does exactly what a walk over all ids would.
  std::vector<NodeId>& adjoint = work.adjoint;
  adjoint[root] = arena.constant_node(1.0);
  for (NodeId i : work.cone) {
    const NodeId g = adjoint[i];
    if (g == no_node || arena.is_constant(g, 0.0)) continue;
    pull_back(arena, adjoint, i, g);
  }
  std::vector<SymbolAdjoint> result;
  for (NodeId i : work.cone) {
    const Node& node = arena.node(i);
    if (node.op == Op::var && adjoint[i] != no_node) result.push_back({node.slot, adjoint[i]});
  }
  std::sort(result.begin(), result.end(), [](const SymbolAdjoint& x, const SymbolAdjoint& y) {
    return x.slot < y.slot;
  });
  return result;
}

// Tables of up to this many nodes (4 MiB of adjoints) are kept for the next
// plan: making them anew for every plan faults fresh pages in, which cost a
// medium model (a Rosenbrock of 1000 symbols) twice its plan-building time.
constexpr std::size_t kept_workspace_nodes = std::size_t{1} << 19;

void release_reverse_workspace() noexcept {
  if (reverse_work.adjoint.size() > kept_workspace_nodes) reverse_work = ReverseWorkspace{};
}

Adjoints adjoints(Arena& arena, NodeId root) {
  Adjoints result{root, std::vector<NodeId>(arena.symbol_count(), no_node)};
  for (const SymbolAdjoint& entry : symbol_adjoints(arena, root)) {
    result.by_symbol[entry.slot] = entry.adjoint;
  }
  NodeId zero = no_node;  // case 2; interned only when some symbol needs it
  for (NodeId& entry : result.by_symbol) {
    if (entry != no_node) continue;
    if (zero == no_node) zero = arena.constant_node(0.0);
    entry = zero;
  }
  return result;
}

}  // namespace vor::rt
