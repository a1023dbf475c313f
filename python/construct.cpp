// equation(): building an Equation from a Python model (a callable run with a
// fresh current arena), from one source text, or from a sequence of texts.
#include <filesystem>
#include <memory>
#include <optional>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "python/archive.hpp"
#include "python/equation.hpp"
#include "graph/current_arena.hpp"
#include "base/refusal.hpp"
#include "python/expression.hpp"
#include "graph/text_walk.hpp"
#include "python/registration.hpp"

namespace vor::py {
namespace {

// The output nodes of a model's result: a tuple or list is the sequence of
// outputs, anything else one output. Items convert to Expression implicitly.
std::vector<NodeId> collect_outputs(const pyb::handle& result, const rt::ArenaPtr& arena) {
  pyb::tuple items = (PyTuple_Check(result.ptr()) || PyList_Check(result.ptr()))
                         ? pyb::tuple(pyb::reinterpret_borrow<pyb::object>(result))
                         : pyb::make_tuple(result);
  if (items.empty()) refuse(errc::no_graph);
  std::vector<NodeId> roots;
  roots.reserve(items.size());
  for (const pyb::handle item : items) {
    auto e = pyb::cast<PyExpression>(item);
    if (e.expr.failed) refuse(errc::no_arena);
    const bool foreign = (e.owner && e.owner != arena) ||
                         (e.expr.arena != nullptr && e.expr.arena != arena.get());
    if (foreign) refuse(errc::no_graph);
    roots.push_back(e.expr.arena != nullptr ? e.expr.node : arena->constant_node(e.expr.value));
  }
  return roots;
}

using CachePath = std::optional<std::filesystem::path>;

pyb::object finish(rt::ArenaPtr arena, std::vector<NodeId> roots, const CachePath& cache,
                   bool remember) {
  if (cache) return finish_with_cache(std::move(arena), std::move(roots), *cache, remember);
  auto equation = std::make_unique<PyEquation>(std::move(arena), std::move(roots));
  if (remember) equation->remember_runs();
  return pyb::cast(std::move(equation));
}

// The model's __name__, __qualname__, __doc__ and __module__, each copied when
// the model has it.
void copy_model_attributes(const pyb::object& model, const pyb::object& equation) {
  for (const char* name : {"__name__", "__qualname__", "__doc__", "__module__"}) {
    PyObject* value = PyObject_GetAttrString(model.ptr(), name);
    if (value == nullptr) {
      PyErr_Clear();
      continue;
    }
    pyb::object owned = pyb::reinterpret_steal<pyb::object>(value);
    if (PyObject_SetAttrString(equation.ptr(), name, owned.ptr()) != 0) throw pyb::error_already_set();
  }
}

pyb::object from_model(const pyb::object& model, const CachePath& cache, bool remember) {
  auto arena = std::make_shared<rt::Arena>();
  pyb::object result;
  {
    rt::ArenaScope scope(arena);
    result = model();
  }
  auto roots = collect_outputs(result, arena);
  pyb::object equation = finish(std::move(arena), std::move(roots), cache, remember);
  copy_model_attributes(model, equation);
  return equation;
}

// All sources share one fresh arena, which is never made current.
pyb::object from_texts(std::span<const std::string> sources, const CachePath& cache, bool remember) {
  auto arena = std::make_shared<rt::Arena>();
  pyb::list outputs;
  for (const std::string& source : sources) {
    auto ast = rt::text::parse(source);
    if (!ast) throw Refusal(ast.error());
    auto value = rt::walk(*arena, *ast);
    if (!value) refuse(value.error());
    outputs.append(pyb::cast(PyExpression{*value, arena}));
  }
  auto roots = collect_outputs(outputs, arena);
  return finish(std::move(arena), std::move(roots), cache, remember);
}

}  // namespace

PyEquation::PyEquation(rt::ArenaPtr arena, std::vector<NodeId> roots)
    : plan(arena, std::move(roots)), symbol_names(arena->symbols()),
      model_nodes(static_cast<std::uint32_t>(arena->node_count())) {
  pyb::tuple strings(symbol_names.size());
  for (std::size_t i = 0; i < symbol_names.size(); ++i) {
    pyb::str name(symbol_names[i]);
    PyUnicode_InternInPlace(&name.ptr());
    strings[i] = name;
  }
  symbol_strings = std::move(strings);
}

void register_equation_functions(pyb::module_& m) {
  m.def(
      "equation",
      [](const std::string& source, const CachePath& cache, bool remember) {
        return from_texts({&source, 1}, cache, remember);
      },
      pyb::arg("source"), pyb::arg("cache") = pyb::none(), pyb::arg("remember") = false);
  m.def(
      "equation",
      [](const std::vector<std::string>& sources, const CachePath& cache, bool remember) {
        return from_texts(sources, cache, remember);
      },
      pyb::arg("source"), pyb::arg("cache") = pyb::none(), pyb::arg("remember") = false);
  m.def("equation", &from_model, pyb::arg("model"), pyb::arg("cache") = pyb::none(),
        pyb::arg("remember") = false);
}

}  // namespace vor::py
