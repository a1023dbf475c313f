// Test helpers for the sweep: compile a few roots of an arena, run a program
// on columns (at the best instruction-set level, or at a given one), and
// compare doubles bit for bit.
//
//   Compiled c = compile(arena, {{f}}, /*contract=*/true);
//   Run r = run(*c.program, {xs, ys}, 9);      // also checks nothing past n is written
//   EXPECT_TRUE(same(r.values[0][8], expected));
//   for (const SweepLevel* level : levels_here()) run(*c.program, {xs, ys}, 9, 0, level);
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "eval/sweep.hpp"
#include "eval/sweep_paths.hpp"
#include "graph/graph.hpp"
#include "lower/program.hpp"

namespace vor::rt::testing {

// Same bits, or both NaN: the sign and payload of a NaN are not part of the
// contract (IEEE 754 leaves them open, and operand order decides them).
inline bool same(double left, double right) {
  if (std::isnan(left) || std::isnan(right)) return std::isnan(left) && std::isnan(right);
  return std::bit_cast<std::uint64_t>(left) == std::bit_cast<std::uint64_t>(right);
}

struct Compiled {
  std::shared_ptr<const SealedGraph> graph;
  std::shared_ptr<const Program> program;
};

// Seals the arena and compiles the given groups.
inline Compiled compile(Arena& arena,
                        std::vector<NodeId> values,
                        bool contract,
                        std::vector<NodeId> first = {},
                        std::vector<NodeId> second = {},
                        std::uint64_t seeds = 0) {
  arena.seal();
  auto graph = build_graph(arena, {values, first, second}, contract, seeds);
  return {graph, compile_program(arena, *graph)};
}

using Columns = std::vector<std::vector<double>>;

struct Run {
  Columns values, first, second;
};

// Written past the last point of every output column; a sweep never
// produces this pattern from the test inputs (it is a signalling NaN).
inline constexpr std::uint64_t guard = 0x7ff4'dead'beef'0001;
inline constexpr std::size_t guard_count = 9;

// Every instruction-set level this machine runs, best first.
inline std::vector<const SweepLevel*> levels_here() {
  std::vector<const SweepLevel*> levels;
  for (const SweepLevel& level : sweep_levels()) {
    if (level.runs_here) levels.push_back(&level);
  }
  return levels;
}

// Sweeps points offset .. offset+n-1 of `inputs` and returns the n results
// of every output column. Fails the test if anything past n was written.
// Without a level, through sweep() itself.
inline Run run(const Program& program,
               const Columns& inputs,
               std::size_t n,
               std::size_t offset = 0,
               const SweepLevel* level = nullptr) {
  std::vector<const double*> input_columns;
  for (const auto& column : inputs) input_columns.push_back(column.data() + offset);
  Run result;
  Columns* groups[3] = {&result.values, &result.first, &result.second};
  std::vector<double*> pointers[3];
  for (int g = 0; g < 3; ++g) {
    groups[g]->assign(program.group_sizes()[g],
                      std::vector<double>(n + guard_count, std::bit_cast<double>(guard)));
    for (auto& column : *groups[g]) pointers[g].push_back(column.data());
  }
  OutputSpans outputs{pointers[0], pointers[1], pointers[2]};
  if (level) {
    sweep_at(*level, program, input_columns, outputs, n);
  } else {
    sweep(program, input_columns, outputs, n);
  }
  for (Columns* group : groups) {
    for (auto& column : *group) {
      for (std::size_t i = n; i < column.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(column[i]), guard) << "written past n at " << i;
      }
      column.resize(n);
    }
  }
  return result;
}

// Point `offset` of `inputs` through a PointSweep, as a bound call runs it:
// made for cells holding another point (0.5, 0.625, ...), run there, then
// moved to `offset` by writing the cells and run again (so a constant's
// register overwritten, or a cell read only once, would show). `packed` lays the cells one after
// the other (the loads are then one copy), otherwise two doubles apart.
inline Run point_sweep_run(const std::shared_ptr<const Program>& program,
                           const Columns& inputs,
                           std::size_t offset,
                           bool packed) {
  const std::size_t spacing = packed ? 1 : 2;
  std::vector<double> cells(inputs.size() * spacing + 1, 0.0);
  std::vector<const double*> input_cells;
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    cells[j * spacing] = 0.5 + 0.125 * static_cast<double>(j);
    input_cells.push_back(&cells[j * spacing]);
  }
  Run result;
  Columns* groups[3] = {&result.values, &result.first, &result.second};
  std::vector<double*> pointers[3];
  for (int g = 0; g < 3; ++g) {
    groups[g]->assign(program->group_sizes()[g],
                      std::vector<double>(1 + guard_count, std::bit_cast<double>(guard)));
    for (auto& column : *groups[g]) pointers[g].push_back(column.data());
  }
  PointSweep sweep(program, input_cells, {pointers[0], pointers[1], pointers[2]});
  sweep();
  for (std::size_t j = 0; j < inputs.size(); ++j) cells[j * spacing] = inputs[j][offset];
  sweep();
  for (Columns* group : groups) {
    for (auto& column : *group) {
      for (std::size_t i = 1; i < column.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(column[i]), guard) << "written past the point";
      }
      column.resize(1);
    }
  }
  return result;
}

}  // namespace vor::rt::testing
