#include "python/recycled.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <functional>
#include <mutex>
#include <new>
#include <vector>

#include "python/pybind_internals.hpp"

namespace vor::py {
namespace {

constexpr std::size_t page = 4096;
constexpr std::align_val_t alignment{64};
constexpr const char* capsule_name = "vor.recycled";

struct Buffer {
  void* memory;
  std::size_t capacity;
};

// The buffers waiting for a result, oldest first (invariant 2). The lock
// matters only without an interpreter lock: capsules are destroyed, and
// arrays made, with it held otherwise.
struct Cache {
  std::mutex lock;
  std::vector<Buffer> free;
  std::size_t bytes = 0;

  // A held buffer of at least `size` bytes and at most twice that (the
  // smallest such), or a new one.
  Buffer take(std::size_t size) {
    {
      std::lock_guard held(lock);
      auto best = free.end();
      for (auto it = free.begin(); it != free.end(); ++it) {
        if (it->capacity >= size && it->capacity / 2 <= size &&
            (best == free.end() || it->capacity < best->capacity)) {
          best = it;
        }
      }
      if (best != free.end()) {
        const Buffer buffer = *best;
        free.erase(best);
        bytes -= buffer.capacity;
        return buffer;
      }
    }
    const std::size_t capacity = (size + page - 1) / page * page;
    return {::operator new(capacity, alignment), capacity};
  }

  void give(Buffer buffer) {
    std::vector<Buffer> evicted;
    {
      std::lock_guard held(lock);
      if (buffer.capacity <= recycled_cache_bytes) {
        std::size_t drop = 0;
        while (drop < free.size() && bytes + buffer.capacity > recycled_cache_bytes) {
          bytes -= free[drop].capacity;
          evicted.push_back(free[drop++]);
        }
        free.erase(free.begin(), free.begin() + static_cast<std::ptrdiff_t>(drop));
        free.push_back(buffer);
        bytes += buffer.capacity;
      } else {
        evicted.push_back(buffer);
      }
    }
    for (const Buffer& gone : evicted) ::operator delete(gone.memory, alignment);
  }
};

Cache& cache() {
  static Cache& held = *new Cache;  // never destroyed (invariant 2)
  return held;
}

// A buffer back to the cache, or freed when its capacity is 0 (a small one,
// or one whose capacity was lost: not worth keeping).
void release(const Buffer& buffer) {
  if (buffer.capacity == 0) {
    ::operator delete(buffer.memory, alignment);
    return;
  }
  cache().give(buffer);
}

// The destructor of an array's base: its buffer goes back to the cache. The
// capacity rides in the capsule's context.
void give_back(PyObject* capsule) {
  release({PyCapsule_GetPointer(capsule, capsule_name),
           reinterpret_cast<std::size_t>(PyCapsule_GetContext(capsule))});
}

// The capsule owning `buffer`, which it gives back to the cache when
// destroyed; on failure the buffer goes back at once.
pyb::object buffer_owner(const Buffer& buffer) {
  PyObject* capsule = PyCapsule_New(buffer.memory, capsule_name, &give_back);
  if (capsule == nullptr) {
    release(buffer);
    throw pyb::error_already_set();
  }
  pyb::object owner = pyb::reinterpret_steal<pyb::object>(capsule);
  if (PyCapsule_SetContext(capsule, reinterpret_cast<void*>(buffer.capacity)) != 0) {
    throw pyb::error_already_set();  // the capsule gives the buffer back
  }
  return owner;
}

}  // namespace

pyb::array recycled_array(const pyb::dtype& dtype, std::span<const pyb::ssize_t> shape) {
  std::size_t size = static_cast<std::size_t>(dtype.itemsize());
  for (pyb::ssize_t extent : shape) size *= static_cast<std::size_t>(extent);
  if (size < recycled_min_bytes) return internals::new_array(dtype, shape, nullptr, {});
  const Buffer buffer = cache().take(size);
  const pyb::object owner = buffer_owner(buffer);
  return internals::new_array(dtype, shape, buffer.memory, owner);
}

pyb::object recycled_buffer(std::size_t bytes, void*& memory) {
  // Small buffers are the allocator's (invariant 3): capacity 0 frees them.
  const Buffer buffer = bytes < recycled_min_bytes
                            ? Buffer{::operator new(std::max<std::size_t>(bytes, 1), alignment), 0}
                            : cache().take(bytes);
  pyb::object owner = buffer_owner(buffer);
  memory = buffer.memory;
  return owner;
}

pyb::array array_view(const pyb::dtype& dtype,
                      std::span<const pyb::ssize_t> shape,
                      void* memory,
                      pyb::handle owner) {
  assert(memory != nullptr && owner);
  return internals::new_array(dtype, shape, memory, owner);
}

}  // namespace vor::py
