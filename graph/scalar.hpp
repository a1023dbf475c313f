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
#include <cstddef>
#include <cstdint>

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
using TernaryRule = double (*)(double, double, double);

// The value rule of one operation, of whichever arity it has.
struct ValueRule {
  UnaryRule unary = nullptr;
  BinaryRule binary = nullptr;
  TernaryRule ternary = nullptr;
  // The operand count of the rule's type (0: none). Checked against the
  // table by arity rather than by comparing function addresses, which are
  // not constant expressions in instrumented builds.
  std::uint64_t arity = 0;
  constexpr ValueRule(std::nullptr_t) {}
  constexpr ValueRule(UnaryRule rule) : unary(rule), arity(1) {}
  constexpr ValueRule(BinaryRule rule) : binary(rule), arity(2) {}
  constexpr ValueRule(TernaryRule rule) : ternary(rule), arity(3) {}
};

// The value column of the operation table: scalar::value, none for leaves.
#define VOR_VALUE_0(value) nullptr
#define VOR_VALUE_1(value) &scalar::value
#define VOR_VALUE_2(value) &scalar::value
#define VOR_VALUE_3(value) &scalar::value
#define VOR_VALUE_RULE(code, label, arity, comm, value, ...) ValueRule(VOR_VALUE_##arity(value)),
inline constexpr std::array<ValueRule, op_count> value_rules{VOR_OPERATIONS(VOR_VALUE_RULE)};
#undef VOR_VALUE_RULE

static_assert(
    [] {
      for (std::size_t code = 0; code < op_count; ++code) {
        if (value_rules[code].arity != ops[code].arity) return false;
      }
      return true;
    }(),
    "every operation with operands has one value rule, of its arity");

// Rules by operation code; null where the code has no rule of that arity.
inline constexpr auto unary_rules = [] {
  std::array<UnaryRule, op_count> rules{};
  for (std::size_t code = 0; code < op_count; ++code) rules[code] = value_rules[code].unary;
  return rules;
}();
inline constexpr auto binary_rules = [] {
  std::array<BinaryRule, op_count> rules{};
  for (std::size_t code = 0; code < op_count; ++code) rules[code] = value_rules[code].binary;
  return rules;
}();

}  // namespace vor::rt::scalar

namespace vor::rt {

// Folding: the rule of `op` for one operand; 0.0 when `op` has none.
inline double fold(Op op, double x) {
  auto rule = scalar::value_rules[static_cast<std::size_t>(op)].unary;
  return rule ? rule(x) : 0.0;
}

// Folding: the rule of `op` for two operands; 0.0 when `op` has none.
inline double fold(Op op, double x, double y) {
  auto rule = scalar::value_rules[static_cast<std::size_t>(op)].binary;
  return rule ? rule(x, y) : 0.0;
}

// Folding: the rule of `op` for three operands (select); 0.0 when `op` has none.
inline double fold(Op op, double x, double y, double z) {
  auto rule = scalar::value_rules[static_cast<std::size_t>(op)].ternary;
  return rule ? rule(x, y, z) : 0.0;
}

}  // namespace vor::rt
