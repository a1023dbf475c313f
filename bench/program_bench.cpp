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

#include <vector>

#include "models.hpp"

namespace vor::rt {
namespace {

using bench::residual_plan;
using bench::rosenbrock_plan;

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
