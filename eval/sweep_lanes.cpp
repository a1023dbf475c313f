// The lane path: chunks of 8 points, each chunk one pass over the
// instructions with 8 lanes per register.
//
// Vector instructions without building for one machine: on x86-64 with GCC
// the whole path is compiled three times (x86-64-v4 with AVX-512, x86-64-v3
// with AVX2 and FMA, and the baseline), and the loader picks the best clone
// the processor runs once, at start-up. The interpreter loop is inlined into
// each clone, so its 8-lane loops become vector code of that level. Every
// clone computes the same bits: the lane loops only use operations whose
// vector forms are exactly rounded (+, *, /, sqrt, compares, blends, fma) and
// call the same library function per lane for the rest. Without hardware FMA
// (the baseline clone) std::fma is the C library's, which is exact as well.
//
// The last chunk may hold m < 8 real points; lanes m..7 repeat point m-1's
// inputs, so they compute ordinary values, and only lanes 0..m-1 are stored.
#include <algorithm>
#include <memory>

#include "eval/sweep_paths.hpp"

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define VOR_LANE_CLONES [[gnu::target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")]]
#else
#define VOR_LANE_CLONES
#endif

namespace vor::rt {
namespace {

constexpr std::size_t lanes = interpret::lanes;

[[gnu::always_inline]] inline void load_chunk(const Program& program,
                                              std::span<const double* const> inputs,
                                              std::size_t start, std::size_t m,
                                              double* registers) {
  for (const InputLoad& load : program.loads()) {
    const double* column = inputs[load.input] + start;
    double* lane = registers + std::size_t{load.target} * lanes;
    if (m == lanes) {
      for (std::size_t i = 0; i < lanes; ++i) lane[i] = column[i];
    } else {
      for (std::size_t i = 0; i < lanes; ++i) lane[i] = column[std::min(i, m - 1)];
    }
  }
}

[[gnu::always_inline]] inline void store_chunk(const Program& program, OutputSpans outputs,
                                               std::size_t start, std::size_t m,
                                               const double* registers) {
  for_each_output(program, outputs, [&](double* column, Register source) {
    const double* lane = registers + std::size_t{source} * lanes;
    for (std::size_t i = 0; i < m; ++i) column[start + i] = lane[i];
  });
}

}  // namespace

VOR_LANE_CLONES
void sweep_lanes(const Program& program, std::span<const double* const> inputs,
                 OutputSpans outputs, std::size_t n, double* file) {
  double* registers = std::assume_aligned<cache_line>(file);
  // Constants are the same in every chunk: broadcast them once.
  std::span<const double> constants = program.constants();
  for (std::size_t i = 0; i < constants.size(); ++i) {
    std::fill_n(registers + (program.constant_base() + i) * lanes, lanes, constants[i]);
  }
  for (std::size_t start = 0; start < n; start += lanes) {
    const std::size_t m = std::min(lanes, n - start);
    load_chunk(program, inputs, start, m, registers);
    interpret::run_instructions<lanes>(program.instructions(), registers);
    store_chunk(program, outputs, start, m, registers);
  }
}

}  // namespace vor::rt
