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
//
// Memory. Sets and pattern rows are sorted index lists while they are small
// and n-bit sets once they hold more than n/32 indices, where a bitset is the
// smaller of the two; so the pattern costs memory in its entries, not n^2
// bits, and a dependency set costs at most n/8 bytes. A node's set is shared
// with a user that passes it on unchanged, taken over by the user that reads
// it last, and dropped after its last live user has read it: the sets held at
// once are those of the walk's frontier. The pattern and every set are the
// same whichever form they take, so the colouring is too.
#include <algorithm>
#include <array>
#include <boost/dynamic_bitset.hpp>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>

#include "base/interrupt.hpp"
#include "derive/derive_internal.hpp"
#include "derive/hessian_plan.hpp"
#include "graph/liveness.hpp"

namespace vor::rt {
namespace {

// A set of symbol indices below n: ascending `items`, or `bits` once dense.
class SymbolSet {
 public:
  using Bits = boost::dynamic_bitset<std::uint64_t>;

  static SymbolSet single(std::uint32_t symbol) {
    SymbolSet set;
    set.items_.push_back(symbol);
    return set;
  }

  bool empty() const noexcept { return !dense() && items_.empty(); }
  bool dense() const noexcept { return bits_.size() != 0; }

  // Calls visit(i) for every index, ascending.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    if (!dense()) {
      for (std::uint32_t i : items_) visit(i);
      return;
    }
    for (auto i = bits_.find_first(); i != Bits::npos; i = bits_.find_next(i)) {
      visit(static_cast<std::uint32_t>(i));
    }
  }

  // this |= other, for sets over n symbols. `scratch` is reused between calls.
  void merge(const SymbolSet& other, std::size_t n, std::vector<std::uint32_t>& scratch) {
    if (other.empty() || &other == this) return;
    if (other.dense()) {
      if (!dense()) become_dense(n);
      bits_ |= other.bits_;
      return;
    }
    if (dense()) {
      for (std::uint32_t i : other.items_) bits_.set(i);
      return;
    }
    if (items_.empty() || other.items_.front() > items_.back()) {
      items_.insert(items_.end(), other.items_.begin(), other.items_.end());
    } else {
      scratch.clear();
      std::ranges::set_union(items_, other.items_, std::back_inserter(scratch));
      if (scratch.size() == items_.size()) return;  // nothing new
      items_.swap(scratch);
    }
    if (items_.size() > n / 32) become_dense(n);
  }

  // The indices in a compressed column (ascending).
  void append_to(std::vector<std::uint32_t>& out) const {
    if (!dense()) {
      out.insert(out.end(), items_.begin(), items_.end());
      return;
    }
    for_each([&](std::uint32_t i) { out.push_back(i); });
  }

 private:
  void become_dense(std::size_t n) {
    bits_.resize(n);
    for (std::uint32_t i : items_) bits_.set(i);
    items_ = std::vector<std::uint32_t>();  // frees the list (`= {}` keeps its capacity)
  }

  std::vector<std::uint32_t> items_;
  Bits bits_;
};

using SetPtr = std::shared_ptr<SymbolSet>;

// The rows of the pattern under construction, and the scratch list merges use.
struct Rows {
  std::size_t n;
  std::vector<SymbolSet> row;
  std::vector<std::uint32_t> scratch;

  // interact(A, B): every a in A gains B, every b in B gains A.
  void interact(const SymbolSet& left, const SymbolSet& right) {
    left.for_each([&](std::uint32_t a) { row[a].merge(right, n, scratch); });
    right.for_each([&](std::uint32_t b) { row[b].merge(left, n, scratch); });
  }
};

using rules::hessian_classes;
using rules::HessianClass;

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

// The dependency sets the walk holds, by rank among the live nodes, and
// how many reads of each are still to come.
struct Frontier {
  std::vector<SetPtr> deps;
  std::vector<std::uint32_t> users;
  std::uint32_t* rank = nullptr;  // by node id: rank among the live nodes

  SetPtr& of(NodeId id) { return deps[rank[id]]; }
  bool read_last(NodeId id) const { return users[rank[id]] == 1; }
};

