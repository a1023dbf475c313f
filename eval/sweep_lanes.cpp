// The lane path: chunks of 8 points, each chunk one pass over the
// instructions with 8 lanes per register.
//
// The interpreter loop is inlined into each level's kernel (levels: see
// eval/sweep_paths.hpp), so its 8-lane loops become vector code of that
// level: AVX-512 or AVX2 where the processor has them, SSE2 at the baseline.
// Library functions (sin, pow, ...) stay one call per lane, the same call the
// scalar path makes.
//
// The last chunk may hold m < 8 real points; lanes m..7 repeat point m-1's
// inputs, so they compute ordinary values, and only lanes 0..m-1 are stored.
#include <algorithm>
#include <memory>

#include "eval/sweep_paths.hpp"

namespace vor::rt {
namespace {

constexpr std::size_t lanes = interpret::lanes;

[[gnu::always_inline]] inline void load_chunk(const Program& program,
                                              std::span<const double* const> inputs,
                                              std::size_t start,
                                              std::size_t m,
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

[[gnu::always_inline]] inline void store_chunk(const Program& program,
                                               OutputSpans outputs,
                                               std::size_t start,
                                               std::size_t m,
                                               const double* registers) {
  for_each_output(program, outputs, [&](double* column, Register source) {
    const double* lane = registers + std::size_t{source} * lanes;
    for (std::size_t i = 0; i < m; ++i) column[start + i] = lane[i];
  });
}

[[gnu::always_inline]] inline void lane_path(const Program& program,
                                             std::span<const double* const> inputs,
                                             OutputSpans outputs,
                                             std::size_t n,
                                             double* file) {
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

#if VOR_SWEEP_X86_LEVELS
[[gnu::target("arch=x86-64-v4")]] void lanes_v4(const Program& program,
                                                std::span<const double* const> inputs,
                                                OutputSpans outputs,
                                                std::size_t n,
                                                double* registers) {
  lane_path(program, inputs, outputs, n, registers);
}
[[gnu::target("arch=x86-64-v3")]] void lanes_v3(const Program& program,
                                                std::span<const double* const> inputs,
                                                OutputSpans outputs,
                                                std::size_t n,
                                                double* registers) {
  lane_path(program, inputs, outputs, n, registers);
}
#endif
void lanes_baseline(const Program& program,
                    std::span<const double* const> inputs,
                    OutputSpans outputs,
                    std::size_t n,
                    double* registers) {
  lane_path(program, inputs, outputs, n, registers);
}

}  // namespace

SweepKernels lane_kernels() {
#if VOR_SWEEP_X86_LEVELS
  return {&lanes_v4, &lanes_v3, &lanes_baseline};
#else
  return {&lanes_baseline};
#endif
}

}  // namespace vor::rt
