// Binds Equation.to_dot and Equation.nodes, in that order.
#pragma once

#include <pybind11/pybind11.h>

#include "python/equation.hpp"

namespace vor::py {

void bind_inspection(pybind11::class_<PyEquation>& cls);

}  // namespace vor::py
