// The walk from a parse tree into an arena: names the source's symbols in the
// arena first, then rebuilds every tree node with the expression primitives,
// so folding, interning and rewriting apply exactly as for Python-built
// expressions. Numeric subtrees fold on the spot: "2*3" walks to the literal 6
// and makes no node.
//
//   auto ast = text::parse("x * y + sin(z)");
//   if (!ast) return std::unexpected(ast.error());
//   std::expected<Expr, errc> value = walk(arena, *ast);
#pragma once

#include <expected>
#include <span>

#include "graph/expr.hpp"
#include "vor/text.hpp"

namespace vor::rt {

// The value of ast.root in `arena`, or the code that refuses the tree.
// Throws Interrupted when the interrupt source asks it to stop
// (base/interrupt.hpp): the arena then holds the nodes made so far, so the
// caller drops it (equation() walks into a fresh one).
std::expected<Expr, errc> walk(Arena& arena, const text::Ast& ast);

// The value of one tree node, given the values of all earlier tree nodes and
// of the source's symbols.
std::expected<Expr, errc> walk_node(const text::Ast& ast,
                                    std::span<const Expr> values,
                                    std::span<const Expr> symbols,
                                    const text::AstNode& node);

}  // namespace vor::rt
