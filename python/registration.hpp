// The module body's registration steps, one function per registered object or
// group, called by python/module.cpp in the module's fixed order. Each lives
// beside the code it binds.
#pragma once

#include <pybind11/pybind11.h>

namespace vor::py {

namespace pyb = pybind11;

void register_errors(pyb::module_& m);               // Error, translator, errc
void register_interrupts(pyb::module_& m);           // Ctrl-C for long C++ work
void register_expression(pyb::module_& m);           // Expression + implicit conversions
void register_equation_functions(pyb::module_& m);   // equation (3 overloads)
void register_load(pyb::module_& m);                 // load
void register_var(pyb::module_& m);                  // var
void register_operation_functions(pyb::module_& m);  // one per operation, then select
void register_derivatives(pyb::module_& m);          // gradient, jacobian, hessian, jvp, vjp
void register_bulk(pyb::module_& m);                 // sum, dot, matvec
void register_numpy_protocol(pyb::module_& m);       // Expression's numpy protocols
void register_enums(pyb::module_& m);                // Backend, VecLib, Level, Want
void register_call(pyb::module_& m);                 // Call
void register_options(pyb::module_& m);              // _Options
void register_equation(pyb::module_& m);             // Equation
void register_minimize(pyb::module_& m);             // has_ipopt, _IpoptSolver, minimize
void add_text_signatures(pyb::module_& m);           // last: inspect.signature for everything

}  // namespace vor::py
