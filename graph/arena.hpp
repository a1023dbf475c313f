// Arena: the arena that owns the nodes of one family of expressions. Every
// node made by Python expressions, text sources and the derivative builders
// goes through it. It
//   * interns nodes, so structurally equal nodes exist once (hash-consing);
//   * folds operations on constant nodes into constants (graph/scalar.hpp);
//   * applies the fifteen algebraic rewrites of graph/rewrite.hpp;
//   * orders the operands of commutative operations, so a*b and b*a are one node;
//   * keeps its symbols sorted bytewise, so a symbol's index is its rank;
//   * keeps its parameters, inputs that are never differentiated, apart from
//     the symbols and sorted the same way: a `param` node's slot is its
//     parameter's rank. A name is a symbol or a parameter, never both: once
//     a name is a parameter, symbol(name) returns its param node (so a model
//     or text naming it with var() reads the parameter).
//
// Sealing makes the symbol list final; nodes may still be appended (derivative
// nodes are).
//
// The intern table costs 8 to 16 bytes a node (4-byte slots, at most half
// full), as much as a third of what a large arena holds, and it is only
// needed while nodes are made. So a large table goes back to the smallest
// one, 64 empty slots, between builds (release_index: the evaluation plan
// calls it once an equation's model or a derivative plan is done), and the
// next probe, finding it short, rebuilds it from the node list before it
// probes, at most half full as always; a model that makes no more nodes
// never pays for it again. Tables of up to `kept_index_slots` are kept, so
// small models never rebuild. Nodes are only appended and every operand
// precedes its user.
// A node one of whose operands is the last node appended is new, so intern
// appends it without a probe and leaves it out of the table: nodes
// [0, indexed_) are in the table, and the next probe places the rest first,
// in one sequential pass (or a rebuild, when they would fill it past half).
// A chain of 10^6 such nodes (a sum, a product, an accumulation of the
// derivative builders) thus costs no table access while it is built, and
// none at all when the table is released or rebuilt before the next probe.
// The nodes live in a NodeList (graph/node_list.hpp), which grows without
// copying; a large one is resident only as far as it is filled.
// A builder may run isolated (isolate / end_isolation): its lookups then
// find only the nodes below a shared prefix and the nodes made since it
// began, so the nodes it makes (their keys, and their ids relative to its
// first one) do not depend on which other builders ran before it. Nodes
// another builder made are left out even when they have the same key: the
// arena may then hold one key more than once (each copy a valid node).
//
//   Arena arena;
//   NodeId x = arena.symbol("x");
//   NodeId two = arena.constant_node(2.0);
//   NodeId sum = arena.make(Op::add, two, x);   // same id as make(add, x, two)
//   NodeId k = arena.parameter("k");            // symbol("k") now gives k too
//   arena.seal();                               // symbol("y") now gives no_node
//
// Constants: the key of a constant node is the bit pattern of its value, for
// hashing and for comparison alike. So +0.0 and -0.0 are two nodes (each keeps
// its sign when evaluated), and NaN constants with one bit pattern share a node.
//
// No lock: every mutation runs with the Python interpreter lock held.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/node.hpp"
#include "graph/node_list.hpp"

namespace vor::rt {

class Arena {
 public:
  // The id of the node with the same key, appending `node` when there is none.
  NodeId intern(const Node& node);
  // The constant node of `value` (keyed by its bit pattern).
  NodeId constant_node(double value);
  // The node for op(a, b, c) after select shortcuts, folding, rewriting and
  // commutative ordering. Absent operands are no_node; c only for select.
  NodeId make(Op op, NodeId a, NodeId b = no_node, NodeId c = no_node);
  // The var node of `name`, creating the symbol while the arena is open;
  // no_node for a new name once sealed.
  NodeId symbol(std::string_view name);
  // The param node of `name`, creating the parameter while the arena is
  // open; no_node for a new name once sealed, and for a name that is a
  // symbol already (is_symbol).
  NodeId parameter(std::string_view name);
  bool is_symbol(std::string_view name) const;
  // Takes a copy of a node list and the symbol and parameter lists read from
  // a file, rebuilds the lookup tables and seals. Every var slot must be
  // below symbols.size() and every param slot below parameters.size().
  void adopt(std::span<const Node> nodes,
             std::vector<std::string> symbols,
             std::vector<std::string> parameters = {});
  // Rebuilds the intern table from the node list.
  void reindex();
  // Makes the intern table fit `extra` more nodes, rebuilding it now (at
  // most once) rather than at each doubling while they are made. For the
  // builders that know how many nodes a call may make (matvec).
  void reserve(std::size_t extra);
  // Brings the table slot where the probe for `node`'s key starts into the
  // cache; changes nothing. For builders that know a later key (a matrix's
  // next constant and the nodes it makes) while they make the current one.
  void prefetch(const Node& node) const noexcept;
  // Then, once that slot is in the cache, the node record it holds, which
  // the probe compares keys with.
  void prefetch_occupant(const Node& node) const noexcept;
  // Takes back every node from `count` on (count <= node_count()), as if
  // they had never been made: a derivative builder that stops half way
  // (an interrupt, a failed allocation) leaves the arena as it found it.
  // Symbols and parameters are never taken back: no var or param node may lie
  // at or above `count`.
  void truncate(std::size_t count);
  // Shrinks the intern table to 64 empty slots if it has more than
  // kept_index_slots; the next probe rebuilds it. Lookups and ids are unchanged.
  void release_index() noexcept;
  static constexpr std::size_t kept_index_slots = std::size_t{1} << 20;  // 4 MiB

