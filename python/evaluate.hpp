// Binds the evaluation methods of Equation (__call__, evaluate, jacobian,
// gradient, hessian, jvp, vjp, hvp), in that order.
#pragma once

#include <pybind11/pybind11.h>

#include "python/equation.hpp"

namespace vor::py {

void bind_evaluation(pybind11::class_<PyEquation>& cls);

}  // namespace vor::py
