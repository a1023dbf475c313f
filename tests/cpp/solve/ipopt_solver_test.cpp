// The IPOPT solver on equations built in C++: Hock-Schittkowski 71 to its
// published optimum through the weighted Lagrangian Hessian of two parts,
// a linear objective (no second derivatives, special case 2), a refused
// option with IPOPT's words (3), an exception from the intermediate callback
// rethrown after the solve (4), a stop asked for by it and an infeasible
// problem reported, not thrown (5), parameters bound per solve (6), and
// solving again with what the last solve kept (7).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "eval/plan.hpp"
#include "solve/nlp.hpp"

extern "C" vor::solve::Solver* vor_make_ipopt_solver(std::size_t symbols,
                                                     vor::solve::Part* objective,
                                                     std::vector<vor::solve::Part>* constraints);

namespace vor::solve {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// An equation's arena and plan over the symbols x0 .. x{n-1}.
struct Equation {
  rt::ArenaPtr arena = std::make_shared<rt::Arena>();
  std::vector<NodeId> x;
  std::unique_ptr<rt::EvaluationPlan> plan;
  explicit Equation(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x.push_back(arena->symbol("x" + std::to_string(i)));
  }
  NodeId add(NodeId a, NodeId b) { return arena->make(Op::add, a, b); }
  NodeId mul(NodeId a, NodeId b) { return arena->make(Op::mul, a, b); }
  void outputs(std::vector<NodeId> roots) {
    plan = std::make_unique<rt::EvaluationPlan>(arena, std::move(roots));
  }
  Part part() {
    return {plan->prepare(Want::jacobian, false),
            plan->prepare(Want::weighted_cells, false),
            plan->jacobian().pattern,
            plan->weighted_hessian().lower,
            {},
            arena->parameters().size()};
  }
};

std::unique_ptr<Solver> make(Equation& f, std::vector<Equation*> constraints) {
  Part objective = f.part();
  std::vector<Part> parts;
  for (Equation* g : constraints) parts.push_back(g->part());
  return std::unique_ptr<Solver>(vor_make_ipopt_solver(f.x.size(), &objective, &parts));
}

struct Hs071 {
  Equation f{4}, g{4};
  Hs071() {
    const auto& x = f.x;
    f.outputs({f.add(f.mul(f.mul(x[0], x[3]), f.add(f.add(x[0], x[1]), x[2])), x[2])});
    const auto& y = g.x;
    NodeId squares = g.mul(y[0], y[0]);
    for (std::size_t i = 1; i < 4; ++i) squares = g.add(squares, g.mul(y[i], y[i]));
    g.outputs({g.mul(g.mul(y[0], y[1]), g.mul(y[2], y[3])), squares});
  }
  std::vector<double> x0{1, 5, 5, 1}, lower{1, 1, 1, 1}, upper{5, 5, 5, 5};
  std::vector<double> cl{25, 40}, cu{inf, 40};
  Start start() const { return {x0, lower, upper, cl, cu, {}}; }
};

TEST(IpoptSolver, Hs071ReachesItsPublishedOptimum) {
  Hs071 p;
  auto solver = make(p.f, {&p.g});
  EXPECT_EQ(solver->rows(), 2u);
  const Result r = solver->solve(p.start(), {}, {});
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.name, "Solve_Succeeded");
  EXPECT_NEAR(r.objective, 17.0140173, 1e-6);
  const double expected[] = {1.0, 4.7429994, 3.8211503, 1.3794082};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(r.x[i], expected[i], 1e-5);
  EXPECT_NEAR(r.constraints[0], 25.0, 1e-6);
  EXPECT_NEAR(r.constraints[1], 40.0, 1e-6);
  EXPECT_GT(r.hessian_evaluations, 0);
  // Solving again from the same start repeats every bit.
  const Result again = solver->solve(p.start(), {}, {});
  EXPECT_EQ(again.x, r.x);
  EXPECT_EQ(again.iterations, r.iterations);
}

