// The Python class Equation: evaluation methods (bound by their own files, in
// the class's fixed member order), information properties and `_options`.
#include "python/equation.hpp"

#include <pybind11/pybind11.h>

#include <format>

#include "base/interrupt.hpp"
#include "base/refusal.hpp"
#include "eval/dispatch.hpp"
#include "eval/workers.hpp"
#include "python/archive_binding.hpp"
#include "python/call.hpp"
#include "python/evaluate.hpp"
#include "python/generate_c.hpp"
#include "python/inspect.hpp"
#include "python/registration.hpp"
#include "python/sparse.hpp"

namespace vor::py {
namespace {

std::string repr(const PyEquation& eq) {
  std::string names;
  for (std::size_t i = 0; i < eq.symbol_count(); ++i) {
    if (i > 0) names += ", ";
    names += eq.symbol_names()[i];
  }
  // Parameters after a semicolon: (x, y; k), or (; k) without symbols.
  for (std::size_t i = 0; i < eq.parameter_count(); ++i) {
    names += i > 0 ? ", " : "; ";
    names += eq.parameter_names()[i];
  }
  return std::format("<vor.Equation ({}) -> {} output{}>",
                     names,
                     eq.output_count(),
                     eq.output_count() == 1 ? "" : "s");
}

bool runs_as_kernel(PyEquation& eq, Want want) {
  return rt::kernel_of(*eq.prepare(want)) != nullptr;
}

// Waits, with the interpreter lock released, for a compilation under way for
// `want`, then installs it and reports whether the program runs as a kernel.
// Returns at once when nothing is being compiled.
bool wait_for_kernel(PyEquation& eq, Want want) {
  eq.prepare(want);
  if (std::shared_ptr<rt::KernelJob> job = eq.plan.pending(want)) {
    pyb::gil_scoped_release unlocked;
    job->wait();
  }
  return runs_as_kernel(eq, want);
}

}  // namespace

// A different record replaces the equation's and empties every program slot;
// an equal one changes nothing, and one that differs only in what programs
// never depend on (`threads`) keeps them. A compiling back end prepares the Jacobian
// program at once; an interrupt there (Ctrl-C during the compilation) puts
// the earlier record back, so the equation keeps the options it had.
void assign_options(PyEquation& eq, const jit::Options& options) {
  if (jit::same_programs(eq.options, options)) {
    eq.options = options;
    return;
  }
  jit::Options previous = eq.options;
  eq.options = options;
  eq.plan.reset_programs();
  if (eq.remembered) {
    for (rt::RememberedRun& record : *eq.remembered) rt::invalidate(record);
  }
  if (options.backend == jit::Backend::INTERPRET) return;
  try {
    eq.prepare(Want::jacobian);
  } catch (const Interrupted&) {
    eq.options = std::move(previous);
    eq.plan.reset_programs();
    throw;
  }
}

void register_equation(pyb::module_& m) {
  pyb::class_<PyEquation> cls(m, "Equation", pyb::dynamic_attr());
  cls.def("__repr__", &repr);
  bind_evaluation(cls);
  bind_buffer(cls);
  bind_inspection(cls);
  bind_sparsity(cls);
  bind_archive(cls);
  bind_generate_c(cls);
  cls.def_property_readonly(
      "loaded",
      [](const PyEquation& eq) { return eq.loaded; },
      "True when the equation was rebuilt from an archive (load, from_bytes, unpickling, or a "
      "matching cache file); False when built from a model or text.");
  cls.def_property_readonly(
      "symbols",
      [](const PyEquation& eq) { return pyb::list(eq.symbol_strings); },
      "The symbol names, a new list in bytewise order: the order of point vectors, point rows "
      "and every result's symbol axes.");
  cls.def_property_readonly(
      "parameters",
      [](const PyEquation& eq) { return pyb::list(eq.parameter_strings); },
      "The parameter names, a new list in bytewise order: the order of a p vector and of the "
      "rows of a p array. Parameters are inputs that are never differentiated: no result has an "
      "axis along them.");
  cls.def_property_readonly(
      "arity", [](const PyEquation& eq) { return eq.symbol_count(); }, "The number of symbols S.");
  cls.def_property_readonly(
      "outputs", [](const PyEquation& eq) { return eq.output_count(); }, "The number of outputs.");
  // Whether the Jacobian program runs as a compiled kernel.
  cls.def_property_readonly(
      "uses_kernel",
      [](PyEquation& eq) { return runs_as_kernel(eq, Want::jacobian); },
      "Whether the Jacobian program runs as a compiled kernel (a bool). Prepares that program.");
  // For tests of the threaded sweeps: how a batch of `count` points of one
  // kind runs (eval/dispatch.hpp): (points per chunk, 0 for one piece;
  // threads; workers the pool holds). Prepares the program.
  cls.def(
      "_chunking",
      [](PyEquation& eq, Want want, std::size_t count) {
        const auto program = eq.prepare(want, count);
        return pyb::make_tuple(rt::chunk_points(*program, count),
                               rt::threads_for(*program, count, eq.options.threads),
                               rt::worker_count());
      },
      pyb::arg("want"),
      pyb::arg("count") = 1);
  cls.def_property_readonly(
      "device_status",
      [](const PyEquation& eq) -> pyb::object {
        if (eq.options.backend == jit::Backend::DEVICE) refuse(errc::no_device);
        return pyb::none();
      },
      "None; refuses with no_device while the back end is Backend.DEVICE.");
  cls.def_property_readonly(
      "hessian_colors",
      [](PyEquation& eq) { return rt::color_count(eq.plan.hessians().front().coloring); },
      "The number of colours of the first output's compressed Hessian (an int): the number of "
      "second-order products one Hessian evaluation costs. Builds the Hessian plans if needed.");
  cls.def("wait_for_kernel",
          &wait_for_kernel,
          pyb::arg_v("want", Want::jacobian, "Want.JACOBIAN"),
          "Whether the program of `want` runs as a compiled kernel (a bool), once any compilation "
          "under way has finished (waiting with the interpreter lock released; Ctrl-C raises "
          "KeyboardInterrupt). Prepares that program.");
  cls.def_property(
      "_options",
      [](PyEquation& eq) -> jit::Options& { return eq.options; },
      &assign_options,
      pyb::return_value_policy::reference_internal,
      "The equation's options record (_Options), live. Assigning a different record empties "
      "the prepared programs and remembered runs.");
}

}  // namespace vor::py
