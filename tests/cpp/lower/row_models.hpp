// Row-by-row test models, shared by the kernel tests (loops) and the
// sweep's tests (repeating runs run transposed).
//
//   auto [arena, roots] = row_model("residual", 400);
//   EvaluationPlan plan(arena, roots);
#pragma once

#include <cstddef>
#include <format>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/arena.hpp"

namespace vor::rt::testing {

// Row-by-row models, the shapes loops are made of (lower/segments.hpp): `rows`
// rows over symbols u000.. of
//   residual   (u[i-1] - 2 u[i] + u[i+1]) / h + exp(u[i]): constant Jacobian
//              entries stored by a loop, exp values read by a later loop
//              backwards, registers that rotate from row to row;
//   sum        one output, the sum of 100 (u[i+1] - u[i]^2)^2 + (1 - u[i])^2:
//              a running sum carried from repetition to repetition and read
//              after the loop, and Hessian loops reading earlier loops;
//   broken     the residual with rows of another shape in the middle (sin
//              for exp) and irregular outputs before and after: loops with
//              heads, tails and straight code between them;
//   sincos     sin(u[i]) * cos(u[i]) + u[i+1] * u[i]: sin and cos of one
//              value in each repetition (one sincos call);
//   recurrence v[i] = v[i-1] * u[i] + v[i-2], every v[i] an output: values
//              carried one and two repetitions back;
//   scattered  sin(u[7i+1] * (i + 1)) * u[13i+2] + u[3i] (indices modulo
//              the rows): rows reading inputs and constants that follow no
//              stride, and the Jacobian's entries 1 stored at columns that
//              follow none, all from tables;
//   pair       a[i] = sin(b[i-1]) + u[i], b[i] = a[i] * u[i]: a recurrence
//              through two instructions;
//   shared     every row reads one value made before the rows, and a
//              running product that starts from it.
inline std::pair<std::shared_ptr<Arena>, std::vector<NodeId>> row_model(std::string_view kind,
                                                                        std::size_t rows) {
  auto arena = std::make_shared<Arena>();
  std::vector<NodeId> u, roots;
  for (std::size_t i = 0; i < rows; ++i) u.push_back(arena->symbol(std::format("u{:03}", i)));
  const NodeId zero = arena->constant_node(0.0);
  auto at = [&](std::size_t i, std::ptrdiff_t d) {
    const auto j = static_cast<std::ptrdiff_t>(i) + d;
    return j < 0 || j >= static_cast<std::ptrdiff_t>(rows) ? zero : u[static_cast<std::size_t>(j)];
  };
  if (kind == "sum") {
    NodeId sum = zero;
    for (std::size_t i = 0; i + 1 < rows; ++i) {
      NodeId a =
          arena->make(Op::add, u[i + 1], arena->make(Op::neg, arena->make(Op::mul, u[i], u[i])));
      NodeId b = arena->make(Op::add, arena->constant_node(1.0), arena->make(Op::neg, u[i]));
      NodeId term =
          arena->make(Op::add,
                      arena->make(Op::mul, arena->constant_node(100.0), arena->make(Op::mul, a, a)),
                      arena->make(Op::mul, b, b));
      sum = arena->make(Op::add, sum, term);
    }
    return {arena, {sum}};
  }
  if (kind == "pair") {
    NodeId b = u[0];
    for (std::size_t i = 1; i < rows; ++i) {
      NodeId a = arena->make(Op::add, arena->make(Op::sin, b), u[i]);
      b = arena->make(Op::mul, a, u[i]);
      roots.push_back(b);
    }
    return {arena, roots};
  }
  if (kind == "shared") {
    NodeId common = arena->make(Op::cos, arena->make(Op::mul, u[0], u[rows - 1]));
    NodeId product = common;
    for (std::size_t i = 0; i < rows; ++i) {
      product = arena->make(Op::mul, product, arena->make(Op::add, u[i], common));
      roots.push_back(arena->make(Op::tanh, arena->make(Op::mul, product, common)));
    }
    return {arena, roots};
  }
  if (kind == "recurrence") {
    NodeId before = arena->constant_node(0.5), last = u[0];
    for (std::size_t i = 1; i < rows; ++i) {
      NodeId next = arena->make(Op::add, arena->make(Op::mul, last, u[i]), before);
      before = last;
      last = next;
      roots.push_back(next);
    }
    return {arena, roots};
  }
  if (kind == "scattered") {
    for (std::size_t i = 0; i < rows; ++i) {
      NodeId scaled = arena->make(Op::mul, u[(7 * i + 1) % rows], arena->constant_node(i + 1.0));
      NodeId product = arena->make(Op::mul, arena->make(Op::sin, scaled), u[(13 * i + 2) % rows]);
      roots.push_back(arena->make(Op::add, product, u[(3 * i) % rows]));
    }
    return {arena, roots};
  }
  const bool broken = kind == "broken";
  if (broken) roots.push_back(arena->make(Op::mul, u[0], u[rows - 1]));
  for (std::size_t i = 0; i < rows; ++i) {
    if (kind == "sincos") {
      roots.push_back(
          arena->make(Op::add,
                      arena->make(Op::mul, arena->make(Op::sin, u[i]), arena->make(Op::cos, u[i])),
                      arena->make(Op::mul, at(i, 1), u[i])));
      continue;
    }
    const Op elementary = broken && i >= rows / 2 && i < rows / 2 + 3 ? Op::sin : Op::exp;
    NodeId second = arena->make(
        Op::add,
        arena->make(Op::add, at(i, -1), arena->make(Op::mul, arena->constant_node(-2.0), u[i])),
        at(i, 1));
    roots.push_back(arena->make(Op::add,
                                arena->make(Op::div, second, arena->constant_node(0.01)),
                                arena->make(elementary, u[i])));
  }
  if (broken) roots.push_back(arena->make(Op::add, roots[1], roots[rows / 2]));
  return {arena, roots};
}

}  // namespace vor::rt::testing
