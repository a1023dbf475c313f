// The cost of building derivative plans, the walks the interrupt polls sit in
// (base/interrupt.hpp): the Jacobian plan of bench/end_to_end.py's 1-D
// residual (N = 10^4 outputs), and the Hessian plans (with the Jacobian, vjp,
// jvp and hvp plans before them) of its Rosenbrock (n = 1000). Each
// iteration builds the model afresh, untimed, and times the plans alone.
//
//   vor_bench --benchmark_filter=PlanBuild
#include <benchmark/benchmark.h>

#include "models.hpp"

namespace vor::rt {
namespace {

// Argument: 0 the residual's Jacobian plan, 1 Rosenbrock's Hessian plans.
void BM_PlanBuild(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto plan = state.range(0) == 0 ? bench::residual_plan() : bench::rosenbrock_plan();
    state.ResumeTiming();
    std::size_t entries = 0;
    if (state.range(0) == 0) {
      entries = plan->jacobian().partial.size();
    } else {
      entries = plan->hessians().front().compressed.size();
    }
    benchmark::DoNotOptimize(entries);
    state.PauseTiming();
    plan.reset();  // freed untimed
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PlanBuild)->Arg(0)->Arg(1)->ArgName("model")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vor::rt
