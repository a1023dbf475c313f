#include "eval/background_compiler.hpp"

#include <pthread.h>

#include <chrono>
#include <deque>
#include <memory>
#include <thread>

#include "base/interrupt.hpp"

namespace vor::rt {
namespace {

// Marks a job finished and wakes whoever waits for it.
void finish(KernelJob& job,
            std::variant<std::monostate, Kernel, std::string> result,
            std::exception_ptr failure = nullptr) {
  {
    std::lock_guard lock(job.mutex);
    job.result = std::move(result);
    job.failure = std::move(failure);
    job.done = true;
  }
  job.finished.notify_all();
}

constexpr const char* stopped_message = "the background compiler has stopped";
constexpr const char* unstarted_message = "the background compiler thread could not start";

// The compiler thread's interrupt source while it runs `job`.
bool is_abandoned(void* job) noexcept {
  return static_cast<const KernelJob*>(job)->abandoned.load(std::memory_order_relaxed);
}

// The background compiler: one thread, started on the first request, that
// takes jobs in order and touches nothing but its jobs and the code
// generator.
//
// Shutdown (stop_background_compiler, run by the module at interpreter exit,
// and by this object's destructor at static destruction for programs without
// an interpreter):
//   1. a stop flag makes the worker finish the job in flight, if any, and
//      fail every queued job with `stopped_message` (waiters wake up; their
//      programs stay interpreted), then return; stop joins it;
//   2. later requests fail at once with the same message: no thread starts
//      again;
//   3. stopping twice, or with no thread ever started, does nothing.
// A job in flight is never interrupted, so exit waits for at most one
// compilation.
// A process forked while the worker runs has no worker: the child forgets
// the parent's thread (never joins it) and fails the jobs it inherited, so
// neither a wait nor exit hangs there; a new request starts a new thread.
// Forking waits for a compilation in flight: the code generator's
// process-wide state (the compiler library's own tables and caches) is only
// consistent between compilations, and a child that copied it half updated
// would free it wrongly at exit.
class BackgroundCompiler {
 public:
  static BackgroundCompiler& instance() {
    static BackgroundCompiler compiler;
    return compiler;
  }

  ~BackgroundCompiler() { stop(); }

  void submit(std::shared_ptr<KernelJob> job) {
    const char* failure = stopped_message;
    {
      std::lock_guard lock(mutex_);
      if (!stopped_) {
        queue_.push_back(std::move(job));
        if (!worker_) {
          static const int fork_handlers =
              pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
          (void)fork_handlers;
          try {
            worker_ = std::make_unique<std::thread>([this] { work(); });
          } catch (const std::exception&) {
            // No thread (out of memory, or of threads): the request fails as
            // a compilation would, and the next one tries again.
            job = std::move(queue_.back());
            queue_.pop_back();
            failure = unstarted_message;
          }
        }
      }
    }
    if (job) {  // not queued: stopped, or no thread to run it
      finish(*job, std::string(failure));
      return;
    }
    ready_.notify_all();
  }

  void stop() {
    std::unique_ptr<std::thread> worker;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      worker = std::move(worker_);
    }
    ready_.notify_all();
    if (worker) worker->join();
  }

 private:
  void work() {
    for (;;) {
      std::shared_ptr<KernelJob> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
        if (stopped_) {
          fail_queued();
          return;
        }
        job = std::move(queue_.front());
        queue_.pop_front();
        in_flight_ = job;
      }
      std::variant<std::monostate, Kernel, std::string> result;
      std::exception_ptr failure;
      {
        std::lock_guard compiling(compiling_);
        InterruptScope abandoning(&is_abandoned, job.get());
        try {
          if (job->abandoned.load(std::memory_order_relaxed)) throw Interrupted();
          result = installed_compiler()(*job->source->program, job->options, job->level);
        } catch (const std::exception& e) {
          result = std::string(e.what());
          failure = std::current_exception();
        }
      }
      // Under mutex_, so that a fork never copies a job mutex held here.
      std::lock_guard lock(mutex_);
      in_flight_.reset();
      finish(*job, std::move(result), std::move(failure));
    }
  }

  // mutex_ held.
  void fail_queued() {
    for (auto& job : queue_) finish(*job, std::string(stopped_message));
    queue_.clear();
  }

  // Forking holds compiling_ (no compilation runs) and then mutex_, so the
  // child's copies of the code generator's state, of the queue and of every
  // job are consistent. The worker never holds both at once.
  static void before_fork() {
    instance().compiling_.lock();
    instance().mutex_.lock();
  }
  static void after_fork_in_parent() {
    instance().mutex_.unlock();
    instance().compiling_.unlock();
  }
  static void after_fork_in_child() {
    BackgroundCompiler& self = instance();
    if (self.worker_) {
      (void)self.worker_.release();  // the parent's thread: not ours to join
      // A fresh condition variable: the old one counts the parent's worker
      // among its waiters (destroying it would wait for that waiter).
      std::construct_at(&self.ready_);
      if (self.in_flight_) finish(*self.in_flight_, "compiled in the parent process");
      self.in_flight_.reset();
      self.fail_queued();
    }
    self.mutex_.unlock();
    self.compiling_.unlock();
  }

  std::mutex compiling_;  // held by the worker while it compiles
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<KernelJob>> queue_;
  std::shared_ptr<KernelJob> in_flight_;
  std::unique_ptr<std::thread> worker_;
  bool stopped_ = false;
};

}  // namespace

void submit_kernel_job(std::shared_ptr<KernelJob> job) {
  BackgroundCompiler::instance().submit(std::move(job));
}

void stop_background_compiler() { BackgroundCompiler::instance().stop(); }

void KernelJob::wait() {
  // Often enough that Ctrl-C feels immediate, rarely enough to cost nothing.
  constexpr auto poll_period = std::chrono::milliseconds(20);
  std::unique_lock lock(mutex);
  while (!finished.wait_for(lock, poll_period, [this] { return done; })) {
    lock.unlock();  // the source may take a while (another lock, a handler)
    check_interrupt();
    lock.lock();
  }
}

}  // namespace vor::rt
