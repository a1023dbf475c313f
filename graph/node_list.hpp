// NodeList: the arena's node records, one contiguous array that grows without
// copying its contents.
//
// A std::vector copies its elements into a new block when it outgrows its
// capacity, so for a moment the old and the new list are both resident: at a
// million nodes (32 MB) the copy alone costs as much as the nodes. Here a list
// of at least `mapped_bytes` lives in its own memory mapping, which grows by
// remapping: the kernel moves the page-table entries, never the bytes, and
// pages past the last node are neither touched nor resident. Smaller lists
// (up to half a million nodes) stay on the heap, where growth copies at most
// `mapped_bytes`: a mapping's pages are new, and faulted in, for every arena,
// while the C allocator hands the next arena the blocks the last one freed,
// which made the mapping cost a medium model twice its build time.
//
// Invariants:
//   * ids are indices: operator[] is one load from data(), as for a vector;
//   * growth may move data() (like a vector's), so a reference into the list
//     is valid only until the next push_back;
//   * capacity() doubles, so pushes cost amortised O(1);
//   * a failed growth throws std::bad_alloc and leaves the list unchanged.
// On systems without remapping, growth reallocates (and may copy).
//
//   NodeList nodes;
//   nodes.push_back(Node{Op::var});
//   std::span<const Node> all = nodes;      // contiguous, nodes.size() records
//   const Node& first = nodes[0];           // valid until the next push_back
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "base/node.hpp"

namespace vor::rt {

class NodeList {
 public:
  // Lists of at least this many bytes are kept in a mapping of their own.
  static constexpr std::size_t mapped_bytes = std::size_t{16} << 20;

  NodeList() = default;
  NodeList(const NodeList& other) { assign(other); }
  NodeList(NodeList&& other) noexcept { take(other); }
  NodeList& operator=(const NodeList& other) {
    if (this != &other) assign(other);
    return *this;
  }
  NodeList& operator=(NodeList&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~NodeList() { release(); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  const Node* data() const noexcept { return data_; }
  const Node* begin() const noexcept { return data_; }
  const Node* end() const noexcept { return data_ + size_; }
  const Node& operator[](std::size_t i) const noexcept { return data_[i]; }
  Node& operator[](std::size_t i) noexcept { return data_[i]; }
  operator std::span<const Node>() const noexcept { return {data_, size_}; }

  void push_back(const Node& node) {
    if (size_ == capacity_) grow(size_ + 1);
    std::construct_at(data_ + size_, node);
    ++size_;
  }
  // Replaces the contents with `nodes`.
  void assign(std::span<const Node> nodes);
  // Keeps the first `count` nodes (count <= size()); the capacity stays.
  void truncate(std::size_t count) noexcept { size_ = count < size_ ? count : size_; }

 private:
  void grow(std::size_t least);
  void release() noexcept;
  void take(NodeList& other) noexcept {
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }

  Node* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;  // data_ is a mapping of capacity_ nodes, not a heap block
};

}  // namespace vor::rt
