// The exact scalar meaning of every operation on binary64. Constant folding,
// literal arithmetic on expressions and every sweep shape call these same
// functions, so they agree bit for bit. The project compiles with
// -ffp-contract=off: a product and a sum are only ever fused where a fused
// step asks for std::fma.
//
//   double v = vor::rt::fold(Op::max, 0.0, -0.0);       // +0.0
//   double w = vor::rt::scalar::select(NaN, 1.0, 2.0);  // 1.0
//
// Conventions with alternatives, argued once:
//   * max/min follow IEEE 754-2019 maximum/minimum: NaN wins, and of +0 and -0
//     the maximum is +0 and the minimum -0. They are computed without looking
//     at the sign bit: equal zeros give x + y (maximum) and -(-y - x)
//     (minimum); unordered operands give (x - y) * 0, which is NaN.
//   * sign is x - x at zero, so +0.0 for either zero and NaN for NaN.
//   * select takes its second operand when the condition is non-zero or NaN.
#pragma once

#include <array>
#include <cmath>

#include "base/node.hpp"

namespace vor::rt::scalar {

inline double neg(double x) { return -x; }
inline double abs(double x) { return std::fabs(x); }
inline double sign(double x) { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : x - x); }
inline double sin(double x) { return std::sin(x); }
inline double cos(double x) { return std::cos(x); }
inline double exp(double x) { return std::exp(x); }
inline double tan(double x) { return std::tan(x); }
inline double log(double x) { return std::log(x); }
inline double log10(double x) { return std::log10(x); }
inline double sqrt(double x) { return std::sqrt(x); }
inline double cbrt(double x) { return std::cbrt(x); }
inline double asin(double x) { return std::asin(x); }
inline double acos(double x) { return std::acos(x); }
inline double atan(double x) { return std::atan(x); }
inline double sinh(double x) { return std::sinh(x); }
inline double cosh(double x) { return std::cosh(x); }
inline double tanh(double x) { return std::tanh(x); }
inline double asinh(double x) { return std::asinh(x); }
inline double acosh(double x) { return std::acosh(x); }
inline double atanh(double x) { return std::atanh(x); }
inline double erf(double x) { return std::erf(x); }

inline double add(double x, double y) { return x + y; }
inline double mul(double x, double y) { return x * y; }
inline double div(double x, double y) { return x / y; }
inline double pow(double x, double y) { return std::pow(x, y); }
inline double atan2(double x, double y) { return std::atan2(x, y); }
inline double hypot(double x, double y) { return std::hypot(x, y); }

// Written as selects of computed values so that loops over lanes if-convert.
inline double max(double x, double y) {
  double larger = x > y ? x : y;
  double equal = x == 0.0 ? x + y : x;
  double ordered = x == y ? equal : larger;
  return (x != x || y != y) ? (x - y) * 0.0 : ordered;
}
inline double min(double x, double y) {
  double smaller = x < y ? x : y;
  double equal = x == 0.0 ? -(-y - x) : x;
  double ordered = x == y ? equal : smaller;
  return (x != x || y != y) ? (x - y) * 0.0 : ordered;
}
inline double lt(double x, double y) { return x < y ? 1.0 : 0.0; }
inline double le(double x, double y) { return x <= y ? 1.0 : 0.0; }

inline double select(double x, double y, double z) { return x == 0.0 ? z : y; }

using UnaryRule = double (*)(double);
using BinaryRule = double (*)(double, double);

// Rules by operation code; null where the code has no rule of that arity.
inline constexpr std::array<UnaryRule, op_count> unary_rules{
    nullptr, nullptr, nullptr, &neg,  &abs,  &sign,  &sin,   &cos,   &exp,
    &tan,    &log,    &log10,  &sqrt, &cbrt, &asin,  &acos,  &atan,  &sinh,
    &cosh,   &tanh,   &asinh,  &acosh, &atanh, &erf, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

inline constexpr std::array<BinaryRule, op_count> binary_rules{
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &add,   &mul,   &div,
    &pow,    &atan2,  &hypot,  &max,    &min,    &lt,     &le,     nullptr};

}  // namespace vor::rt::scalar

namespace vor::rt {

// Folding: the rule of `op` for one operand; 0.0 when `op` has none.
inline double fold(Op op, double x) {
  auto rule = scalar::unary_rules[static_cast<std::size_t>(op)];
  return rule ? rule(x) : 0.0;
}

// Folding: the rule of `op` for two operands; 0.0 when `op` has none.
inline double fold(Op op, double x, double y) {
  auto rule = scalar::binary_rules[static_cast<std::size_t>(op)];
  return rule ? rule(x, y) : 0.0;
}

// Folding of a three-operand code: select, or 0.0 for any other code.
inline double fold(Op op, double x, double y, double z) {
  return op == Op::select ? scalar::select(x, y, z) : 0.0;
}

}  // namespace vor::rt
