// Symbolic first-order differentiation. Derivatives are never numbers here:
// every derivative is a node (or a literal) made in the same arena as the
// function, through the arena's interning `make`, so it folds, rewrites and
// shares like any model node, and the one interpreter evaluates it later.
//
//   * unary_partial / binary_partials / pow_partials: the rule of every
//     operation, g times the partial of op with respect to each operand;
//   * adjoints: reverse mode, one root against every symbol (gradients,
//     Jacobian rows, vjp, and applied twice, Hessians);
//   * tangents: forward mode, seed tangents pushed to the roots (jvp);
//   * weighted_sum: sum_k seed(k) * node(k), a product with a direction that
//     is not known at build time (seed nodes read the inputs after the
//     symbols and parameters, so one plan serves every direction);
//   * vjp_plan / jvp_plan: the two first-order product plans.
//
// Parameters (param nodes) are inputs no plan runs along: the plans list no
// adjoint, tangent or Hessian entry for one, and forward mode gives them the
// zero tangent, as constants. Only a model that asks for a derivative along
// a parameter gets one (derive/model_derivatives.hpp), read from the
// reverse walk's table by node or seeded in forward mode.
//
// Every builder that appends nodes seals the arena first, so no symbol can be
// added once derivatives exist. Building a plan twice appends nothing the
// second time: interning finds the same nodes. Walks are iterative.
//
//   Arena arena;
//   NodeId x = arena.symbol("x"), y = arena.symbol("y");
//   NodeId f = arena.make(Op::mul, x, y);
//   Adjoints grad = adjoints(arena, f);   // by_symbol = {y, x}
//   ProductPlan jvp = jvp_plan(arena, std::array{f});  // product[0] = y*v0 + x*v1
//
// No lock: every builder runs with the Python interpreter lock held.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "graph/arena.hpp"
#include "graph/expr.hpp"

namespace vor::rt {

// g * d op(x)/dx for a one-operand operation; f is the node op(x) itself,
// reused by the rules of tan, exp, sqrt, cbrt and tanh. g is an adjoint, or
// the literal 1 in forward mode. The literal 0 for an operation without a rule.
Expr unary_partial(Op op, const Expr& g, const Expr& x, const Expr& f);

// (g * d/dx, g * d/dy) of f = op(x, y); pow delegates to pow_partials and
// hypot reuses f. Comparisons give two literal zeros.
std::pair<Expr, Expr> binary_partials(
    Op op, const Expr& g, const Expr& x, const Expr& y, const Expr& f);

// The guarded partials of f = pow(x, y); see the case table in derive_binary.cpp.
std::pair<Expr, Expr> pow_partials(const Expr& g, const Expr& x, const Expr& y, const Expr& f);

// Adds contribution e into table[k]: a constant zero (either sign) adds
// nothing; otherwise the new sum is add(existing sum, e).
void accumulate(Arena& arena, std::vector<NodeId>& table, NodeId k, const Expr& e);

// d root / d symbol for every symbol, in the arena's symbol order; the zero
// node (interned constant 0.0) where structurally zero. The walk sums the
// contributions with `accumulate`'s rule, and keeps the contributions that
// came through a select's branch behind that select's condition, so a
// branch not taken contributes an exact 0, never 0 times its own partials
// (which may be NaN there: sqrt(x) below select(x > 0, sqrt(x), 0) at x = -1).
struct Adjoints {
  NodeId root = no_node;
  std::vector<NodeId> by_symbol;
};
Adjoints adjoints(Arena& arena, NodeId root);

// The same derivatives, listed only for the symbols that have an adjoint, by
// ascending symbol index. The walk costs time in the size of the root's cone,
// not of the arena, so a Jacobian of many small outputs stays linear.
struct SymbolAdjoint {
  std::uint32_t slot;
  NodeId adjoint;
};
std::vector<SymbolAdjoint> symbol_adjoints(Arena& arena, NodeId root);

// The same walk, read by node: d root / d leaf for each of `leaves` (any
// nodes of no operands: symbols of every kind), no_node where the root does
// not reach it. The nodes made are symbol_adjoints', whatever is read.
std::vector<NodeId> leaf_adjoints(Arena& arena, NodeId root, std::span<const NodeId> leaves);

// The reverse walks reuse per-thread tables of a word and a bit per arena
// node between calls (and a list of the cone while it is under one id per
// 64 below the root; larger cones are read from the bits); the plan builders
// free them once their last walk is done when they are large (over half a
// million nodes), so a built plan of a large model holds no scratch, and
// smaller ones are kept for the next plan.
void release_reverse_workspace() noexcept;

// The tangent of each root, in root order, given the seed node of each
// symbol (seeds[i] for symbol i) and, for a product along parameters (a
// derivative a model asks for), of each parameter (parameter_seeds[i] for
// parameter i). Without parameter seeds a parameter's tangent is the zero
// node, as a constant's: the plans never run along parameters. Paths through
// sign, lt and le end in the zero node. A select's tangent selects between
// its branches' tangents, so the tangent of a branch not taken (NaN, say) is
// never picked.
std::vector<NodeId> tangents(Arena& arena,
                             std::span<const NodeId> roots,
                             std::span<const NodeId> seeds,
                             std::span<const NodeId> parameter_seeds = {});

// seed(0)*node(0) + node(1)*seed(1) + ..., nested to the left; the literal 0
// for an empty list.
Expr weighted_sum(Arena& arena, std::span<const NodeId> nodes);

// The interned seed node that reads seed input `slot`.
NodeId seed_node(Arena& arena, std::uint32_t slot);

// A first-order product: `value` the roots, `product` the product nodes.
//   vjp: one seed per output (weight w_k), product = w^T J, one node per symbol;
//   jvp: one seed per symbol (component v_i), product = J v, one node per root.
struct ProductPlan {
  std::vector<NodeId> value;
  std::vector<NodeId> product;
};
ProductPlan vjp_plan(Arena& arena, std::span<const NodeId> roots);
ProductPlan jvp_plan(Arena& arena, std::span<const NodeId> roots);

}  // namespace vor::rt
