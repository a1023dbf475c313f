// Column colouring for compressed Hessians. Two columns may share a colour
// only when they share no row: then one product H * (sum of the colour's unit
// vectors) yields every entry of all of them, each row holding at most one.
// The number of colours is the number of such products, so it is worth
// trying a few orderings (coloring_order.cpp) and keeping the fewest; the
// search stops as soon as a colouring meets the lower bound, the largest
// number of entries in one row, since all columns of that row need distinct
// colours.
#include "vor/coloring.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "coloring_internal.hpp"

namespace vor::rt {
namespace coloring {

namespace {

// Fills the rows of each column from the columns' entries, then the columns
// of each row by transposing; visiting columns in ascending order keeps each
// row ascending.
void transpose(Pattern& pattern) {
  const std::size_t n = pattern.n;
  std::vector<std::size_t> row_count(n, 0);
  for (std::size_t row : pattern.column_rows) ++row_count[row];
  pattern.row_start.assign(n + 1, 0);
  for (std::size_t row = 0; row < n; ++row) {
    pattern.row_start[row + 1] = pattern.row_start[row] + row_count[row];
  }
  pattern.row_columns.resize(pattern.column_rows.size());
  std::vector<std::size_t> fill(pattern.row_start.begin(), pattern.row_start.end() - 1);
  for (std::size_t column = 0; column < n; ++column) {
    for (std::size_t e = pattern.column_start[column]; e < pattern.column_start[column + 1]; ++e) {
      pattern.row_columns[fill[pattern.column_rows[e]]++] = column;
    }
  }
  pattern.max_row_count = n == 0 ? 0 : *std::max_element(row_count.begin(), row_count.end());
}

}  // namespace

Pattern read_pattern(const std::vector<boost::dynamic_bitset<unsigned long>>& columns) {
  Pattern pattern;
  const std::size_t n = pattern.n = columns.size();
  constexpr auto npos = boost::dynamic_bitset<unsigned long>::npos;
  pattern.column_start.assign(n + 1, 0);
  for (std::size_t column = 0; column < n; ++column) {
    const auto& bits = columns[column];
    for (auto row = bits.find_first(); row != npos && row < n; row = bits.find_next(row)) {
      pattern.column_rows.push_back(row);
    }
    pattern.column_start[column + 1] = pattern.column_rows.size();
  }
  transpose(pattern);
  return pattern;
}

Pattern read_pattern(std::span<const std::uint64_t> start, std::span<const std::uint32_t> rows) {
  Pattern pattern;
  pattern.n = start.empty() ? 0 : start.size() - 1;
  pattern.column_start.assign(start.begin(), start.end());
  if (pattern.column_start.empty()) pattern.column_start.push_back(0);
  pattern.column_rows.assign(rows.begin(), rows.end());
  transpose(pattern);
  return pattern;
}

std::vector<std::size_t> greedy_colors(const Pattern& pattern,
                                       const std::vector<std::size_t>& order) {
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::vector<std::size_t> color(pattern.n, none);
  // forbidden[c] == column: colour c is taken by a conflict of `column`.
  std::vector<std::size_t> forbidden(pattern.n + 1, none);
  InterruptPoll poll(conflict_poll_interval);
  for (std::size_t column : order) {
    pattern.for_each_conflict(
        column,
        [&](std::size_t other) {
          if (color[other] != none) forbidden[color[other]] = column;
        },
        poll);
    std::size_t choice = 0;
    while (forbidden[choice] == column) ++choice;
    color[column] = choice;
  }
  return color;
}

}  // namespace coloring

namespace {

// The colours a colour assignment uses, before it is laid out as a Coloring
// (whose color_count it becomes).
std::size_t colors_used(const std::vector<std::size_t>& color) {
  return color.empty() ? 0 : *std::max_element(color.begin(), color.end()) + 1;
}

// Lays out the result: scatter by colour and row, then cells numbered in
// that same row-major order.
Coloring assemble(const coloring::Pattern& pattern, const std::vector<std::size_t>& color) {
  const std::size_t n = pattern.n;
  const std::size_t colors = colors_used(color);
  Coloring result;
  result.color.assign(color.begin(), color.end());
  result.scatter.assign(colors * n, no_entry);
  result.cell.assign(colors * n, no_entry);
  for (std::size_t column = 0; column < n; ++column) {
    for (std::size_t e = pattern.column_start[column]; e < pattern.column_start[column + 1]; ++e) {
      result.scatter[color[column] * n + pattern.column_rows[e]] = column;
    }
  }
  std::uint64_t next_cell = 0;
  for (std::size_t slot = 0; slot < result.scatter.size(); ++slot) {
    if (result.scatter[slot] != no_entry) result.cell[slot] = next_cell++;
  }
  return result;
}

}  // namespace

namespace {

Coloring color_pattern(const coloring::Pattern& pattern) {
  // Columns without entries still need a colour, so any n > 0 needs one.
  const std::size_t lower_bound = std::max<std::size_t>(pattern.max_row_count, pattern.n > 0);

  using Ordering = std::vector<std::size_t> (*)(const coloring::Pattern&);
  constexpr Ordering orderings[] = {
      coloring::natural_order, coloring::smallest_last_order, coloring::incidence_degree_order};
  std::vector<std::size_t> best;
  for (Ordering ordering : orderings) {
    auto color = coloring::greedy_colors(pattern, ordering(pattern));
    if (best.empty() || colors_used(color) < colors_used(best)) best = std::move(color);
    if (colors_used(best) <= lower_bound) break;
  }
  return assemble(pattern, best);
}

}  // namespace

Coloring color_columns(const std::vector<boost::dynamic_bitset<unsigned long>>& columns) {
  return color_pattern(coloring::read_pattern(columns));
}

Coloring color_columns(std::span<const std::uint64_t> start, std::span<const std::uint32_t> rows) {
  return color_pattern(coloring::read_pattern(start, rows));
}

}  // namespace vor::rt
