// Equation.generate_c and load_c (python/generate_c.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include "python/equation.hpp"

namespace vor::py {

void bind_generate_c(pybind11::class_<PyEquation>& cls);  // Equation.generate_c
void register_load_c(pybind11::module_& m);               // CLibrary, load_c

}  // namespace vor::py
