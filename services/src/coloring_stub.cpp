// TEMPORARY, dropped when the real colouring lands: every column gets its own
// colour, which honours the contract of color_columns (no two columns of one
// colour share a row) with the most colours possible. It exists only so the
// derivative builders and their tests link before then.
#include <limits>

#include <vor/services.hpp>

namespace vor::rt {

Coloring color_columns(const std::vector<boost::dynamic_bitset<unsigned long>>& columns) {
  constexpr std::uint64_t unused = std::numeric_limits<std::uint64_t>::max();
  const std::size_t n = columns.size();
  Coloring coloring;
  coloring.color.resize(n);
  coloring.scatter.assign(n * n, unused);
  coloring.cell.assign(n * n, unused);
  std::uint64_t next_cell = 0;
  for (std::size_t c = 0; c < n; ++c) {
    coloring.color[c] = c;
    for (std::size_t k = 0; k < n; ++k) {
      if (!columns[c].test(k)) continue;
      coloring.scatter[c * n + k] = c;
      coloring.cell[c * n + k] = next_cell++;
    }
  }
  return coloring;
}

}  // namespace vor::rt
