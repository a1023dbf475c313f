// The scalar path: fewer than 8 points, one at a time, so that a single
// point never pays for filling and draining 8 lanes. Its FMA levels turn a
// fused step into one instruction instead of a library call. Repeating runs
// of instructions run a whole run at a time (lower/runs.hpp), the rest one
// instruction at a time, through each level's threaded loop
// (VOR_DEFINE_THREADED_STEPS, eval/interpret.hpp).
#include "eval/sweep_paths.hpp"

namespace vor::rt {
namespace {

// The threaded loops take the addresses of their cases, a GNU extension.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#ifdef __clang__
#pragma clang diagnostic ignored "-Wgnu-label-as-value"
#endif
#if VOR_SWEEP_X86_LEVELS
VOR_DEFINE_THREADED_STEPS(threaded_v4, false, [[gnu::target("arch=x86-64-v4")]])
VOR_DEFINE_THREADED_STEPS(threaded_v3, false, [[gnu::target("arch=x86-64-v3")]])
VOR_DEFINE_THREADED_STEPS(stopped_v4, true, [[gnu::target("arch=x86-64-v4")]])
VOR_DEFINE_THREADED_STEPS(stopped_v3, true, [[gnu::target("arch=x86-64-v3")]])
#endif
VOR_DEFINE_THREADED_STEPS(threaded_baseline, false)
VOR_DEFINE_THREADED_STEPS(stopped_baseline, true)
#pragma GCC diagnostic pop

// One point from loaded registers: the instructions, then the stores (by
// the planned copies, or column by column where there are none). Given
// `code` (the program's instructions ending in a stop; a program without
// runs), they run through the `stopped` loop.
template <interpret::StepLoop steps, interpret::StepLoop stopped = steps>
[[gnu::always_inline]] inline void point_path(const Program& program,
                                              double* registers,
                                              const OutputSpans& outputs,
                                              const Instruction* code = nullptr) {
  double* scratch = registers + program.register_count() + 1;
  if (code != nullptr) {
    stopped(code, nullptr, registers);
    if (!outputs.copies.empty()) {
      store_outputs(outputs.copies, registers);
    } else {
      for_each_output(
          program, outputs, [&](double* column, Register source) { *column = registers[source]; });
    }
    return;
  }
  if (!outputs.copies.empty()) {
    const std::size_t made = interpret::run_program<interpret::part::all, steps>(
        program, registers, scratch, outputs.copies);
    store_outputs(outputs.copies.subspan(made), registers);
    return;
  }
  interpret::run_program<interpret::part::all, steps>(program, registers, scratch);
  for_each_output(
      program, outputs, [&](double* column, Register source) { *column = registers[source]; });
}

template <interpret::StepLoop steps>
[[gnu::always_inline]] inline void scalar_path(const Program& program,
                                               std::span<const double* const> inputs,
                                               OutputSpans outputs,
                                               std::size_t n,
                                               double* registers) {
  double* scratch = registers + program.register_count() + 1;  // eval/sweep.cpp sized it
  std::span<const double> constants = program.constants();
  for (std::size_t i = 0; i < constants.size(); ++i) {
    registers[program.constant_base() + i] = constants[i];
  }
  // One point whose inputs lie one after the other (a packed point vector):
  // its loads are one copy.
  const std::span<const InputLoad> loads = program.loads();
  const bool packed = n == 1 && program.loads_in_order() && !loads.empty() && [&] {
    bool next = true;
    for (std::size_t i = 0; i < loads.size(); ++i) next &= inputs[i] == inputs[0] + i;
    return next;
  }();
  for (std::size_t point = 0; point < n; ++point) {
    if (packed) {
      std::copy_n(inputs[0], loads.size(), registers);
    } else {
      for (const InputLoad& load : loads) registers[load.target] = inputs[load.input][point];
    }
    if (n == 1) {
      point_path<steps>(program, registers, outputs);
      continue;
    }
    interpret::run_program<interpret::part::all, steps>(program, registers, scratch);
    for_each_output(program, outputs, [&](double* column, Register source) {
      column[point] = registers[source];
    });
  }
}

#if VOR_SWEEP_X86_LEVELS
[[gnu::target("arch=x86-64-v4")]] void scalar_v4(const Program& program,
                                                 std::span<const double* const> inputs,
                                                 OutputSpans outputs,
                                                 std::size_t n,
                                                 double* registers) {
  scalar_path<&threaded_v4>(program, inputs, outputs, n, registers);
}
[[gnu::target("arch=x86-64-v3")]] void scalar_v3(const Program& program,
                                                 std::span<const double* const> inputs,
                                                 OutputSpans outputs,
                                                 std::size_t n,
                                                 double* registers) {
  scalar_path<&threaded_v3>(program, inputs, outputs, n, registers);
}
// PointSweep's kernels.
[[gnu::target("arch=x86-64-v4")]] void point_v4(const Program& program,
                                                const Instruction* code,
                                                double* registers,
                                                const OutputSpans& outputs) {
  point_path<&threaded_v4, &stopped_v4>(program, registers, outputs, code);
}
[[gnu::target("arch=x86-64-v3")]] void point_v3(const Program& program,
                                                const Instruction* code,
                                                double* registers,
                                                const OutputSpans& outputs) {
  point_path<&threaded_v3, &stopped_v3>(program, registers, outputs, code);
}
#endif
void point_baseline(const Program& program,
                    const Instruction* code,
                    double* registers,
                    const OutputSpans& outputs) {
  point_path<&threaded_baseline, &stopped_baseline>(program, registers, outputs, code);
}
void scalar_baseline(const Program& program,
                     std::span<const double* const> inputs,
                     OutputSpans outputs,
                     std::size_t n,
                     double* registers) {
  scalar_path<&threaded_baseline>(program, inputs, outputs, n, registers);
}

}  // namespace

SweepKernels scalar_kernels() {
#if VOR_SWEEP_X86_LEVELS
  return {&scalar_v4, &scalar_v3, &scalar_baseline};
#else
  return {&scalar_baseline};
#endif
}

std::array<PointSweep::Kernel, sweep_level_names.size()> point_kernels() {
#if VOR_SWEEP_X86_LEVELS
  return {&point_v4, &point_v3, &point_baseline};
#else
  return {&point_baseline};
#endif
}

}  // namespace vor::rt
