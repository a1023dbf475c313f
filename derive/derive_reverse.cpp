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
#include <bit>
#include <cassert>
#include <functional>

#include "base/interrupt.hpp"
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
//
// The cone is listed while it is small against the ids below the root (at
// most one id per 64 of them, `listed_limit`), so a walk of a small output
// costs time in its cone; a larger cone is read from the visited bits
// instead, word by word from the root down, which visits the same ids in
// the same descending order without a list of up to a word per node or its
// sort.
struct ReverseWorkspace {
  std::vector<NodeId> adjoint;
  std::vector<std::uint64_t> visited;
  std::vector<NodeId> cone;  // descending, unless `dense`
  std::vector<NodeId> pending;
  bool dense = false;  // the cone is the visited bits below `top`
  NodeId top = 0;      // the root of the walk

  bool test(NodeId i) const noexcept { return (visited[i / 64] >> (i % 64)) & 1; }
  void set(NodeId i) noexcept { visited[i / 64] |= std::uint64_t{1} << (i % 64); }
};

thread_local ReverseWorkspace reverse_work;

ReverseWorkspace& workspace(std::size_t count) {
  ReverseWorkspace& work = reverse_work;
  if (work.adjoint.size() < count) {
    // Between walks every adjoint is no_node and no bit is set, so the
    // tables are made anew, the old ones freed first (no copy, no overlap;
    // assigning `{}` would keep the capacity). A quarter of headroom keeps
    // the walks of a growing arena (one per output, one per colour) from
    // remaking them every time, at less than a doubling's peak: the tables
    // are the largest scratch of a plan.
    const std::size_t size = std::max(count, work.adjoint.size() + work.adjoint.size() / 4);
    work.adjoint = std::vector<NodeId>();
    work.adjoint.assign(size, no_node);
    work.visited = std::vector<std::uint64_t>();
    work.visited.assign(size / 64 + 1, 0);
  }
  return work;
}

// Calls visit(i) for every node of the cone, in descending id order.
template <class Visit>
void for_each_in_cone(const ReverseWorkspace& work, Visit&& visit) {
  if (!work.dense) {
    for (NodeId i : work.cone) visit(i);
    return;
  }
  for (std::size_t w = work.top / 64 + 1; w-- > 0;) {
    for (std::uint64_t bits = work.visited[w]; bits != 0;) {
      const int bit = 63 - std::countl_zero(bits);
      bits &= ~(std::uint64_t{1} << bit);
      visit(static_cast<NodeId>(w * 64 + static_cast<std::size_t>(bit)));
    }
  }
}

// The root and every node below it, in descending id order. Iterative: a
// chain of a million nodes needs no stack.
void collect_cone(const Arena& arena, NodeId root, ReverseWorkspace& work) {
  const std::size_t listed_limit = root / 64 + 64;
  work.cone.clear();
  work.dense = false;
  work.top = root;
  work.pending.assign(1, root);
  work.set(root);
  while (!work.pending.empty()) {
    // Every marked node is in the cone or pending, or the cone is dense,
    // even if a push throws, so the walk's Reset clears every bit it set.
    const NodeId i = work.pending.back();
    if (!work.dense && work.cone.size() == listed_limit) {
      work.dense = true;
      work.cone.clear();
    }
    if (!work.dense) work.cone.push_back(i);
    work.pending.pop_back();
    const Node& node = arena.node(i);
    for (NodeId operand : {node.a, node.b, node.c}) {
      if (operand == no_node || work.test(operand)) continue;
      work.pending.push_back(operand);
      work.set(operand);
    }
  }
  if (!work.dense) std::sort(work.cone.begin(), work.cone.end(), std::greater<>());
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
      // Every marked node is listed in the cone or pending, or, in a dense
      // cone, among the bits the cone's scan reads (each word is read before
      // it is cleared). Only marked nodes have adjoints.
      auto clear = [this](NodeId i) {
        work.adjoint[i] = no_node;
        work.visited[i / 64] = 0;
      };
      for_each_in_cone(work, clear);
      if (!work.dense) std::ranges::for_each(work.pending, clear);
      work.pending.clear();
      work.cone.clear();
      work.dense = false;
    }
  } reset{work};
  collect_cone(arena, root, work);
  // Every node with an adjoint lies in the root's cone, so visiting the cone
  // in descending id order does exactly what a walk over all ids would.
  std::vector<NodeId>& adjoint = work.adjoint;
  adjoint[root] = arena.constant_node(1.0);
  InterruptPoll poll;  // the walk of a large cone answers an interrupt
  for_each_in_cone(work, [&](NodeId i) {
    const NodeId g = adjoint[i];
    if (g == no_node || arena.is_constant(g, 0.0)) return;
    poll();
    pull_back(arena, adjoint, i, g);
  });
  std::vector<SymbolAdjoint> result;
  for_each_in_cone(work, [&](NodeId i) {
    const Node& node = arena.node(i);
    if (node.op == Op::var && adjoint[i] != no_node) result.push_back({node.slot, adjoint[i]});
  });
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
