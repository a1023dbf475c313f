// The node record every arena, sealed graph and sweep shares, and the typed id
// that names a node inside one arena.
//
// Invariants every producer keeps and every consumer relies on:
//   * nodes are only appended, so a NodeId stays valid for the arena's life;
//   * every operand of node i is smaller than i: ascending id is a topological
//     order, one forward pass evaluates, one backward pass accumulates adjoints;
//   * operand fields beyond the arity hold no_node, `value` is 0.0 except in a
//     constant, `slot` is 0 except in var (symbol index) and seed (seed index).
//
//   Node n{Op::add, x, y};                 // x + y
//   if (vor::arity(n.op) == 2) use(n.a, n.b);
#pragma once

#include <cstdint>

#include "base/errc.hpp"
#include "base/ops.hpp"

namespace vor {

using NodeId = std::uint32_t;
inline constexpr NodeId no_node = 0xFFFFFFFFu;

struct Node {
  Op op = Op::constant;
  NodeId a = no_node;
  NodeId b = no_node;
  NodeId c = no_node;
  double value = 0.0;
  std::uint32_t slot = 0;
};
static_assert(sizeof(Node) == 32);

}  // namespace vor
