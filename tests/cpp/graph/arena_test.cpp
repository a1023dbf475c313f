// Interning, table sizing, folding, the rewrite table, operand ordering and
// symbols of the arena.
#include "graph/arena.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

namespace vor::rt {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(Arena, InternsEqualNodesOnce) {
  Arena arena;
  NodeId two = arena.constant_node(2.0);
  EXPECT_EQ(arena.constant_node(2.0), two);
  NodeId x = arena.symbol("x"), y = arena.symbol("y");
  EXPECT_EQ(arena.make(Op::add, x, y), arena.make(Op::add, y, x));
  EXPECT_NE(arena.make(Op::div, x, y), arena.make(Op::div, y, x));
  EXPECT_EQ(arena.make(Op::sin, x), arena.make(Op::sin, x));
  EXPECT_EQ(arena.symbol("x"), x);
}

// An isolated builder meets the shared prefix and its own nodes, never the
// nodes made between the two, and makes the same relative ids whatever was
// made there: the second window's nodes repeat the first's at an offset.
TEST(Arena, IsolatedLookupsSkipNodesOutsideTheWindow) {
  Arena arena;
  const NodeId x = arena.symbol("x"), y = arena.symbol("y");
  const NodeId shared = arena.make(Op::mul, x, y);
  const std::size_t prefix = arena.node_count();
  auto build = [&] {
    const std::size_t first = arena.node_count();
    arena.isolate(prefix);
    EXPECT_TRUE(arena.is_isolated());
    EXPECT_EQ(arena.make(Op::mul, y, x), shared);  // the prefix is seen
    const NodeId s = arena.make(Op::sin, shared);
    const NodeId sum = arena.make(Op::add, s, x);
    EXPECT_EQ(arena.make(Op::sin, shared), s);  // and its own nodes
    EXPECT_EQ(arena.constant_node(3.0), arena.constant_node(3.0));
    arena.end_isolation();
    return std::vector<std::size_t>{s - first, sum - first, arena.node_count() - first};
  };
  const std::vector<std::size_t> first = build();
  const NodeId between = arena.make(Op::cos, x);  // another builder's node
  const std::vector<std::size_t> second = build();
  EXPECT_EQ(first, second);
  EXPECT_EQ(arena.node_count(), prefix + 2 * first.back() + 1);
  EXPECT_FALSE(arena.is_isolated());
  // Outside a window every node is seen again.
  EXPECT_EQ(arena.make(Op::cos, x), between);
  EXPECT_LT(arena.make(Op::sin, shared), arena.node_count());
}

TEST(Arena, ConstantsAreKeyedByBitPattern) {
  Arena arena;
  NodeId plus = arena.constant_node(0.0);
  NodeId minus = arena.constant_node(-0.0);
  EXPECT_NE(plus, minus);
  EXPECT_TRUE(std::signbit(arena.node(minus).value));
  EXPECT_EQ(arena.constant_node(-0.0), minus);
  NodeId first_nan = arena.constant_node(nan);
  EXPECT_EQ(arena.constant_node(nan), first_nan);
  // The choice holds across table rebuilds too.
  for (int i = 0; i < 200; ++i) arena.constant_node(i + 0.5);
  EXPECT_EQ(arena.constant_node(-0.0), minus);
  EXPECT_EQ(arena.constant_node(nan), first_nan);
}

TEST(Arena, TableHas64SlotsUntilThe32ndNode) {
  Arena arena;
  EXPECT_EQ(arena.index_size(), 0u);
  arena.constant_node(0.0);
  EXPECT_EQ(arena.index_size(), 64u);
  for (int i = 1; i < 32; ++i) arena.constant_node(i);
  EXPECT_EQ(arena.node_count(), 32u);
  EXPECT_EQ(arena.index_size(), 64u);
  // The call that finds 32 nodes rebuilds before probing, even on a hit.
  EXPECT_EQ(arena.constant_node(5.0), 5u);
  EXPECT_EQ(arena.index_size(), 128u);
  for (int i = 32; i < 1000; ++i) arena.constant_node(i);
  EXPECT_GE(arena.index_size(), 2 * arena.node_count());
  EXPECT_TRUE(std::has_single_bit(arena.index_size()));
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(arena.constant_node(i), static_cast<NodeId>(i));
}

TEST(Arena, FoldsOperationsOnConstants) {
  Arena arena;
  auto c = [&](double v) { return arena.constant_node(v); };
  EXPECT_EQ(arena.node(arena.make(Op::add, c(2), c(3))).value, 5.0);
  EXPECT_TRUE(std::isnan(arena.node(arena.make(Op::sqrt, c(-1))).value));
  EXPECT_EQ(arena.node(arena.make(Op::lt, c(1), c(2))).value, 1.0);
  EXPECT_EQ(arena.node(arena.make(Op::lt, c(2), c(1))).value, 0.0);
  EXPECT_TRUE(arena.is_constant(arena.make(Op::max, c(0.0), c(-0.0)), 0.0));
}

TEST(Arena, SelectShortcuts) {
  Arena arena;
  NodeId x = arena.symbol("x"), y = arena.symbol("y"), z = arena.symbol("z");
  EXPECT_EQ(arena.make(Op::select, z, x, x), x);
  EXPECT_EQ(arena.make(Op::select, arena.constant_node(0.0), x, y), y);
  EXPECT_EQ(arena.make(Op::select, arena.constant_node(-0.0), x, y), y);
  EXPECT_EQ(arena.make(Op::select, arena.constant_node(nan), x, y), x);
  EXPECT_EQ(arena.make(Op::select, arena.constant_node(2.0), x, y), x);
  // Not reordered: the branches keep their places.
  NodeId s = arena.make(Op::select, z, y, x);
  EXPECT_EQ(arena.node(s).b, y);
  EXPECT_EQ(arena.node(s).c, x);
}

// Rewrite golden rows: each rule by number, the operands, and the expected
// result as a node shape.
TEST(Rewrites, EveryRuleHasItsGoldenShape) {
  Arena arena;
  const NodeId x = arena.symbol("x"), y = arena.symbol("y");
  const NodeId zero = arena.constant_node(0.0), minus_zero = arena.constant_node(-0.0);
  const NodeId one = arena.constant_node(1.0), two = arena.constant_node(2.0);
  const NodeId x_over_y = arena.make(Op::div, x, y), neg_x = arena.make(Op::neg, x);
  struct Row {
    int rule;
    Op op;
    NodeId a, b;
    NodeId expected;  // no_node: checked by shape below
  };
  const Row rows[] = {
      {1, Op::mul, zero, x, zero},
      {2, Op::mul, x, minus_zero, zero},
      {3, Op::mul, one, x, x},
      {4, Op::mul, x, one, x},
      {5, Op::mul, x_over_y, y, x},
      {6, Op::mul, y, x_over_y, x},
      {7, Op::add, minus_zero, x, x},
      {8, Op::add, x, zero, x},
      {9, Op::div, y, y, one},
      {10, Op::div, zero, x, zero},
      {11, Op::div, x, one, x},
      {12, Op::pow, x, minus_zero, one},
      {13, Op::pow, x, one, x},
      {14, Op::pow, x, two, no_node},
      {15, Op::neg, neg_x, no_node, x},
  };
  for (const Row& row : rows) {
    NodeId got = arena.make(row.op, row.a, row.b);
    if (row.expected != no_node) {
      EXPECT_EQ(got, row.expected) << "rule " << row.rule;
    } else {
      EXPECT_EQ(arena.node(got).op, Op::mul) << "rule " << row.rule;
      EXPECT_EQ(arena.node(got).a, x);
      EXPECT_EQ(arena.node(got).b, x);
    }
  }
  // NaN is never the constant 0 or 1, so nothing rewrites.
  NodeId nan_node = arena.constant_node(nan);
  EXPECT_EQ(arena.node(arena.make(Op::mul, x, nan_node)).op, Op::mul);
  // Rule 6 reaches into the second operand: x * (y / x) is y.
  EXPECT_EQ(arena.make(Op::mul, x, arena.make(Op::div, y, x)), y);
}

TEST(Arena, SymbolsAreRenumberedByRankWithIdsKept) {
  Arena arena;
  NodeId y = arena.symbol("y");
  NodeId x = arena.symbol("x");
  NodeId a = arena.symbol("a");
  EXPECT_EQ(arena.node(a).slot, 0u);
  EXPECT_EQ(arena.node(x).slot, 1u);
  EXPECT_EQ(arena.node(y).slot, 2u);
  EXPECT_EQ(y, 0u);
  EXPECT_EQ(arena.symbols(), (std::vector<std::string>{"a", "x", "y"}));
  EXPECT_EQ(arena.symbol_nodes(), (std::vector<NodeId>{a, x, y}));
  // Renumbered var nodes are still found after a rebuild of the table.
  arena.reindex();
  EXPECT_EQ(arena.symbol("y"), y);
}

TEST(Arena, SymbolsSortBytewise) {
  Arena arena;
  for (const char* name : {"b", "B", "\xc3\xa9", "a_1", "a", "_"}) arena.symbol(name);
  EXPECT_EQ(arena.symbols(), (std::vector<std::string>{"B", "_", "a", "a_1", "b", "\xc3\xa9"}));
}

TEST(Arena, SealedArenaRefusesNewSymbolsOnly) {
  Arena arena;
  NodeId x = arena.symbol("x");
  arena.seal();
  EXPECT_EQ(arena.symbol("y"), no_node);
  EXPECT_EQ(arena.symbol("x"), x);
  EXPECT_EQ(arena.symbol_count(), 1u);
  NodeId s = arena.make(Op::sin, x);
  EXPECT_EQ(arena.node(s).op, Op::sin);
}

TEST(Arena, AdoptRebuildsLookupsAndSeals) {
  Arena source;
  NodeId y = source.symbol("y");
  NodeId x = source.symbol("x");
  NodeId sum = source.make(Op::add, x, y);
  Arena copy;
  copy.adopt(source.nodes(), source.symbols());
  EXPECT_TRUE(copy.is_sealed());
  EXPECT_EQ(copy.symbol("x"), x);
  EXPECT_EQ(copy.symbol("y"), y);
  EXPECT_EQ(copy.make(Op::add, y, x), sum);
}

// A large table shrunk between builds is rebuilt by the next intern, which
// finds every node again (no duplicate is appended) and leaves the table at
// most half full; small tables are kept. Adopting a large node list leaves
// the table to the first intern.
TEST(Arena, ReleasedTableIsRebuiltByTheNextIntern) {
  Arena small;
  small.constant_node(1.0);
  small.release_index();
  EXPECT_EQ(small.index_size(), 64u);

  Arena arena;
  const int count = static_cast<int>(Arena::kept_index_slots / 2) + 1;  // a table of 2^21 slots
  for (int i = 0; i < count; ++i) arena.constant_node(i);
  ASSERT_GT(arena.index_size(), Arena::kept_index_slots);
  arena.release_index();
  EXPECT_EQ(arena.index_size(), 64u);
  EXPECT_EQ(arena.constant_node(7.0), 7u);
  EXPECT_GE(arena.index_size(), 2 * arena.node_count() + 2);
  EXPECT_TRUE(std::has_single_bit(arena.index_size()));
  arena.release_index();
  for (int i = 0; i < count; ++i) ASSERT_EQ(arena.constant_node(i), static_cast<NodeId>(i));
  EXPECT_EQ(arena.node_count(), static_cast<std::size_t>(count));

  Arena copy;
  copy.adopt(arena.nodes(), {});
  EXPECT_EQ(copy.index_size(), 64u);
  EXPECT_EQ(copy.constant_node(count - 1.0), static_cast<NodeId>(count - 1));
  EXPECT_EQ(copy.constant_node(-1.0), static_cast<NodeId>(count));
}

// Parameters are leaves apart from the symbols: sorted among themselves (a
// new one renumbers those after it), found by symbol() once declared, and
// refused for a name that is a symbol or once sealed.
TEST(Arena, ParametersAreSortedLeavesApartFromTheSymbols) {
  Arena arena;
  const NodeId x = arena.symbol("x");
  const NodeId k = arena.parameter("k");
  const NodeId a = arena.parameter("a");
  EXPECT_EQ(arena.parameters(), (std::vector<std::string>{"a", "k"}));
  EXPECT_EQ(arena.node(a).op, Op::param);
  EXPECT_EQ(arena.node(a).slot, 0u);
  EXPECT_EQ(arena.node(k).slot, 1u);  // moved up by "a"
  EXPECT_EQ(arena.symbol("k"), k);    // var("k") reads the parameter
  EXPECT_EQ(arena.parameter("k"), k);
  EXPECT_EQ(arena.symbols(), (std::vector<std::string>{"x"}));
  EXPECT_EQ(arena.parameter("x"), no_node);  // a symbol already
  EXPECT_EQ(arena.node(x).slot, 0u);
  // Two parameters and a symbol with one slot are three nodes.
  EXPECT_NE(arena.make(Op::mul, a, x), arena.make(Op::mul, k, x));
  arena.seal();
  EXPECT_EQ(arena.parameter("b"), no_node);
  Arena copy;
  copy.adopt(arena.nodes(), arena.symbols(), arena.parameters());
  EXPECT_EQ(copy.parameter("k"), k);
  EXPECT_EQ(copy.symbol("a"), a);
}

// A node using the last node appended is appended without comparing keys;
// made again (its operand no longer the last node) it is found. Reserving
// room rebuilds the table once, at least half empty for the extra nodes, and
// every node is found after it; prefetching changes nothing.
TEST(Arena, ChainsAppendAndReservedTablesFindEveryNode) {
  Arena arena;
  const NodeId x = arena.symbol("x");
  std::vector<NodeId> chain{x};
  for (int i = 0; i < 300; ++i) chain.push_back(arena.make(Op::add, chain.back(), x));
  EXPECT_EQ(arena.node_count(), 301u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(arena.make(Op::add, chain[i], x), chain[i + 1]);
  EXPECT_EQ(arena.node_count(), 301u);

  arena.reserve(5000);
  const std::size_t slots = arena.index_size();
  EXPECT_GE(slots, 2 * (301u + 5000u) + 2);
  arena.prefetch(Node{Op::add, x, chain.back(), no_node, 0.0, 0});
  arena.prefetch_occupant(Node{Op::constant, no_node, no_node, no_node, 2.5, 0});
  for (int i = 0; i < 5000; ++i) chain.push_back(arena.make(Op::mul, chain.back(), x));
  EXPECT_EQ(arena.index_size(), slots);  // no rebuild while the reserved nodes are made
  for (int i = 0; i < 300; ++i) ASSERT_EQ(arena.make(Op::add, chain[i], x), chain[i + 1]);
  EXPECT_EQ(arena.node_count(), 5301u);
}

// Nodes appended without a probe wait outside the table: the next probe
// places them (in place, or by growing the table when they would fill it past
// half) and finds each of them, and a released table is rebuilt with them.
// Their ids are the ones a table kept up to date would give.
TEST(Arena, ChainNodesArePlacedByTheNextProbe) {
  for (const int length : {20, 5000}) {  // room in the 64-slot table, and growth
    Arena arena;
    const NodeId x = arena.symbol("x");
    const NodeId two = arena.constant_node(2.0);
    std::vector<NodeId> chain{two};
    for (int i = 0; i < length; ++i) chain.push_back(arena.make(Op::add, chain.back(), x));
    EXPECT_EQ(arena.indexed_count(), 2u);
    EXPECT_EQ(arena.index_size(), 64u);
    // A probe that finds a node: every chain node is placed first.
    EXPECT_EQ(arena.make(Op::add, two, x), chain[1]);
    EXPECT_EQ(arena.indexed_count(), arena.node_count());
    EXPECT_GE(arena.index_size(), 2 * arena.node_count() + 2);
    for (int i = 0; i < length; ++i) ASSERT_EQ(arena.make(Op::add, chain[i], x), chain[i + 1]);
    EXPECT_EQ(arena.node_count(), static_cast<std::size_t>(length) + 2);
    // A second chain off a new constant, then a new node.
    const NodeId three = arena.constant_node(3.0);
    NodeId tail = three;
    for (int i = 0; i < length; ++i) tail = arena.make(Op::mul, tail, x);
    EXPECT_EQ(arena.indexed_count(), static_cast<std::size_t>(length) + 3);
    const NodeId y = arena.symbol("y");
    EXPECT_EQ(y, static_cast<NodeId>(2 * length + 3));
    EXPECT_EQ(arena.make(Op::mul, arena.make(Op::mul, three, x), x),
              static_cast<NodeId>(length + 4));
    EXPECT_EQ(arena.node_count(), static_cast<std::size_t>(2 * length) + 4);
  }

  // A released table is rebuilt with the chain, which was never placed.
  Arena arena;
  const NodeId x = arena.symbol("x");
  const int count = static_cast<int>(Arena::kept_index_slots / 2) + 1;
  for (int i = 0; i < count; ++i) arena.constant_node(i);
  std::vector<NodeId> chain{arena.constant_node(-1.0)};
  for (int i = 0; i < 1000; ++i) chain.push_back(arena.make(Op::div, chain.back(), x));
  ASSERT_LT(arena.indexed_count(), arena.node_count());
  arena.release_index();
  EXPECT_EQ(arena.indexed_count(), 0u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(arena.make(Op::div, chain[i], x), chain[i + 1]);
  EXPECT_EQ(arena.constant_node(count - 1.0), static_cast<NodeId>(count));
  EXPECT_EQ(arena.node_count(), static_cast<std::size_t>(count) + 1002);
}

}  // namespace
}  // namespace vor::rt
