// How a prepared program runs: the one place that decides, for each
// evaluation, between a remembered run, a one-point sweep set up once, the
// program's kernel and the sweep; whether the host's lock is let go
// meanwhile; how a large batch is cut into chunks and shared with the
// worker pool (eval/workers.hpp); when a long run asks whether to stop; and
// that the points are counted for the adaptive back end afterwards.
//
//   rt::check_columns(*program, inputs.size(), outputs);
//   rt::RunWith with{lock, options.threads};
//   rt::run_prepared(plan, Want::jacobian, *program, inputs, outputs, n, with);
//
// Rules (rules 4 to 6 are tested in tests/py/test_threads.py, every kind of
// result, and tests/cpp/eval/workers_test.cpp, ChunkedRuns):
//   1. One point with a remembered record runs through it (always
//      interpreted: it re-runs single steps), with the lock let go inside
//      while it computes; such runs are not counted.
//   2. One point with a PointSweep runs it; anything else runs the kernel
//      for `count` points (kernel_of) or the sweep.
//   3. The lock is let go when the work is worth it (worth_unlocking): about
//      unlock_work step-points and more.
//   4. A batch of more than one chunk (chunk_points: chunk_work
//      step-points, kernel_chunk_work for a kernel) runs chunk by chunk:
//      contiguous ranges of points, every one a multiple of chunk_align
//      points long but the last, so that every point sits at the same place
//      within the kernel's vector blocks as in one run over the whole batch,
//      and runs the same code: the kernel is the one chosen for the whole
//      batch. Every point's results depend on that point alone (the sweep's
//      lanes and the kernels' blocks apply each point's rules on its own),
//      so the results are the same bits however the batch is cut and
//      whichever thread runs a chunk.
//   5. Chunks are shared with up to threads - 1 workers (threads 0: every
//      core of available_cores()) once the batch is at least parallel_work
//      step-points (kernel_parallel_work for a kernel); smaller batches stay
//      on the calling thread, where waking workers would cost more than it
//      saves.
//   6. After poll_after of running, the calling thread asks the interrupt
//      source (base/interrupt.hpp) between its chunks, at most once every
//      poll_period; a stop ends the run with Interrupted once no chunk runs
//      any more. What the chunks wrote stays written: output columns hold
//      the results of the chunks that ran and whatever they held elsewhere.
//      The points are then not counted.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>

#include "eval/compiled.hpp"
#include "eval/plan.hpp"
#include "eval/remembered.hpp"
#include "eval/sweep.hpp"
#include "eval/unlock.hpp"
#include "eval/want.hpp"

namespace vor::rt {

// Releasing and retaking the host's lock costs about as much as a small
// kernel at one point, so work below this many step-points (a few
// microseconds interpreted, less as a kernel) keeps it: other threads wait
// no longer than a short call of the host's own would make them.
inline constexpr std::size_t unlock_work = 1024;

// The step-points of a chunk (rule 4) and from which a batch is shared
// with workers (rule 5), for the sweep and for kernels, which take some 8
// times less per step. Measured on the 30-operation model's value and
// gradient (85 steps; docs/threads.md): chunks of 2^12 to 2^18 step-points
// cost the same on one thread and share as well on three, the sweep's
// chunks taking about 0.1 ms and a kernel's 50 µs; three threads beat one
// from about 700 points interpreted and 8,000 as a kernel (a wake-up of the
// workers costs some 50 µs on a loaded machine), so the thresholds sit
// above, at 1,500 and 12,000 points of that model.
inline constexpr std::size_t chunk_work = std::size_t{1} << 16;
inline constexpr std::size_t parallel_work = std::size_t{1} << 17;
inline constexpr std::size_t kernel_chunk_work = std::size_t{1} << 18;
inline constexpr std::size_t kernel_parallel_work = std::size_t{1} << 20;
// Chunks start at multiples of this many points and of the kernel's lane
// width (chunk_align).
inline constexpr std::size_t chunk_multiple = 64;

inline constexpr auto poll_after = std::chrono::milliseconds(100);
inline constexpr auto poll_period = std::chrono::milliseconds(20);

// The instructions a program runs per point, at least 1.
std::size_t steps_of(const PreparedProgram& program) noexcept;

// Whether running `program` over `count` points lets go of the lock (rule 3).
bool worth_unlocking(const PreparedProgram& program, std::size_t count) noexcept;

// The multiple of points every chunk but the last is long: chunk_multiple
// and the lane width the program's kernels were compiled with (a multiple
// of the host's vector width, which divides chunk_multiple, or a stated
// width).
std::size_t chunk_align(const PreparedProgram& program) noexcept;

// The points of one chunk of a batch of `program`: 0 when a batch of
// `count` points runs in one piece.
std::size_t chunk_points(const PreparedProgram& program, std::size_t count) noexcept;

// The threads a batch of `count` points of `program` runs on under the
// options' `threads` (0: every core), at least 1 (rule 5).
unsigned threads_for(const PreparedProgram& program, std::size_t count, unsigned threads) noexcept;

// What the caller brings besides the program and the columns.
struct RunWith {
  Unlock& lock;                         // the host's lock (rule 3)
  unsigned threads = 1;                 // the options' threads: 0 every core
  RememberedRun* remembered = nullptr;  // one point of a remembering equation (rule 1)
  PointSweep* point_sweep = nullptr;    // one point, set up for these columns (rule 2)
};

// Runs `program` over `count` points (the rules above). The caller holds
// the lock and has checked the columns (check_columns); a PointSweep in
// `with` was made for this program and these columns. May throw
// Interrupted (rule 6).
void run_prepared(EvaluationPlan& plan,
                  Want want,
                  const PreparedProgram& program,
                  std::span<const double* const> inputs,
                  const OutputSpans& outputs,
                  std::size_t count,
                  const RunWith& with);

// The columns alone: rules 2 to 6 without a plan to count for, for callers
// that count elsewhere (or not at all).
void run_columns(const PreparedProgram& program,
                 std::span<const double* const> inputs,
                 const OutputSpans& outputs,
                 std::size_t count,
                 Unlock& lock,
                 unsigned threads = 1);

}  // namespace vor::rt
