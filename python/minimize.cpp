// minimize: the module's solver front. The Python half (python/minimize.py,
// compiled in as text and run in the module's namespace at import) reads
// scipy's arguments and wires scipy's own methods; this file registers
// `has_ipopt` and, in a build with IPOPT, `_IpoptSolver`, which holds a
// solve::Solver for one objective and one list of constraint equations.
//
//   s = _IpoptSolver(fun, [g1, g2], [[], [0, 2]])  # g2 over fun's symbols 0 and 2
//   r = s.solve(fun, [g1, g2], x0, xl, xu, cl, cu, [("tol", 1e-8)], step, [pf, [], pg2])
//
// The last argument holds each equation's parameter values (objective first,
// each in that equation's `parameters` order; minimize.py maps the user's p
// onto them), bound for the whole solve.
//
// A solver solves one problem at a time (`busy` while it does; minimize
// makes another for a second thread). `solve` prepares each equation's programs again (a cached
// slot lookup; new programs after an options change are swapped in, the structure stays) and runs
// IPOPT with the interpreter lock released: every callback IPOPT makes evaluates through the
// programs, with no Python. Once per iteration the intermediate callback takes the lock to check
// for signals (Ctrl-C stops the solve and raises KeyboardInterrupt once IPOPT has returned) and,
// when `step` is not None, calls step(nit, fun, inf_pr, inf_du, mu, x); a true result stops the
// solve (User_Requested_Stop).
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "minimize_source.hpp"
#include "python/equation.hpp"
#include "python/registration.hpp"

#if VOR_HAS_IPOPT
#include <dlfcn.h>

#include <filesystem>

#include "solve/nlp.hpp"
#endif

namespace vor::py {

#if VOR_HAS_IPOPT
namespace {

solve::Part programs_of(PyEquation& eq) {
  solve::Part part;
  part.jacobian = eq.prepare(Want::jacobian);
  part.weighted = eq.prepare(Want::weighted_cells);
  return part;
}

solve::Part part_of(PyEquation& eq) {
  solve::Part part = programs_of(eq);
  part.jacobian_pattern = eq.plan.jacobian().pattern;
  part.lower = eq.plan.weighted_hessian().lower;
  part.parameters = eq.parameter_count();
  return part;
}

std::vector<PyEquation*> equations_of(pyb::handle fun, pyb::handle constraints) {
  std::vector<PyEquation*> all{&fun.cast<PyEquation&>()};
  for (pyb::handle g : constraints) all.push_back(&g.cast<PyEquation&>());
  return all;
}

using Doubles = pyb::array_t<double, pyb::array::c_style | pyb::array::forcecast>;

std::span<const double> values_of(const Doubles& array, std::size_t size, const char* what) {
  if (array.ndim() != 1 || static_cast<std::size_t>(array.shape(0)) != size) {
    throw pyb::value_error(std::string(what) + " has the wrong length");
  }
  return {array.data(), size};
}

pyb::array_t<double> array_of(const std::vector<double>& values) {
  pyb::array_t<double> array(static_cast<pyb::ssize_t>(values.size()));
  std::ranges::copy(values, array.mutable_data());
  return array;
}

// The solver library beside this module, loaded once, on the first solve
// (never unloaded). A library that cannot be loaded is an ImportError.
solve::MakeSolver make_solver() {
  static solve::MakeSolver made = nullptr;
  if (made != nullptr) return made;
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&make_solver), &self) == 0 || self.dli_fname == nullptr) {
    throw pyb::import_error("IPOPT: cannot tell where the _vor module lives");
  }
  const auto path = std::filesystem::path(self.dli_fname).parent_path() / solve::solver_library;
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    throw pyb::import_error(std::string("IPOPT could not be loaded: ") + dlerror());
  }
  made = reinterpret_cast<solve::MakeSolver>(dlsym(library, solve::make_solver_entry));
  if (made == nullptr) throw pyb::import_error(std::string("IPOPT: ") + dlerror());
  return made;
}

