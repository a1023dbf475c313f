// The derivative rules of the two-operand operations (one small function each,
// named in the partial column of the operation table and looked up by
// operation code in `binary_rules`) and the guarded partials of
// pow. Products are written in operand order, and
// x - y is add(x, neg(y)): the graph has no subtraction node.
//
// d/dx and d/dy of op(x, y) at special points, by case (tests:
// derive_test.cpp, BinaryPartials.CaseN...):
//   case 1  max, min at a tie x = y   s = sign(x - y) = 0: each operand gets g/2,
//                                     and the two partials sum to g
//   case 2  lt, le                    nothing to either operand (literal zeros)
//   case 3  hypot, atan2 at (0, 0)    NaN from 0/0: neither function has a
//                                     derivative there, and no guard is built
//
// d/dx and d/dy of pow(x, y), f = pow(x, y), by case (tests: derive_test.cpp,
// PowPartial.CaseN...):
//   case 1  x > 0                   d0 = g*y*pow(x, y-1), d1 = g*f*log(x);
//                                   at (2, 3): 12 and 8 ln 2
//   case 2  x = +-0, y = +-0        d0 = 0 (guard: instead of 0 * 0^-1 = NaN);
//                                   d1 = g * 1 * log 0 = -inf (the guard wants
//                                   f = 0 and here f = 1)
//   case 3  x = +-0, y > 0 (f = 0)  d1 = 0 (guard: instead of 0 * log 0 = NaN);
//                                   d0 = g*y*0^(y-1): g at y = 1, 0 for y > 1,
//                                   so both partials are 0 at (0, 2)
// Each case's value is the contract users rely on; change it only with its test.
//
// The tie of max and min, argued once: the candidates are g to the first
// operand, g to the larger id, or half to each. We split: it is symmetric in
// the operands (which the arena may reorder), it is the middle of the
// subdifferential, and the two partials still sum to g, so max(x, x) has
// derivative 1.
//
// Case 2's -inf, argued once: d/dy x^y at y = 0 is log x, whose limit as
// x -> 0+ is -inf; we keep that one-sided value rather than add a third guard.
#include <cassert>

#include "derive/derive.hpp"
#include "derive/derive_internal.hpp"

