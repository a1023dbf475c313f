// Test support for the derivative builders, independent of the interpreter:
// a naive evaluator that runs every node 0..N-1 of an arena at one point with
// the scalar rules, the dense assembly of evaluated plans, and central
// differences with one Richardson step.
//
//   std::vector<double> values = evaluate(arena, point, direction);
//   auto jacobian = dense_jacobian(plan, {values});   // [point][o*S + j]
//   auto slope = directional([&](auto p) { return f(p); }, point, direction);
#pragma once

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "derive/hessian_plan.hpp"
#include "derive/jacobian_plan.hpp"
#include "graph/arena.hpp"
#include "graph/scalar.hpp"

namespace vor::rt::test {

// The value of node i, its operands' values already in `value`; seed nodes
// read `seeds` (NaN beyond its end).
inline double evaluate_node(const Node& node,
                            std::span<const double> value,
                            std::span<const double> point,
                            std::span<const double> seeds) {
  if (node.op == Op::constant) return node.value;
  if (node.op == Op::var) return point[node.slot];
  if (node.op == Op::seed) {
    return node.slot < seeds.size() ? seeds[node.slot] : std::numeric_limits<double>::quiet_NaN();
  }
  if (arity(node.op) == 1) return fold(node.op, value[node.a]);
  if (arity(node.op) == 2) return fold(node.op, value[node.a], value[node.b]);
  return fold(node.op, value[node.a], value[node.b], value[node.c]);
}

// Node values at one point.
inline std::vector<double> evaluate(const Arena& arena,
                                    std::span<const double> point,
                                    std::span<const double> seeds = {}) {
  std::vector<double> value(arena.node_count());
  for (std::size_t i = 0; i < value.size(); ++i) {
    value[i] = evaluate_node(arena.node(static_cast<NodeId>(i)), value, point, seeds);
  }
  return value;
}

// The values of `nodes` at every point: one column per node, one entry per point.
inline std::vector<std::vector<double>> columns(std::span<const NodeId> nodes,
                                                std::span<const std::vector<double>> values) {
  std::vector<std::vector<double>> result(nodes.size(), std::vector<double>(values.size()));
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    for (std::size_t p = 0; p < values.size(); ++p) result[k][p] = values[p][nodes[k]];
  }
  return result;
}

// A plan's gradient over n symbols: its partials at their support, the zero
// node elsewhere.
inline std::vector<NodeId> by_symbol(const HessianPlan& plan, std::size_t n) {
  std::vector<NodeId> partial(n, plan.zero);
  for (std::size_t t = 0; t < plan.support.size(); ++t) partial[plan.support[t]] = plan.partial[t];
  return partial;
}

// 0 .. n-1: the support of a plan made by hand over every symbol.
inline std::vector<std::uint32_t> every_symbol(std::size_t n) {
  std::vector<std::uint32_t> support(n);
  for (std::size_t i = 0; i < n; ++i) support[i] = static_cast<std::uint32_t>(i);
  return support;
}

inline std::vector<const double*> pointers(const std::vector<std::vector<double>>& cols) {
  std::vector<const double*> result;
  for (const auto& column : cols) result.push_back(column.data());
  return result;
}

// The dense Jacobians at every point, through scatter_jacobian: [point][o*S + j].
inline std::vector<std::vector<double>> dense_jacobian(
    const JacobianPlan& plan, std::span<const std::vector<double>> values) {
  const std::size_t n = values.size(), rows = plan.value.size(), cols = plan.pattern.columns;
  const auto first = columns(plan.partial, values);
  std::vector<double> dense(rows * cols * n, std::numeric_limits<double>::quiet_NaN());
  scatter_jacobian(plan.pattern, pointers(first), dense.data(), n);
  std::vector<std::vector<double>> result(n, std::vector<double>(rows * cols));
  for (std::size_t cell = 0; cell < rows * cols; ++cell) {
    for (std::size_t p = 0; p < n; ++p) result[p][cell] = dense[cell * n + p];
  }
  return result;
}

// The dense Hessians of one plan over n symbols at every point, through
// scatter_hessian: [point][k*n + j].
inline std::vector<std::vector<double>> dense_hessian(const HessianPlan& plan,
                                                      std::span<const std::vector<double>> values,
                                                      std::size_t n) {
  const std::size_t points = values.size();
  const auto second = columns(plan.compressed, values);
  std::vector<double> dense(n * n * points, std::numeric_limits<double>::quiet_NaN());
  scatter_hessian(plan, n, pointers(second), dense.data(), points);
  std::vector<std::vector<double>> result(points, std::vector<double>(n * n));
  for (std::size_t cell = 0; cell < n * n; ++cell) {
    for (std::size_t p = 0; p < points; ++p) result[p][cell] = dense[cell * points + p];
  }
  return result;
}

using VectorFunction = std::function<std::vector<double>(std::span<const double>)>;

// d/dt f(point + t*direction) at t = 0: central differences at h and h/2,
// combined by one Richardson step (error O(h^4)).
inline std::vector<double> directional(const VectorFunction& f,
                                       std::span<const double> point,
                                       std::span<const double> direction,
                                       double h = 1e-3) {
  auto central = [&](double step) {
    std::vector<double> ahead(point.begin(), point.end()), behind = ahead;
    for (std::size_t i = 0; i < ahead.size(); ++i) {
      ahead[i] += step * direction[i];
      behind[i] -= step * direction[i];
    }
    std::vector<double> up = f(ahead), down = f(behind);
    for (std::size_t i = 0; i < up.size(); ++i) up[i] = (up[i] - down[i]) / (2 * step);
    return up;
  };
  std::vector<double> coarse = central(h), fine = central(h / 2);
  for (std::size_t i = 0; i < fine.size(); ++i) fine[i] = (4 * fine[i] - coarse[i]) / 3;
  return fine;
}

// |actual - expected| within tolerance * (1 + |expected|).
inline bool close(double actual, double expected, double tolerance) {
  return std::abs(actual - expected) <= tolerance * (1 + std::abs(expected));
}

inline std::vector<double> uniform(std::mt19937_64& rng, std::size_t count, double lo, double hi) {
  std::uniform_real_distribution<double> pick(lo, hi);
  std::vector<double> result(count);
  for (double& value : result) value = pick(rng);
  return result;
}

}  // namespace vor::rt::test
