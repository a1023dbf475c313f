// The kernels behind sweep() (eval/sweep.cpp), private to eval/ and its
// tests.
//
// Instruction-set levels. Each path (scalar and lanes) is compiled once per
// level: on x86-64 with GCC for x86-64-v4 (AVX-512), x86-64-v3 (AVX2, FMA)
// and the baseline; elsewhere for the baseline only. sweep() picks the best
// level the processor runs, once, so the shipped build needs no -march and
// still gets vector code. All levels compute the same bits (the lane loops
// only use operations whose vector forms are exactly rounded, and the
// baseline's std::fma is the C library's exact one); the tests check every
// level the test machine runs.
//
//   for (const SweepLevel& level : sweep_levels())
//     if (level.runs_here) sweep_at(level, program, inputs, outputs, n);
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "eval/interpret.hpp"
#include "eval/sweep.hpp"

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define VOR_SWEEP_X86_LEVELS 1
#else
#define VOR_SWEEP_X86_LEVELS 0
#endif

namespace vor::rt {

// Lane registers are 8 consecutive doubles (one cache line), register r at
// registers + 8 r; the file starts on a cache line.
inline constexpr std::size_t cache_line = 64;
static_assert(interpret::lanes * sizeof(double) == cache_line);

// One path at one level. `registers` is the calling thread's register file,
// sized to the program: register_count doubles for the scalar path (n < 8),
// 8 per register for the lane path (any n > 0).
using SweepKernel = void (*)(const Program& program,
                             std::span<const double* const> inputs,
                             OutputSpans outputs,
                             std::size_t n,
                             double* registers);

// Levels, best first; the last is the baseline, which runs everywhere.
inline constexpr std::array<std::string_view, VOR_SWEEP_X86_LEVELS ? 3 : 1> sweep_level_names =
#if VOR_SWEEP_X86_LEVELS
    {"x86-64-v4", "x86-64-v3", "baseline"};
#else
    {"baseline"};
#endif
using SweepKernels = std::array<SweepKernel, sweep_level_names.size()>;

// Per level, in sweep_level_names order (eval/sweep_scalar.cpp, eval/sweep_lanes.cpp).
SweepKernels scalar_kernels();
SweepKernels lane_kernels();
std::array<PointSweep::Kernel, sweep_level_names.size()> point_kernels();

struct SweepLevel {
  std::string_view name;
  bool runs_here = false;
  SweepKernel scalar = nullptr;
  SweepKernel lanes = nullptr;
  PointSweep::Kernel point = nullptr;
};

std::span<const SweepLevel> sweep_levels();

// sweep() at a given level, which must run here.
void sweep_at(const SweepLevel& level,
              const Program& program,
              std::span<const double* const> inputs,
              OutputSpans outputs,
              std::size_t n);

// Calls write(column, register) for every output column, groups in order.
template <class Write>
[[gnu::always_inline]] inline void for_each_output(const Program& program,
                                                   OutputSpans outputs,
                                                   Write write) {
  std::span<const Register> registers = program.outputs();
  std::size_t k = 0;
  for (std::span<double* const> group : {outputs.value, outputs.first, outputs.second}) {
    for (double* column : group) write(column, registers[k++]);
  }
}

// Stores a one-point sweep's outputs by the pieces plan_output_copies made.
[[gnu::always_inline]] inline void store_outputs(std::span<const OutputCopy> copies,
                                                 const double* registers) {
  for (const OutputCopy& copy : copies) {
    const double* from = registers + copy.from;
    const std::ptrdiff_t stride = copy.stride, step = copy.step;
    if (step == 1) {
      for (std::size_t i = 0; i < copy.count; ++i)
        copy.to[i] = from[static_cast<std::ptrdiff_t>(i) * stride];
    } else {
      for (std::size_t i = 0; i < copy.count; ++i)
        copy.to[static_cast<std::ptrdiff_t>(i) * step] =
            from[static_cast<std::ptrdiff_t>(i) * stride];
    }
  }
}

}  // namespace vor::rt