class PySolver {
 public:
  // symbols[k]: constraint k's symbols as indices of fun's, or empty for
  // all of them.
  PySolver(pyb::handle fun,
           pyb::handle constraints,
           const std::vector<std::vector<std::uint32_t>>& symbols) {
    auto equations = equations_of(fun, constraints);
    if (symbols.size() + 1 != equations.size()) {
      throw pyb::value_error("one symbol selection per constraint");
    }
    std::vector<solve::Part> parts;
    for (std::size_t k = 1; k < equations.size(); ++k) {
      parts.push_back(part_of(*equations[k]));
      parts.back().symbols = symbols[k - 1];
    }
    solve::Part objective = part_of(*equations[0]);
    const solve::MakeSolver make = make_solver();
    solver_.reset(make(equations[0]->symbol_count(), &objective, &parts));
    programs_.resize(equations.size());
    for (std::size_t k = 0; k < equations.size(); ++k) programs_[k] = programs_of(*equations[k]);
  }

  std::size_t rows() const { return solver_->rows(); }
  bool busy() const { return busy_; }
  std::vector<std::size_t> row_offsets() const {
    auto offsets = solver_->row_offsets();
    return {offsets.begin(), offsets.end()};
  }

  pyb::dict solve(pyb::handle fun,
                  pyb::handle constraints,
                  const pyb::array_t<double, pyb::array::c_style | pyb::array::forcecast>& x0,
                  const pyb::array_t<double, pyb::array::c_style | pyb::array::forcecast>& xl,
                  const pyb::array_t<double, pyb::array::c_style | pyb::array::forcecast>& xu,
                  const pyb::array_t<double, pyb::array::c_style | pyb::array::forcecast>& cl,
                  const pyb::array_t<double, pyb::array::c_style | pyb::array::forcecast>& cu,
                  const std::vector<std::pair<std::string, pyb::object>>& option_items,
                  pyb::object step,
                  const std::vector<Doubles>& parameter_values) {
    auto equations = equations_of(fun, constraints);
    if (equations.size() != programs_.size()) throw pyb::value_error("another problem's solver");
    // Programs prepared again under each equation's current options; the
    // solver takes the new ones (an options change), nothing else is built.
    for (std::size_t k = 0; k < equations.size(); ++k) {
      solve::Part now = programs_of(*equations[k]);
      if (now.jacobian != programs_[k].jacobian || now.weighted != programs_[k].weighted) {
        solver_->refresh(k, now);
        programs_[k] = std::move(now);
      }
    }
    const std::size_t symbols = solver_->symbols(), rows = solver_->rows();
    if (parameter_values.size() != equations.size()) {
      throw pyb::value_error("one parameter vector per equation expected");
    }
    std::vector<std::span<const double>> parameters;
    for (std::size_t k = 0; k < equations.size(); ++k) {
      parameters.push_back(
          values_of(parameter_values[k], equations[k]->parameter_count(), "a parameter vector"));
    }
    solve::Start start{values_of(x0, symbols, "x0"),
                       values_of(xl, symbols, "the lower bounds"),
                       values_of(xu, symbols, "the upper bounds"),
                       values_of(cl, rows, "the constraints' lower bounds"),
                       values_of(cu, rows, "the constraints' upper bounds"),
                       parameters};
    std::vector<solve::Option> options;
    for (const auto& [name, value] : option_items) {
      if (pyb::isinstance<pyb::str>(value)) {
        options.push_back({name, value.cast<std::string>()});
      } else if (pyb::isinstance<pyb::bool_>(value)) {
        throw pyb::type_error("IPOPT option " + name + ": give a str, int or float, not a bool");
      } else if (pyb::isinstance<pyb::int_>(value)) {
        options.push_back({name, value.cast<std::int64_t>()});
      } else if (pyb::isinstance<pyb::float_>(value)) {
        options.push_back({name, value.cast<double>()});
      } else {
        throw pyb::type_error("IPOPT option " + name + ": give a str, int or float");
      }
    }

    // Once per iteration, with the lock: signals, then the caller's step.
    solve::Intermediate intermediate;
    intermediate.wants_x = !step.is_none();
    intermediate.call = [&step](const solve::Iterate& at) {
      pyb::gil_scoped_acquire locked;
      if (PyErr_CheckSignals() != 0) throw pyb::error_already_set();
      if (step.is_none()) return true;
      pyb::array_t<double> x(static_cast<pyb::ssize_t>(at.x.size()));
      std::ranges::copy(at.x, x.mutable_data());
      const bool stop = pyb::bool_(step(
          at.iteration, at.objective, at.primal_infeasibility, at.dual_infeasibility, at.mu, x));
      return !stop;
    };
    // One solve at a time: the columns are the solver's own. The flag is
    // read and written with the interpreter lock held.
    if (busy_) throw pyb::value_error("this solver is solving already");
    struct Busy {
      bool& flag;
      explicit Busy(bool& f) : flag(f) { flag = true; }
      ~Busy() { flag = false; }
    } busy(busy_);
    solve::Result result;
    {
      pyb::gil_scoped_release unlocked;
      result = solver_->solve(start, options, intermediate);
    }
    // Points for the adaptive back end's thresholds.
    for (std::size_t k = 0; k < equations.size(); ++k) {
      PyEquation& eq = *equations[k];
      const bool objective = k == 0;
      // About one Jacobian sweep per new point (values ride along).
      eq.plan.count_points(
          Want::jacobian,
          static_cast<std::uint64_t>(objective ? result.f_evaluations : result.g_evaluations));
      eq.plan.count_points(Want::weighted_cells,
                           static_cast<std::uint64_t>(result.hessian_evaluations));
    }
    pyb::dict out;
    out["status"] = result.status;
    out["name"] = result.name;
    out["message"] = result.message;
    out["success"] = result.success;
    out["x"] = array_of(result.x);
    out["fun"] = result.objective;
    out["z_lower"] = array_of(result.bound_lower);
    out["z_upper"] = array_of(result.bound_upper);
    out["constraints"] = array_of(result.constraints);
    out["multipliers"] = array_of(result.multipliers);
    out["nit"] = result.iterations;
    out["nfev"] = result.f_evaluations;
    out["ngev"] = result.g_evaluations;
    out["njev"] = result.gradient_evaluations;
    out["ncjev"] = result.jacobian_evaluations;
    out["nhev"] = result.hessian_evaluations;
    out["eval_seconds"] = result.evaluation_seconds;
    out["total_seconds"] = result.total_seconds;
    return out;
  }

