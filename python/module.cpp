// PyInit__vor: the version check, multi-phase initialisation (create and exec
// slots; multiple interpreters not supported) and the module body, which
// registers everything in one fixed order. Overloads of one name are tried in
// registration order, so the order below is part of the behaviour.
#include <pybind11/pybind11.h>

#include <string>

#include "eval/plan.hpp"
#include "eval/workers.hpp"
#include "python/generate_c.hpp"
#include "python/registration.hpp"

#if VOR_HAS_JIT
#include "jit/compiler.hpp"
#endif

namespace pyb = pybind11;

PYBIND11_MODULE(_vor, m, pyb::multiple_interpreters::not_supported()) {
  using namespace vor::py;
  m.attr("__doc__") = "vor's runtime expression graph, LLVM JIT and OpenCL device";
  m.attr("__version__") = VOR_VERSION;  // CMakeLists.txt project(VERSION)
#if VOR_HAS_JIT
  vor::rt::install_compiler(&vor::jit::compile_kernel);
  m.attr("has_jit") = true;
#else
  m.attr("has_jit") = false;
#endif
  m.attr("has_opencl") = false;
  // The background compiler and the worker pool are joined while the
  // interpreter still runs, before any static object they might use is
  // destroyed; a compilation in flight finishes first (with the interpreter
  // lock released meanwhile).
  pyb::module_::import("atexit").attr("register")(pyb::cpp_function([] {
    pyb::gil_scoped_release unlocked;
    vor::rt::stop_background_compiler();
    vor::rt::stop_worker_pool();
  }));
  register_errors(m);
  register_interrupts(m);
  register_expression(m);
  register_equation_functions(m);
  register_load(m);
  register_var(m);
  register_operation_functions(m);
  register_derivatives(m);
  register_bulk(m);
  register_numpy_protocol(m);
  register_enums(m);
  register_call(m);
  register_options(m);
  register_equation(m);
  register_minimize(m);
  register_load_c(m);
  // `from _vor import *` takes every public name except the graph functions
  // that share a name with a Python built-in (abs, max, min, pow): importing
  // them would silently change what those built-ins do on plain numbers. They
  // stay reachable as _vor.abs and so on.
  pyb::list exported;
  for (pyb::handle name : pyb::reinterpret_borrow<pyb::dict>(m.attr("__dict__")).attr("keys")()) {
    const auto text = name.cast<std::string>();
    if (text.starts_with('_')) continue;
    if (pyb::module_::import("builtins").attr("__dict__").contains(name)) continue;
    exported.append(name);
  }
  m.attr("__all__") = exported;
  add_text_signatures(m);
}
