// The derivative rule of every one-operand operation: one small function
// each, named in the partial column of the operation table (base/ops.hpp)
// and looked up by operation code in `unary_rules`.
//
// d/dx op(x) at the points where the formula meets a special value, by case
// (tests: derive_test.cpp, UnaryPartial.CaseN...):
//   case 1  abs at x = +-0     g * sign(+-0) = g * (+0) = 0
//   case 2  sign, any x        the literal 0: structurally zero, the zero node
//   case 3  sqrt at x = +0     g * (1 / (2 * 0)) = +inf
//   case 4  log at x = +0      g * (1 / 0) = +inf
// Each case's value is the contract users rely on; change it only with its test.
//
// The kink of abs, argued once: the candidates at 0 are 0 (the middle of the
// subdifferential [-1, 1]), +1 or -1 (one-sided), and NaN. We take 0: it is
// what g * sign(x) gives with no extra node, it keeps |x| stationary at its
// minimum (an optimiser stops there), and it agrees with max/min, whose tie
// splits g in halves.
//
// tan, exp, sqrt, cbrt and tanh reuse the node's own value f instead of
// recomputing the function.
#include <cassert>

#include "derive/derive.hpp"
#include "derive/derive_internal.hpp"

namespace vor::rt {
namespace {

using namespace rules;

// Binary64 values of ln 10 and 2 / sqrt(pi).
constexpr double ln_10 = 2.302585092994046;
constexpr double two_over_sqrt_pi = 1.1283791670955126;

// g * (1 / denominator).
Expr times_reciprocal(const Expr& g, const Expr& denominator) {
  Expr reciprocal = div(lit(1.0), denominator);
  return mul(g, reciprocal);
}

// (1 + (-x)) * (1 + x), the 1 - x^2 of asin, acos and atanh.
Expr one_minus_square(const Expr& x) {
  Expr minus_x = neg(x);
  Expr left = add(lit(1.0), minus_x);
  Expr right = add(lit(1.0), x);
  return mul(left, right);
}

// One rule per operation, g * d op(x)/dx; f is the node op(x).
Expr d_neg(const Expr& g, const Expr&, const Expr&) { return neg(g); }

Expr d_abs(const Expr& g, const Expr& x, const Expr&) {
  Expr sign = call(Op::sign, x);  // case 1
  return mul(g, sign);
}

Expr d_sign(const Expr&, const Expr&, const Expr&) { return lit(0.0); }  // case 2

Expr d_sin(const Expr& g, const Expr& x, const Expr&) {
  Expr cos = call(Op::cos, x);
  return mul(g, cos);
}

Expr d_cos(const Expr& g, const Expr& x, const Expr&) {
  Expr sin = call(Op::sin, x);
  Expr minus_sin = neg(sin);
  return mul(g, minus_sin);
}

Expr d_exp(const Expr& g, const Expr&, const Expr& f) { return mul(g, f); }

Expr d_tan(const Expr& g, const Expr&, const Expr& f) {
  Expr square = mul(f, f);
  Expr secant_squared = add(lit(1.0), square);
  return mul(g, secant_squared);
}

Expr d_log(const Expr& g, const Expr& x, const Expr&) {
  return times_reciprocal(g, x);  // case 4
}

Expr d_log10(const Expr& g, const Expr& x, const Expr&) {
  Expr scaled = mul(x, lit(ln_10));
  return times_reciprocal(g, scaled);
}

Expr d_sqrt(const Expr& g, const Expr&, const Expr& f) {
  Expr twice = mul(lit(2.0), f);
  return times_reciprocal(g, twice);  // case 3
}

Expr d_cbrt(const Expr& g, const Expr&, const Expr& f) {
  Expr thrice = mul(lit(3.0), f);
  Expr denominator = mul(thrice, f);
  return times_reciprocal(g, denominator);
}

Expr d_asin(const Expr& g, const Expr& x, const Expr&) {
  Expr root = call(Op::sqrt, one_minus_square(x));
  return times_reciprocal(g, root);
}

Expr d_acos(const Expr& g, const Expr& x, const Expr&) {
  Expr root = call(Op::sqrt, one_minus_square(x));
  Expr reciprocal = div(lit(-1.0), root);
  return mul(g, reciprocal);
}

Expr d_atan(const Expr& g, const Expr& x, const Expr&) {
  Expr square = mul(x, x);
  Expr denominator = add(lit(1.0), square);
  return times_reciprocal(g, denominator);
}

Expr d_sinh(const Expr& g, const Expr& x, const Expr&) {
  Expr cosh = call(Op::cosh, x);
  return mul(g, cosh);
}

Expr d_cosh(const Expr& g, const Expr& x, const Expr&) {
  Expr sinh = call(Op::sinh, x);
  return mul(g, sinh);
}

Expr d_tanh(const Expr& g, const Expr&, const Expr& f) {
  Expr square = mul(f, f);
  Expr minus_square = neg(square);
  Expr sech_squared = add(lit(1.0), minus_square);
  return mul(g, sech_squared);
}

Expr d_asinh(const Expr& g, const Expr& x, const Expr&) {
  Expr square = mul(x, x);
  Expr radicand = add(square, lit(1.0));
  Expr root = call(Op::sqrt, radicand);
  return times_reciprocal(g, root);
}

Expr d_acosh(const Expr& g, const Expr& x, const Expr&) {
  Expr below = add(x, lit(-1.0));
  Expr root_below = call(Op::sqrt, below);
  Expr above = add(x, lit(1.0));
  Expr root_above = call(Op::sqrt, above);
  Expr denominator = mul(root_below, root_above);
  return times_reciprocal(g, denominator);
}

Expr d_atanh(const Expr& g, const Expr& x, const Expr&) {
  return times_reciprocal(g, one_minus_square(x));
}

Expr d_erf(const Expr& g, const Expr& x, const Expr&) {
  Expr square = mul(x, x);
  Expr minus_square = neg(square);
  Expr gaussian = call(Op::exp, minus_square);
  Expr density = mul(lit(two_over_sqrt_pi), gaussian);
  return mul(g, density);
}

// The rule of each one-operand operation, by operation code: the partial
// column of the operation table.
#define VOR_UNARY_PARTIAL_0(partial) nullptr
#define VOR_UNARY_PARTIAL_1(partial) &partial
#define VOR_UNARY_PARTIAL_2(partial) nullptr
#define VOR_UNARY_PARTIAL_3(partial) nullptr
#define VOR_UNARY_PARTIAL(code, label, arity, comm, value, partial, ...) \
  VOR_UNARY_PARTIAL_##arity(partial),
constexpr std::array<UnaryRule, op_count> unary_rules{VOR_OPERATIONS(VOR_UNARY_PARTIAL)};
#undef VOR_UNARY_PARTIAL
static_assert(covers_arity(unary_rules, 1), "every one-operand operation has exactly one rule");

}  // namespace

Expr unary_partial(Op op, const Expr& g, const Expr& x, const Expr& f) {
  UnaryRule rule = unary_rules[index(op)];
  assert(rule != nullptr && "unary_partial needs a one-operand operation");
  return rule != nullptr ? rule(g, x, f) : lit(0.0);
}

}  // namespace vor::rt
