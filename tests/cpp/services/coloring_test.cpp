/*
 * Checks that color_columns gives one colour only to columns that share no row, and that it lays
 * the entries out by colour and row. Small builders turn pair lists, bands and blocks into
 * symmetric bit patterns. The tests pass these to color_columns and mostly hand the result to
 * expect_contract, which judges it against the pattern alone. Structured patterns also pin the
 * exact number of colours, while random ones only bound it from below and compare the bitset input
 * with the compressed one.
 */
#include "vor/coloring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace vor::rt {
namespace {

using Bits = boost::dynamic_bitset<unsigned long>;
using Pattern = std::vector<Bits>;
// Marks a slot of scatter or cell whose colour has no entry in that row.
constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();

// A symmetric pattern with entries (i, j) and (j, i) for each pair.
Pattern symmetric(std::size_t n, const std::vector<std::pair<std::size_t, std::size_t>>& entries) {
  Pattern columns(n, Bits(n));
  for (auto [i, j] : entries) {
    // Setting a bit twice changes nothing, so diagonal pairs and repeated pairs are welcome here;
    // the random test produces both.
    columns[i].set(j);
    columns[j].set(i);
  }
  return columns;
}

Pattern banded(std::size_t n, std::size_t bandwidth) {
  std::vector<std::pair<std::size_t, std::size_t>> entries;
  for (std::size_t i = 0; i < n; ++i) {
    // Lists the diagonal and the upper half only, since symmetric mirrors the rest. With n = 4 and
    // bandwidth 1, row 1 ends up with columns 0, 1 and 2.
    for (std::size_t j = i; j < n && j <= i + bandwidth; ++j) entries.emplace_back(i, j);
  }
  return symmetric(n, entries);
}

Pattern block_diagonal(const std::vector<std::size_t>& block_sizes) {
  std::vector<std::pair<std::size_t, std::size_t>> entries;
  std::size_t start = 0;
  for (std::size_t size : block_sizes) {
    for (std::size_t i = start; i < start + size; ++i) {
      for (std::size_t j = start; j < start + size; ++j) entries.emplace_back(i, j);
    }
    // After the last block start is the total size: blocks {2, 1} move it from 0 to 2 to 3, giving
    // 3 columns.
    start += size;
  }
  return symmetric(start, entries);
}

// Counts bits per column, which equals the count per row only because the patterns are symmetric.
// Columns that meet in one row all need different colours, so this is a lower bound for the
// colours.
std::size_t max_row_count(const Pattern& columns) {
  std::size_t most = 0;
  for (const auto& column : columns) most = std::max(most, column.count());
  return most;
}

// The whole contract: sizes, colours below K, scatter naming exactly the
// pattern's entries by colour and row (so no two columns of one colour share
// a row), and cells numbering those entries 0..m-1 in row-major order.
void expect_contract(const Pattern& columns, const Coloring& coloring) {
  const std::size_t n = columns.size();
  // The size checks are fatal because the loops below index by these sizes.
  ASSERT_EQ(coloring.color.size(), n);
  const std::size_t colors = color_count(coloring);
  ASSERT_EQ(coloring.scatter.size(), colors * n);
  ASSERT_EQ(coloring.cell.size(), colors * n);
  if (n > 0) {
    ASSERT_GE(colors, 1u);
  }
  std::size_t entries = 0;
  for (std::size_t j = 0; j < n; ++j) {
    ASSERT_LT(coloring.color[j], colors);
    for (std::size_t k = 0; k < n; ++k) {
      // A column's bitset may be shorter or longer than n. The size test must come first, since
      // test() needs an index inside the bitset.
      if (k >= columns[j].size() || !columns[j].test(k)) continue;
      ++entries;
      // Slot colour * n + row holds a single column. Were two columns of one colour to share a
      // row, the slot could name only one and the check would fail for the other.
      EXPECT_EQ(coloring.scatter[coloring.color[j] * n + k], j) << "column " << j << " row " << k;
    }
  }
  // The second pass goes from the layout back to the pattern, so it finds slots that name a column
  // without such an entry. The counter moves only at occupied slots.
  std::uint64_t next_cell = 0;
  for (std::size_t slot = 0; slot < coloring.scatter.size(); ++slot) {
    std::uint64_t column = coloring.scatter[slot];
    if (column == none) {
      EXPECT_EQ(coloring.cell[slot], none);
      continue;
    }
    ASSERT_LT(column, n);
    EXPECT_EQ(coloring.color[column], slot / n);
    EXPECT_TRUE(columns[column].test(slot % n));
    EXPECT_EQ(coloring.cell[slot], next_cell++);
  }
  EXPECT_EQ(next_cell, entries);
}

TEST(ColorColumns, SmallPatternsGiveTheExactLayout) {
  // x*y: the columns share no row, so one colour serves both.
  auto product = color_columns(symmetric(2, {{0, 1}}));
  EXPECT_EQ(product.color, (std::vector<std::uint64_t>{0, 0}));
  // Column 0 holds row 1 and column 1 holds row 0, so slot 0 names column 1 and slot 1 names
  // column 0.
  EXPECT_EQ(product.scatter, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(product.cell, (std::vector<std::uint64_t>{0, 1}));

  // x^2*y: both columns have row x, so two colours.
  auto coupled = color_columns(symmetric(2, {{0, 0}, {0, 1}}));
  EXPECT_EQ(coupled.color, (std::vector<std::uint64_t>{0, 1}));
  // Slots 0 and 1 are rows 0 and 1 of colour 0, both from column 0. Column 1 has row 0 only, so
  // slot 2 names it and slot 3 stays empty.
  EXPECT_EQ(coupled.scatter, (std::vector<std::uint64_t>{0, 0, 1, none}));
  EXPECT_EQ(coupled.cell, (std::vector<std::uint64_t>{0, 1, 2, none}));

  // Columns without entries still get a colour; no columns, no colours.
  auto empty = color_columns(Pattern(3, Bits(3)));
  EXPECT_EQ(empty.color, (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_EQ(empty.scatter, (std::vector<std::uint64_t>(3, none)));
  EXPECT_EQ(empty.cell, (std::vector<std::uint64_t>(3, none)));
  auto nothing = color_columns({});
  EXPECT_TRUE(nothing.color.empty() && nothing.scatter.empty() && nothing.cell.empty());
}

TEST(ColorColumns, RandomSymmetricPatternsMeetTheContract) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 300; ++round) {
    std::size_t n = 1 + random() % 60;
    // Between 0 and 3n pairs, so patterns without entries occur too.
    std::size_t pairs = random() % (3 * n + 1);
    std::vector<std::pair<std::size_t, std::size_t>> entries;
    for (std::size_t e = 0; e < pairs; ++e) entries.emplace_back(random() % n, random() % n);
    auto columns = symmetric(n, entries);
    SCOPED_TRACE("round " + std::to_string(round));
    auto coloring = color_columns(columns);
    expect_contract(columns, coloring);
    EXPECT_GE(color_count(coloring), max_row_count(columns));
    // The compressed form of the same pattern gets the same colouring.
    std::vector<std::uint64_t> start{0};
    // The rows of column j lie from start[j] up to start[j + 1], in ascending order; the leading 0
    // makes start one longer than the number of columns.
    std::vector<std::uint32_t> rows;
    for (const Bits& column : columns) {
      for (auto row = column.find_first(); row != Bits::npos; row = column.find_next(row)) {
        rows.push_back(static_cast<std::uint32_t>(row));
      }
      start.push_back(rows.size());
    }
    const Coloring compressed = color_columns(start, rows);
    EXPECT_EQ(compressed.color, coloring.color);
    EXPECT_EQ(compressed.scatter, coloring.scatter);
    EXPECT_EQ(compressed.cell, coloring.cell);
  }
}

TEST(ColorColumns, IgnoresBitsOutsideTheSquarePattern) {
  Pattern columns{Bits(5), Bits(1), Bits(2)};
  columns[0].set(0).set(4);  // row 4 lies outside a 3-column pattern
  columns[2].set(0);
  columns[1].set(0);
  auto coloring = color_columns(columns);
  expect_contract(columns, coloring);
  // All three columns hold row 0, so each needs its own colour, whatever their bitset lengths.
  EXPECT_EQ(color_count(coloring), 3u);
}

TEST(ColorColumns, BandedPatternsNeedOnlyTheirWidestRow) {
  for (std::size_t bandwidth : {0, 1, 2, 3, 5, 10}) {
    for (std::size_t n : {1, 7, 50, 300}) {
      auto columns = banded(n, bandwidth);
      auto coloring = color_columns(columns);
      SCOPED_TRACE("n " + std::to_string(n) + " bandwidth " + std::to_string(bandwidth));
      expect_contract(columns, coloring);
      // An inner row i holds columns i - bandwidth to i + bandwidth, clipped at the edges. For n =
      // 7 and bandwidth 5 that is min(7, 11) = 7.
      EXPECT_EQ(color_count(coloring), std::min(n, 2 * bandwidth + 1));
    }
  }
}

TEST(ColorColumns, BlockDiagonalPatternsNeedOnlyTheLargestBlock) {
  const std::vector<std::size_t> layouts[] = {
      {1, 1, 1}, {2, 2, 2, 2}, {3, 1, 4, 1, 5}, {8, 8}, {1, 7, 2, 6, 3}};
  for (const auto& blocks : layouts) {
    auto columns = block_diagonal(blocks);
    auto coloring = color_columns(columns);
    expect_contract(columns, coloring);
    // Columns of one block all share rows, while different blocks share none and can reuse
    // colours: {3, 1, 4, 1, 5} needs 5.
    EXPECT_EQ(color_count(coloring), *std::max_element(blocks.begin(), blocks.end()));
  }
}

TEST(ColorColumns, ArrowPatternsNeedOnlyTheirDenseRow) {
  const std::size_t n = 40;
  std::vector<std::pair<std::size_t, std::size_t>> spokes, with_diagonal;
  for (std::size_t j = 1; j < n; ++j) {
    spokes.emplace_back(0, j);
    with_diagonal.emplace_back(0, j);
    with_diagonal.emplace_back(j, j);
  }
  // x0 * (x1 + ... ): row 0 has n - 1 entries and column 0 can join any colour.
  auto bare = symmetric(n, spokes);
  EXPECT_EQ(color_count(color_columns(bare)), n - 1);
  auto full = symmetric(n, with_diagonal);
  // The diagonal puts row j into both column 0 and column j, so column 0 now clashes with each
  // other column and takes a colour of its own.
  EXPECT_EQ(color_count(color_columns(full)), n);
}

}  // namespace
}  // namespace vor::rt
