// The Python class Equation: evaluation methods (bound by their own files, in
// the class's fixed member order), information properties and `_options`.
#include <format>

#include <pybind11/pybind11.h>

#include "equation/py_equation.hpp"
#include "graph/error.hpp"
#include "python/registration.hpp"

namespace vor::py {
namespace {

// Symbols x and y with one output give "<vor.Equation (x, y) -> 1 output>"; without symbols the
// parentheses stay empty, and zero outputs takes the plural.
std::string repr(const PyEquation& eq) {
  std::string names;
  for (std::size_t i = 0; i < eq.symbol_names.size(); ++i) {
    if (i > 0) names += ", ";
    names += eq.symbol_names[i];
  }
  return std::format("<vor.Equation ({}) -> {} output{}>", names, eq.output_count(),
                     eq.output_count() == 1 ? "" : "s");
}

}  // namespace

void register_equation(pyb::module_& m) {
  // dynamic_attr gives each instance a __dict__, so Python code can set attributes of its own on
  // it.
  pyb::class_<PyEquation> cls(m, "Equation", pyb::dynamic_attr());
  cls.def("__repr__", &repr);
  cls.def_property_readonly("loaded", [](const PyEquation& eq) { return eq.loaded; });
  // Each read builds a new list from the tuple, so a caller changing it leaves the equation's
  // names alone.
  cls.def_property_readonly("symbols", [](const PyEquation& eq) { return pyb::list(eq.symbol_strings); });
  cls.def_property_readonly("arity", [](const PyEquation& eq) { return eq.symbol_count(); });
  cls.def_property_readonly("outputs", [](const PyEquation& eq) { return eq.output_count(); });
  cls.def_property_readonly("device_status", [](const PyEquation& eq) -> pyb::object {
    if (eq.options.backend == jit::Backend::DEVICE) refuse(errc::no_device);
    return pyb::none();
  });
  // The getter hands out the live record and keeps the equation alive while Python holds it;
  // editing its fields bypasses the setter.
  cls.def_property(
      "_options", [](PyEquation& eq) -> jit::Options& { return eq.options; },
      [](PyEquation& eq, const jit::Options& options) {
        if (eq.options == options) return;
        // Assigned in place, so references read earlier see the new values.
        eq.options = options;
      },
      pyb::return_value_policy::reference_internal);
}

}  // namespace vor::py
