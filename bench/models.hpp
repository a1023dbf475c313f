// The models behind bench/end_to_end.py's Rosenbrock (n = 1000) and 1-D
// residual (N = 10^4) rows, built as the Python layer builds them: the same
// text through the parser and the walk, which make the nodes the Python
// operators make, into an arena whose symbols are named in index order.
//
//   auto plan = rosenbrock_plan();
//   auto prepared = plan->prepare(Want::hessian, /*contract=*/true);
#pragma once

#include <format>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "eval/plan.hpp"
#include "graph/text_walk.hpp"
#include "vor/text.hpp"

namespace vor::rt::bench {

// sum of 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2, as the Python model writes it.
inline std::string rosenbrock_text(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (i > 0) text += " + ";
    text += std::format("(100 * (x{:04d} - x{:04d} ** 2) ** 2 + (1 - x{:04d}) ** 2)", i + 1, i, i);
  }
  return text;
}

// Row i of (u[i-1] - 2 u[i] + u[i+1]) / h^2 + exp(u[i]), u = 0 beyond both ends.
inline std::string residual_row(std::size_t n, std::size_t i) {
  const double h2 = 1.0 / static_cast<double>((n + 1) * (n + 1));
  const std::string left = i == 0 ? "0.0" : std::format("u{:05d}", i - 1);
  const std::string right = i + 1 == n ? "0.0" : std::format("u{:05d}", i + 1);
  return std::format("({} - 2 * u{:05d} + {}) / {:.17g} + exp(u{:05d})", left, i, right, h2, i);
}

inline NodeId walk_text(Arena& arena, const std::string& text) {
  auto ast = text::parse(text);
  if (!ast) throw std::runtime_error("model text does not parse");
  auto root = walk(arena, *ast);
  if (!root) throw std::runtime_error("model text does not walk");
  return node_of(*root, arena);
}

inline std::shared_ptr<EvaluationPlan> rosenbrock_plan() {
  constexpr std::size_t n = 1000;
  auto arena = std::make_shared<Arena>();
  for (std::size_t i = 0; i < n; ++i) arena->symbol(std::format("x{:04d}", i));
  NodeId root = walk_text(*arena, rosenbrock_text(n));
  return std::make_shared<EvaluationPlan>(arena, std::vector{root});
}

inline std::shared_ptr<EvaluationPlan> residual_plan() {
  constexpr std::size_t n = 10000;
  auto arena = std::make_shared<Arena>();
  for (std::size_t i = 0; i < n; ++i) arena->symbol(std::format("u{:05d}", i));
  std::vector<NodeId> roots;
  for (std::size_t i = 0; i < n; ++i) roots.push_back(walk_text(*arena, residual_row(n, i)));
  return std::make_shared<EvaluationPlan>(arena, std::move(roots));
}

}  // namespace vor::rt::bench
