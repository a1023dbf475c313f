// A test-side column colouring with fewer colours than the one color_columns
// may return: each column takes the first colour none of whose columns shares
// a row with it. It lets the tests drive compress_hessian through colours
// that hold several columns, whatever colouring the services library ships.
//
//   Coloring coloring = test::greedy_coloring(hessian_pattern(arena, root));
#pragma once

#include <boost/dynamic_bitset.hpp>
#include <cstdint>
#include <limits>
#include <vector>
#include <vor/coloring.hpp>

#include "graph/pattern.hpp"

namespace vor::rt::test {

inline Coloring greedy_coloring(const std::vector<boost::dynamic_bitset<unsigned long>>& columns) {
  constexpr std::uint64_t unused = std::numeric_limits<std::uint64_t>::max();
  const std::size_t n = columns.size();
  std::vector<boost::dynamic_bitset<unsigned long>> rows_of_color;
  Coloring coloring;
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t c = 0;
    while (c < rows_of_color.size() && rows_of_color[c].intersects(columns[j])) ++c;
    if (c == rows_of_color.size()) rows_of_color.emplace_back(n);
    rows_of_color[c] |= columns[j];
    coloring.color.push_back(c);
  }
  const std::size_t colors = rows_of_color.size();
  coloring.scatter.assign(colors * n, unused);
  coloring.cell.assign(colors * n, unused);
  std::uint64_t next_cell = 0;
  for (std::size_t c = 0; c < colors; ++c) {
    for (std::size_t k = 0; k < n; ++k) {
      for (std::size_t j = 0; j < n; ++j) {
        if (coloring.color[j] != c || !columns[j].test(k)) continue;
        coloring.scatter[c * n + k] = j;
        coloring.cell[c * n + k] = next_cell++;
      }
    }
  }
  return coloring;
}

// The same for a symmetric pattern in compressed form.
inline Coloring greedy_coloring(const SparsePattern& pattern) {
  const std::size_t n = pattern.columns;
  std::vector<boost::dynamic_bitset<unsigned long>> columns(
      n, boost::dynamic_bitset<unsigned long>(n));
  for (std::size_t j = 0; j < n; ++j) {
    for (auto e = pattern.rowptr[j]; e < pattern.rowptr[j + 1]; ++e) columns[j].set(pattern.col[e]);
  }
  return greedy_coloring(columns);
}

}  // namespace vor::rt::test
