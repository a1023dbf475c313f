// Private pieces of the column colouring: the pattern in compressed form and
// the vertex orderings the greedy colouring is tried with.
//
// Two columns conflict when they share a row. The conflicts of column j are
// therefore every column of every row that j has an entry in, and they are
// enumerated as such, never stored: for a pattern with a dense row the
// conflict graph has n^2 edges while the pattern has only 2n entries. Every
// walk below costs the sum over rows of (entries in the row)^2, which is
// linear in the pattern's entries for bounded row sizes.
#pragma once

#include <boost/dynamic_bitset.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/interrupt.hpp"

namespace vor::rt::coloring {

// Conflicts visited between two questions to the interrupt source
// (base/interrupt.hpp) in the loops over every column's conflicts, counted a
// row at a time: a column of a dense pattern visits the whole pattern.
inline constexpr std::uint32_t conflict_poll_interval = std::uint32_t{1} << 20;

// The pattern as two compressed lists: the rows of each column and the
// columns of each row. Rows at or beyond n lie outside the square pattern and
// are left out.
struct Pattern {
  std::size_t n = 0;
  std::vector<std::size_t> column_start, column_rows;  // rows of column j: [start[j], start[j+1])
  std::vector<std::size_t> row_start, row_columns;     // columns of row k, ascending
  std::size_t max_row_count = 0;                       // no colouring has fewer colours

  // Every column sharing a row with `column` (once per shared row), the
  // rows' lengths counted on `poll`.
  template <typename Visit>
  void for_each_conflict(std::size_t column, Visit&& visit, InterruptPoll& poll) const {
    for (std::size_t e = column_start[column]; e < column_start[column + 1]; ++e) {
      std::size_t row = column_rows[e];
      poll.advance(static_cast<std::uint32_t>(row_start[row + 1] - row_start[row]) + 1);
      for (std::size_t f = row_start[row]; f < row_start[row + 1]; ++f) {
        if (row_columns[f] != column) visit(row_columns[f]);
      }
    }
  }
};

Pattern read_pattern(const std::vector<boost::dynamic_bitset<unsigned long>>& columns);
// From compressed columns (vor/coloring.hpp), ascending rows below n.
Pattern read_pattern(std::span<const std::uint64_t> start, std::span<const std::uint32_t> rows);

// Column orders for the greedy colouring, each a permutation of 0..n-1.
std::vector<std::size_t> natural_order(const Pattern& pattern);
std::vector<std::size_t> smallest_last_order(const Pattern& pattern);
std::vector<std::size_t> incidence_degree_order(const Pattern& pattern);

// Greedy colouring in `order`: each column takes the smallest colour that no
// conflicting column has yet. Returns one colour per column.
std::vector<std::size_t> greedy_colors(const Pattern& pattern,
                                       const std::vector<std::size_t>& order);

}  // namespace vor::rt::coloring
