// PreparedProgram: the shared, immutable program record of one kind of result of an
// equation: the sealed graph, its executable program, and, once a code
// generator has built one, the compiled kernel that runs it. Every evaluation
// holds its own reference for the whole sweep, so a record replaced in its
// slot (new options, a kernel installed) stays alive while a sweep still runs
// it, and so does the kernel's code. It keeps the options it was built under,
// so that a slot can tell when the equation's options no longer match it.
//
//   std::shared_ptr<const PreparedProgram> program = plan.prepare(Want::value, options);
//   check_columns(*program, inputs.size(), outputs);
//   execute(*program, inputs, outputs, n);      // the kernel if any, else the sweep
//
// The code generator is not part of the core: a build with one installs its
// entry (install_compiler) before any program is prepared; without one every
// program is interpreted and `installed_compiler()` is null.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "eval/options.hpp"
#include "eval/sweep.hpp"
#include "graph/graph.hpp"
#include "lower/program.hpp"

namespace vor::rt {

// A compiled kernel's entry point: input columns, the three output spans, n.
// It computes what sweep() computes for the same program, reading and writing
// exactly the same elements. `code` owns the machine code the entry points
// into; `object` is the relocatable object it was linked from (kept when the
// options ask to retain it).
struct Kernel {
  using Entry = void (*)(const double* const* inputs,
                         double* const* value,
                         double* const* first,
                         double* const* second,
                         std::size_t n);
  Entry entry = nullptr;
  std::shared_ptr<const void> code;
  std::shared_ptr<const std::vector<char>> object;
  // The highest optimisation level that still changes this kernel's code:
  // a split program's IR passes stop at O1, so compiling it again at a
  // higher level would make the same code.
  jit::Level top_level = jit::Level::O3;
};

// Evaluations of at least this many points fill a kernel's vector chunks:
// with no lane width stated, a kernel compiled for fewer expected points
// (`points`) is scalar, and a batch of this many runs a batch variant
// compiled with the host's width instead (below).
inline constexpr std::uint64_t batch_points = 8;

// A program and up to two kernels of it:
//   1. `kernel`, compiled under the lane rule (lane width 1 when no width is
//      stated and `points` is below batch_points), runs every evaluation of
//      fewer than batch_points points, and every evaluation when no batch
//      variant exists;
//   2. `batch`, the batch variant, exists only where the lane rule made
//      `kernel` scalar: compiled with the host's vector width, it runs every
//      evaluation of at least batch_points points, and every evaluation when
//      `kernel` is absent (the adaptive back end keeps one kernel: once
//      batches came, the batch variant alone).
// So under COMPILE, which compiles the variant an evaluation needs before it
// runs, an evaluation's kernel depends on the options and its point count
// alone, never on what ran before; `points` is only a hint.
struct PreparedProgram {
  std::shared_ptr<const SealedGraph> graph;
  std::shared_ptr<const Program> program;
  std::variant<std::monostate, Kernel> kernel;  // monostate: interpret
  std::uint8_t level = 0;                       // optimisation level of the held kernels
  jit::Options options;                         // the options it was built under
  Kernel batch;                                 // the batch variant; null entry: none
};

// The kernel that runs `program` over n points, or null when it is
// interpreted (rule above).
inline const Kernel* kernel_of(const PreparedProgram& program, std::size_t n = 1) {
  const Kernel* kernel = std::get_if<Kernel>(&program.kernel);
  if (kernel != nullptr && kernel->entry == nullptr) kernel = nullptr;
  const Kernel* batch = program.batch.entry != nullptr ? &program.batch : nullptr;
  if (batch != nullptr && (n >= batch_points || kernel == nullptr)) return batch;
  return kernel;
}

// Runs a prepared program over n points by `kernel` (one of its own, as
// kernel_of chose it), or by the sweep where `kernel` is null. The caller
// has checked the columns (check_columns).
inline void execute(const Kernel* kernel,
                    const PreparedProgram& program,
                    std::span<const double* const> inputs,
                    const OutputSpans& outputs,
                    std::size_t n) {
  if (kernel != nullptr) {
    if (n > 0) {
      kernel->entry(
          inputs.data(), outputs.value.data(), outputs.first.data(), outputs.second.data(), n);
    }
    return;
  }
  sweep(*program.program, inputs, outputs, n);
}

// Runs a prepared program over n points: its kernel for n points when it
// holds one, the sweep otherwise.
inline void execute(const PreparedProgram& program,
                    std::span<const double* const> inputs,
                    const OutputSpans& outputs,
                    std::size_t n) {
  execute(kernel_of(program, n), program, inputs, outputs, n);
}

// What a code generator is asked for: one program, the options to honour and
// the optimisation level to build at (which may be below the options' level:
// the adaptive back end compiles cheaply first). On failure it throws a
// Refusal with one of the jit_* codes; the result never holds a null entry.
using CompileKernel = Kernel (*)(const Program& program,
                                 const jit::Options& options,
                                 jit::Level level);

// Set once, at start-up, by a build that has a code generator.
void install_compiler(CompileKernel compiler) noexcept;
CompileKernel installed_compiler() noexcept;

}  // namespace vor::rt
