// Reverse mode: the adjoint of every node below a root, accumulated in one
// backward pass over ids. Operands precede their users, so when node i is
// reached every user of i has already contributed and adjoint[i] is complete.
//
// Guards. A select routes its adjoint to the branch it takes; the other
// branch's derivative is exactly zero. Multiplying a zero adjoint by the
// partials below the untaken branch would not be: sqrt(x) at x = -1 has the
// partial NaN, and 0 * NaN is NaN. So an adjoint carries a guard, the
// condition under which it is live (a condition node and whether it is
// negated; "always" outside every select), and the walk multiplies the
// unguarded value v by the partials; the guard is applied once, where the
// adjoint leaves the walk (at a symbol) or meets a differently guarded one:
// select(K, v, 0), or select(K, 0, v) when negated. Where the guard fails the
// select picks the exact zero, whatever v evaluates to. The walk over a
// graph without selects never builds a guard, so its derivative nodes are
// the plain chain-rule products.
//
// Reverse-mode results at special points, by case (tests: derive_test.cpp,
// Adjoint.CaseN...):
//   case 1  an operand used twice (x*x)     two contributions summed by
//                                           accumulate: the node x + x
//   case 2  a constant root, or a symbol    the zero node
//           the root does not reach
//   case 3  the condition of a select       nothing; the branch taken gets g
//   case 4  a branch not taken              an exact 0, also where the
//                                           branch's own partials are NaN or
//                                           infinite (select(x > 0, sqrt(x), 0)
//                                           at x = -1)
//   case 5  two guards meet                 same guard: one sum under it;
//                                           a condition and its negation:
//                                           select(c, v_taken, v_else),
//                                           unguarded; otherwise the sum of
//                                           the two guarded values under the
//                                           disjunction of the guards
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

// The condition under which an adjoint is live: always (node no_node), or
// where `node` is non-zero (a select's truth: NaN counts as true), or where
// it is zero when `negated`.
struct Guard {
  NodeId node = no_node;
  bool negated = false;

  bool always() const noexcept { return node == no_node; }
  friend bool operator==(const Guard&, const Guard&) = default;
};

// select(K, v, 0), or select(K, 0, v) when negated: v where the guard holds,
// an exact zero elsewhere.
NodeId apply_guard(Arena& arena, const Guard& guard, NodeId value) {
  if (guard.always()) return value;
  const NodeId zero = arena.constant_node(0.0);
  return guard.negated ? arena.make(Op::select, guard.node, zero, value)
                       : arena.make(Op::select, guard.node, value, zero);
}

// The guard of a select's branch: `guard` and (c, or not c when `negated`),
// as one condition node built from selects (select(K, c, 0) holds exactly
// where K and c do).
Guard conjoin(Arena& arena, const Guard& guard, NodeId c, bool negated) {
  if (guard.always()) return {c, negated};
  const NodeId zero = arena.constant_node(0.0);
  const NodeId one = arena.constant_node(1.0);
  const NodeId k = guard.node;
  if (!guard.negated) {
    return {negated ? arena.make(Op::select, c, zero, k) : arena.make(Op::select, k, c, zero),
            false};
  }
  if (!negated) return {arena.make(Op::select, k, zero, c), false};  // not K, and c
  return {arena.make(Op::select, k, one, c), true};                  // not (K or c)
}

// The guard holding where either does (neither is `always`).
Guard disjoin(Arena& arena, const Guard& first, const Guard& second) {
  const NodeId zero = arena.constant_node(0.0);
  const NodeId one = arena.constant_node(1.0);
  const NodeId k1 = first.node, k2 = second.node;
  if (!first.negated && !second.negated) return {arena.make(Op::select, k1, one, k2), false};
  if (!first.negated) return {arena.make(Op::select, k1, zero, k2), true};   // not(!K1 and K2)
  if (!second.negated) return {arena.make(Op::select, k2, zero, k1), true};  // not(K1 and !K2)
  return {arena.make(Op::select, k1, k2, zero), true};                       // not(K1 and K2)
}

// Adds contribution e, live under `guard`, into adjoint[k] (case 5 where
// two guards meet). The existing sum is always the first operand.
void accumulate_guarded(Arena& arena,
                        std::vector<NodeId>& adjoint,
                        std::vector<Guard>& guards,
                        NodeId k,
                        const Guard& guard,
                        const Expr& e) {
  assert(!e.failed && "derivative rules never fail");
  const NodeId contribution = node_of(e, arena);
  if (arena.is_constant(contribution, 0.0)) return;
  NodeId& sum = adjoint[k];
  if (sum == no_node) {
    sum = contribution;
    if (!guard.always()) guards[k] = guard;
    return;
  }
  const Guard existing = guards.empty() ? Guard{} : guards[k];
  if (existing == guard) {
    sum = arena.make(Op::add, sum, contribution);
    return;
  }
  if (existing.node == guard.node) {
    // A condition and its negation: the value of the side that holds.
    const bool existing_taken = !existing.negated;
    sum = arena.make(Op::select,
                     guard.node,
                     existing_taken ? sum : contribution,
                     existing_taken ? contribution : sum);
    guards[k] = Guard{};
    return;
  }
  const NodeId left = apply_guard(arena, existing, sum);
  const NodeId right = apply_guard(arena, guard, contribution);
  sum = arena.make(Op::add, left, right);
  if (existing.always() || guard.always()) {
    if (!guards.empty()) guards[k] = Guard{};
  } else {
    guards[k] = disjoin(arena, existing, guard);
  }
}

