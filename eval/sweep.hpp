// sweep: the interpreter. Every number the runtime returns (values and every
// derivative, which are nodes too) comes out of one sweep of a compiled
// program (eval/program.hpp) over columns of points.
//
// Columns: one input column per symbol, in the symbols' order, then one per
// seed input; one output column per output of each group. Element i of every
// column belongs to point i. Fewer than 8 points run one point at a time;
// from 8 points on, chunks of 8 points run side by side in lanes, the last
// chunk padded by repeating its last real point. Every lane applies exactly
// the scalar rules of graph/scalar.hpp, so both paths (and constant folding)
// give the same bits. The one exception is a NaN's sign and payload, which
// IEEE 754 leaves open and which follow the operand order the compiler picks
// for an addition or product: a NaN result is NaN on every path.
//
//   auto program = compile_program(arena, *graph);
//   const double* inputs[] = {x.data(), y.data()};      // n points each
//   double* values[] = {f.data()};
//   double* partials[] = {dfdx.data(), dfdy.data()};
//   sweep(*program, inputs, {values, partials, {}}, n);
//
// The sweep reads only the program and the input columns and writes only
// element 0..n-1 of the output columns, so several threads may sweep one
// program at once; each thread keeps its own work arrays, which only grow.
// The caller checks the column counts beforehand.
#pragma once

#include <cstddef>
#include <span>

#include "eval/program.hpp"

namespace vor::rt {

// One column pointer per output of each group.
struct OutputSpans {
  std::span<double* const> value, first, second;
};

void sweep(const Program& program,
           std::span<const double* const> inputs,
           OutputSpans outputs,
           std::size_t n);

}  // namespace vor::rt
