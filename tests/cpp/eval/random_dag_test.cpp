// Property tests on seeded random models: depth <= 6, every operation, each
// argument shifted or scaled into a domain where its operation is smooth. For each
// model, at a random point:
//   * the dense Jacobian from the sparse plan matches central differences;
//   * the coloured Hessian (the library's colouring, and a greedy one whose
//     colours hold several columns) equals the uncoloured one, obtained by
//     differentiating each gradient entry directly;
//   * building the plans again appends no node.
// A failure names the trial and its seed; rerun that trial alone to shrink it.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <utility>

#include "derive/derive.hpp"
#include "derive/greedy_coloring.hpp"
#include "derive/hessian_internal.hpp"
#include "derive/hessian_plan.hpp"
#include "derive/jacobian_plan.hpp"
#include "eval/naive_evaluator.hpp"
#include "graph/liveness.hpp"

namespace vor::rt {
namespace {

using test::close;

constexpr std::uint64_t base_seed = 0x5eed'2025;
constexpr int trial_count = 200;
constexpr std::size_t symbol_count = 4, output_count = 3;
constexpr int max_depth = 6;
constexpr double step = 1e-3;  // of the central differences

// How an operation's arguments are brought where it is smooth. Only linear
// maps are used (a constant shift or scale chosen from the argument's value
// at the point), so the wrapping adds no second-order interaction of its own
// and every interaction in a model comes from the operation under test.
enum class Wrap {
  none,
  scaled,       // u * c, so that |u * c| <= bound at the point
  shifted,      // u + c, so that u + c lies in [bound, bound + 1.5] at the point
  denominator,  // op(u, v + c), v + c within 0.5 to 2 of 0, either sign
  power,        // pow(u + c, v * d): base in [0.5, 2], exponent within +-2
  kink,         // op(u, v) or op(u): smooth while u - v (or u) keeps its sign
};

struct Domain {
  Wrap wrap = Wrap::none;
  double bound = 0;
};

Domain domain_of(Op op) {
  switch (op) {
    case Op::constant:
    case Op::var:
    case Op::seed:
    case Op::neg:
    case Op::sin:
    case Op::cos:
    case Op::atan:
    case Op::tanh:
    case Op::asinh:
    case Op::erf:
    case Op::add:
    case Op::mul: return {};
    case Op::exp:
    case Op::sinh:
    case Op::cosh: return {Wrap::scaled, 2.0};
    case Op::tan: return {Wrap::scaled, 1.0};
    case Op::asin:
    case Op::acos:
    case Op::atanh: return {Wrap::scaled, 0.9};
    case Op::log:
    case Op::log10:
    case Op::sqrt:
    case Op::cbrt: return {Wrap::shifted, 0.5};
    case Op::acosh: return {Wrap::shifted, 1.5};
    case Op::div:
    case Op::atan2:
    case Op::hypot: return {Wrap::denominator};
    case Op::pow: return {Wrap::power};
    case Op::abs:
    case Op::sign:
    case Op::max:
    case Op::min:
    case Op::lt:
    case Op::le:
    case Op::select: return {Wrap::kink};
  }
  return {};
}

// A pair of nodes whose difference must keep its sign around the point.
struct Kink {
  NodeId left, right;
};

// Builds random expressions over the symbols a, b, c, d, knowing the point at
// which they will be checked.
class ModelGenerator {
 public:
  ModelGenerator(Arena& arena, std::mt19937_64& rng, std::vector<double> point)
      : arena_(arena), rng_(rng), point_(std::move(point)) {}

