/*
 * Runs a prepared program over columns of points, choosing the way by point count and program
 * length. run_prepared takes the one-point shortcuts and passes other work to run_columns, which
 * picks the kernel once, then runs in place under the lock, in one piece without it, or through
 * run_chunked. The thresholds are step-point budgets divided by steps_of, so a longer program
 * reaches them at fewer points.
 */
#include "eval/dispatch.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

#include "base/interrupt.hpp"
#include "eval/workers.hpp"

namespace vor::rt {
namespace {

// A chunk's columns: the batch's, advanced to the chunk's first point. Kept
// per thread and only grown, so chunks allocate nothing once a thread has
// run a program with as many columns.
struct ChunkColumns {
  std::vector<const double*> inputs;
  std::vector<double*> value, first, second;
};

ChunkColumns& this_thread_chunk_columns() {
  thread_local ChunkColumns columns;
  return columns;
}

// Shifts pointers only; the points themselves are not copied, so chunks write straight into the
// batch's own columns.
template <class T, class U>
void advanced(std::vector<T*>& to, std::span<U* const> from, std::size_t by) {
  to.resize(from.size());
  for (std::size_t i = 0; i < from.size(); ++i) to[i] = from[i] + by;
}

// Rules 4 to 6 for a batch of more than one chunk.
void run_chunked(const PreparedProgram& program,
                 const Kernel* kernel,
                 std::span<const double* const> inputs,
                 const OutputSpans& outputs,
                 std::size_t count,
                 std::size_t points,
                 unsigned threads) {
  // Rounds up, and needs points above 0: 1000 points in chunks of 832 make 2 chunks, the last of
  // 168.
  const std::size_t chunks = (count + points - 1) / points;
  auto chunk = [&](std::size_t k) {
    const std::size_t begin = k * points;
    const std::size_t n = std::min(points, count - begin);
    // Fetched inside the lambda, so that each thread running a chunk fills its own columns.
    ChunkColumns& columns = this_thread_chunk_columns();
    advanced(columns.inputs, inputs, begin);
    advanced(columns.value, outputs.value, begin);
    advanced(columns.first, outputs.first, begin);
    advanced(columns.second, outputs.second, begin);
    // The whole batch's kernel, even for a short last chunk: a point's bits
    // do not depend on the cut.
    execute(kernel, program, columns.inputs, {columns.value, columns.first, columns.second}, n);
  };
  const auto start = std::chrono::steady_clock::now();
  auto asked = start;
  auto stop = [&] {
    const auto now = std::chrono::steady_clock::now();
    // With asked starting at start, the first question comes at the first call from 100 ms on;
    // later ones wait 20 ms after the last.
    if (now - start < poll_after || now - asked < poll_period) return false;
    asked = now;
    return interrupt_requested();
  };
  // threads must be at least 1, or the unsigned subtraction wraps; threads_for ensures it.
  ChunkJob job(chunks, threads - 1, chunk, stop);
  run_chunks(job);
}

}  // namespace

std::size_t steps_of(const PreparedProgram& program) noexcept {
  // The floor of 1 keeps an empty program from causing a division by zero in the callers below.
  return std::max<std::size_t>(program.program->instructions().size(), 1);
}

bool worth_unlocking(const PreparedProgram& program, std::size_t count) noexcept {
  // Dividing avoids overflow in count * steps. At 85 steps the limit is 12 points; above 1024
  // steps it is 0, so even one point qualifies.
  return count >= unlock_work / steps_of(program);
}

std::size_t chunk_align(const PreparedProgram& program) noexcept {
  // A width of 0 would make the lcm 0, and chunk_points divides by it.
  const std::size_t lanes = std::max<std::uint32_t>(program.options.codegen.lanes.width_, 1);
  return std::lcm(chunk_multiple, lanes);
}

std::size_t chunk_points(const PreparedProgram& program, std::size_t count) noexcept {
  const std::size_t align = chunk_align(program);
  const std::size_t work = kernel_of(program, count) != nullptr ? kernel_chunk_work : chunk_work;
  const std::size_t wanted = std::max<std::size_t>(work / steps_of(program), 1);
  // Rounds up to the alignment: 85 steps without a kernel want 65536 / 85 = 771 points, which
  // becomes 832 at alignment 64.
  const std::size_t points = (wanted + align - 1) / align * align;
  return count > points ? points : 0;
}

unsigned threads_for(const PreparedProgram& program, std::size_t count, unsigned threads) noexcept {
  const std::size_t work =
      kernel_of(program, count) != nullptr ? kernel_parallel_work : parallel_work;
  if (threads == 1 || count < work / steps_of(program)) return 1;
  if (threads == 0) threads = available_cores();
  return std::max(threads, 1u);
}

void run_columns(const PreparedProgram& program,
                 std::span<const double* const> inputs,
                 const OutputSpans& outputs,
                 std::size_t count,
                 Unlock& lock,
                 unsigned threads) {
  const Kernel* kernel = kernel_of(program, count);
  const std::size_t points = chunk_points(program, count);
  if (!worth_unlocking(program, count)) {
    execute(kernel, program, inputs, outputs, count);
  } else if (points == 0) {
    const Unlocked unlocked(lock);
    execute(kernel, program, inputs, outputs, count);
  } else {
    const Unlocked unlocked(lock);
    run_chunked(
        program, kernel, inputs, outputs, count, points, threads_for(program, count, threads));
  }
}

void run_prepared(EvaluationPlan& plan,
                  Want want,
                  const PreparedProgram& program,
                  std::span<const double* const> inputs,
                  const OutputSpans& outputs,
                  std::size_t count,
                  const RunWith& with) {
  if (count == 1 && with.remembered != nullptr) {
    remembered_run(*with.remembered, program, plan.arena(), inputs, outputs, with.lock);
    return;
  }
  if (count == 1 && with.point_sweep != nullptr) {
    if (worth_unlocking(program, count)) {
      const Unlocked unlocked(with.lock);
      (*with.point_sweep)();
    } else {
      (*with.point_sweep)();
    }
  } else {
    run_columns(program, inputs, outputs, count, with.lock, with.threads);
  }
  // Reached only when the run returns normally, so an exception leaves the points uncounted.
  plan.count_points(want, count);
}

}  // namespace vor::rt
