// Expr: an expression value, in exactly one of three states:
//   * a node handle: `arena` and `node` set;
//   * a literal: a plain number, no arena, no node;
//   * failed: carries an errc `code` instead of a number or node.
// The primitives unary/binary/ternary fold literals on the spot (with the same
// scalar rules as the arena) and otherwise ask the arena to make a node.
// Operands are resolved to nodes last operand first; that order decides which
// constant node is interned first, and so the ids users see.
//
//   Expr x = Expr::handle(&arena, arena.symbol("x"));
//   Expr y = binary(Op::mul, x, Expr::literal(2.0));   // node x * 2
//   Expr z = unary(Op::sin, Expr::literal(0.5));       // literal sin(0.5)
//
// Operands from two different arenas never meet: the operation yields a failed
// value (no_graph) instead of reading a foreign id, and an equation refuses
// failed outputs.
#pragma once

#include "graph/arena.hpp"

namespace vor::rt {

struct Expr {
  Arena* arena = nullptr;  // not owning; null for literals and failures
  NodeId node = no_node;
  double value = 0.0;
  errc code = errc::short_point;  // meaningful only when failed
  bool failed = false;

  static Expr literal(double v) { return Expr{nullptr, no_node, v, errc::short_point, false}; }
  static Expr handle(Arena* a, NodeId n) { return Expr{a, n, 0.0, errc::short_point, false}; }
  static Expr failure(errc c) { return Expr{nullptr, no_node, 0.0, c, true}; }

  bool has_node() const noexcept { return arena != nullptr; }
  bool is_literal() const noexcept { return arena == nullptr && !failed; }
};

// e's node in `arena` (its own node when it has one; the arena is not
// compared), or the constant node of its literal value.
NodeId node_of(const Expr& e, Arena& arena);

Expr unary(Op op, const Expr& x);
Expr binary(Op op, const Expr& x, const Expr& y);
Expr ternary(Op op, const Expr& x, const Expr& y, const Expr& z);

}  // namespace vor::rt