TEST(IpoptSolver, ParametersAreBoundForEachSolve) {
  // HS071 with the sphere's radius squared a parameter r of the constraints:
  // x1^2 + x2^2 + x3^2 + x4^2 - r = 0.
  Hs071 p;
  Equation g(4);
  const auto& y = g.x;
  NodeId squares = g.mul(y[0], y[0]);
  for (std::size_t i = 1; i < 4; ++i) squares = g.add(squares, g.mul(y[i], y[i]));
  const NodeId r = g.arena->parameter("r");
  g.outputs(
      {g.mul(g.mul(y[0], y[1]), g.mul(y[2], y[3])), g.add(squares, g.arena->make(Op::neg, r))});
  auto solver = make(p.f, {&g});
  const std::vector<double> cl{25, 0}, cu{inf, 0}, none, at_40{40}, at_38{38}, two{1, 2};
  const auto start = [&](std::span<const std::span<const double>> parameters) {
    return Start{p.x0, p.lower, p.upper, cl, cu, parameters};
  };
  const std::span<const double> forty[] = {none, at_40}, thirty_eight[] = {none, at_38};
  const Result first = solver->solve(start(forty), {}, {});
  ASSERT_TRUE(first.success) << first.message;
  EXPECT_NEAR(first.objective, 17.0140173, 1e-6);
  const Result moved = solver->solve(start(thirty_eight), {}, {});
  ASSERT_TRUE(moved.success) << moved.message;
  double sum = 0;
  for (const double v : moved.x) sum += v * v;
  EXPECT_NEAR(sum, 38.0, 1e-6);
  EXPECT_EQ(solver->solve(start(forty), {}, {}).x, first.x);  // the same bits again
  // Missing or misshapen parameters are refused before anything is evaluated.
  const std::span<const double> wrong[] = {none, two}, one[] = {at_40};
  EXPECT_THROW(solver->solve(start({}), {}, {}), std::invalid_argument);
  EXPECT_THROW(solver->solve(start(wrong), {}, {}), std::invalid_argument);
  EXPECT_THROW(solver->solve(start(one), {}, {}), std::invalid_argument);
}

TEST(IpoptSolver, SolvingAgainMatchesAFreshSolverWhateverChangedBetween) {
  // A solver solves again with what it kept from its last solve only while
  // the options and bounds stay; each row's result must be bit for bit a
  // new solver's. Fixing x1 = 1 changes IPOPT's view of the problem (one
  // variable fewer): kept structure would show there.
  Hs071 p;
  auto kept = make(p.f, {&p.g});
  const std::vector<double> fixed_lower{1.2, 1, 1, 1}, fixed_upper{1.2, 5, 5, 5};
  const Start fixed{p.x0, fixed_lower, fixed_upper, p.cl, p.cu, {}};
  const Option few[] = {{"max_iter", std::int64_t{4}}};
  const Intermediate stop{[](const Iterate& at) { return at.iteration < 1; }, false};
  struct Row {
    const Start* start;
    std::span<const Option> options;
    const Intermediate* intermediate;
  };
  const Intermediate none;
  const Start plain = p.start();
  const Row rows[] = {{&plain, {}, &none},
                      {&plain, {}, &none},
                      {&fixed, {}, &none},
                      {&plain, {}, &stop},
                      {&plain, {}, &none},
                      {&plain, few, &none},
                      {&plain, {}, &none}};
  for (const Row& row : rows) {
    const Result again = kept->solve(*row.start, row.options, *row.intermediate);
    const Result fresh = make(p.f, {&p.g})->solve(*row.start, row.options, *row.intermediate);
    EXPECT_EQ(again.x, fresh.x);
    EXPECT_EQ(again.multipliers, fresh.multipliers);
    EXPECT_EQ(again.iterations, fresh.iterations);
    EXPECT_EQ(again.name, fresh.name);
    EXPECT_GT(again.total_seconds, 0.0);
  }
}

TEST(IpoptSolver, LinearObjectiveHasNoSecondDerivatives) {
  // min x0 + x1 subject to x0^2 + x1^2 <= 2: the optimum is (-1, -1).
  Equation f(2), g(2);
  f.outputs({f.add(f.x[0], f.x[1])});
  g.outputs({g.add(g.mul(g.x[0], g.x[0]), g.mul(g.x[1], g.x[1]))});
  auto solver = make(f, {&g});
  const std::vector<double> x0{0.5, 0.0}, lower(2, -inf), upper(2, inf), cl{-inf}, cu{2};
  const Result r = solver->solve({x0, lower, upper, cl, cu, {}}, {}, {});
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_NEAR(r.x[0], -1.0, 1e-7);
  EXPECT_NEAR(r.x[1], -1.0, 1e-7);
  EXPECT_NEAR(r.multipliers[0], 0.5, 1e-7);  // the Lagrangian f + lambda g
}

