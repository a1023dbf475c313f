// Stopping long work on request: a long parse, the building of a large
// derivative plan or program, a compilation, a wait. The core knows nothing
// of who asks (a terminal's Ctrl-C reaches the Python module, not the core):
// it asks an interrupt source, a function the host installs, at intervals,
// and unwinds with Interrupted when the source says stop.
//
// Sources, most specific first:
//   1. the calling thread's own, while an InterruptScope is alive (the
//      background compiler installs one per job: "the job was abandoned");
//   2. the process-wide one (install_interrupt_source), which the Python
//      module sets to "a signal handler raised" on the main thread;
//   3. none: nothing is ever interrupted (C++ tests, other programs).
// A source never throws and may take its time (the Python one takes the
// interpreter lock when the caller released it); it may record why it said
// stop (the Python one leaves the handler's exception pending, which the
// module raises when Interrupted reaches it).
//
// Polling must cost nothing measurable on hot paths, so loops hold an
// InterruptPoll, a countdown in the loop's own frame, and ask the source only
// once every `interval` iterations:
//
//   InterruptPoll poll;                       // every 4096 calls by default
//   for (const Node& node : nodes) {
//     poll();                                 // may throw Interrupted
//     ...
//   }
//
// Code that throws Interrupted leaves what it changed as it found it (the
// caller unwinds: partly built plans and their nodes are dropped, see
// EvaluationPlan), so the work can simply be asked for again. Code that must
// not throw (callbacks inside the code generator) asks interrupt_requested()
// and stops on its own terms.
//
// Header only: the services library polls too, and links below the core.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

namespace vor {

// Long work stopped at its source's request.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "the work was interrupted"; }
};

// Whether the calling thread's work should stop.
using InterruptSource = bool (*)(void* context) noexcept;

namespace detail {

struct ThreadInterrupt {
  InterruptSource source = nullptr;
  void* context = nullptr;
};

inline std::atomic<bool (*)() noexcept> process_interrupt{nullptr};
inline thread_local ThreadInterrupt thread_interrupt{};
// The countdown of the thread's polls, carried from one InterruptPoll to the
// next, so that many short loops (a walk per output) poll as one long one.
inline thread_local std::uint32_t poll_left = 1;

}  // namespace detail

// Sets the process-wide source (null: none). The module installs its own
// once, at import; it stays for the life of the process.
inline void install_interrupt_source(bool (*source)() noexcept) noexcept {
  detail::process_interrupt.store(source, std::memory_order_release);
}

// The calling thread's source while alive; the one before comes back after.
class InterruptScope {
 public:
  InterruptScope(InterruptSource source, void* context) noexcept
      : previous_(detail::thread_interrupt) {
    detail::thread_interrupt = {source, context};
  }
  ~InterruptScope() { detail::thread_interrupt = previous_; }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  detail::ThreadInterrupt previous_;
};

// Asks the calling thread's source (see the header comment for which).
[[gnu::noinline]] inline bool interrupt_requested() noexcept {
  const detail::ThreadInterrupt own = detail::thread_interrupt;
  if (own.source != nullptr) return own.source(own.context);
  const auto process = detail::process_interrupt.load(std::memory_order_acquire);
  return process != nullptr && process();
}

// Throws Interrupted when the source says stop.
[[gnu::noinline]] inline void check_interrupt() {
  if (interrupt_requested()) throw Interrupted();
}

// A countdown that asks the source once every `interval` calls. Pick the
// interval so that that many iterations take well under a millisecond:
// cheaper iterations (tokens, nodes) take the default, costly ones (a row
// of bitset operations) a small one. The count goes on from the thread's
// last poll and is handed back when the poll ends (one thread-local read
// and write per loop, none per iteration).
class InterruptPoll {
 public:
  static constexpr std::uint32_t default_interval = 4096;
  explicit InterruptPoll(std::uint32_t interval = default_interval) noexcept
      : interval_(interval), left_(detail::poll_left < interval ? detail::poll_left : interval) {}
  ~InterruptPoll() { detail::poll_left = left_; }
  InterruptPoll(const InterruptPoll&) = delete;
  InterruptPoll& operator=(const InterruptPoll&) = delete;
  void operator()() {
    if (--left_ != 0) [[likely]]
      return;
    left_ = interval_;
    check_interrupt();
  }
  // `work` iterations at once, for loops whose iterations differ widely in
  // cost (a row of 3 entries or of 3000).
  void advance(std::uint32_t work) {
    if (work < left_) [[likely]] {
      left_ -= work;
      return;
    }
    left_ = interval_;
    check_interrupt();
  }

 private:
  std::uint32_t interval_;
  std::uint32_t left_;
};

}  // namespace vor
