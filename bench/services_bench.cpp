// Core services: colouring banded Hessian patterns (reports the colours) and
// parsing long texts.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vor/coloring.hpp"
#include "vor/text.hpp"

namespace {

// One bitset per column, with the bits within bandwidth of the diagonal set: for n = 5 and
// bandwidth 1, column 2 holds rows 1 to 3 and column 0 rows 0 and 1.
auto banded(std::size_t n, std::size_t bandwidth) {
  using Bits = boost::dynamic_bitset<unsigned long>;
  std::vector<Bits> columns(n, Bits(n));
  for (std::size_t j = 0; j < n; ++j) {
    // Starts at 0 near the top edge, since the unsigned j - bandwidth would wrap there.
    for (std::size_t k = j > bandwidth ? j - bandwidth : 0; k < n && k <= j + bandwidth; ++k) {
      columns[j].set(k);
    }
  }
  return columns;
}

void ColorBanded(benchmark::State& state) {
  auto columns =
      banded(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  std::size_t colors = 0;
  for (auto _ : state) {
    auto coloring = vor::rt::color_columns(columns);
    // Scatter entries per color entry; the last iteration's quotient is the one reported.
    colors = coloring.scatter.size() / coloring.color.size();
    benchmark::DoNotOptimize(coloring);
  }
  state.counters["colors"] = static_cast<double>(colors);
}
BENCHMARK(ColorBanded)->Args({10'000, 1})->Args({10'000, 10})->Unit(benchmark::kMillisecond);

void ParseLongSum(benchmark::State& state) {
  std::string source = "x";
  // Names cycle through x0 to x99, so term 100 repeats sin(x0): the text grows, the set of names
  // does not.
  for (int64_t i = 0; i < state.range(0); ++i) source += " + sin(x" + std::to_string(i % 100) + ")";
  for (auto _ : state) benchmark::DoNotOptimize(vor::rt::text::parse(source));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(source.size()));
}
BENCHMARK(ParseLongSum)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