  Expr build(int depth) {
    if (depth == 0 || chance(0.1)) return leaf();
    const Op op = static_cast<Op>(pick(3, op_count - 1));
    const Domain domain = domain_of(op);
    if (arity(op) == 1) {
      const Expr u = build(depth - 1);
      if (domain.wrap == Wrap::kink) kinks.push_back({u.node, arena_.constant_node(0.0)});
      if (domain.wrap == Wrap::scaled) return unary(op, scaled(u, domain.bound));
      if (domain.wrap == Wrap::shifted) {
        return unary(op, shifted(u, domain.bound, domain.bound + 1.5));
      }
      return unary(op, u);
    }
    const Expr u = build(depth - 1);
    const Expr v = build(depth - 1);
    if (arity(op) == 3) {
      const Expr w = build(depth - 1);
      const Expr z = build(depth - 1);
      kinks.push_back({w.node, z.node});
      return ternary(op, binary(Op::lt, w, z), u, v);
    }
    if (domain.wrap == Wrap::kink) kinks.push_back({u.node, v.node});
    if (domain.wrap == Wrap::denominator) {
      const double side = chance(0.5) ? 1.0 : -1.0;
      return binary(op, u, side > 0 ? shifted(v, 0.5, 2.0) : shifted(v, -2.0, -0.5));
    }
    if (domain.wrap == Wrap::power) return binary(op, shifted(u, 0.5, 2.0), scaled(v, 2.0));
    return binary(op, u, v);
  }

  std::vector<Kink> kinks;

 private:
  Expr leaf() {
    if (chance(0.25)) {
      std::uniform_real_distribution<double> value(0.5, 1.5);
      return Expr::handle(&arena_, arena_.constant_node(value(rng_)));
    }
    const std::string names[] = {"a", "b", "c", "d"};
    return Expr::handle(&arena_, arena_.symbol(names[pick(0, symbol_count - 1)]));
  }

