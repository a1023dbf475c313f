// The scalar meaning of every operation, as one table of cases. Each row is
// checked bitwise (signed zeros and NaN included) through the fold tables.
#include "graph/scalar.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

namespace vor::rt {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Operands beyond the operation's arity are written as 0 in the table and never reach fold, since
// apply passes on just the first one, two or three.
struct Case {
  Op op;
  double x, y, z;
  double expected;
};

// Same bits, or both NaN.
bool same(double a, double b) {
  // Comparing with == would accept 0.0 for -0.0 and reject every NaN. NaN has its own branch
  // because its sign and payload bits may differ between equally valid results.
  return (std::isnan(a) && std::isnan(b)) ||
         std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// An operation whose arity is not 1 to 3 yields 0.0 without calling fold, so a row for one would
// test nothing.
double apply(const Case& c) {
  switch (arity(c.op)) {
    case 1: return fold(c.op, c.x);
    case 2: return fold(c.op, c.x, c.y);
    case 3: return fold(c.op, c.x, c.y, c.z);
    default: return 0.0;
  }
}

// Max and min appear with both operand orders because a plain comparison sees 0.0 and -0.0 as
// equal and is false for NaN, so its result would depend on the order. The le row with two NaNs
// rules out computing it as a negated lt, which would give 1.0. For select, NaN counts as true and
// -0.0 as false.
const Case cases[] = {
    {Op::neg, 0.0, 0, 0, -0.0},
    {Op::neg, -2.5, 0, 0, 2.5},
    {Op::abs, -0.0, 0, 0, 0.0},
    {Op::abs, -inf, 0, 0, inf},
    {Op::sign, -0.0, 0, 0, 0.0},
    {Op::sign, 0.0, 0, 0, 0.0},
    {Op::sign, nan, 0, 0, nan},
    {Op::sign, -3.0, 0, 0, -1.0},
    {Op::sign, inf, 0, 0, 1.0},
    {Op::sin, 0.5, 0, 0, std::sin(0.5)},
    {Op::sqrt, -1.0, 0, 0, nan},
    {Op::log, 0.0, 0, 0, -inf},
    {Op::erf, 0.25, 0, 0, std::erf(0.25)},
    {Op::add, 0.0, -0.0, 0, 0.0},
    {Op::add, -0.0, -0.0, 0, -0.0},
    {Op::mul, -0.0, 5.0, 0, -0.0},
    {Op::div, 1.0, -0.0, 0, -inf},
    {Op::pow, 0.0, 0.0, 0, 1.0},
    {Op::atan2, 1.0, 0.0, 0, std::numbers::pi / 2},
    {Op::hypot, inf, nan, 0, inf},
    {Op::max, 0.0, -0.0, 0, 0.0},
    {Op::max, -0.0, 0.0, 0, 0.0},
    {Op::max, -0.0, -0.0, 0, -0.0},
    {Op::min, 0.0, -0.0, 0, -0.0},
    {Op::min, -0.0, 0.0, 0, -0.0},
    {Op::min, 0.0, 0.0, 0, 0.0},
    {Op::max, nan, 1.0, 0, nan},
    {Op::max, 1.0, nan, 0, nan},
    {Op::min, 1.0, nan, 0, nan},
    {Op::min, nan, 1.0, 0, nan},
    {Op::max, 2.0, 3.0, 0, 3.0},
    {Op::min, 2.0, 3.0, 0, 2.0},
    {Op::max, 1e308, 1e308, 0, 1e308},
    {Op::max, -inf, -inf, 0, -inf},
    {Op::lt, nan, 1.0, 0, 0.0},
    {Op::lt, 1.0, 2.0, 0, 1.0},
    {Op::lt, 2.0, 2.0, 0, 0.0},
    {Op::le, nan, nan, 0, 0.0},
    {Op::le, 1.0, nan, 0, 0.0},
    {Op::le, 2.0, 2.0, 0, 1.0},
    {Op::le, -0.0, 0.0, 0, 1.0},
    {Op::select, nan, 1.0, 2.0, 1.0},
    {Op::select, -0.0, 1.0, 2.0, 2.0},
    {Op::select, 0.0, 1.0, 2.0, 2.0},
    {Op::select, -3.0, 1.0, 2.0, 1.0},
};

TEST(Scalar, EveryCaseHasItsExactResult) {
  for (const auto& c : cases) {
    double got = apply(c);
    EXPECT_TRUE(same(got, c.expected)) << info(c.op).name << "(" << c.x << ", " << c.y << ", "
                                       << c.z << ") = " << got << ", expected " << c.expected;
  }
}

TEST(Scalar, CodesWithoutARuleOfThatArityFoldToZero) {
  EXPECT_EQ(fold(Op::var, 3.0), 0.0);
  // The argument count picks the fold overload, so this asks for add as a unary operation.
  EXPECT_EQ(fold(Op::add, 3.0), 0.0);
  EXPECT_EQ(fold(Op::neg, 3.0, 4.0), 0.0);
  EXPECT_EQ(fold(Op::select, 1.0, 2.0), 0.0);
  EXPECT_EQ(fold(Op::add, 1.0, 2.0, 3.0), 0.0);
}

TEST(Scalar, EveryUnaryAndBinaryCodeHasARule) {
  for (std::size_t code = 0; code < op_count; ++code) {
    auto op = static_cast<Op>(code);
    // The equality checks both directions: a missing rule fails, and so does a rule under a code
    // of another arity.
    EXPECT_EQ(scalar::unary_rules[code] != nullptr, arity(op) == 1) << info(op).name;
    EXPECT_EQ(scalar::binary_rules[code] != nullptr, arity(op) == 2) << info(op).name;
  }
}

}  // namespace
}  // namespace vor::rt