 private:
  std::unique_ptr<solve::Solver> solver_;
  std::vector<solve::Part> programs_;  // the programs the solver runs, per equation
  bool busy_ = false;                  // a solve is under way (another thread's)
};

}  // namespace
#endif

void register_minimize(pyb::module_& m) {
#if VOR_HAS_IPOPT
  m.attr("has_ipopt") = true;
  pyb::class_<PySolver>(m, "_IpoptSolver")
      .def(pyb::init<pyb::handle, pyb::handle, const std::vector<std::vector<std::uint32_t>>&>(),
           pyb::arg("fun"),
           pyb::arg("constraints"),
           pyb::arg("symbols"))
      .def_property_readonly("rows", &PySolver::rows)
      .def_property_readonly("busy", &PySolver::busy)
      .def_property_readonly("row_offsets", &PySolver::row_offsets)
      .def("solve",
           &PySolver::solve,
           pyb::arg("fun"),
           pyb::arg("constraints"),
           pyb::arg("x0"),
           pyb::arg("xl"),
           pyb::arg("xu"),
           pyb::arg("cl"),
           pyb::arg("cu"),
           pyb::arg("options"),
           pyb::arg("step"),
           pyb::arg("parameters"));
#else
  m.attr("has_ipopt") = false;
#endif
  pyb::exec(minimize_source, m.attr("__dict__"));
}

}  // namespace vor::py
