// One row per operation: {Op, domain, tolerance}. Each row builds a small
// model over symbols x and y with two outputs (the operation alone, and the
// operation inside a product, so that the Hessians have cross terms) and
// expands to gradient and Jacobian, jvp and vjp, Hessian and hvp checks against
// central differences in random directions, at points drawn from the row's
// domain with a fixed seed. All values come from the naive evaluator.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <random>
#include <string>

#include "derive/derive.hpp"
#include "derive/hessian_plan.hpp"
#include "derive/jacobian_plan.hpp"
#include "eval/naive_evaluator.hpp"

namespace vor::rt {
namespace {

using test::close;
using test::evaluate;

// Points closer than `gap` to a kink are drawn again, so that no difference
// stencil straddles one.
enum class Kink { none, at_zero, at_tie, both };
constexpr double gap = 0.05;

struct OpRow {
  Op op;
  double lo, hi;     // x and y are drawn from [lo, hi]
  double tolerance;  // against central differences
  Kink kink = Kink::none;
};

void PrintTo(const OpRow& row, std::ostream* out) { *out << info(row.op).name; }

constexpr std::array rows{
    OpRow{Op::neg, -2, 2, 1e-8},
    OpRow{Op::abs, -2, 2, 1e-8, Kink::at_zero},
    OpRow{Op::sign, -2, 2, 1e-8, Kink::at_zero},
    OpRow{Op::sin, -3, 3, 1e-8},
    OpRow{Op::cos, -3, 3, 1e-8},
    OpRow{Op::exp, -2, 2, 1e-8},
    OpRow{Op::tan, -1.2, 1.2, 1e-6},
    OpRow{Op::log, 0.2, 5, 1e-7},
    OpRow{Op::log10, 0.2, 5, 1e-7},
    OpRow{Op::sqrt, 0.2, 5, 1e-7},
    OpRow{Op::cbrt, -3, 3, 1e-6, Kink::at_zero},
    OpRow{Op::asin, -0.9, 0.9, 1e-6},
    OpRow{Op::acos, -0.9, 0.9, 1e-6},
    OpRow{Op::atan, -3, 3, 1e-8},
    OpRow{Op::sinh, -2, 2, 1e-8},
    OpRow{Op::cosh, -2, 2, 1e-8},
    OpRow{Op::tanh, -2, 2, 1e-8},
    OpRow{Op::asinh, -3, 3, 1e-8},
    OpRow{Op::acosh, 1.2, 4, 1e-6},
    OpRow{Op::atanh, -0.9, 0.9, 1e-6},
    OpRow{Op::erf, -2, 2, 1e-8},
    OpRow{Op::add, -2, 2, 1e-8},
    OpRow{Op::mul, -2, 2, 1e-8},
    OpRow{Op::div, 0.5, 2, 1e-8},
    OpRow{Op::pow, 0.5, 2, 1e-8},
    OpRow{Op::atan2, 0.3, 2, 1e-8},
    OpRow{Op::hypot, 0.3, 2, 1e-8},
    OpRow{Op::max, -2, 2, 1e-8, Kink::at_tie},
    OpRow{Op::min, -2, 2, 1e-8, Kink::at_tie},
    OpRow{Op::lt, -2, 2, 1e-8, Kink::at_tie},
    OpRow{Op::le, -2, 2, 1e-8, Kink::at_tie},
    OpRow{Op::select, -2, 2, 1e-8, Kink::both},
};

// Between symbolic results that should agree up to rounding.
constexpr double exact = 1e-10;
constexpr std::size_t point_count = 5;

bool near_kink(Kink kink, double x, double y) {
  bool zero = std::min(std::abs(x), std::abs(y)) < gap;
  bool tie = std::abs(x - y) < gap;
  return (zero && (kink == Kink::at_zero || kink == Kink::both)) ||
         (tie && (kink == Kink::at_tie || kink == Kink::both));
}

// f0 = op(x) and f1 = y * op(x); f0 = op(x, y) and f1 = x * op(y, x);
// for select, f0 = select(x < y, x*y, sin x) and f1 = y * select(x, exp y, x*x).
std::vector<NodeId> model(Arena& arena, Op op) {
  const Expr x = Expr::handle(&arena, arena.symbol("x"));
  const Expr y = Expr::handle(&arena, arena.symbol("y"));
  Expr f0, f1;
  if (arity(op) == 1) {
    f0 = unary(op, x);
    f1 = binary(Op::mul, y, f0);
  } else if (arity(op) == 2) {
    f0 = binary(op, x, y);
    f1 = binary(Op::mul, x, binary(op, y, x));
  } else {
    const Expr x_times_y = binary(Op::mul, x, y);
    f0 = ternary(op, binary(Op::lt, x, y), x_times_y, unary(Op::sin, x));
    const Expr square = binary(Op::mul, x, x);
    f1 = binary(Op::mul, y, ternary(op, x, unary(Op::exp, y), square));
  }
  return {f0.node, f1.node};
}

class OpRows : public ::testing::TestWithParam<OpRow> {
 protected:
  void SetUp() override {
    roots = model(arena, GetParam().op);
    std::mt19937_64 rng(20250101 + static_cast<unsigned>(GetParam().op));
    while (points.size() < point_count) {
      auto point = test::uniform(rng, 2, GetParam().lo, GetParam().hi);
      if (near_kink(GetParam().kink, point[0], point[1])) continue;
      points.push_back(point);
      v.push_back(test::uniform(rng, 2, -1, 1));
      w.push_back(test::uniform(rng, 2, -1, 1));
    }
  }

