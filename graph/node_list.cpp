// NodeList growth: heap blocks below mapped_bytes, one anonymous mapping from
// there on, grown with mremap where the system has it.
#include "graph/node_list.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#define VOR_NODE_LIST_MAPPED 1
#else
#define VOR_NODE_LIST_MAPPED 0
#endif

namespace vor::rt {
namespace {

constexpr std::size_t first_capacity = 64;

}  // namespace

void NodeList::grow(std::size_t least) {
  std::size_t capacity = std::max(capacity_ == 0 ? first_capacity : 2 * capacity_, least);
  if (capacity > SIZE_MAX / sizeof(Node)) throw std::bad_alloc();
  const std::size_t bytes = capacity * sizeof(Node);
#if VOR_NODE_LIST_MAPPED
  if (bytes >= mapped_bytes) {
    // Mapped lengths are powers of two from mapped_bytes on, so whole pages.
    const std::size_t length = std::bit_ceil(bytes);
    void* block = MAP_FAILED;
    if (mapped_) {
      block = mremap(data_, capacity_ * sizeof(Node), length, MREMAP_MAYMOVE);
    } else {
      block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block != MAP_FAILED && size_ > 0) std::memcpy(block, data_, size_ * sizeof(Node));
      if (block != MAP_FAILED) std::free(data_);
    }
    if (block == MAP_FAILED) throw std::bad_alloc();
    // Huge pages where the system grants them on request: a list filled at
    // tens of millions of nodes a second otherwise spends a large part of
    // its time faulting in 4 KiB pages. Refused advice changes nothing.
    madvise(block, length, MADV_HUGEPAGE);
    data_ = static_cast<Node*>(block);
    capacity_ = length / sizeof(Node);
    mapped_ = true;
    return;
  }
#endif
  // A fresh block, the nodes copied, the old block freed (not realloc): the
  // C allocator then reuses freed blocks for the next list, where realloc
  // would keep a large list in a mapping of its own whose pages are new, and
  // faulted in, for every arena.
  void* block = std::malloc(bytes);
  if (block == nullptr) throw std::bad_alloc();
  if (size_ > 0) std::memcpy(block, data_, size_ * sizeof(Node));
  std::free(data_);
  data_ = static_cast<Node*>(block);
  capacity_ = capacity;
}

void NodeList::assign(std::span<const Node> nodes) {
  size_ = 0;
  if (capacity_ < nodes.size()) grow(nodes.size());
  if (!nodes.empty()) std::memcpy(data_, nodes.data(), nodes.size() * sizeof(Node));
  size_ = nodes.size();
}

void NodeList::release() noexcept {
#if VOR_NODE_LIST_MAPPED
  if (mapped_) {
    munmap(data_, capacity_ * sizeof(Node));
    data_ = nullptr;
    return;
  }
#endif
  std::free(data_);
  data_ = nullptr;
}

}  // namespace vor::rt