TEST(IpoptSolver, RefusedOptionsCarryIpoptsMessage) {
  Hs071 p;
  auto solver = make(p.f, {&p.g});
  const Option unknown[] = {{"no_such_option", std::int64_t{1}}};
  try {
    solver->solve(p.start(), unknown, {});
    FAIL() << "an unknown option was taken";
  } catch (const std::invalid_argument& refused) {
    EXPECT_NE(std::string(refused.what()).find("no_such_option. It is not a valid option"),
              std::string::npos)
        << refused.what();
  }
  const Option negative[] = {{"tol", -1.0}};
  EXPECT_THROW(solver->solve(p.start(), negative, {}), std::invalid_argument);
  // An integer for a number option is that number.
  const Option integral[] = {{"tol", std::int64_t{1}}, {"max_iter", std::int64_t{2}}};
  const Result r = solver->solve(p.start(), integral, {});
  EXPECT_EQ(r.name, "Maximum_Iterations_Exceeded");
  EXPECT_FALSE(r.success);
}

TEST(IpoptSolver, TheIntermediateCallbackStopsAndItsExceptionsComeBack) {
  Hs071 p;
  auto solver = make(p.f, {&p.g});
  std::vector<std::int64_t> seen;
  Intermediate stop{[&](const Iterate& at) {
                      seen.push_back(at.iteration);
                      EXPECT_EQ(at.x.size(), 4u);
                      return at.iteration < 2;
                    },
                    true};
  const Result r = solver->solve(p.start(), {}, stop);
  EXPECT_EQ(r.name, "User_Requested_Stop");
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2}));
  Intermediate throws{[](const Iterate&) -> bool { throw std::range_error("stop here"); }, false};
  EXPECT_THROW(solver->solve(p.start(), {}, throws), std::range_error);
  EXPECT_TRUE(solver->solve(p.start(), {}, {}).success);  // usable afterwards
}

TEST(IpoptSolver, APartOverSomeSymbolsReadsJustThose) {
  // min (x0 - 1)^2 + (x1 - 2)^2 + (x2 - 3)^2 subject to x2^2 <= 4, the
  // constraint an equation of x2 alone: the optimum is (1, 2, 2).
  Equation f(3), g(1);
  NodeId sum = no_node;
  for (std::size_t i = 0; i < 3; ++i) {
    const NodeId d = f.add(f.x[i], f.arena->constant_node(-1.0 - static_cast<double>(i)));
    sum = sum == no_node ? f.mul(d, d) : f.add(sum, f.mul(d, d));
  }
  f.outputs({sum});
  g.outputs({g.mul(g.x[0], g.x[0])});
  Part objective = f.part();
  std::vector<Part> parts{g.part()};
  parts[0].symbols = {2};
  std::unique_ptr<Solver> solver(vor_make_ipopt_solver(3, &objective, &parts));
  const std::vector<double> x0{0, 0, 0}, lower(3, -inf), upper(3, inf), cl{-inf}, cu{4};
  const Result r = solver->solve({x0, lower, upper, cl, cu, {}}, {}, {});
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_NEAR(r.x[0], 1.0, 1e-7);
  EXPECT_NEAR(r.x[1], 2.0, 1e-7);
  EXPECT_NEAR(r.x[2], 2.0, 1e-7);
  EXPECT_NEAR(r.multipliers[0], 0.5, 1e-6);  // 2 (x2 - 3) + lambda 2 x2 = 0
  Part again = f.part();
  std::vector<Part> beyond{g.part()};
  beyond[0].symbols = {3};  // no such symbol
  EXPECT_THROW(vor_make_ipopt_solver(3, &again, &beyond), std::invalid_argument);
}

TEST(IpoptSolver, AnInfeasibleProblemIsAResult) {
  Equation f(1), g(1);
  f.outputs({f.mul(f.x[0], f.x[0])});
  g.outputs({g.mul(g.x[0], g.x[0])});
  auto solver = make(f, {&g});
  const std::vector<double> x0{1}, lower{-inf}, upper{inf}, cl{-inf}, cu{-1};
  const Result r = solver->solve({x0, lower, upper, cl, cu, {}}, {}, {});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.name, "Infeasible_Problem_Detected");
}

TEST(IpoptSolver, ProblemsOfMismatchedShapesAreRefused) {
  Hs071 p;
  auto solver = make(p.f, {&p.g});
  const std::vector<double> short_start{1, 5, 5};
  EXPECT_THROW(solver->solve({short_start, p.lower, p.upper, p.cl, p.cu, {}}, {}, {}),
               std::invalid_argument);
  Equation other(3);
  other.outputs({other.x[0]});
  EXPECT_THROW(make(p.f, {&other}), std::invalid_argument);
  EXPECT_THROW(make(p.g, {}), std::invalid_argument);  // two outputs are no objective
}

}  // namespace
}  // namespace vor::solve