// The union of the sets of operands a and b: one of them shared when the
// other adds nothing, else one taken over and merged into when this node
// reads it last and nobody else holds it (the walk's slot and `left` or
// `right` are its only owners), else a copy of the left one.
SetPtr unite(Frontier& frontier, NodeId a, NodeId b, std::size_t n, Rows& rows) {
  SetPtr left = frontier.of(a), right = frontier.of(b);
  if (!left || left->empty() || left == right) return right ? right : left;
  if (!right || right->empty()) return left;
  const bool take_left = frontier.read_last(a) && left.use_count() == 2;
  const bool take_right = frontier.read_last(b) && right.use_count() == 2;
  if (take_right && !take_left) std::swap(left, right);
  SetPtr result = take_left || take_right ? left : std::make_shared<SymbolSet>(*left);
  result->merge(*right, n, rows.scratch);
  return result;
}

// The dependency set of `node`, after adding its interactions to `rows`.
// A dispatch switch, one case per Hessian class.
SetPtr propagate(const Node& node, Frontier& frontier, std::size_t n, Rows& rows) {
  switch (hessian_classes[static_cast<std::size_t>(node.op)]) {
    case HessianClass::none:  // constants, seeds; a comparison has no derivative
      return nullptr;
    case HessianClass::symbol: return std::make_shared<SymbolSet>(SymbolSet::single(node.slot));
    case HessianClass::pass: return frontier.of(node.a);
    case HessianClass::self: {
      SetPtr inner = frontier.of(node.a);
      if (inner) rows.interact(*inner, *inner);  // cases 3 and 4
      return inner;
    }
    case HessianClass::sum: return unite(frontier, node.a, node.b, n, rows);
    case HessianClass::product:
      if (frontier.of(node.a) && frontier.of(node.b)) {
        rows.interact(*frontier.of(node.a), *frontier.of(node.b));  // cases 1 and 2
      }
      return unite(frontier, node.a, node.b, n, rows);
    case HessianClass::quotient:
      if (frontier.of(node.b)) {
        if (frontier.of(node.a)) rows.interact(*frontier.of(node.a), *frontier.of(node.b));
        rows.interact(*frontier.of(node.b), *frontier.of(node.b));
      }
      return unite(frontier, node.a, node.b, n, rows);
    case HessianClass::coupled: {
      SetPtr both = unite(frontier, node.a, node.b, n, rows);
      if (both) rows.interact(*both, *both);
      return both;
    }
    case HessianClass::branch:  // the condition is ignored: its derivative never flows
      return unite(frontier, node.b, node.c, n, rows);
  }
  return nullptr;
}

// Propagates the sets over `live` (ascending node ids, every operand of a
// listed node listed), whose ranks `rank` holds by node id, adding the
// interactions to `rows`.
void walk(std::span<const Node> nodes,
          std::span<const NodeId> live,
          std::uint32_t* rank,
          Rows& rows) {
  Frontier frontier;
  frontier.rank = rank;
  const auto count = static_cast<std::uint32_t>(live.size());
  frontier.users.assign(count, 0);
  frontier.deps.resize(count);
  for (NodeId i : live) {
    for (NodeId operand : {nodes[i].a, nodes[i].b, nodes[i].c}) {
      if (operand != no_node) ++frontier.users[frontier.rank[operand]];
    }
  }
  // A node's interactions may touch every row: polled more often than a walk.
  InterruptPoll poll(256);
  for (NodeId i : live) {
    poll();
    SetPtr set = propagate(nodes[i], frontier, rows.n, rows);
    for (NodeId operand : {nodes[i].a, nodes[i].b, nodes[i].c}) {
      if (operand != no_node && --frontier.users[frontier.rank[operand]] == 0) {
        frontier.of(operand).reset();
      }
    }
    frontier.of(i) = std::move(set);
  }
}

}  // namespace

