// The worker pool: threads of this process that run the chunks of large
// batches (eval/dispatch.hpp) beside the thread that asked. One pool serves
// the whole process; it starts no thread before the first batch that asks
// for helpers, and never holds more workers than the most helpers one batch
// asked for.
//
//   auto chunk = [&](std::size_t k) { ... };        // computes chunk k
//   auto stop = [] { return interrupt_requested(); };
//   ChunkJob job(chunks, helpers, chunk, stop);
//   run_chunks(job);                                 // may throw
//
// Invariants (tests/cpp/eval/workers_test.cpp; 6 in tests/py/test_threads.py):
//   1. The calling thread runs chunks too, and between its chunks asks
//      `stop` whether to stop: a yes stops every thread from claiming
//      more chunks, waits for the chunks under way and throws Interrupted.
//   2. run_chunks returns (or throws) only once no worker runs a chunk of
//      its job, so the job's memory, and whatever the chunks write, are the
//      caller's again. A chunk that throws stops the job the same way; the
//      first exception thrown is rethrown on the calling thread.
//   3. Chunks are claimed in increasing order from one counter, each exactly
//      once; which thread runs which chunk is left open.
//   4. Several threads may run jobs at once: workers take the oldest job
//      that has chunks left and fewer helpers than it asked for.
//   5. After stop_worker_pool (the module runs it at interpreter exit) the
//      workers are joined and every later job runs on its calling thread
//      alone.
//   6. A child made by fork has no workers (the parent's threads are not its
//      own): its first job starts its own pool.
// Workers touch nothing but the jobs handed to them: the chunk functions
// must not need the host interpreter's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>

namespace vor::rt {

// A batch cut into `chunks` chunks, `run(chunk)` computing one. `helpers`:
// at most this many pool workers join the calling thread. `stop()` is asked
// on the calling thread after each of its chunks. Both outlive the job.
class ChunkJob {
 public:
  template <class Run, class Stop>
  ChunkJob(std::size_t chunks, unsigned helpers, Run& run, Stop& stop) noexcept
      : chunks_(chunks),
        helpers_wanted_(helpers),
        run_context_(&run),
        stop_context_(&stop),
        run_([](void* context, std::size_t chunk) { (*static_cast<Run*>(context))(chunk); }),
        ask_([](void* context) -> bool { return (*static_cast<Stop*>(context))(); }) {}
  ChunkJob(const ChunkJob&) = delete;
  ChunkJob& operator=(const ChunkJob&) = delete;

 private:
  friend class WorkerPool;

  std::size_t chunks_;
  unsigned helpers_wanted_;
  void* run_context_;
  void* stop_context_;
  void (*run_)(void* context, std::size_t chunk);
  bool (*ask_)(void* context);
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  // Guarded by the pool's lock.
  unsigned helpers_ = 0;
  std::exception_ptr failure_;
};

// Runs `job` (invariants above).
void run_chunks(ChunkJob& job);

// The number of cores this process may run on (its CPU affinity), at least 1.
unsigned available_cores() noexcept;

// Joins the pool's workers; later jobs run on their calling thread.
// Idempotent.
void stop_worker_pool();

// The workers the pool holds now (tests: a child after fork holds none).
std::size_t worker_count();

}  // namespace vor::rt
