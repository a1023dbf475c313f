// Which nodes some root depends on: one bit per node, set for the roots and,
// walking ids downward once, for every operand of a set node. One backward pass
// suffices because operands precede their users.
//
//   auto live = live_nodes(arena.nodes(), roots);
//   for (auto i = live.find_first(); i != live.npos; i = live.find_next(i)) ...
#pragma once

#include <boost/dynamic_bitset.hpp>
#include <span>
#include <vector>

#include "base/node.hpp"

namespace vor::rt {

using NodeSet = boost::dynamic_bitset<unsigned long>;

// Over the first nodes.size() nodes; roots must be below that.
NodeSet live_nodes(std::span<const Node> nodes, std::span<const NodeId> roots);

}  // namespace vor::rt
