// A bound call's run at one point, without Python: the 30-operation model of
// bench/kernels.py (value, value + gradient, value + gradient + Hessian),
// whose Python bound calls bench/kernels.py --bound times beside CasADi's
// Function.buffer. The columns are laid out as a bound call's: the value
// cell, the dense Jacobian cells in the pattern's order, the compressed
// Hessian columns back to back, stored by the output copies the call plans.
// Where the time goes:
//   * BoundSweep: sweep() at one point (loads, constants, the instructions
//     through the level's threaded loop, the output copies);
//   * BoundPointSweep: the PointSweep a bound call runs (constants written
//     once, the code ending in a stop, no work arrays to find);
//   * BoundInstructions: the instructions alone through the switch loop
//     (interpret::run_program with plain_steps, on a register file already
//     loaded), at the best level this processor runs: what the threaded
//     loop saves, less the sweep's loads and stores.
// The counters give the program's instructions and registers.
//
//   vor_bench --benchmark_filter=Bound
#include <benchmark/benchmark.h>

#include <vector>

#include "eval/sweep_paths.hpp"
#include "models.hpp"

namespace vor::rt {
namespace {

constexpr Want wants[] = {Want::value, Want::jacobian, Want::hessian};

struct BoundFixture {
  std::shared_ptr<EvaluationPlan> plan = bench::thirty_op_plan();
  std::shared_ptr<const PreparedProgram> prepared;
  std::vector<double> point{0.5, 1.5, 0.7};
  std::vector<const double*> inputs;
  std::vector<double> data;  // value, Jacobian, compressed Hessian
  std::vector<double*> columns[3];
  std::vector<OutputCopy> copies;
  std::vector<double> registers;

  explicit BoundFixture(std::int64_t want) {
    prepared = plan->prepare(wants[want], /*contract=*/true);
    const Program& code = *prepared->program;
    for (const double& value : point) inputs.push_back(&value);
    const auto sizes = code.group_sizes();
    data.assign(sizes[0] + sizes[1] + sizes[2], 0.0);
    double* next = data.data();
    for (std::size_t group = 0; group < 3; ++group) {
      for (std::size_t k = 0; k < sizes[group]; ++k) columns[group].push_back(next++);
    }
    copies = plan_output_copies(code, outputs());
    registers.assign(code.register_count() + 1 + code.runs().scratch_size(), 0.0);
    for (std::size_t i = 0; i < code.constants().size(); ++i) {
      registers[code.constant_base() + i] = code.constants()[i];
    }
    for (const InputLoad& load : code.loads()) registers[load.target] = point[load.input];
  }
  const Program& program() const { return *prepared->program; }
  OutputSpans outputs() const { return {columns[0], columns[1], columns[2], copies}; }
  void count(benchmark::State& state) const {
    state.counters["instructions"] = static_cast<double>(program().instructions().size());
    state.counters["registers"] = static_cast<double>(program().register_count());
    state.counters["copies"] = static_cast<double>(copies.size());
  }
};

void BM_BoundSweep(benchmark::State& state) {
  BoundFixture fixture(state.range(0));
  const OutputSpans outputs = fixture.outputs();
  for (auto _ : state) {
    sweep(fixture.program(), fixture.inputs, outputs, 1);
    benchmark::ClobberMemory();
  }
  fixture.count(state);
}
BENCHMARK(BM_BoundSweep)->ArgName("want")->DenseRange(0, 2);

void BM_BoundPointSweep(benchmark::State& state) {
  BoundFixture fixture(state.range(0));
  PointSweep run(fixture.prepared->program, fixture.inputs, fixture.outputs());
  for (auto _ : state) {
    run();
    benchmark::ClobberMemory();
  }
  fixture.count(state);
}
BENCHMARK(BM_BoundPointSweep)->ArgName("want")->DenseRange(0, 2);

#if VOR_SWEEP_X86_LEVELS
[[gnu::target("arch=x86-64-v4"), gnu::noinline]] void instructions_v4(const Program& program,
                                                                      double* registers) {
  interpret::run_program(program, registers, registers + program.register_count() + 1);
}
[[gnu::target("arch=x86-64-v3"), gnu::noinline]] void instructions_v3(const Program& program,
                                                                      double* registers) {
  interpret::run_program(program, registers, registers + program.register_count() + 1);
}
#endif
[[gnu::noinline]] void instructions_baseline(const Program& program, double* registers) {
  interpret::run_program(program, registers, registers + program.register_count() + 1);
}

void BM_BoundInstructions(benchmark::State& state) {
  BoundFixture fixture(state.range(0));
  auto* run = &instructions_baseline;
#if VOR_SWEEP_X86_LEVELS
  __builtin_cpu_init();
  if (__builtin_cpu_supports("x86-64-v4")) {
    run = &instructions_v4;
  } else if (__builtin_cpu_supports("x86-64-v3")) {
    run = &instructions_v3;
  }
#endif
  for (auto _ : state) {
    run(fixture.program(), fixture.registers.data());
    benchmark::ClobberMemory();
  }
  fixture.count(state);
}
BENCHMARK(BM_BoundInstructions)->ArgName("want")->DenseRange(0, 2);

}  // namespace
}  // namespace vor::rt
