// Throughput of the sweep's two paths, as time per point: the scalar path
// (1 and 7 points, one at a time) against the 8-lane path (8 and 1024
// points), on two programs of about a thousand steps over 8 inputs:
//   * arithmetic: add, mul, div, fused multiply-add, max, min, lt, select;
//   * transcendental: sin, exp, log, sqrt, atan2, pow, tanh between a few
//     arithmetic steps (the lanes call the C library once per lane, so this
//     shows what the lanes save on dispatch alone).
// Each program is `chains` independent chains of blocks, interleaved step by
// step as a model's independent terms are. One chain is the worst case: every
// step waits for the latency of the one before it.
// Target: on the arithmetic program the lane path runs at least 4x as many
// points per second as the scalar path.
//
//   vor_bench --benchmark_filter=Sweep
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "eval/sweep.hpp"
#include "eval/sweep_paths.hpp"
#include "graph/graph.hpp"
#include "lower/program.hpp"

namespace vor::rt {
namespace {

constexpr std::size_t input_count_of_bench = 8;
constexpr std::size_t blocks_per_program = 128;

struct Chain {
  NodeId previous, before;  // the last two results
};

// 8 steps: mul, fma, add, div, max, min, lt, select. Values stay near 1 for
// inputs in [0.5, 1.5], so no subnormal or infinite value slows a lane.
Chain arithmetic_block(Arena& arena, Chain chain, NodeId x) {
  NodeId p = chain.previous, q = chain.before;
  NodeId sum = arena.make(Op::add, arena.make(Op::mul, p, x), arena.make(Op::mul, q, x));
  NodeId ratio = arena.make(Op::div, sum, arena.make(Op::add, p, q));
  NodeId high = arena.make(Op::max, ratio, x);
  NodeId low = arena.make(Op::min, ratio, q);
  NodeId pick = arena.make(Op::select, arena.make(Op::lt, ratio, x), high, low);
  return {pick, ratio};
}

// 12 steps, 7 of them library calls: sin, exp, log, sqrt, atan2, pow, tanh.
Chain transcendental_block(Arena& arena, Chain chain, NodeId x) {
  NodeId p = chain.previous, q = chain.before;
  NodeId wave = arena.make(Op::sin, p);
  NodeId growth = arena.make(Op::exp, arena.make(Op::mul, wave, q));
  NodeId level = arena.make(Op::log, arena.make(Op::add, growth, x));
  NodeId root = arena.make(Op::sqrt, arena.make(Op::add, arena.make(Op::mul, level, level), x));
  NodeId angle = arena.make(Op::atan2, root, p);
  NodeId power = arena.make(Op::pow, x, angle);
  return {arena.make(Op::add, angle, arena.make(Op::tanh, power)), power};
}

struct Fixture {
  std::shared_ptr<const Program> program;
  std::size_t step_count = 0;
  std::vector<std::vector<double>> columns;
  std::vector<const double*> inputs;
  std::vector<std::vector<double>> outputs;
  std::vector<double*> output_columns;
};

Fixture make_fixture(bool transcendental, std::size_t points, std::size_t chain_count) {
  Arena arena;
  std::vector<NodeId> xs;
  for (std::size_t i = 0; i < input_count_of_bench; ++i) {
    xs.push_back(arena.symbol("x" + std::to_string(i)));
  }
  std::vector<Chain> chains;
  for (std::size_t k = 0; k < chain_count; ++k) {
    chains.push_back({xs[k % xs.size()], xs[(k + 1) % xs.size()]});
  }
  for (std::size_t block = 0; block < blocks_per_program; block += chain_count) {
    for (std::size_t k = 0; k < chain_count; ++k) {
      NodeId x = xs[(block + k) % xs.size()];
      chains[k] = transcendental ? transcendental_block(arena, chains[k], x)
                                 : arithmetic_block(arena, chains[k], x);
    }
  }
  arena.seal();
  std::vector<NodeId> roots;
  for (const Chain& chain : chains) roots.push_back(chain.previous);
  auto graph = build_graph(arena, {roots, {}, {}}, true, 0);
  Fixture fixture{compile_program(arena, *graph), graph->step_count, {}, {}, {}, {}};
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> uniform(0.5, 1.5);
  fixture.columns.assign(input_count_of_bench, std::vector<double>(points));
  for (auto& column : fixture.columns) {
    for (double& value : column) value = uniform(rng);
    fixture.inputs.push_back(column.data());
  }
  fixture.outputs.assign(roots.size(), std::vector<double>(points));
  for (auto& column : fixture.outputs) fixture.output_columns.push_back(column.data());
  return fixture;
}

// At the best level this processor runs, unless `level` names one.
void run_sweep(benchmark::State& state, bool transcendental, const SweepLevel* level = nullptr) {
  const auto points = static_cast<std::size_t>(state.range(0));
  Fixture fixture = make_fixture(transcendental, points, static_cast<std::size_t>(state.range(1)));
  OutputSpans outputs{fixture.output_columns, {}, {}};
  for (auto _ : state) {
    if (level) {
      sweep_at(*level, *fixture.program, fixture.inputs, outputs, points);
    } else {
      sweep(*fixture.program, fixture.inputs, outputs, points);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points));
  state.counters["per_point"] = benchmark::Counter(
      static_cast<double>(points),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["steps"] = static_cast<double>(fixture.step_count);
}

void BM_SweepArithmetic(benchmark::State& state) { run_sweep(state, false); }
void BM_SweepTranscendental(benchmark::State& state) { run_sweep(state, true); }

// 1 and 7 points take the scalar path; 8 and 1024 the lane path.
BENCHMARK(BM_SweepArithmetic)
    ->ArgNames({"points", "chains"})
    ->ArgsProduct({{1, 7, 8, 1024}, {1, 4}});
BENCHMARK(BM_SweepTranscendental)
    ->ArgNames({"points", "chains"})
    ->ArgsProduct({{1, 7, 8, 1024}, {1, 4}});

// The arithmetic program at every instruction-set level this processor runs
// (x86-64-v4, x86-64-v3, baseline), for machines without AVX-512 or AVX2.
void BM_SweepArithmeticAtLevel(benchmark::State& state) {
  const SweepLevel& level = sweep_levels()[static_cast<std::size_t>(state.range(2))];
  if (!level.runs_here) {
    state.SkipWithMessage("this processor does not run that level");
    return;
  }
  state.SetLabel(std::string(level.name));
  run_sweep(state, false, &level);
}
BENCHMARK(BM_SweepArithmeticAtLevel)
    ->ArgNames({"points", "chains", "level"})
    ->ArgsProduct({{7, 1024}, {4}, {0, 1, 2}});

}  // namespace
}  // namespace vor::rt
