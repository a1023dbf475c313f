// The algebraic rewrites the arena applies before interning, as data. Each
// rule is four bytes {family, test, result, spare}; `make` scans the table in
// order and the first rule whose family is the operation and whose test holds
// decides the result. The rewrites are algebraic, not IEEE-exact: x*0 becomes
// 0 even where x is infinite or NaN, and x/x becomes 1 even where x is 0.
#pragma once

#include <array>
#include <cstdint>

#include "base/node.hpp"

namespace vor::rt {

enum class RewriteFamily : std::uint8_t { add, mul, div, pow, neg, none = 0xFF };

enum class RewriteTest : std::uint8_t {
  a_is_zero,  // a is the constant 0 (either zero)
  b_is_zero,
  a_is_one,
  b_is_one,
  a_is_b,  // the same node
  b_is_two,
  a_is_x_over_b,  // a = div(x, b)
  b_is_x_over_a,  // b = div(x, a)
  a_is_negation,  // a = neg(x)
};

enum class RewriteResult : std::uint8_t {
  zero,  // constant_node(0.0)
  one,   // constant_node(1.0)
  a,
  b,
  first_of_a,    // operand 0 of a
  first_of_b,    // operand 0 of b
  operand_of_a,  // the operand of the negation a
  a_times_a,     // make(mul, a, a)
};

struct RewriteRule {
  RewriteFamily family;
  RewriteTest test;
  RewriteResult result;
  std::uint8_t spare = 0;
};
static_assert(sizeof(RewriteRule) == 4);

// Tests: tests/cpp/graph/arena_test.cpp, Rewrites.EveryRuleHasItsGoldenShape.
inline constexpr std::array<RewriteRule, 15> rewrite_rules{{
    // rule 1: 0 * x -> 0. Algebraic: also where x is inf or NaN.
    {RewriteFamily::mul, RewriteTest::a_is_zero, RewriteResult::zero},
    // rule 2: x * 0 -> 0.
    {RewriteFamily::mul, RewriteTest::b_is_zero, RewriteResult::zero},
    // rule 3: 1 * x -> x.
    {RewriteFamily::mul, RewriteTest::a_is_one, RewriteResult::b},
    // rule 4: x * 1 -> x.
    {RewriteFamily::mul, RewriteTest::b_is_one, RewriteResult::a},
    // rule 5: (x / b) * b -> x. Algebraic: also where b is 0.
    {RewriteFamily::mul, RewriteTest::a_is_x_over_b, RewriteResult::first_of_a},
    // rule 6: a * (x / a) -> x.
    {RewriteFamily::mul, RewriteTest::b_is_x_over_a, RewriteResult::first_of_b},
    // rule 7: 0 + x -> x. -0.0 counts as 0, so x - 0 reduces to x.
    {RewriteFamily::add, RewriteTest::a_is_zero, RewriteResult::b},
    // rule 8: x + 0 -> x.
    {RewriteFamily::add, RewriteTest::b_is_zero, RewriteResult::a},
    // rule 9: x / x -> 1. Algebraic: also where x is 0.
    {RewriteFamily::div, RewriteTest::a_is_b, RewriteResult::one},
    // rule 10: 0 / x -> 0.
    {RewriteFamily::div, RewriteTest::a_is_zero, RewriteResult::zero},
    // rule 11: x / 1 -> x.
    {RewriteFamily::div, RewriteTest::b_is_one, RewriteResult::a},
    // rule 12: x ** 0 -> 1.
    {RewriteFamily::pow, RewriteTest::b_is_zero, RewriteResult::one},
    // rule 13: x ** 1 -> x.
    {RewriteFamily::pow, RewriteTest::b_is_one, RewriteResult::a},
    // rule 14: x ** 2 -> x * x, so squares share the product's derivative rules.
    {RewriteFamily::pow, RewriteTest::b_is_two, RewriteResult::a_times_a},
    // rule 15: -(-x) -> x.
    {RewriteFamily::neg, RewriteTest::a_is_negation, RewriteResult::operand_of_a},
}};

// The rewrite family of each operation, from the rewrite column of the
// operation table; none for operations never rewritten.
#define VOR_REWRITE_FAMILY(code, label, arity, comm, value, partial, hessian, rewrite, ...) \
  RewriteFamily::rewrite,
inline constexpr std::array<RewriteFamily, op_count> rewrite_families{
    VOR_OPERATIONS(VOR_REWRITE_FAMILY)};
#undef VOR_REWRITE_FAMILY

// The rows of each family, [first, last) into rewrite_rules. The table keeps a
// family's rows together, so scanning its range in order is scanning the
// whole table in order.
struct RuleRange {
  std::uint8_t first = 0, last = 0;
};
inline constexpr auto rewrite_ranges = [] {
  std::array<RuleRange, 5> ranges{};
  for (std::size_t row = rewrite_rules.size(); row-- > 0;) {
    auto& range = ranges[static_cast<std::size_t>(rewrite_rules[row].family)];
    if (range.last == 0) range.last = static_cast<std::uint8_t>(row + 1);
    range.first = static_cast<std::uint8_t>(row);
  }
  return ranges;
}();
static_assert(
    [] {
      for (std::size_t row = 0; row < rewrite_rules.size(); ++row) {
        const auto& range = rewrite_ranges[static_cast<std::size_t>(rewrite_rules[row].family)];
        if (row < range.first || row >= range.last) return false;
      }
      return true;
    }(),
    "the rows of one family must stand together");

// A family belongs to one operation, and a rule that reads operand b belongs
// to a two-operand operation.
static_assert(
    [] {
      for (const RewriteRule& rule : rewrite_rules) {
        std::size_t owners = 0, owner = 0;
        for (std::size_t code = 0; code < op_count; ++code) {
          if (rewrite_families[code] == rule.family) ++owners, owner = code;
        }
        if (owners != 1) return false;
        const bool reads_b = rule.test != RewriteTest::a_is_zero &&
                             rule.test != RewriteTest::a_is_one &&
                             rule.test != RewriteTest::a_is_negation;
        if (ops[owner].arity == 0 || (reads_b && ops[owner].arity != 2)) return false;
      }
      return true;
    }(),
    "each rewrite family has one operation, of an arity its rules can read");

}  // namespace vor::rt