// Adds the contributions of node i, whose adjoint is g live under `guard`,
// to its operands. Growing `guards` to the table's size on the first select.
void pull_back(Arena& arena,
               std::vector<NodeId>& adjoint,
               std::vector<Guard>& guards,
               NodeId i,
               NodeId g,
               const Guard& guard) {
  const Node node = arena.node(i);  // a copy: make() may grow the node list
  const Expr seed = handle(arena, g);
  const auto operands = arity(node.op);
  if (operands == 0) return;
  const Expr x = handle(arena, node.a);
  if (operands == 1) {
    accumulate_guarded(
        arena, adjoint, guards, node.a, guard, unary_partial(node.op, seed, x, handle(arena, i)));
    return;
  }
  if (operands == 2) {
    const Expr y = handle(arena, node.b);
    auto [d0, d1] = binary_partials(node.op, seed, x, y, handle(arena, i));
    accumulate_guarded(arena, adjoint, guards, node.a, guard, d0);
    accumulate_guarded(arena, adjoint, guards, node.b, guard, d1);
    return;
  }
  assert(node.op == Op::select && "select is the one three-operand operation");
  // case 3: each branch gets g where it is taken; the condition gets nothing.
  // case 4: the branch's guard keeps its partials out where it is not taken.
  if (guards.size() < adjoint.size()) guards.resize(adjoint.size());
  const Guard taken = conjoin(arena, guard, node.a, false);
  accumulate_guarded(arena, adjoint, guards, node.b, taken, seed);
  const Guard other = conjoin(arena, guard, node.a, true);
  accumulate_guarded(arena, adjoint, guards, node.c, other, seed);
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
  std::vector<Guard> guards;  // empty until a walk meets a select; else always outside a walk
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
    work.guards = std::vector<Guard>();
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

namespace {

// The reverse walk of one root; `read(work)` takes what the caller needs
// from the adjoint table before the walk's tables are cleared.
template <class Read>
auto reverse_walk(Arena& arena, NodeId root, Read&& read) {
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
      const bool guarded = !work.guards.empty();
      auto clear = [this, guarded](NodeId i) {
        work.adjoint[i] = no_node;
        if (guarded) work.guards[i] = Guard{};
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
  std::vector<Guard>& guards = work.guards;
  adjoint[root] = arena.constant_node(1.0);
  InterruptPoll poll;  // the walk of a large cone answers an interrupt
  for_each_in_cone(work, [&](NodeId i) {
    const NodeId g = adjoint[i];
    if (g == no_node || arena.is_constant(g, 0.0)) return;
    poll();
    pull_back(arena, adjoint, guards, i, g, guards.empty() ? Guard{} : guards[i]);
  });
  return read(work);
}

}  // namespace

std::vector<SymbolAdjoint> symbol_adjoints(Arena& arena, NodeId root) {
  return reverse_walk(arena, root, [&](const ReverseWorkspace& work) {
    std::vector<SymbolAdjoint> result;
    for_each_in_cone(work, [&](NodeId i) {
      const Node& node = arena.node(i);
      if (node.op != Op::var || work.adjoint[i] == no_node) return;
      const std::uint32_t slot = node.slot;  // read first: apply_guard may grow the node list
      // case 4: a symbol reached only through untaken branches gets an exact 0.
      const NodeId guarded = work.guards.empty()
                                 ? work.adjoint[i]
                                 : apply_guard(arena, work.guards[i], work.adjoint[i]);
      result.push_back({slot, guarded});
    });
    std::sort(result.begin(), result.end(), [](const SymbolAdjoint& x, const SymbolAdjoint& y) {
      return x.slot < y.slot;
    });
    return result;
  });
}

std::vector<NodeId> leaf_adjoints(Arena& arena, NodeId root, std::span<const NodeId> leaves) {
  return reverse_walk(arena, root, [&](const ReverseWorkspace& work) {
    std::vector<NodeId> result;
    result.reserve(leaves.size());
    for (NodeId leaf : leaves) {
      // Outside the cone the table holds no_node.
      const NodeId adjoint = leaf < work.adjoint.size() ? work.adjoint[leaf] : no_node;
      // case 4, as for symbols: a leaf reached only through untaken branches gets an exact 0.
      const bool guarded = adjoint != no_node && !work.guards.empty();
      result.push_back(guarded ? apply_guard(arena, work.guards[leaf], adjoint) : adjoint);
    }
    return result;
  });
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
