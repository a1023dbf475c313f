// The arena's node list: contents kept across its growth from the heap into
// a mapping of its own and across remappings, copies and moves; and an arena
// whose list crosses those boundaries interns as before.
#include "graph/node_list.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "graph/arena.hpp"

namespace vor::rt {
namespace {

Node numbered(std::size_t i) {
  return Node{Op::constant, no_node, no_node, no_node, static_cast<double>(i), 0};
}

bool holds_numbers(std::span<const Node> nodes, std::size_t count) {
  if (nodes.size() != count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (nodes[i].value != static_cast<double>(i)) return false;
  }
  return true;
}

TEST(NodeList, KeepsItsNodesAcrossEveryGrowth) {
  // Past the heap (mapped_bytes), then through three remappings.
  const std::size_t count = 8 * NodeList::mapped_bytes / sizeof(Node) + 3;
  NodeList nodes;
  std::size_t capacity = nodes.capacity(), growths = 0;
  for (std::size_t i = 0; i < count; ++i) {
    nodes.push_back(numbered(i));
    if (nodes.capacity() != capacity) {
      ++growths;
      capacity = nodes.capacity();
      ASSERT_TRUE(holds_numbers(nodes, i + 1)) << "after growing to " << capacity;
    }
  }
  EXPECT_GE(growths, 10u);
  EXPECT_TRUE(holds_numbers(nodes, count));

  NodeList copy = nodes;  // a mapped list copied
  NodeList moved = std::move(nodes);
  EXPECT_TRUE(holds_numbers(copy, count));
  EXPECT_TRUE(holds_numbers(moved, count));
  EXPECT_TRUE(nodes.empty());
  nodes = std::move(copy);  // the moved-from list takes a mapping again
  nodes.push_back(numbered(count));
  EXPECT_TRUE(holds_numbers(nodes, count + 1));

  NodeList small;
  small.push_back(numbered(0));
  small = moved;  // a heap list replaced by a mapped one
  EXPECT_TRUE(holds_numbers(small, count));
  small.assign(std::span(moved).first(2));
  EXPECT_TRUE(holds_numbers(small, 2));
}

TEST(NodeList, ArenaInternsAcrossTheMappingBoundary) {
  Arena arena;
  const std::size_t count = 3 * NodeList::mapped_bytes / sizeof(Node);
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(arena.constant_node(static_cast<double>(i)), static_cast<NodeId>(i));
  }
  for (std::size_t i = 0; i < count; i += 997) {
    EXPECT_EQ(arena.constant_node(static_cast<double>(i)), static_cast<NodeId>(i));
  }
  EXPECT_EQ(arena.node_count(), count);
  Arena copy;
  copy.adopt(arena.nodes(), arena.symbols());
  EXPECT_EQ(copy.constant_node(static_cast<double>(count - 1)), static_cast<NodeId>(count - 1));
  EXPECT_EQ(copy.node_count(), count);
}

}  // namespace
}  // namespace vor::rt