  // Node values at every point, seeds from `seeds[p]` when given.
  std::vector<std::vector<double>> values(const std::vector<std::vector<double>>& seeds = {}) {
    std::vector<std::vector<double>> result;
    for (std::size_t p = 0; p < points.size(); ++p) {
      const std::span<const double> seed = seeds.empty() ? std::span<const double>{} : seeds[p];
      result.push_back(evaluate(arena, points[p], seed));
    }
    return result;
  }

  // The values of `nodes` as a function of the point.
  test::VectorFunction at(std::vector<NodeId> nodes) {
    return [this, nodes](std::span<const double> point) {
      const auto all = evaluate(arena, point);
      std::vector<double> result;
      for (NodeId node : nodes) result.push_back(all[node]);
      return result;
    };
  }

  // J * v per output, from a dense Jacobian (2 outputs x 2 symbols).
  static std::array<double, 2> times(const std::vector<double>& jacobian,
                                     const std::vector<double>& v) {
    return {jacobian[0] * v[0] + jacobian[1] * v[1], jacobian[2] * v[0] + jacobian[3] * v[1]};
  }
  static std::array<double, 2> transposed_times(const std::vector<double>& matrix,
                                                const std::vector<double>& w) {
    return {matrix[0] * w[0] + matrix[2] * w[1], matrix[1] * w[0] + matrix[3] * w[1]};
  }

  Arena arena;
  std::vector<NodeId> roots;
  std::vector<std::vector<double>> points, v, w;
};

TEST_P(OpRows, GradientAndJacobianMatchCentralDifferences) {
  const JacobianPlan plan = jacobian_plan(arena, roots);
  const auto jacobian = test::dense_jacobian(plan, values());
  for (std::size_t p = 0; p < points.size(); ++p) {
    SCOPED_TRACE(testing::Message() << "x = " << points[p][0] << ", y = " << points[p][1]);
    const auto slope = test::directional(at(roots), points[p], v[p]);
    const auto product = times(jacobian[p], v[p]);
    for (std::size_t o = 0; o < 2; ++o) {
      EXPECT_PRED3(close, product[o], slope[o], GetParam().tolerance) << "output " << o;
    }
  }
}

TEST_P(OpRows, JvpAndVjpMatchTheJacobian) {
  const JacobianPlan plan = jacobian_plan(arena, roots);
  const ProductPlan jvp = jvp_plan(arena, roots);
  const ProductPlan vjp = vjp_plan(arena, roots);
  ASSERT_EQ(jvp.product.size(), 2u);
  ASSERT_EQ(vjp.product.size(), 2u);
  const auto jacobian = test::dense_jacobian(plan, values());
  const auto along_v = values(v), along_w = values(w);
  for (std::size_t p = 0; p < points.size(); ++p) {
    SCOPED_TRACE(testing::Message() << "x = " << points[p][0] << ", y = " << points[p][1]);
    const auto slope = test::directional(at(roots), points[p], v[p]);
    const auto jv = times(jacobian[p], v[p]);
    const auto wj = transposed_times(jacobian[p], w[p]);
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_PRED3(close, along_v[p][jvp.product[k]], jv[k], exact) << "jvp " << k;
      EXPECT_PRED3(close, along_v[p][jvp.product[k]], slope[k], GetParam().tolerance)
          << "jvp " << k;
      EXPECT_PRED3(close, along_w[p][vjp.product[k]], wj[k], exact) << "vjp " << k;
    }
  }
}

TEST_P(OpRows, HessianMatchesCentralDifferencesOfTheGradient) {
  const auto plans = hessian_plans(arena, roots);
  ASSERT_EQ(plans.size(), 2u);
  const auto all = values();
  for (std::size_t o = 0; o < 2; ++o) {
    const auto hessian = test::dense_hessian(plans[o], all, 2);
    for (std::size_t p = 0; p < points.size(); ++p) {
      SCOPED_TRACE(testing::Message()
                   << "output " << o << ", x = " << points[p][0] << ", y = " << points[p][1]);
      const auto slope = test::directional(at(test::by_symbol(plans[o], 2)), points[p], v[p]);
      const auto rows = times(hessian[p], v[p]);                // H v
      const auto columns = transposed_times(hessian[p], v[p]);  // H^T v: the other triangle
      for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_PRED3(close, rows[k], slope[k], GetParam().tolerance) << "row " << k;
        EXPECT_PRED3(close, columns[k], slope[k], GetParam().tolerance) << "column " << k;
      }
    }
  }
}

TEST_P(OpRows, HvpMatchesTheHessianTimesTheDirection) {
  const auto plans = hessian_plans(arena, roots);
  const HvpPlan hvp = hvp_plan(arena, roots);
  ASSERT_EQ(hvp.value, roots[0]);
  ASSERT_EQ(hvp.product.size(), 2u);
  const auto hessian = test::dense_hessian(plans[0], values(), 2);
  const auto along_v = values(v);
  for (std::size_t p = 0; p < points.size(); ++p) {
    SCOPED_TRACE(testing::Message() << "x = " << points[p][0] << ", y = " << points[p][1]);
    const auto slope = test::directional(at(hvp.partial), points[p], v[p]);
    const auto hv = times(hessian[p], v[p]);
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_PRED3(close, along_v[p][hvp.product[k]], hv[k], exact) << "row " << k;
      EXPECT_PRED3(close, along_v[p][hvp.product[k]], slope[k], GetParam().tolerance)
          << "row " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, OpRows, ::testing::ValuesIn(rows), [](const auto& param) {
  return std::string(vor::info(param.param.op).name);
});

TEST(OpRowTable, HasOneRowPerOperation) {
  for (std::size_t code = 0; code < op_count; ++code) {
    const Op op = static_cast<Op>(code);
    const auto count = std::ranges::count(rows, op, &OpRow::op);
    EXPECT_EQ(count, arity(op) == 0 ? 0 : 1) << info(op).name;
  }
}

}  // namespace
}  // namespace vor::rt
