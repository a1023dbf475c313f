// sweep(): picks the path and hands it the calling thread's work arrays.
//
// Work arrays. Each thread owns one register file per path, created on its
// first sweep and kept for the thread's life. They only grow: a sweep enlarges
// them when a program needs more registers than any earlier one on this
// thread, so repeated sweeps allocate nothing. They are sized from the
// program, never from the arena, which other threads may be growing.
#include <cassert>
#include <new>
#include <vector>

#include "eval/sweep_paths.hpp"

namespace vor::rt {
namespace {

// Starts every array on a cache line, as the lane registers expect.
template <class T>
struct CacheLineAllocator {
  using value_type = T;
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) {
    return static_cast<T*>(::operator new(count * sizeof(T), std::align_val_t{cache_line}));
  }
  void deallocate(T* data, std::size_t count) noexcept {
    ::operator delete(data, count * sizeof(T), std::align_val_t{cache_line});
  }
  friend bool operator==(CacheLineAllocator, CacheLineAllocator) noexcept { return true; }
};

struct WorkArrays {
  std::vector<double> scalar;
  std::vector<double, CacheLineAllocator<double>> lanes;
};

WorkArrays& this_thread_work_arrays() {
  thread_local WorkArrays arrays;
  return arrays;
}

template <class Vector>
double* at_least(Vector& registers, std::size_t count) {
  if (registers.size() < count) registers.resize(count);
  return registers.data();
}

}  // namespace

void sweep(const Program& program, std::span<const double* const> inputs, OutputSpans outputs,
           std::size_t n) {
  assert(inputs.size() == program.input_count() && "the caller checks the input columns");
  assert(outputs.value.size() == program.group_sizes()[0] &&
         outputs.first.size() == program.group_sizes()[1] &&
         outputs.second.size() == program.group_sizes()[2] &&
         "the caller checks the output columns");
  if (n == 0) return;
  WorkArrays& arrays = this_thread_work_arrays();
  // At least one register, so that data() is a valid pointer for any program.
  const std::size_t count = program.register_count() + 1;
  if (n < interpret::lanes) {
    sweep_scalar(program, inputs, outputs, n, at_least(arrays.scalar, count));
  } else {
    sweep_lanes(program, inputs, outputs, n, at_least(arrays.lanes, count * interpret::lanes));
  }
}

}  // namespace vor::rt
