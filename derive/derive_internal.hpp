// Private to the derivative builders (derive/derive_*.cpp, derive/*plan*.cpp and
// derive/hessian_*.cpp): short spellings of the Expr primitives, so that each
// rule reads like its formula, and the rule-table types.
//
// Build order is part of a rule: it decides which node is interned first and
// so the ids users see in listings and archives. Every rule therefore builds
// its sub-expressions one statement at a time, inner first, left to right,
// never as nested calls whose argument order the compiler may choose.
//
//   Expr s = call(Op::sin, x);     // sin(x)
//   Expr c = neg(s);               // -sin(x)
//   return mul(g, c);              // g * (-sin(x))
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "graph/expr.hpp"

namespace vor::rt::rules {

inline Expr lit(double value) { return Expr::literal(value); }
inline Expr handle(Arena& arena, NodeId node) { return Expr::handle(&arena, node); }

inline Expr call(Op op, const Expr& x) { return unary(op, x); }
inline Expr neg(const Expr& x) { return unary(Op::neg, x); }
inline Expr add(const Expr& x, const Expr& y) { return binary(Op::add, x, y); }
inline Expr mul(const Expr& x, const Expr& y) { return binary(Op::mul, x, y); }
inline Expr div(const Expr& x, const Expr& y) { return binary(Op::div, x, y); }
inline Expr le(const Expr& x, const Expr& y) { return binary(Op::le, x, y); }
inline Expr select(const Expr& c, const Expr& t, const Expr& e) {
  return ternary(Op::select, c, t, e);
}

// g * d op(x)/dx; f is the node op(x).
using UnaryRule = Expr (*)(const Expr& g, const Expr& x, const Expr& f);
// (g * d/dx, g * d/dy) of f = op(x, y).
using BinaryRule = std::pair<Expr, Expr> (*)(const Expr& g,
                                             const Expr& x,
                                             const Expr& y,
                                             const Expr& f);

constexpr std::size_t index(Op op) { return static_cast<std::size_t>(op); }

// How an operation combines its operands' derivatives and dependency sets:
// the hessian column of the operation table (base/ops.hpp describes each
// class). The Jacobian plan reads it for the operands a derivative flows
// into, the Hessian pattern for how the operands' sets interact.
//
//   if (hessian_class(node.op) == HessianClass::none) ...  // no derivative flows
enum class HessianClass : std::uint8_t {
  none,
  symbol,
  pass,
  self,
  sum,
  product,
  quotient,
  coupled,
  branch
};

#define VOR_HESSIAN_CLASS(code, label, arity, comm, value, partial, hessian, ...) \
  HessianClass::hessian,
inline constexpr std::array<HessianClass, op_count> hessian_classes{
    VOR_OPERATIONS(VOR_HESSIAN_CLASS)};
#undef VOR_HESSIAN_CLASS

constexpr HessianClass hessian_class(Op op) { return hessian_classes[index(op)]; }

// True when exactly the operations of arity `operands` have a rule.
template <class Rule>
constexpr bool covers_arity(const std::array<Rule, op_count>& table, std::uint64_t operands) {
  for (std::size_t i = 0; i < op_count; ++i) {
    if ((table[i] != nullptr) != (ops[i].arity == operands)) return false;
  }
  return true;
}

// The partial column names no rule for three-operand rows: select's adjoint,
// g routed to the branch taken, is written in derive_reverse.cpp and
// derive_forward.cpp.
static_assert(std::ranges::count(ops, std::uint64_t{3}, &OpInfo::arity) == 1 &&
                  arity(Op::select) == 3,
              "select is the one three-operand operation");

}  // namespace vor::rt::rules
