// The two sweep paths behind sweep() (eval/sweep.cpp), private to eval/.
// Each takes a register file that the caller (the thread's work arrays) has
// sized to the program's register count.
//
//   if (n < lanes) sweep_scalar(program, inputs, outputs, n, scalar_registers);
//   else sweep_lanes(program, inputs, outputs, n, lane_registers);
#pragma once

#include <cstddef>
#include <span>

#include "eval/interpret.hpp"
#include "eval/sweep.hpp"

namespace vor::rt {

// Lane registers are 8 consecutive doubles (one cache line), register r at
// registers + 8 r; the file starts on a cache line.
inline constexpr std::size_t cache_line = 64;
static_assert(interpret::lanes * sizeof(double) == cache_line);

// Point by point, for n < 8.
void sweep_scalar(const Program& program, std::span<const double* const> inputs,
                  OutputSpans outputs, std::size_t n, double* registers);

// Chunks of 8 points, for n >= 8 (any n > 0 is correct).
void sweep_lanes(const Program& program, std::span<const double* const> inputs,
                 OutputSpans outputs, std::size_t n, double* registers);

// Calls write(column, register) for every output column, groups in order.
template <class Write>
void for_each_output(const Program& program, OutputSpans outputs, Write write) {
  std::span<const Register> registers = program.outputs();
  std::size_t k = 0;
  for (std::span<double* const> group : {outputs.value, outputs.first, outputs.second}) {
    for (double* column : group) write(column, registers[k++]);
  }
}

}  // namespace vor::rt
