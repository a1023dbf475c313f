#include "graph/arena.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "graph/rewrite.hpp"
#include "graph/scalar.hpp"

namespace vor::rt {
namespace {

// The payload of a key: the value's bits for a constant, the slot otherwise.
std::uint64_t payload(const Node& node) {
  return node.op == Op::constant ? std::bit_cast<std::uint64_t>(node.value) : node.slot;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  std::uint64_t t = h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  t *= 0xff51afd7ed558ccdull;
  return t ^ (t >> 33);
}

// Fast in-memory hash of a key; never persisted.
std::uint64_t key_hash(const Node& node) {
  std::uint64_t h = static_cast<std::uint64_t>(node.op);
  h = mix(h, node.a);
  h = mix(h, node.b);
  h = mix(h, node.c);
  return mix(h, payload(node));
}

bool same_key(const Node& x, const Node& y) {
  return x.op == y.op && x.a == y.a && x.b == y.b && x.c == y.c && payload(x) == payload(y);
}

// The intern table is an open-addressing table with linear probing, kept at
// most half full: every probe finds at least 2n + 2 slots for n nodes (the
// table grows first), so probe runs stay short and a lookup reads few node
// records.
bool index_fits(std::size_t slots, std::size_t n) { return slots >= 2 * n + 2; }

// Table length for n nodes: at least 2n + 2 slots, a power of two, 64 minimum.
std::size_t index_length(std::size_t n) {
  return std::max<std::size_t>(64, std::bit_ceil(2 * n + 2));
}

// A table of millions of slots is filled at once and then read at random:
// huge pages, where the system grants them on request, save its faults and
// most of its address translations. Only whole huge pages inside the block
// are advised; refused advice changes nothing.
void advise_huge_pages([[maybe_unused]] void* block, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__)
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto first = (reinterpret_cast<std::uintptr_t>(block) + huge - 1) & ~(huge - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(huge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace

void Arena::rebuild_index(std::size_t slots) {
  // The old table goes first: the new one is filled from the node list, and
  // both at once would raise the peak by the old table's size. (Assigning
  // `{}` would keep the capacity: it assigns an empty initializer list.)
  // Marked empty first: a failed allocation leaves an empty table, which the
  // next probe rebuilds.
  index_ = std::vector<NodeId>();
  mark_indexed(0);
  index_.reserve(slots);
  advise_huge_pages(index_.data(), slots * sizeof(NodeId));
  index_.assign(slots, no_node);
  place_unindexed();
}

void Arena::place_unindexed() {
  const std::size_t mask = index_.size() - 1;
  // Each node lands in a slot at random: the slot of the node `ahead` ids on
  // is fetched into the cache while this one is placed, and waits in `homes`
  // until then, so each key is hashed once. No key is compared: every node
  // past indexed_ differs from all others (see intern).
  constexpr std::size_t ahead = 16;
  const std::size_t count = nodes_.size();
  std::size_t homes[ahead];
  const std::size_t first = indexed_;
  for (std::size_t k = 0; k < ahead && first + k < count; ++k) {
    homes[k] = key_hash(nodes_[first + k]) & mask;
    __builtin_prefetch(&index_[homes[k]], 1);
  }
  for (std::size_t id = first; id < count; ++id) {
    std::size_t& home = homes[(id - first) % ahead];
    std::size_t slot = home;
    if (id + ahead < count) {
      home = key_hash(nodes_[id + ahead]) & mask;
      __builtin_prefetch(&index_[home], 1);
    }
    while (index_[slot] != no_node) slot = (slot + 1) & mask;
    index_[slot] = static_cast<NodeId>(id);
  }
  mark_indexed(count);
}

void Arena::mark_indexed(std::size_t count) noexcept {
  indexed_ = count;
  probe_ready_ = count == nodes_.size() && index_fits(index_.size(), count) ? count : no_count;
}

void Arena::update_index() {
  const std::size_t n = nodes_.size();
  if (!index_fits(index_.size(), n)) {
    rebuild_index(index_length(n));
  } else {
    place_unindexed();
  }
}

void Arena::reindex() { rebuild_index(index_length(nodes_.size())); }

void Arena::prefetch(const Node& node) const noexcept {
  if (index_.empty()) return;
  __builtin_prefetch(index_.data() + (key_hash(node) & (index_.size() - 1)), 1);
}

void Arena::prefetch_occupant(const Node& node) const noexcept {
  if (index_.empty()) return;
  const NodeId id = index_[key_hash(node) & (index_.size() - 1)];
  if (id != no_node) __builtin_prefetch(&nodes_[id]);
}

void Arena::reserve(std::size_t extra) {
  const std::size_t n = nodes_.size() + extra;
  if (!index_fits(index_.size(), n)) rebuild_index(index_length(n));
}

void Arena::truncate(std::size_t count) {
  assert(count <= nodes_.size());
  assert(std::ranges::all_of(symbol_nodes_, [count](NodeId id) { return id < count; }));
  assert(std::ranges::all_of(parameter_nodes_, [count](NodeId id) { return id < count; }));
  if (count == nodes_.size()) return;
  nodes_.truncate(count);
  // The table names the dropped ids: rebuild it, or, when it would be large,
  // leave the smallest empty one, which the next intern finds short of
  // 2n + 2 slots and rebuilds before probing (as after release_index).
  if (index_length(count) <= kept_index_slots) {
    reindex();
  } else {
    index_ = std::vector<NodeId>(index_length(0), no_node);
    mark_indexed(0);  // the next probe places every node again
  }
}

void Arena::isolate(std::size_t shared) noexcept {
  assert(!isolated_ && shared <= nodes_.size());
  isolated_ = true;
  shared_ = shared;
  isolated_from_ = nodes_.size();
}

void Arena::end_isolation() noexcept {
  isolated_ = false;
  shared_ = isolated_from_ = 0;
}

void Arena::release_index() noexcept {
  if (index_.size() <= kept_index_slots) return;
  // Back to the smallest table, every slot empty: the next probe finds it
  // short of 2n + 2 slots and rebuilds it first. Shrinking in place needs no
  // new block to succeed (a failed shrink keeps the old one).
  index_.resize(index_length(0));
  std::ranges::fill(index_, no_node);
  index_.shrink_to_fit();
  mark_indexed(0);
}

NodeId Arena::intern(const Node& node) {
  const std::size_t n = nodes_.size();
  // A node using the last node appended is new (a node only uses nodes made
  // before it, so none uses the last one yet): it is appended without
  // touching the table, and placed there by the next probe (update_index),
  // in one sequential pass with the others appended so. Chains (sums,
  // products, the derivative builders' accumulations) are made of such
  // nodes; a chain the table is rebuilt or released after is never placed
  // one by one. Two such nodes never share a key, nor one with an older
  // node, so placing them compares no keys either.
  const auto last = static_cast<NodeId>(n - 1);
  if (n != 0 && (node.a == last || node.b == last || node.c == last)) {
    nodes_.push_back(node);
    return static_cast<NodeId>(n);
  }
  if (n != probe_ready_) update_index();
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = key_hash(node) & mask;
  for (;;) {
    NodeId id = index_[slot];
    if (id == no_node) {
      nodes_.push_back(node);
      index_[slot] = static_cast<NodeId>(n);
      mark_indexed(n + 1);
      return static_cast<NodeId>(n);
    }
    if (same_key(nodes_[id], node) && (id < shared_ || id >= isolated_from_)) return id;
    slot = (slot + 1) & mask;
  }
}

NodeId Arena::constant_node(double value) {
  return intern(Node{Op::constant, no_node, no_node, no_node, value, 0});
}

NodeId Arena::rewrite(Op op, NodeId a, NodeId b) {
  const RewriteFamily family = rewrite_families[static_cast<std::size_t>(op)];
  if (family == RewriteFamily::none) return no_node;
  // The operands' fields, read once. Only the result of the rule that holds
  // may grow the node list, and nothing reads these after it.
  const Node& first = nodes_[a];
  const Node none{};
  const Node& second = b != no_node ? nodes_[b] : none;
  const bool a_constant = first.op == Op::constant,
             b_constant = b != no_node && second.op == Op::constant;
  const RuleRange range = rewrite_ranges[static_cast<std::size_t>(family)];
  for (std::size_t row = range.first; row < range.last; ++row) {
    const RewriteRule& rule = rewrite_rules[row];
    bool holds = false;
    switch (rule.test) {
      case RewriteTest::a_is_zero: holds = a_constant && first.value == 0.0; break;
      case RewriteTest::b_is_zero: holds = b_constant && second.value == 0.0; break;
      case RewriteTest::a_is_one: holds = a_constant && first.value == 1.0; break;
      case RewriteTest::b_is_one: holds = b_constant && second.value == 1.0; break;
      case RewriteTest::a_is_b: holds = a == b; break;
      case RewriteTest::b_is_two: holds = b_constant && second.value == 2.0; break;
      case RewriteTest::a_is_x_over_b: holds = first.op == Op::div && first.b == b; break;
      case RewriteTest::b_is_x_over_a:
        holds = b != no_node && second.op == Op::div && second.b == a;
        break;
      case RewriteTest::a_is_negation: holds = first.op == Op::neg; break;
    }
    if (!holds) continue;
    const NodeId first_of_a = first.a, first_of_b = second.a;
    switch (rule.result) {
      case RewriteResult::zero: return constant_node(0.0);
      case RewriteResult::one: return constant_node(1.0);
      case RewriteResult::a: return a;
      case RewriteResult::b: return b;
      case RewriteResult::first_of_a: return first_of_a;
      case RewriteResult::first_of_b: return first_of_b;
      case RewriteResult::operand_of_a: return first_of_a;
      case RewriteResult::a_times_a: return make(Op::mul, a, a);
    }
  }
  return no_node;
}

NodeId Arena::make(Op op, NodeId a, NodeId b, NodeId c) {
  assert(a == no_node || a < nodes_.size());
  assert(b == no_node || b < nodes_.size());
  assert(c == no_node || c < nodes_.size());
  if (c != no_node) {
    // select: equal branches, then a constant condition (NaN counts as true).
    if (b == c) return b;
    if (is_constant(a)) return nodes_[a].value == 0.0 ? c : b;
    return intern(Node{op, a, b, c, 0.0, 0});
  }
  const auto operands = arity(op);
  if (operands == 1 && is_constant(a)) return constant_node(fold(op, nodes_[a].value));
  if (operands == 2 && is_constant(a) && is_constant(b)) {
    return constant_node(fold(op, nodes_[a].value, nodes_[b].value));
  }
  if (NodeId rewritten = rewrite(op, a, b); rewritten != no_node) return rewritten;
  if (is_commutative(op) && b != no_node && b < a) std::swap(a, b);
  return intern(Node{op, a, b, no_node, 0.0, 0});
}

namespace {

// The first name of the sorted `names` not below `name`.
auto lower_bound_of(const std::vector<std::string>& names, std::string_view name) {
  return std::lower_bound(
      names.begin(), names.end(), name, [](const std::string& s, std::string_view n) {
        return std::string_view(s) < n;
      });
}

}  // namespace

// Inserts `name` at its rank among the sorted `names`, with a new leaf `op`
// whose slot is that rank. The leaves after it move up by one rank; their
// nodes follow in place. No stale index entry can match the new node: every
// node of `op` with slot >= position has just moved above it, and keys are
// compared on the current fields.
NodeId Arena::insert_leaf(Op op,
                          std::vector<std::string>& names,
                          std::vector<NodeId>& leaves,
                          std::string_view name) {
  const auto at = lower_bound_of(names, name);
  const auto position = static_cast<std::size_t>(at - names.begin());
  names.insert(at, std::string(name));
  for (std::size_t i = position; i < leaves.size(); ++i) {
    if (leaves[i] != no_node) ++nodes_[leaves[i]].slot;
  }
  NodeId id =
      intern(Node{op, no_node, no_node, no_node, 0.0, static_cast<std::uint32_t>(position)});
  leaves.insert(leaves.begin() + static_cast<std::ptrdiff_t>(position), id);
  return id;
}

NodeId Arena::symbol(std::string_view name) {
  const auto at = lower_bound_of(symbols_, name);
  if (at != symbols_.end() && *at == name)
    return symbol_nodes_[static_cast<std::size_t>(at - symbols_.begin())];
  if (!parameters_.empty()) {
    const auto known = lower_bound_of(parameters_, name);
    if (known != parameters_.end() && *known == name) {
      return parameter_nodes_[static_cast<std::size_t>(known - parameters_.begin())];
    }
  }
  if (sealed_) return no_node;
  return insert_leaf(Op::var, symbols_, symbol_nodes_, name);
}

bool Arena::is_symbol(std::string_view name) const {
  const auto at = lower_bound_of(symbols_, name);
  return at != symbols_.end() && *at == name;
}

NodeId Arena::parameter(std::string_view name) {
  const auto at = lower_bound_of(parameters_, name);
  if (at != parameters_.end() && *at == name) {
    return parameter_nodes_[static_cast<std::size_t>(at - parameters_.begin())];
  }
  if (sealed_ || is_symbol(name)) return no_node;
  return insert_leaf(Op::param, parameters_, parameter_nodes_, name);
}

void Arena::adopt(std::span<const Node> nodes,
                  std::vector<std::string> symbols,
                  std::vector<std::string> parameters) {
  nodes_.assign(nodes);
  symbols_ = std::move(symbols);
  symbol_nodes_.assign(symbols_.size(), no_node);
  parameters_ = std::move(parameters);
  parameter_nodes_.assign(parameters_.size(), no_node);
  for (NodeId id = 0; id < nodes_.size(); ++id) {
    if (nodes_[id].op == Op::var) symbol_nodes_[nodes_[id].slot] = id;
    if (nodes_[id].op == Op::param) parameter_nodes_[nodes_[id].slot] = id;
  }
  // A large table is left to the first intern, which may never come: a loaded
  // equation whose plans were saved with it makes no nodes. Until then the
  // table is the smallest one, empty.
  if (index_length(nodes_.size()) <= kept_index_slots) {
    reindex();
  } else {
    index_ = std::vector<NodeId>(index_length(0), no_node);
    mark_indexed(0);
  }
  sealed_ = true;
}

}  // namespace vor::rt
