// How the operators of the expression language are spelled with operations.
// There is no subtraction, greater-than, equality or inequality operation: a
// Python Expression operator and the same operator in a text source both
// lower through this one table, so the two build the very same nodes, in the
// same order.
//
//   struct Build {                                     // any value type
//     Value one();                                     // the literal 1
//     Value unary(Op op, const Value& x);
//     Value binary(Op op, const Value& x, const Value& y);
//   };
//   Value d = lower(Operator::subtract, a, b, build);  // binary(add, a, unary(neg, b))
//
// Each row lists its steps in build order; a step reads the two operands, the
// literal 1 (asked for at the step that reads it) or an earlier step's result.
// The last step's result is the operator's value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/ops.hpp"

namespace vor {

enum class Operator : std::uint8_t {
  add,
  subtract,
  multiply,
  divide,
  power,
  less,
  less_equal,
  greater,
  greater_equal,
  equal,
  not_equal,
  negate,  // prefix minus: reads only the left operand
};

inline constexpr std::size_t operator_count = 12;

// An operand of a step: the operator's left or right operand, the literal 1,
// or the result of an earlier step.
enum class StepOperand : std::uint8_t { left, right, one, step0, step1, step2, step3 };

struct LoweringStep {
  Op op;
  StepOperand x, y;  // y is read only for a two-operand operation
};

struct Lowering {
  std::uint8_t step_count;
  std::array<LoweringStep, 5> steps;
};

namespace lowering_detail {
using enum StepOperand;
constexpr Lowering one_step(Op op, StepOperand x, StepOperand y = left) {
  return {1, {{{op, x, y}}}};
}
}  // namespace lowering_detail

// Indexed by Operator. Tests: Parse.SpellsOperatorsAsPythonDoesInPythonsOrder
// (every row through the parser) and test_text.py's
// test_a_text_builds_the_nodes_of_its_model (text and Python build the same
// node list for every operator and function).
inline constexpr std::array<Lowering, operator_count> lowerings = [] {
  using namespace lowering_detail;
  std::array<Lowering, operator_count> rows{};
  auto row = [&rows](Operator op) -> Lowering& { return rows[static_cast<std::size_t>(op)]; };
  row(Operator::add) = one_step(Op::add, left, right);
  // a - b is add(a, neg(b)).
  row(Operator::subtract) = {2, {{{Op::neg, right, right}, {Op::add, left, step0}}}};
  row(Operator::multiply) = one_step(Op::mul, left, right);
  row(Operator::divide) = one_step(Op::div, left, right);
  row(Operator::power) = one_step(Op::pow, left, right);
  row(Operator::less) = one_step(Op::lt, left, right);
  row(Operator::less_equal) = one_step(Op::le, left, right);
  // a > b is lt(b, a); a >= b is le(b, a).
  row(Operator::greater) = one_step(Op::lt, right, left);
  row(Operator::greater_equal) = one_step(Op::le, right, left);
  // a == b is mul(le(a, b), le(b, a)), the two le built in that order.
  row(Operator::equal) = {3,
                          {{{Op::le, left, right},  //
                            {Op::le, right, left},
                            {Op::mul, step0, step1}}}};
  // a != b is add(1, neg(a == b)).
  row(Operator::not_equal) = {5,
                              {{{Op::le, left, right},
                                {Op::le, right, left},
                                {Op::mul, step0, step1},
                                {Op::neg, step2, step2},
                                {Op::add, one, step3}}}};
  row(Operator::negate) = one_step(Op::neg, left);
  return rows;
}();

// Builds operator `op` over `left` and `right` (ignored by negate) with
// `build`, step by step; returns the last step's value.
template <class Value, class Build>
Value lower(Operator op, const Value& left, const Value& right, Build& build) {
  const Lowering& row = lowerings[static_cast<std::size_t>(op)];
  std::array<Value, 5> results{};
  auto operand = [&](StepOperand which) -> Value {
    switch (which) {
      case StepOperand::left: return left;
      case StepOperand::right: return right;
      case StepOperand::one: return build.one();
      default: return results[static_cast<std::size_t>(which) - 3];
    }
  };
  for (std::size_t k = 0; k < row.step_count; ++k) {
    const LoweringStep& step = row.steps[k];
    results[k] = arity(step.op) == 1 ? build.unary(step.op, operand(step.x))
                                     : build.binary(step.op, operand(step.x), operand(step.y));
  }
  return results[row.step_count - 1];
}

}  // namespace vor
