// Recycled result memory: numpy arrays for large one-shot results whose
// buffers, once Python frees the array, wait in a small process-wide cache
// for the next result of about the same size; and the buffers of the
// one-point cells (python/one_point.hpp), which results view in place.
//
// Why: a one-shot sparse result of a wide equation is several arrays of
// 10^5 bytes and more (data, values, index arrays). The C allocator serves
// such sizes from the top of the heap and gives the pages back to the system
// once they are all free again, so every call paid for the pages anew (page
// faults and zeroing by the kernel) — on a loop of one-shot calls that cost
// more than the evaluation itself. Buffers handed back here stay mapped and
// warm.
//
// Invariants:
//   1. A buffer belongs to one live array at a time: it returns to the cache
//      only when the capsule that is its array's base is destroyed.
//   2. The cache holds at most `recycled_cache_bytes`; giving back a buffer
//      beyond that frees the oldest held ones first (a buffer larger than the
//      whole cache is freed at once). Buffers are never freed at exit (arrays
//      may outlive every static object).
//   3. Arrays below `recycled_min_bytes` are ordinary numpy arrays: the
//      allocator keeps small blocks warm by itself.
//   4. The contents are not initialised: every caller writes every element.
//
//   pyb::array_t<double> data = recycled<double>({entries});
//   std::copy_n(cells, entries, data.mutable_data());
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <span>

namespace vor::py {

namespace pyb = pybind11;

inline constexpr std::size_t recycled_min_bytes = std::size_t{64} << 10;
inline constexpr std::size_t recycled_cache_bytes = std::size_t{32} << 20;

// A C-contiguous array of `dtype` and `shape`, its buffer from the cache when
// it is large (invariant 3). Uninitialised (invariant 4).
pyb::array recycled_array(const pyb::dtype& dtype, std::span<const pyb::ssize_t> shape);

// A buffer of at least `bytes` bytes (from the cache when large, invariant 3),
// owned by the returned object (a capsule): the buffer goes back when that
// object is destroyed, as an array's does (invariant 1). Its contents are not
// initialised. Arrays viewing it (array_view) keep it alive.
pyb::object recycled_buffer(std::size_t bytes, void*& memory);

// A writeable C-contiguous array of `dtype` and `shape` (at most 4 axes) over
// `memory`, which `owner` keeps alive: the array holds a reference to it.
// Made through numpy's C API directly, without the shape and stride vectors
// of pybind11's constructor.
pyb::array array_view(const pyb::dtype& dtype,
                      std::span<const pyb::ssize_t> shape,
                      void* memory,
                      pyb::handle owner);

template <class T>
pyb::array_t<T> recycled(std::span<const pyb::ssize_t> shape) {
  return pyb::reinterpret_steal<pyb::array_t<T>>(
      recycled_array(pyb::dtype::of<T>(), shape).release());
}
template <class T>
pyb::array_t<T> recycled(std::initializer_list<pyb::ssize_t> shape) {
  return recycled<T>(std::span<const pyb::ssize_t>(shape.begin(), shape.size()));
}

}  // namespace vor::py