SparsePattern hessian_pattern(const Arena& arena, NodeId root) {
  const std::size_t n = arena.symbol_count();
  // Every node the root reads lies at or below it, so the walk's tables
  // (the live bits, a rank per node) stop at the root, not at the arena's
  // end: the Hessians of a later output never pay for the earlier ones' nodes.
  const std::span<const Node> nodes = std::span(arena.nodes()).first(std::size_t{root} + 1);
  const NodeSet live_bits = live_nodes(nodes, std::span(&root, 1));
  std::vector<NodeId> live;
  std::vector<std::uint32_t> rank(nodes.size(), 0);
  for (auto i = live_bits.find_first(); i != NodeSet::npos; i = live_bits.find_next(i)) {
    rank[i] = static_cast<std::uint32_t>(live.size());
    live.push_back(static_cast<NodeId>(i));
  }
  Rows rows{n, std::vector<SymbolSet>(n), {}};
  walk(nodes, live, rank.data(), rows);
  // case 5: a constant root leaves every row empty
  SparsePattern pattern;
  pattern.columns = n;
  pattern.rowptr.reserve(n + 1);
  pattern.rowptr.push_back(0);
  for (SymbolSet& row : rows.row) {
    row.append_to(pattern.col);
    row = SymbolSet();
    pattern.rowptr.push_back(pattern.col.size());
  }
  pattern.col.shrink_to_fit();
  return pattern;
}

// The tables one output's walk needs, kept from one output to the next: a
// stamp and a rank per node (written for the cone alone), the cone, and a
// row per symbol (only the rows of the cone's symbols are touched, and they
// are emptied again after each output).
struct ConePatterns::State {
  State(const Arena& arena) : arena(arena), rows{arena.symbol_count(), {}, {}} {
    rows.row.resize(arena.symbol_count());
  }
  const Arena& arena;
  std::vector<std::uint32_t> stamp, rank;
  std::uint32_t epoch = 0;
  std::vector<NodeId> cone, stack;
  std::vector<std::uint32_t> symbols;
  Rows rows;
};

ConePatterns::ConePatterns(const Arena& arena) : state_(std::make_unique<State>(arena)) {}
ConePatterns::~ConePatterns() = default;

LocalPattern ConePatterns::of(NodeId root) {
  State& s = *state_;
  const std::span<const Node> nodes = s.arena.nodes();
  if (s.stamp.size() < nodes.size()) {
    s.stamp.resize(nodes.size(), 0);
    s.rank.resize(nodes.size(), 0);
  }
  if (++s.epoch == 0) {  // wrapped: no stamp may look current
    std::ranges::fill(s.stamp, 0);
    s.epoch = 1;
  }
  // The cone: every node the root reads, by an iterative search.
  s.cone.clear();
  s.symbols.clear();
  s.stack.assign(1, root);
  s.stamp[root] = s.epoch;
  while (!s.stack.empty()) {
    const NodeId id = s.stack.back();
    s.stack.pop_back();
    s.cone.push_back(id);
    const Node& node = nodes[id];
    if (node.op == Op::var) s.symbols.push_back(node.slot);
    for (NodeId operand : {node.a, node.b, node.c}) {
      if (operand != no_node && s.stamp[operand] != s.epoch) {
        s.stamp[operand] = s.epoch;
        s.stack.push_back(operand);
      }
    }
  }
  // Ascending ids: sorted when the cone is small beside the ids below the
  // root, else read off the stamps in one scan.
  if (s.cone.size() * 16 < std::size_t{root} + 1) {
    std::ranges::sort(s.cone);
  } else {
    s.cone.clear();
    for (NodeId id = 0; id <= root; ++id) {
      if (s.stamp[id] == s.epoch) s.cone.push_back(id);
    }
  }
  std::ranges::sort(s.symbols);
  for (std::size_t r = 0; r < s.cone.size(); ++r) s.rank[s.cone[r]] = static_cast<std::uint32_t>(r);
  walk(nodes, s.cone, s.rank.data(), s.rows);
  // Rows gain entries only for symbols of the cone's var nodes.
  LocalPattern pattern;
  pattern.start.push_back(0);
  for (std::uint32_t symbol : s.symbols) {
    SymbolSet& row = s.rows.row[symbol];
    if (row.empty()) continue;
    pattern.rows.push_back(symbol);
    row.append_to(pattern.col);
    row = SymbolSet();
    pattern.start.push_back(pattern.col.size());
  }
  return pattern;
}

}  // namespace vor::rt
