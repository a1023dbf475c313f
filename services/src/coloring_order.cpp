// Orderings for the greedy colouring, on the conflict graph (columns that
// share a row) without building it.
//
// Why these three, tried in this order by color_columns:
//   natural           column order. Optimal on banded and block-diagonal
//                     patterns, the common Hessian shapes of chained and
//                     separable models, and free to compute.
//   smallest-last     repeatedly removes a column of least remaining conflict
//                     degree and colours in reverse removal order; it never
//                     needs more colours than the graph's degeneracy plus one.
//   incidence-degree  next, the column with most conflicts among the columns
//                     already ordered; good on irregular patterns.
#include <numeric>

#include "coloring_internal.hpp"

namespace vor::rt::coloring {
namespace {

constexpr std::size_t none = static_cast<std::size_t>(-1);

// Columns kept in buckets by an integer key, with O(1) key changes. The hints
// low_ and high_ bound the smallest and largest key present; they move back
// when a key crosses them and forward, lazily, while a search finds empty
// buckets, so a run of unit key changes costs amortised O(1) each.
class BucketQueue {
 public:
  BucketQueue(std::size_t columns, std::size_t max_key)
      : head_(max_key + 1, none),
        next_(columns, none),
        prev_(columns, none),
        key_(columns, 0),
        low_(max_key + 1),
        high_(0) {}

  void insert(std::size_t column, std::size_t key) {
    key_[column] = key;
    prev_[column] = none;
    next_[column] = head_[key];
    if (head_[key] != none) prev_[head_[key]] = column;
    head_[key] = column;
    if (key < low_) low_ = key;
    if (key > high_) high_ = key;
  }

  void remove(std::size_t column) {
    if (prev_[column] != none)
      next_[prev_[column]] = next_[column];
    else
      head_[key_[column]] = next_[column];
    if (next_[column] != none) prev_[next_[column]] = prev_[column];
  }

  void rekey(std::size_t column, std::size_t key) {
    remove(column);
    insert(column, key);
  }

  std::size_t key(std::size_t column) const { return key_[column]; }

  // A column of smallest (largest) key; the queue must not be empty.
  std::size_t lowest() {
    while (head_[low_] == none) ++low_;
    return head_[low_];
  }
  std::size_t highest() {
    while (head_[high_] == none) --high_;
    return head_[high_];
  }

 private:
  std::vector<std::size_t> head_, next_, prev_, key_;
  std::size_t low_, high_;
};

// Calls visit(u) once for each distinct conflict u of `column`; `stamp` is a
// scratch array of n entries, marked with the column.
template <typename Visit>
void for_each_distinct_conflict(const Pattern& pattern,
                                std::size_t column,
                                std::vector<std::size_t>& stamp,
                                InterruptPoll& poll,
                                Visit&& visit) {
  pattern.for_each_conflict(
      column,
      [&](std::size_t other) {
        if (stamp[other] == column) return;
        stamp[other] = column;
        visit(other);
      },
      poll);
}

}  // namespace

std::vector<std::size_t> natural_order(const Pattern& pattern) {
  std::vector<std::size_t> order(pattern.n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  return order;
}

std::vector<std::size_t> smallest_last_order(const Pattern& pattern) {
  const std::size_t n = pattern.n;
  std::vector<std::size_t> stamp(n, none), degree(n, 0);
  InterruptPoll poll(conflict_poll_interval);
  for (std::size_t column = 0; column < n; ++column) {
    for_each_distinct_conflict(
        pattern, column, stamp, poll, [&](std::size_t) { ++degree[column]; });
  }
  BucketQueue queue(n, n);
  for (std::size_t column = 0; column < n; ++column) queue.insert(column, degree[column]);

  std::vector<bool> removed(n, false);
  std::vector<std::size_t> order(n);
  std::fill(stamp.begin(), stamp.end(), none);
  for (std::size_t position = n; position-- > 0;) {
    std::size_t column = queue.lowest();
    queue.remove(column);
    removed[column] = true;
    order[position] = column;
    for_each_distinct_conflict(pattern, column, stamp, poll, [&](std::size_t other) {
      if (!removed[other]) queue.rekey(other, queue.key(other) - 1);
    });
  }
  return order;
}

std::vector<std::size_t> incidence_degree_order(const Pattern& pattern) {
  const std::size_t n = pattern.n;
  BucketQueue queue(n, n);
  // Inserted in descending index so that, among equal counts, the lowest
  // column comes first: the walk then starts at column 0 and, on a band,
  // proceeds along it.
  for (std::size_t column = n; column-- > 0;) queue.insert(column, 0);

  std::vector<bool> ordered(n, false);
  std::vector<std::size_t> stamp(n, none), order;
  order.reserve(n);
  InterruptPoll poll(conflict_poll_interval);
  while (order.size() < n) {
    std::size_t column = queue.highest();
    queue.remove(column);
    ordered[column] = true;
    order.push_back(column);
    for_each_distinct_conflict(pattern, column, stamp, poll, [&](std::size_t other) {
      if (!ordered[other]) queue.rekey(other, queue.key(other) + 1);
    });
  }
  return order;
}

}  // namespace vor::rt::coloring
