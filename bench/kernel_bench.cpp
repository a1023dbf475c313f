// A single-point evaluation of the 30-operation model of bench/kernels.py
// (sin, cos, exp, log, sqrt, pow over three symbols), without the binding
// layer: the interpreter's sweep against a compiled one-point kernel (lane
// width 1, O2), for the value, value + gradient and value + gradient +
// Hessian programs. Set beside the bound-call rows of bench/kernels.py, it
// says how much of a bound call is the evaluation itself and how much is
// the call around it. Beside them, the PointSweep a bound call runs, the
// instructions alone through the switch loop the threaded one replaced, and
// the same model written by hand in C++ with the C library's functions: the
// floor an exact one-point evaluation can reach.
//
//   vor_bench --benchmark_filter=OnePoint
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "eval/interpret.hpp"
#include "eval/plan.hpp"
#include "eval/sweep_paths.hpp"
#include "graph/text_walk.hpp"
#include "vor/text.hpp"
#if VOR_HAS_JIT
#include "jit/compiler.hpp"
#endif

namespace vor::rt {
namespace {

// The model as one text: each intermediate spelled out where it is used
// (interning makes repeated subtrees one node, as the Python model has).
std::string model_text() {
  const std::string a = "(sin(x) * y + cos(z))";
  const std::string b = "(exp(-x * x) + log(1 + y * y))";
  const std::string c = "(sqrt(1 + z * z) * " + a + " - " + b + " / (1 + x * x))";
  const std::string d = "((1 + " + a + " * " + a + ") ** (0.25 * y) * cos(" + c + "))";
  return a + " * " + b + " + " + c + " * " + d + " + sin(" + d + ") - exp(-" + c + " * " + c + ")";
}

struct OnePoint {
  std::shared_ptr<const PreparedProgram> program;
  std::vector<double> point{0.5, 1.5, 0.7};
  std::vector<const double*> inputs;
  std::vector<std::vector<double>> cells[3];
  std::vector<double*> columns[3];

  explicit OnePoint(Want want) {
    auto arena = std::make_shared<Arena>();
    auto ast = text::parse(model_text());
    if (!ast) throw std::runtime_error("model text does not parse");
    auto root = walk(*arena, *ast);
    if (!root) throw std::runtime_error("model text does not walk");
    EvaluationPlan plan(arena, {node_of(*root, *arena)});
    program = plan.prepare(want, /*contract=*/true);
    for (const double& value : point) inputs.push_back(&value);
    for (std::size_t group = 0; group < 3; ++group) {
      cells[group].assign(program->program->group_sizes()[group], {0.0});
      for (auto& cell : cells[group]) columns[group].push_back(cell.data());
    }
  }
  OutputSpans outputs() const { return {columns[0], columns[1], columns[2]}; }
};

constexpr Want wants[] = {Want::value, Want::jacobian, Want::hessian};

void BM_OnePointInterpreter(benchmark::State& state) {
  OnePoint fixture(wants[state.range(0)]);
  const OutputSpans outputs = fixture.outputs();
  for (auto _ : state) {
    sweep(*fixture.program->program, fixture.inputs, outputs, 1);
    benchmark::ClobberMemory();
  }
  state.counters["steps"] = static_cast<double>(fixture.program->program->instructions().size());
}
BENCHMARK(BM_OnePointInterpreter)->DenseRange(0, 2)->ArgName("want");

// The PointSweep a bound call runs (constants written once, its code ending
// in a stop, no work arrays to find), into the same columns.
void BM_OnePointPointSweep(benchmark::State& state) {
  OnePoint fixture(wants[state.range(0)]);
  PointSweep run(fixture.program->program, fixture.inputs, fixture.outputs());
  for (auto _ : state) {
    run();
    benchmark::ClobberMemory();
  }
  state.counters["steps"] = static_cast<double>(fixture.program->program->instructions().size());
}
BENCHMARK(BM_OnePointPointSweep)->DenseRange(0, 2)->ArgName("want");

// The instructions alone through the switch loop (run_instructions<1>) on a
// loaded register file, at the best level this processor runs: set beside
// OnePointPointSweep, what the threaded loop saves (less the loads and
// stores the sweep makes).
#if VOR_SWEEP_X86_LEVELS
[[gnu::target("arch=x86-64-v4"), gnu::noinline]] void switch_v4(const Program& program,
                                                                double* registers) {
  interpret::run_program(program, registers, registers + program.register_count() + 1);
}
[[gnu::target("arch=x86-64-v3"), gnu::noinline]] void switch_v3(const Program& program,
                                                                double* registers) {
  interpret::run_program(program, registers, registers + program.register_count() + 1);
}
#endif
[[gnu::noinline]] void switch_baseline(const Program& program, double* registers) {
  interpret::run_program(program, registers, registers + program.register_count() + 1);
}

void BM_OnePointSwitchLoop(benchmark::State& state) {
  OnePoint fixture(wants[state.range(0)]);
  const Program& program = *fixture.program->program;
  std::vector<double> registers(program.register_count() + 1 + program.runs().scratch_size());
  std::ranges::copy(program.constants(), registers.begin() + program.constant_base());
  for (const InputLoad& load : program.loads()) registers[load.target] = fixture.point[load.input];
  auto* run = &switch_baseline;
#if VOR_SWEEP_X86_LEVELS
  __builtin_cpu_init();
  if (__builtin_cpu_supports("x86-64-v4")) {
    run = &switch_v4;
  } else if (__builtin_cpu_supports("x86-64-v3")) {
    run = &switch_v3;
  }
#endif
  for (auto _ : state) {
    run(program, registers.data());
    benchmark::ClobberMemory();
  }
  state.counters["steps"] = static_cast<double>(program.instructions().size());
}
BENCHMARK(BM_OnePointSwitchLoop)->DenseRange(0, 2)->ArgName("want");

// The value as a C++ programmer would write it: the same operations in the
// same order, the same C library calls (eight of them), compiled ahead of
// time with the project's flags.
double hand_written(double x, double y, double z) {
  const double a = std::sin(x) * y + std::cos(z);
  const double b = std::exp(-x * x) + std::log(1 + y * y);
  const double c = std::sqrt(1 + z * z) * a - b / (1 + x * x);
  const double d = std::pow(1 + a * a, 0.25 * y) * std::cos(c);
  return a * b + c * d + std::sin(d) - std::exp(-c * c);
}

void BM_OnePointHandWritten(benchmark::State& state) {
  double point[3] = {0.5, 1.5, 0.7};
  for (auto _ : state) {
    benchmark::DoNotOptimize(point);
    double value = hand_written(point[0], point[1], point[2]);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_OnePointHandWritten);

#if VOR_HAS_JIT
void BM_OnePointKernel(benchmark::State& state) {
  OnePoint fixture(wants[state.range(0)]);
  jit::Options options;
  options.codegen.lanes.width_ = 1;
  const Kernel kernel = jit::compile_kernel(*fixture.program->program, options, jit::Level::O2);
  const OutputSpans outputs = fixture.outputs();
  for (auto _ : state) {
    kernel.entry(fixture.inputs.data(),
                 outputs.value.data(),
                 outputs.first.data(),
                 outputs.second.data(),
                 1);
    benchmark::ClobberMemory();
  }
  state.counters["steps"] = static_cast<double>(fixture.program->program->instructions().size());
}
BENCHMARK(BM_OnePointKernel)->DenseRange(0, 2)->ArgName("want");
#endif

}  // namespace
}  // namespace vor::rt
