// The size and build cost of the programs behind bench/end_to_end.py's
// Rosenbrock (n = 1000) and 1-D residual (N = 10^4) rows: for the value,
// Jacobian and Hessian programs (and Rosenbrock's hvp), the graph's steps
// (what Equation.nodes reports) beside the instructions compile_program makes
// of them, which is what the interpreter and the code generator run. The time
// is that of compile_program alone, the graph already built; a graph keeps
// only the bits of its stepped nodes, so this includes working out each
// step (a fused add or a plain step) from the node records.
//
//   vor_bench --benchmark_filter=Program
#include <benchmark/benchmark.h>

#include <format>
#include <stdexcept>
#include <string>
#include <vector>

#include "eval/plan.hpp"
#include "graph/text_walk.hpp"
#include "vor/text.hpp"

namespace vor::rt {
namespace {

// sum of 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2, as the Python model writes it.
std::string rosenbrock_text(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (i > 0) text += " + ";
    text += std::format("(100 * (x{:04d} - x{:04d} ** 2) ** 2 + (1 - x{:04d}) ** 2)", i + 1, i, i);
  }
  return text;
}

// Row i of (u[i-1] - 2 u[i] + u[i+1]) / h^2 + exp(u[i]), u = 0 beyond both ends.
std::string residual_row(std::size_t n, std::size_t i) {
  const double h2 = 1.0 / static_cast<double>((n + 1) * (n + 1));
  const std::string left = i == 0 ? "0.0" : std::format("u{:05d}", i - 1);
  const std::string right = i + 1 == n ? "0.0" : std::format("u{:05d}", i + 1);
  return std::format("({} - 2 * u{:05d} + {}) / {:.17g} + exp(u{:05d})", left, i, right, h2, i);
}

NodeId walk_text(Arena& arena, const std::string& text) {
  auto ast = text::parse(text);
  if (!ast) throw std::runtime_error("model text does not parse");
  auto root = walk(arena, *ast);
  if (!root) throw std::runtime_error("model text does not walk");
  return node_of(*root, arena);
}

std::shared_ptr<EvaluationPlan> rosenbrock_plan() {
  constexpr std::size_t n = 1000;
  auto arena = std::make_shared<Arena>();
  for (std::size_t i = 0; i < n; ++i) arena->symbol(std::format("x{:04d}", i));
  NodeId root = walk_text(*arena, rosenbrock_text(n));
  return std::make_shared<EvaluationPlan>(arena, std::vector{root});
}

std::shared_ptr<EvaluationPlan> residual_plan() {
  constexpr std::size_t n = 10000;
  auto arena = std::make_shared<Arena>();
  for (std::size_t i = 0; i < n; ++i) arena->symbol(std::format("u{:05d}", i));
  std::vector<NodeId> roots;
  for (std::size_t i = 0; i < n; ++i) roots.push_back(walk_text(*arena, residual_row(n, i)));
  return std::make_shared<EvaluationPlan>(arena, std::move(roots));
}

// Arguments: the model (0 Rosenbrock, 1 residual) and the kind of result
// (0 value, 1 Jacobian, 2 Hessian, 3 Hessian-vector product), contraction
// on as in the Python default.
void BM_ProgramCompile(benchmark::State& state) {
  auto plan = state.range(0) == 0 ? rosenbrock_plan() : residual_plan();
  constexpr Want wants[] = {Want::value, Want::jacobian, Want::hessian, Want::hvp};
  auto prepared = plan->prepare(wants[state.range(1)], /*contract=*/true);
  std::size_t instructions = 0;
  for (auto _ : state) {
    auto program = compile_program(plan->arena(), *prepared->graph);
    instructions = program->instructions().size();
    benchmark::DoNotOptimize(program);
  }
  state.counters["steps"] = static_cast<double>(prepared->graph->step_count);
  state.counters["instructions"] = static_cast<double>(instructions);
}
BENCHMARK(BM_ProgramCompile)
    ->ArgsProduct({{0}, {0, 1, 2, 3}})
    ->Args({1, 0})
    ->Args({1, 1})
    ->ArgNames({"model", "want"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vor::rt