namespace vor::rt {
namespace {

using namespace rules;

// (1 + s) / 2 and (1 + (-s)) / 2: the shares of max and min, s = sign(x - y).
Expr share_if_larger(const Expr& s) {
  Expr numerator = add(lit(1.0), s);
  return div(numerator, lit(2.0));
}
Expr share_if_smaller(const Expr& s) {
  Expr minus_s = neg(s);
  Expr numerator = add(lit(1.0), minus_s);
  return div(numerator, lit(2.0));
}

Expr sign_of_difference(const Expr& x, const Expr& y) {
  Expr minus_y = neg(y);
  Expr difference = add(x, minus_y);
  return call(Op::sign, difference);  // case 1 at a tie
}

// 1 exactly where v is +-0; 0 elsewhere and for NaN.
Expr is_zero(const Expr& v) {
  Expr at_most = le(v, lit(0.0));
  Expr at_least = le(lit(0.0), v);
  return mul(at_most, at_least);
}

// One rule per operation, (g * d/dx, g * d/dy) of f = op(x, y).
std::pair<Expr, Expr> d_add(const Expr& g, const Expr&, const Expr&, const Expr&) { return {g, g}; }

std::pair<Expr, Expr> d_mul(const Expr& g, const Expr& x, const Expr& y, const Expr&) {
  Expr d0 = mul(g, y);
  Expr d1 = mul(x, g);
  return {d0, d1};
}

std::pair<Expr, Expr> d_div(const Expr& g, const Expr& x, const Expr& y, const Expr&) {
  Expr d0 = div(g, y);
  Expr minus_g = neg(g);
  Expr quotient = div(x, y);
  Expr scaled = mul(minus_g, quotient);
  Expr d1 = div(scaled, y);
  return {d0, d1};
}

std::pair<Expr, Expr> d_pow(const Expr& g, const Expr& x, const Expr& y, const Expr& f) {
  return pow_partials(g, x, y, f);
}

std::pair<Expr, Expr> d_atan2(const Expr& g, const Expr& x, const Expr& y, const Expr&) {
  Expr h = binary(Op::hypot, y, x);
  Expr cosine = div(y, h);
  Expr scaled = mul(g, cosine);
  Expr d0 = div(scaled, h);  // case 3 at the origin
  Expr minus_g = neg(g);
  Expr sine = div(x, h);
  Expr minus_scaled = mul(minus_g, sine);
  Expr d1 = div(minus_scaled, h);
  return {d0, d1};
}

std::pair<Expr, Expr> d_hypot(const Expr& g, const Expr& x, const Expr& y, const Expr& f) {
  Expr x_share = div(x, f);  // case 3 at the origin
  Expr d0 = mul(g, x_share);
  Expr y_share = div(y, f);
  Expr d1 = mul(g, y_share);
  return {d0, d1};
}

std::pair<Expr, Expr> d_max(const Expr& g, const Expr& x, const Expr& y, const Expr&) {
  Expr s = sign_of_difference(x, y);
  Expr d0 = mul(g, share_if_larger(s));
  Expr d1 = mul(g, share_if_smaller(s));
  return {d0, d1};
}

std::pair<Expr, Expr> d_min(const Expr& g, const Expr& x, const Expr& y, const Expr&) {
  Expr s = sign_of_difference(x, y);
  Expr d0 = mul(g, share_if_smaller(s));
  Expr d1 = mul(g, share_if_larger(s));
  return {d0, d1};
}

std::pair<Expr, Expr> d_compare(const Expr&, const Expr&, const Expr&, const Expr&) {
  return {lit(0.0), lit(0.0)};  // case 2
}

// The rule of each two-operand operation, by operation code: the partial
// column of the operation table.
#define VOR_BINARY_PARTIAL_0(partial) nullptr
#define VOR_BINARY_PARTIAL_1(partial) nullptr
#define VOR_BINARY_PARTIAL_2(partial) &partial
#define VOR_BINARY_PARTIAL_3(partial) nullptr
#define VOR_BINARY_PARTIAL(code, label, arity, comm, value, partial, ...) \
  VOR_BINARY_PARTIAL_##arity(partial),
constexpr std::array<BinaryRule, op_count> binary_rules{VOR_OPERATIONS(VOR_BINARY_PARTIAL)};
#undef VOR_BINARY_PARTIAL
static_assert(covers_arity(binary_rules, 2), "every two-operand operation has exactly one rule");

}  // namespace

std::pair<Expr, Expr> binary_partials(
    Op op, const Expr& g, const Expr& x, const Expr& y, const Expr& f) {
  BinaryRule rule = binary_rules[index(op)];
  assert(rule != nullptr && "binary_partials needs a two-operand operation");
  return rule != nullptr ? rule(g, x, y, f) : std::pair{lit(0.0), lit(0.0)};
}

std::pair<Expr, Expr> pow_partials(const Expr& g, const Expr& x, const Expr& y, const Expr& f) {
  // 1. T0 = (g*y) * pow(x, y + (-1)), the base partial of case 1.
  Expr g_times_y = mul(g, y);
  Expr lowered = add(y, lit(-1.0));
  Expr power = binary(Op::pow, x, lowered);
  Expr base_term = mul(g_times_y, power);
  // 2. T1 = (g*f) * log(x), the exponent partial of case 1.
  Expr g_times_f = mul(g, f);
  Expr log_x = call(Op::log, x);
  Expr exponent_term = mul(g_times_f, log_x);
  // 3. The guards: 1 exactly where x, y or f is +-0.
  Expr x_is_zero = is_zero(x);
  Expr y_is_zero = is_zero(y);
  Expr f_is_zero = is_zero(f);
  // 4. Case 2: 0 at 0^0 instead of 0 * 0^-1.
  Expr base_guard = mul(x_is_zero, y_is_zero);
  Expr d0 = select(base_guard, lit(0.0), base_term);
  // 5. Case 3: 0 where base and power are zero instead of 0 * log 0.
  Expr exponent_guard = mul(x_is_zero, f_is_zero);
  Expr d1 = select(exponent_guard, lit(0.0), exponent_term);
  return {d0, d1};
}

}  // namespace vor::rt
