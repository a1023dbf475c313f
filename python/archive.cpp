// Equation.save, Equation.verify, load() and equation()'s cache flow.
#include "python/archive.hpp"

#include <memory>

#include <pybind11/stl/filesystem.h>

#include "archive/archive.hpp"
#include "base/refusal.hpp"
#include "python/registration.hpp"

namespace vor::py {
namespace {

namespace fs = std::filesystem;

// The equation of a validated record: its arena sealed, its Jacobian and
// Hessian plans present; the hvp, vjp and jvp plans are built again on demand.
pyb::object equation_of(rt::SavedEquation saved, bool remember) {
  auto equation = std::make_unique<PyEquation>(rt::adopt_arena(saved), std::move(saved.roots));
  equation->plan.adopt_plans(std::move(saved.jacobian), std::move(saved.hessians));
  equation->model_nodes = saved.model_nodes;
  equation->options = std::move(saved.options);
  equation->objects = std::move(saved.objects);
  equation->loaded = true;
  if (remember) equation->remember_runs();
  return pyb::cast(std::move(equation));
}

// The record of `equation`, after building its Jacobian and Hessian plans if
// they are missing (which appends nodes to the arena the record copies).
rt::SavedEquation saved_of(PyEquation& equation) {
  const rt::JacobianPlan& jacobian = equation.plan.jacobian();
  const std::vector<rt::HessianPlan>& hessians = equation.plan.hessians();
  return rt::saved_equation(equation.plan.arena(), equation.plan.roots(), jacobian, hessians,
                            equation.options, equation.model_nodes);
}

void save(PyEquation& equation, const fs::path& path) {
  auto written = rt::save_archive(saved_of(equation), path);
  if (!written) throw Refusal(written.error());
}

void verify(const PyEquation& equation, const fs::path& path) {
  auto saved = rt::read_archive(path);
  if (!saved) throw Refusal(saved.error());
  const rt::Arena& arena = equation.plan.arena();
  if (!rt::archive_matches(*saved, arena.symbols(), arena.nodes(), equation.model_nodes,
                           equation.plan.roots())) {
    refuse(errc::archive_mismatch);
  }
}

pyb::object load(const fs::path& path, bool remember) {
  auto saved = rt::read_archive(path);
  if (!saved) throw Refusal(saved.error());
  return equation_of(std::move(*saved), remember);
}

}  // namespace

void bind_archive(pyb::class_<PyEquation>& cls) {
  cls.def("save", &save, pyb::arg("path"));
  cls.def("verify", &verify, pyb::arg("path"));
}

pyb::object finish_with_cache(rt::ArenaPtr arena, std::vector<NodeId> roots, const fs::path& cache,
                              bool remember) {
  auto saved = rt::read_archive(cache);
  if (saved && rt::archive_matches(*saved, arena->symbols(), arena->nodes(),
                                   static_cast<std::uint32_t>(arena->node_count()), roots)) {
    return equation_of(std::move(*saved), remember);  // the fresh arena is dropped
  }
  auto equation = std::make_unique<PyEquation>(std::move(arena), std::move(roots));
  if (remember) equation->remember_runs();
  // Builds the Jacobian and Hessian plans, which the equation keeps. A file
  // that cannot be written costs only the next call's reuse: ignored.
  (void)rt::save_archive(saved_of(*equation), cache);
  return pyb::cast(std::move(equation));
}

void register_load(pyb::module_& m) {
  m.def("load", &load, pyb::arg("path"), pyb::arg("remember") = false);
}

}  // namespace vor::py
