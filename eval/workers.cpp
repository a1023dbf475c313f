#include "eval/workers.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/interrupt.hpp"

namespace vor::rt {

// The pool. One lock (mutex_) guards the list of jobs, the workers and each
// job's helper count; a chunk never runs under it.
//
// Fork: the prepare handler takes the lock, so the child copies a
// consistent list; the child forgets the parent's workers (their threads
// are not the child's: never joined, never destroyed) and jobs, and makes
// its condition variables anew (the old ones count the parent's workers
// among their waiters).
class WorkerPool {
 public:
  static WorkerPool& instance() {
    static WorkerPool pool;
    return pool;
  }
  ~WorkerPool() { stop(); }

  void run(ChunkJob& job) {
    unsigned helpers = 0;
    if (job.helpers_wanted_ > 0 && job.chunks_ > 1) {
      std::lock_guard lock(mutex_);
      if (!stopped_) {
        start_workers(std::min<std::size_t>(job.helpers_wanted_, job.chunks_ - 1));
        helpers = static_cast<unsigned>(workers_.size());
        if (helpers > 0) jobs_.push_back(&job);
      }
    }
    if (helpers > 0) ready_.notify_all();
    bool interrupted = false;
    try {
      for (;;) {
        const std::size_t chunk = claim(job);
        if (chunk == job.chunks_) break;
        job.run_(job.run_context_, chunk);
        if (job.ask_(job.stop_context_)) {
          interrupted = true;
          job.stop_.store(true, std::memory_order_relaxed);
          break;
        }
      }
    } catch (...) {
      job.stop_.store(true, std::memory_order_relaxed);
      std::lock_guard lock(mutex_);
      if (!job.failure_) job.failure_ = std::current_exception();
    }
    std::unique_lock lock(mutex_);
    if (helpers > 0) {
      std::erase(jobs_, &job);
      done_.wait(lock, [&] { return job.helpers_ == 0; });
    }
    if (job.failure_) std::rethrow_exception(job.failure_);
    if (interrupted) throw Interrupted();
  }

  void stop() {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      workers.swap(workers_);
    }
    ready_.notify_all();
    for (std::thread& worker : workers) worker.join();
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return workers_.size();
  }

 private:
  static std::size_t claim(ChunkJob& job) noexcept {
    if (job.stop_.load(std::memory_order_relaxed)) return job.chunks_;
    const std::size_t chunk = job.next_.fetch_add(1, std::memory_order_relaxed);
    return std::min(chunk, job.chunks_);
  }

  // The oldest job with chunks left and room for a helper; mutex_ held.
  ChunkJob* wanting() const noexcept {
    for (ChunkJob* job : jobs_) {
      if (job->helpers_ < job->helpers_wanted_ && !job->stop_.load(std::memory_order_relaxed) &&
          job->next_.load(std::memory_order_relaxed) < job->chunks_) {
        return job;
      }
    }
    return nullptr;
  }

  // Grows the pool to `count` workers where it holds fewer; mutex_ held. A
  // thread that cannot start leaves the pool smaller (the caller's chunks
  // run on fewer threads, with the same results).
  void start_workers(std::size_t count) {
    static const int fork_handlers =
        pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    (void)fork_handlers;
    while (workers_.size() < count) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        return;
      }
    }
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // The job the wait found: callers claim chunks without the lock, so
      // asking again might find none.
      ChunkJob* found = nullptr;
      ready_.wait(lock, [&] { return stopped_ || (found = wanting()) != nullptr; });
      if (stopped_) return;
      ChunkJob& job = *found;
      ++job.helpers_;
      lock.unlock();
      std::exception_ptr failure;
      try {
        for (std::size_t chunk = claim(job); chunk < job.chunks_; chunk = claim(job)) {
          job.run_(job.run_context_, chunk);
        }
      } catch (...) {
        job.stop_.store(true, std::memory_order_relaxed);
        failure = std::current_exception();
      }
      lock.lock();
      if (failure && !job.failure_) job.failure_ = std::move(failure);
      if (--job.helpers_ == 0) done_.notify_all();
    }
  }

  static void before_fork() { instance().mutex_.lock(); }
  static void after_fork_in_parent() { instance().mutex_.unlock(); }
  static void after_fork_in_child() {
    WorkerPool& self = instance();
    // Overwritten, not destroyed: a joinable std::thread ends the process
    // when destroyed, and these name threads of the parent.
    for (std::thread& worker : self.workers_) std::construct_at(&worker);
    self.workers_.clear();
    self.jobs_.clear();
    std::construct_at(&self.ready_);
    std::construct_at(&self.done_);
    self.mutex_.unlock();
  }

  std::mutex mutex_;
  std::condition_variable ready_;  // a job came, or the pool stops
  std::condition_variable done_;   // a job's last helper left it
  std::vector<ChunkJob*> jobs_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

void run_chunks(ChunkJob& job) { WorkerPool::instance().run(job); }

unsigned available_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

void stop_worker_pool() { WorkerPool::instance().stop(); }

std::size_t worker_count() { return WorkerPool::instance().size(); }

}  // namespace vor::rt
