// PyCall: an evaluation set up once and run many times. Binding converts the
// point, prepares the program of one kind of result and allocates its result
// blocks; each call re-runs the program into the same blocks, reading the
// point from the array the call holds, so it converts and allocates nothing.
//
//   c = eq.buffer(points)          # (S,) or (S, n) float64 array, held as is
//   points[:] = new_values; c()    # c.value, c.jacobian refreshed in place
#pragma once

#include <optional>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "python/blocks.hpp"

namespace vor::py {

struct PyCall {
  PyCall(PyEquation& equation, pyb::handle x, Want want);
  void operator()();

  PyEquation* equation;  // kept alive by the Python Call object
  Want want;
  pyb::object x;         // the held point array
  PointSet point;
  std::optional<Block> value;
  std::optional<CompressedColumns> first;
  std::optional<Block> jacobian;
  std::optional<CompressedColumns> second;
  std::optional<Block> hessian;
};

// Binds Equation.buffer.
void bind_buffer(pyb::class_<PyEquation>& cls);

}  // namespace vor::py
