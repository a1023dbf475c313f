/*
 * Applies operations to expression values: a failed operand is passed on first, operands that are
 * all literals are folded without an arena, and otherwise every operand becomes a node of one
 * shared arena.
 */
#include "graph/expr.hpp"

#include "graph/scalar.hpp"

namespace vor::rt {
namespace {

// A node handle of an arena other than `arena`.
bool is_foreign(const Expr& e, const Arena* arena) {
  return e.arena != nullptr && e.arena != arena;
}

}  // namespace

NodeId node_of(const Expr& e, Arena& arena) {
  return e.arena != nullptr ? e.node : arena.constant_node(e.value);
}

Expr unary(Op op, const Expr& x) {
  if (x.failed) return Expr::failure(x.code);
  if (x.arena != nullptr) return Expr::handle(x.arena, x.arena->make(op, x.node));
  return Expr::literal(fold(op, x.value));
}

Expr binary(Op op, const Expr& x, const Expr& y) {
  if (x.failed) return Expr::failure(x.code);
  if (y.failed) return Expr::failure(y.code);
  // When x has an arena it is the one chosen, so only y can turn out foreign below.
  Arena* arena = x.arena != nullptr ? x.arena : y.arena;
  if (arena == nullptr) return Expr::literal(fold(op, x.value, y.value));
  if (is_foreign(y, arena)) return Expr::failure(errc::no_graph);
  // Separate statements pin the order; as arguments of make, the two calls could run in either
  // order and change the ids.
  NodeId nb = node_of(y, *arena);
  NodeId na = node_of(x, *arena);
  return Expr::handle(arena, arena->make(op, na, nb));
}

Expr ternary(Op op, const Expr& x, const Expr& y, const Expr& z) {
  for (const Expr* e : {&x, &y, &z}) {
    if (e->failed) return Expr::failure(e->code);
  }
  // With x literal, y in arena A and z in arena B, A is chosen and z fails the check below.
  Arena* arena = x.arena != nullptr ? x.arena : (y.arena != nullptr ? y.arena : z.arena);
  if (arena == nullptr) return Expr::literal(fold(op, x.value, y.value, z.value));
  if (is_foreign(x, arena) || is_foreign(y, arena) || is_foreign(z, arena)) {
    return Expr::failure(errc::no_graph);
  }
  NodeId nz = node_of(z, *arena);
  NodeId ny = node_of(y, *arena);
  NodeId nx = node_of(x, *arena);
  return Expr::handle(arena, arena->make(op, nx, ny, nz));
}

}  // namespace vor::rt