  // Until end_isolation, lookups see nodes [0, shared) and those from the
  // current node count on; one window at a time (shared <= node_count()).
  void isolate(std::size_t shared) noexcept;
  void end_isolation() noexcept;
  bool is_isolated() const noexcept { return isolated_; }

  void seal() noexcept { sealed_ = true; }
  // Undoes seal(), for derivatives built while a model still runs on the
  // arena (derive/model_derivatives.hpp): no equation backs it yet, and
  // those derivatives name nodes, not symbol slots, so a symbol named after
  // them changes nothing they built.
  void unseal() noexcept { sealed_ = false; }
  bool is_sealed() const noexcept { return sealed_; }

  // Every node, by id. Valid until the next node is appended.
  std::span<const Node> nodes() const noexcept { return nodes_; }
  const Node& node(NodeId id) const { return nodes_[id]; }
  std::size_t node_count() const noexcept { return nodes_.size(); }
  const std::vector<std::string>& symbols() const noexcept { return symbols_; }
  const std::vector<NodeId>& symbol_nodes() const noexcept { return symbol_nodes_; }
  std::size_t symbol_count() const noexcept { return symbols_.size(); }
  const std::vector<std::string>& parameters() const noexcept { return parameters_; }
  const std::vector<NodeId>& parameter_nodes() const noexcept { return parameter_nodes_; }
  std::size_t parameter_count() const noexcept { return parameters_.size(); }
  // The intern table's slots; 0 before the first node.
  std::size_t index_size() const noexcept { return index_.size(); }
  // How many nodes, from id 0 on, the table holds; the others are placed by
  // the next probe.
  std::size_t indexed_count() const noexcept { return indexed_; }

  bool is_constant(NodeId id) const { return nodes_[id].op == Op::constant; }
  // A constant node whose value compares equal to k (so -0.0 counts as 0).
  bool is_constant(NodeId id, double k) const {
    return id != no_node && nodes_[id].op == Op::constant && nodes_[id].value == k;
  }

 private:
  // A table of `slots` empty slots, then every node placed in it.
  void rebuild_index(std::size_t slots);
  // Places nodes [indexed_, node_count()) in the table, which has room.
  void place_unindexed();
  // Places them, or rebuilds the table first when it has fewer than
  // 2n + 2 slots for n nodes.
  void update_index();
  NodeId insert_leaf(Op op,
                     std::vector<std::string>& names,
                     std::vector<NodeId>& leaves,
                     std::string_view name);
  NodeId rewrite(Op op, NodeId a, NodeId b);

  NodeList nodes_;
  std::vector<NodeId> index_;
  // Nodes [0, indexed_) are in index_. probe_ready_ is the node count at
  // which a probe may start at once (every node placed, room for one more),
  // no_count when there is none: one comparison on the lookup path.
  void mark_indexed(std::size_t count) noexcept;
  static constexpr std::size_t no_count = ~std::size_t{0};
  std::size_t indexed_ = 0;
  std::size_t probe_ready_ = no_count;
  // The isolation window: ids below shared_ or from isolated_from_ on are
  // visible to lookups; both 0 (every id) outside isolate().
  std::size_t shared_ = 0;
  std::size_t isolated_from_ = 0;
  bool isolated_ = false;
  std::vector<std::string> symbols_;
  std::vector<NodeId> symbol_nodes_;
  std::vector<std::string> parameters_;
  std::vector<NodeId> parameter_nodes_;
  bool sealed_ = false;
};

using ArenaPtr = std::shared_ptr<Arena>;

}  // namespace vor::rt