  // The value of e at the point, evaluating new nodes as the arena grows.
  double value(const Expr& e) {
    for (std::size_t i = values_.size(); i < arena_.node_count(); ++i) {
      const Node& node = arena_.node(static_cast<NodeId>(i));
      values_.push_back(test::evaluate_node(node, values_, point_, {}));
    }
    return values_[e.node];
  }
  Expr shifted(const Expr& u, double lo, double hi) {
    const double target = std::uniform_real_distribution<double>(lo, hi)(rng_);
    return binary(Op::add, u, Expr::literal(target - value(u)));
  }
  Expr scaled(const Expr& u, double bound) {
    const double magnitude = std::abs(value(u));
    return magnitude <= bound ? u : binary(Op::mul, u, Expr::literal(bound / magnitude));
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  std::size_t pick(std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
  }

  Arena& arena_;
  std::mt19937_64& rng_;
  std::vector<double> point_;
  std::vector<double> values_;
};

// The points the central differences visit along each symbol, and the point.
std::vector<std::vector<double>> stencil(const std::vector<double>& point) {
  std::vector<std::vector<double>> result{point};
  for (std::size_t j = 0; j < point.size(); ++j) {
    for (double offset : {-step, -step / 2, step / 2, step}) {
      result.push_back(point);
      result.back()[j] += offset;
    }
  }
  return result;
}

// True when every model node is finite and moderate at the point and no kink
// changes side within the stencil.
bool is_smooth_at(const Arena& arena,
                  std::span<const NodeId> roots,
                  const std::vector<Kink>& kinks,
                  const std::vector<double>& point) {
  const auto live = live_nodes(arena.nodes(), roots);
  const auto centre = test::evaluate(arena, point);
  for (auto i = live.find_first(); i != live.npos; i = live.find_next(i)) {
    if (!std::isfinite(centre[i]) || std::abs(centre[i]) > 1e6) return false;
  }
  for (const auto& nearby : stencil(point)) {
    const auto values = test::evaluate(arena, nearby);
    for (auto i = live.find_first(); i != live.npos; i = live.find_next(i)) {
      if (!std::isfinite(values[i])) return false;
    }
    for (const Kink& kink : kinks) {
      const double here = centre[kink.left] - centre[kink.right];
      const double there = values[kink.left] - values[kink.right];
      if (here == 0 || there == 0 || (here > 0) != (there > 0)) return false;
    }
  }
  return true;
}

// Entry (k, j) of the Hessian as its own node: d/dx_k of gradient entry j.
std::vector<NodeId> uncoloured_hessian(Arena& arena, const HessianPlan& plan, std::size_t n) {
  const std::vector<NodeId> partial = test::by_symbol(plan, n);
  std::vector<NodeId> entries(n * n);
  for (std::size_t j = 0; j < n; ++j) {
    const Adjoints column = adjoints(arena, partial[j]);
    for (std::size_t k = 0; k < n; ++k) entries[k * n + j] = column.by_symbol[k];
  }
  return entries;
}

TEST(RandomModels, SparseJacobianAndColouredHessianMatchTheirReferences) {
  int checked = 0;
  for (int trial = 0; trial < trial_count; ++trial) {
    const std::uint64_t seed = base_seed + static_cast<std::uint64_t>(trial);
    SCOPED_TRACE(testing::Message() << "trial " << trial << ", seed " << seed);
    std::mt19937_64 rng(seed);
    Arena arena;
    for (const char* name : {"a", "b", "c", "d"}) arena.symbol(name);
    const auto point = test::uniform(rng, symbol_count, -1, 1);
    ModelGenerator generator(arena, rng, point);
    std::vector<NodeId> roots;
    for (std::size_t o = 0; o < output_count; ++o) roots.push_back(generator.build(max_depth).node);
    if (!is_smooth_at(arena, roots, generator.kinks, point)) continue;
    ++checked;

    // The per-output walk over the cone alone lists the same pattern as the
    // walk over the arena, row for row.
    ConePatterns patterns(arena);
    for (NodeId root : roots) {
      const SparsePattern full = hessian_pattern(arena, root);
      const LocalPattern local = patterns.of(root);
      SparsePattern rebuilt{{0}, {}, symbol_count};
      for (std::size_t row = 0, t = 0; row < symbol_count; ++row) {
        if (t < local.rows.size() && local.rows[t] == row) {
          rebuilt.col.insert(rebuilt.col.end(),
                             local.col.begin() + static_cast<std::ptrdiff_t>(local.start[t]),
                             local.col.begin() + static_cast<std::ptrdiff_t>(local.start[t + 1]));
          ++t;
        }
        rebuilt.rowptr.push_back(rebuilt.col.size());
      }
      EXPECT_EQ(rebuilt, full);
    }

    const JacobianPlan jacobian = jacobian_plan(arena, roots);
    const auto hessians = hessian_plans(arena, roots);
    std::vector<HessianPlan> greedy = hessians;
    std::vector<std::vector<NodeId>> uncoloured;
    for (std::size_t o = 0; o < output_count; ++o) {
      HessianPlan& shared = greedy[o];
      shared.partial = test::by_symbol(shared, symbol_count);
      shared.support = test::every_symbol(symbol_count);
      shared.coloring = test::greedy_coloring(hessian_pattern(arena, roots[o]));
      shared.compressed = compress_hessian(arena, shared.partial, shared.coloring, shared.zero);
      uncoloured.push_back(uncoloured_hessian(arena, hessians[o], symbol_count));
    }
    const std::size_t count = arena.node_count();
    jacobian_plan(arena, roots);
    hessian_plans(arena, roots);
    EXPECT_EQ(arena.node_count(), count) << "building again appended nodes";

    const auto values = test::evaluate(arena, point);
    const auto dense = test::dense_jacobian(jacobian, {&values, 1})[0];
    const test::VectorFunction f = [&](std::span<const double> at) {
      const auto all = test::evaluate(arena, at);
      std::vector<double> result;
      for (NodeId root : roots) result.push_back(all[root]);
      return result;
    };
    for (std::size_t j = 0; j < symbol_count; ++j) {
      std::vector<double> unit(symbol_count, 0.0);
      unit[j] = 1.0;
      const auto slope = test::directional(f, point, unit, step);
      for (std::size_t o = 0; o < output_count; ++o) {
        EXPECT_PRED3(close, dense[o * symbol_count + j], slope[o], 1e-6)
            << "J(" << o << ", " << j << ")";
      }
    }
    for (std::size_t o = 0; o < output_count; ++o) {
      const auto library = test::dense_hessian(hessians[o], {&values, 1}, symbol_count)[0];
      const auto shared = test::dense_hessian(greedy[o], {&values, 1}, symbol_count)[0];
      for (std::size_t cell = 0; cell < symbol_count * symbol_count; ++cell) {
        const double reference = values[uncoloured[o][cell]];
        EXPECT_PRED3(close, library[cell], reference, 1e-9) << "output " << o << ", cell " << cell;
        EXPECT_PRED3(close, shared[cell], reference, 1e-9) << "output " << o << ", cell " << cell;
      }
    }
  }
  EXPECT_GE(checked, trial_count / 2) << "too many models were not smooth at their point";
}

}  // namespace
}  // namespace vor::rt
