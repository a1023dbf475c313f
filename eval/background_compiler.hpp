// The background compiler: one thread, started on the first request, that
// compiles kernels (KernelJob) in the order they are submitted, for the
// compiling back ends of EvaluationPlan (eval/plan.hpp). It touches nothing
// but its jobs and the installed code generator (eval/compiled.hpp), so it
// costs a build without one nothing: no job is ever submitted there.
//
//   auto job = std::make_shared<KernelJob>();
//   job->source = program;  job->options = options;  job->level = level;
//   submit_kernel_job(job);
//   job->wait();                         // may throw Interrupted; the job goes on
//   std::lock_guard lock(job->mutex);    // then job->result: a Kernel or a message
//
// Its rules for shutdown and fork are in background_compiler.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "eval/compiled.hpp"

namespace vor::rt {

// A compilation handed to the background compiler: the program and options it
// compiles, and, once `done`, the kernel or the failure's message (and the
// exception that said it, for a caller that raises it). The slot and the
// compiler thread share it; `mutex` guards `done` and the results.
//
// A job nobody waits for any more is `abandoned`: the compiler's interrupt
// source for the job (base/interrupt.hpp) then says stop, and the
// compilation ends early where the code generator polls it.
struct KernelJob {
  std::shared_ptr<const PreparedProgram> source;
  jit::Options options;
  jit::Level level = jit::Level::O0;
  bool batch = false;  // compiles the batch variant (eval/compiled.hpp)
  std::atomic<bool> abandoned{false};

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::variant<std::monostate, Kernel, std::string> result;  // string: why it failed
  std::exception_ptr failure;                                // what threw, if anything did

  // Blocks until the compiler has finished this job, asking the calling
  // thread's interrupt source every few milliseconds: Interrupted leaves
  // the job running (a Python caller has released the interpreter lock,
  // which the source takes briefly to run signal handlers).
  void wait();
};

// Queues `job`; a job that cannot be queued (the compiler stopped, or its
// thread could not start) is finished at once with a message saying why.
void submit_kernel_job(std::shared_ptr<KernelJob> job);

// Stops the background compiler: the compilation in flight finishes, queued
// ones fail ("the background compiler has stopped"), the thread is joined
// and later requests fail at once. Idempotent. The module runs it at
// interpreter exit; static destruction runs it for other programs.
void stop_background_compiler();

}  // namespace vor::rt
