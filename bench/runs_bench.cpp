// One sweep at one point of the two large sparse programs of
// bench/end_to_end.py (bench/models.hpp): the Rosenbrock n = 1000 Hessian
// and the residual N = 10^4 Jacobian, every output written to consecutive
// doubles as a sparse result's data is (the Hessian's compressed cells in
// the order of its data), by the output copies a bound call plans. Where
// the time goes:
//   * OnePointRuns: sweep() as the Python layer calls it, with counters of
//     the work per source: instructions between runs (outside), elements
//     computed in runs (elements), operand elements read from columns,
//     in place, with a stride, as one broadcast register, or gathered
//     through a table, fills, write-backs (those only outputs read among
//     them, which the output copies store from the runs' columns instead),
//     outputs, the output copies' pieces and the outputs they store from
//     the runs' columns, the registers and the scratch doubles after them
//     (kept columns, then the blocks);
//   * OnePointParts: each part of the same sweep alone (interpret::part),
//     at x86-64-v4 as the sweep runs on this machine: part 0 the
//     instructions between runs, 1 the fills, 2 the gathers, 3 the units'
//     column loops (with the operand pointers), 4 the write-backs and the
//     output copies from the runs' columns, 5 the output copies from
//     registers (store_outputs). A part left out leaves stale values, so the parts'
//     sum is near, not equal to, the whole.
//
//   vor_bench --benchmark_filter=OnePoint(Runs|Parts)
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "eval/sweep_paths.hpp"
#include "models.hpp"

namespace vor::rt {
namespace {

struct OnePointFixture {
  std::shared_ptr<EvaluationPlan> plan;
  std::shared_ptr<const PreparedProgram> prepared;
  std::vector<double> point;
  std::vector<const double*> inputs;
  std::vector<double> data;  // every output, consecutive
  std::vector<double*> columns[3];
  std::vector<double> registers;
  std::vector<OutputCopy> copies;  // the stores of a bound sparse call

  explicit OnePointFixture(std::int64_t model) {
    plan = model == 0 ? bench::rosenbrock_plan() : bench::residual_plan();
    prepared = plan->prepare(model == 0 ? Want::hessian : Want::jacobian, /*contract=*/true);
    const Program& code = program();
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    point.resize(code.input_count());
    for (double& value : point) value = uniform(rng);
    for (const double& value : point) inputs.push_back(&value);
    const auto sizes = code.group_sizes();
    data.resize(sizes[0] + sizes[1] + sizes[2]);
    double* next = data.data();
    for (std::size_t group = 0; group < 3; ++group) {
      for (std::size_t k = 0; k < sizes[group]; ++k) columns[group].push_back(next++);
    }
    if (model == 0) {  // the Hessian's cells in the order of its data
      const HessianLayout& layout = plan->hessian_layout();
      for (std::size_t k = 0; k < layout.cell.size(); ++k) {
        columns[2][layout.cell[k]] = data.data() + sizes[0] + sizes[1] + k;
      }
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
};

void BM_OnePointRuns(benchmark::State& state) {
  OnePointFixture fixture(state.range(0));
  const OutputSpans outputs = fixture.outputs();
  for (auto _ : state) {
    sweep(fixture.program(), fixture.inputs, outputs, 1);
    benchmark::ClobberMemory();
  }
  const Program& program = fixture.program();
  const RunSchedule& schedule = program.runs();
  std::array<double, 5> reads{};  // per RunSource
  double elements = 0, fills = 0, writes = 0, outputs_only = 0;
  for (const Run& run : schedule.runs()) {
    elements += static_cast<double>(run.period) * run.repeats;
    fills += static_cast<double>(run.fill_count);
    for (const RunWrite& write : schedule.writes(run)) {
      writes += write.count;
      if (write.outputs_only) outputs_only += write.count;
    }
    for (const RunStep& step : schedule.steps(run)) {
      for (std::size_t k = 0; k < operand_count(step.kind); ++k) {
        reads[static_cast<std::size_t>(step.operands[k].source)] += run.repeats;
      }
    }
  }
  state.counters["instructions"] = static_cast<double>(program.instructions().size());
  state.counters["outside"] =
      static_cast<double>(program.instructions().size() - schedule.covered());
  state.counters["runs"] = static_cast<double>(schedule.runs().size());
  state.counters["elements"] = elements;
  state.counters["column"] = reads[static_cast<std::size_t>(RunSource::column)];
  state.counters["in_place"] = reads[static_cast<std::size_t>(RunSource::in_place)];
  state.counters["strided"] = reads[static_cast<std::size_t>(RunSource::strided)];
  state.counters["broadcast"] = reads[static_cast<std::size_t>(RunSource::broadcast)];
  state.counters["gathered"] = reads[static_cast<std::size_t>(RunSource::gathered)];
  state.counters["fills"] = fills;
  state.counters["writes"] = writes;
  state.counters["outputs_only"] = outputs_only;
  state.counters["outputs"] = static_cast<double>(program.outputs().size());
  state.counters["registers"] = static_cast<double>(program.register_count());
  state.counters["scratch"] = static_cast<double>(schedule.scratch_size());
  state.counters["output_copies"] = static_cast<double>(fixture.copies.size());
  double from_runs = 0;
  for (const OutputCopy& copy : fixture.copies)
    from_runs += copy.run != from_registers ? copy.count : 0;
  state.counters["from_runs"] = from_runs;
}
BENCHMARK(BM_OnePointRuns)->ArgName("model")->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

template <unsigned parts>
[[gnu::target("arch=x86-64-v4"), gnu::noinline]] void run_parts(const Program& program,
                                                                double* registers,
                                                                OutputSpans outputs) {
  if constexpr (parts != 0) {
    interpret::run_program<parts>(
        program, registers, registers + program.register_count() + 1, outputs.copies);
  } else {
    const auto from_runs = std::ranges::count_if(
        outputs.copies, [](const OutputCopy& copy) { return copy.run != from_registers; });
    store_outputs(outputs.copies.subspan(static_cast<std::size_t>(from_runs)), registers);
  }
}

void BM_OnePointParts(benchmark::State& state) {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("x86-64-v4")) {
    state.SkipWithMessage("this processor does not run x86-64-v4");
    return;
  }
  OnePointFixture fixture(state.range(0));
  const Program& program = fixture.program();
  double* registers = fixture.registers.data();
  using namespace interpret;
  run_parts<part::all>(program, registers, fixture.outputs());  // every value made once
  // Part 5, the output copies, is run_parts<0>.
  constexpr void (*parts[])(const Program&, double*, OutputSpans) = {
      &run_parts<part::outside>,
      &run_parts<part::fills>,
      &run_parts<part::gathers>,
      &run_parts<part::columns>,
      &run_parts<part::writes>,
      &run_parts<0>,
  };
  const auto which = static_cast<std::size_t>(state.range(1));
  const OutputSpans outputs = fixture.outputs();
  for (auto _ : state) {
    parts[which](program, registers, outputs);
    benchmark::ClobberMemory();
  }
  constexpr const char* names[] = {"outside", "fills", "gathers", "columns", "writes", "outputs"};
  state.SetLabel(names[which]);
}
BENCHMARK(BM_OnePointParts)
    ->ArgNames({"model", "part"})
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4, 5}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vor::rt
