// The derivative rule of every one-operand operation, one table row each.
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

#include "eval/derive.hpp"
#include "eval/derive_internal.hpp"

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

constexpr auto unary_rules = [] {
  std::array<UnaryRule, op_count> table{};
  table[index(Op::neg)] = [](const Expr& g, const Expr&, const Expr&) { return neg(g); };
  table[index(Op::abs)] = [](const Expr& g, const Expr& x, const Expr&) {
    Expr sign = call(Op::sign, x);  // case 1
    return mul(g, sign);
  };
  table[index(Op::sign)] = [](const Expr&, const Expr&, const Expr&) {
    return lit(0.0);  // case 2
  };
  table[index(Op::sin)] = [](const Expr& g, const Expr& x, const Expr&) {
    Expr cos = call(Op::cos, x);
    return mul(g, cos);
  };
  table[index(Op::cos)] = [](const Expr& g, const Expr& x, const Expr&) {
    Expr sin = call(Op::sin, x);
    Expr minus_sin = neg(sin);
    return mul(g, minus_sin);
  };
  table[index(Op::exp)] = [](const Expr& g, const Expr&, const Expr& f) { return mul(g, f); };
  table[index(Op::tan)] = [](const Expr& g, const Expr&, const Expr& f) {
    Expr square = mul(f, f);
    Expr secant_squared = add(lit(1.0), square);
    return mul(g, secant_squared);
  };
  table[index(Op::log)] = [](const Expr& g, const Expr& x, const Expr&) {
    return times_reciprocal(g, x);  // case 4
  };
  table[index(Op::log10)] = [](const Expr& g, const Expr& x, const Expr&) {
    Expr scaled = mul(x, lit(ln_10));
    return times_reciprocal(g, scaled);
  };
  table[index(Op::sqrt)] = [](const Expr& g, const Expr&, const Expr& f) {
    Expr twice = mul(lit(2.0), f);
    return times_reciprocal(g, twice);  // case 3
  };
  table[index(Op::cbrt)] = [](const Expr& g, const Expr&, const Expr& f) {
    Expr thrice = mul(lit(3.0), f);
    Expr denominator = mul(thrice, f);
    return times_reciprocal(g, denominator);
  };
  table[index(Op::asin)] = [](const Expr& g, const Expr& x, const Expr&) {
    Expr root = call(Op::sqrt, one_minus_square(x));
    return times_reciprocal(g, root);
  };
  table[index(Op::acos)] = [](const Expr& g, const Expr& x, const Expr&) {
    Expr root = call(Op::sqrt, one_minus_square(x));
    Expr reciprocal = div(lit(-1.0), root);
    return mul(g, reciprocal);
  };
  table[index(Op::atan)] = [](const Expr& g, const Expr& x, const Expr&) {
    Expr square = mul(x, x);
    Expr denominator = add(lit(1.0), square);
    return times_reciprocal(g, denominator);
  };
  table[index(Op::sinh)] = [](const Expr& g, const Expr& x, const Expr&) {
    Expr cosh = call(Op::cosh, x);
    return mul(g, cosh);
  };
  table[index(Op::cosh)] = [](const Expr& g, const Expr& x, const Expr&) {
    Expr sinh = call(Op::sinh, x);
    return mul(g, sinh);
  };
  table[index(Op::tanh)] = [](const Expr& g, const Expr&, const Expr& f) {
    Expr square = mul(f, f);
    Expr minus_square = neg(square);
    Expr sech_squared = add(lit(1.0), minus_square);
    return mul(g, sech_squared);
  };
  table[index(Op::asinh)] = [](const Expr& g, const Expr& x, const Expr&) {
    Expr square = mul(x, x);
    Expr radicand = add(square, lit(1.0));
    Expr root = call(Op::sqrt, radicand);
    return times_reciprocal(g, root);
  };
  table[index(Op::acosh)] = [](const Expr& g, const Expr& x, const Expr&) {
    Expr below = add(x, lit(-1.0));
    Expr root_below = call(Op::sqrt, below);
    Expr above = add(x, lit(1.0));
    Expr root_above = call(Op::sqrt, above);
    Expr denominator = mul(root_below, root_above);
    return times_reciprocal(g, denominator);
  };
  table[index(Op::atanh)] = [](const Expr& g, const Expr& x, const Expr&) {
    return times_reciprocal(g, one_minus_square(x));
  };
  table[index(Op::erf)] = [](const Expr& g, const Expr& x, const Expr&) {
    Expr square = mul(x, x);
    Expr minus_square = neg(square);
    Expr gaussian = call(Op::exp, minus_square);
    Expr density = mul(lit(two_over_sqrt_pi), gaussian);
    return mul(g, density);
  };
  return table;
}();
static_assert(covers_arity(unary_rules, 1), "every one-operand operation has exactly one rule");

}  // namespace

Expr unary_partial(Op op, const Expr& g, const Expr& x, const Expr& f) {
  UnaryRule rule = unary_rules[index(op)];
  assert(rule != nullptr && "unary_partial needs a one-operand operation");
  return rule != nullptr ? rule(g, x, f) : lit(0.0);
}

}  // namespace vor::rt
