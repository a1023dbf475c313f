// Column colouring of a symmetric sparsity pattern.
//
//   auto coloring = vor::rt::color_columns(pattern);  // K = scatter/color
#pragma once

#include <boost/dynamic_bitset.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace vor::rt {

// Column colouring. With n columns and K colours: color[j] < K; scatter and
// cell hold K*n entries, row-major by colour; scatter[c*n+k] is the column of
// colour c with an entry in row k or SIZE_MAX; cell is SIZE_MAX exactly where
// scatter is, otherwise a distinct index 0..m-1 in row-major order.
struct Coloring {
  std::vector<std::uint64_t> color;
  std::vector<std::uint64_t> scatter;
  std::vector<std::uint64_t> cell;
};

// The SIZE_MAX of scatter and cell: colour c has no entry in that row.
inline constexpr std::uint64_t no_entry = std::numeric_limits<std::uint64_t>::max();

// K, the number of colours (0 without columns).
constexpr std::size_t color_count(const Coloring& coloring) noexcept {
  return coloring.color.empty() ? 0 : coloring.scatter.size() / coloring.color.size();
}

// Colours the columns of a symmetric pattern (one bitset per column, bit k =
// row k) so that two columns of one colour never share a row. Greedy
// colouring in a few orderings, keeping the fewest colours and stopping at
// the lower bound (the most entries in one row), which banded and
// block-diagonal patterns reach. Bits at rows >= n are outside the pattern and
// ignored; a column without entries gets colour 0.
Coloring color_columns(const std::vector<boost::dynamic_bitset<unsigned long>>& columns);

// The same colouring of a symmetric pattern in compressed form, which costs
// memory in its entries rather than n^2 bits: the rows of column j are
// rows[start[j]] .. rows[start[j+1] - 1], ascending and below n =
// start.size() - 1. Equal patterns get equal colourings in either form.
Coloring color_columns(std::span<const std::uint64_t> start, std::span<const std::uint32_t> rows);

}  // namespace vor::rt
