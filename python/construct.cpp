// equation(): building an Equation from a Python model (a callable run with a
// fresh current arena), from one source text, or from a sequence of texts.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <filesystem>
#include <format>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/current_arena.hpp"
#include "graph/text_walk.hpp"
#include "python/archive_binding.hpp"
#include "python/equation.hpp"
#include "python/errors.hpp"
#include "python/expression.hpp"
#include "python/pybind_internals.hpp"
#include "python/registration.hpp"

namespace vor::py {
namespace {

// An output that is neither an Expression nor a number: the binding layer's
// cast failure (a RuntimeError with its usual text), carrying the output's
// index and type as attributes and a note. None gets the same failure: the
// binding layer would otherwise read a None it cannot take by reference as
// "try the next overload" and blame the model's arguments.
[[noreturn, gnu::cold]] void refuse_output(std::size_t index, pyb::handle item) {
  pyb::handle type = pyb::type::handle_of(item);
  const std::string message = internals::cast_failure_message(type);
  pyb::object error = pyb::reinterpret_borrow<pyb::object>(PyExc_RuntimeError)(message);
  error.attr("output") = index;
  error.attr("type") = type;
  error.attr("add_note")(
      item.is_none() ? std::format("output {} is None: does the model return its outputs?", index)
                     : std::format("output {} is a {}, not an Expression or a number",
                                   index,
                                   type.attr("__qualname__").cast<std::string>()));
  PyErr_SetObject(PyExc_RuntimeError, error.ptr());
  throw pyb::error_already_set();
}

// A failed expression: the code it carries says why.
[[noreturn, gnu::cold]] void refuse_failed(std::size_t index, errc carried) {
  refuse_with(errc::no_arena,
              {{"output", index}},
              carried == errc::no_graph
                  ? std::format("output {} combines Expressions of two different models; an "
                                "Expression belongs to the equation whose model built it",
                                index)
                  : std::format("output {} uses a symbol named after its model's equation was "
                                "built ({})",
                                index,
                                errc_table[static_cast<std::size_t>(carried)].name));
}

[[noreturn, gnu::cold]] void refuse_foreign(std::size_t index) {
  refuse_with(errc::no_graph,
              {{"output", index}},
              std::format("output {} is an Expression of another equation's model; build every "
                          "output inside this model",
                          index));
}

// The outputs of a model's result: a tuple or list is the sequence of outputs,
// a numpy array has one output per element in C order, anything else is one
// output.
pyb::tuple output_items(const pyb::handle& result) {
  if (PyTuple_Check(result.ptr()) || PyList_Check(result.ptr())) {
    return pyb::tuple(pyb::reinterpret_borrow<pyb::object>(result));
  }
  if (pyb::isinstance<pyb::array>(result))
    return pyb::tuple(result.attr("reshape")(-1).attr("tolist")());
  return pyb::make_tuple(result);
}

// The output nodes of a model's result. Items convert to Expression
// implicitly (a number becomes a constant).
std::vector<NodeId> collect_outputs(const pyb::handle& result, const rt::ArenaPtr& arena) {
  pyb::tuple items = output_items(result);
  if (items.empty()) refuse(errc::no_graph);
  std::vector<NodeId> roots;
  roots.reserve(items.size());
  for (std::size_t index = 0; index < items.size(); ++index) {
    pyb::handle item = items[index];
    const PyExpression* loaded =
        item.is_none() ? nullptr : internals::load_converted<PyExpression>(item);
    if (loaded == nullptr) refuse_output(index, item);
    const PyExpression& e = *loaded;
    if (e.expr.failed) refuse_failed(index, e.expr.code);
    const bool foreign =
        (e.owner && e.owner != arena) || (e.expr.arena != nullptr && e.expr.arena != arena.get());
    if (foreign) refuse_foreign(index);
    roots.push_back(e.expr.arena != nullptr ? e.expr.node : arena->constant_node(e.expr.value));
  }
  return roots;
}

using CachePath = std::optional<std::filesystem::path>;
using Names = std::optional<std::vector<std::string>>;

// A fresh arena in which `parameters` are parameters before any model or text
// names them, so that var(name) and a text's name read the parameter.
rt::ArenaPtr arena_with(const Names& parameters) {
  auto arena = std::make_shared<rt::Arena>();
  if (parameters) {
    for (const std::string& name : *parameters) (void)arena->parameter(name);
  }
  return arena;
}

// The `options` argument: None, or a record applied as the `_options`
// setter applies one, once the equation exists (after a matching cache file
// was adopted with the options it stored).
std::optional<jit::Options> options_of(const pyb::object& options) {
  if (options.is_none()) return std::nullopt;
  if (!pyb::isinstance<jit::Options>(options)) {
    throw pyb::type_error(
        std::format("options: an Options record or None, not {}",
                    pyb::type::handle_of(options).attr("__qualname__").cast<std::string>()));
  }
  return options.cast<const jit::Options&>();
}

pyb::object finish(rt::ArenaPtr arena,
                   std::vector<NodeId> roots,
                   const CachePath& cache,
                   bool remember,
                   const std::optional<jit::Options>& options) {
  pyb::object equation;
  if (cache) {
    equation = finish_with_cache(std::move(arena), std::move(roots), *cache, remember);
  } else {
    auto made = std::make_unique<PyEquation>(std::move(arena), std::move(roots));
    if (remember) made->remember_runs();
    equation = pyb::cast(std::move(made));
  }
  if (options) assign_options(equation.cast<PyEquation&>(), *options);
  return equation;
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
    if (PyObject_SetAttrString(equation.ptr(), name, owned.ptr()) != 0)
      throw pyb::error_already_set();
  }
}

pyb::object from_model(const pyb::object& model,
                       const CachePath& cache,
                       bool remember,
                       const Names& parameters,
                       const pyb::object& options) {
  const std::optional<jit::Options> record = options_of(options);  // refused before the model runs
  auto arena = arena_with(parameters);
  pyb::object result;
  {
    rt::ArenaScope scope(arena);
    result = model();
  }
  auto roots = collect_outputs(result, arena);
  pyb::object equation = finish(std::move(arena), std::move(roots), cache, remember, record);
  copy_model_attributes(model, equation);
  return equation;
}

// A parse refusal's note: where in the text it went wrong, as a character
// position and an excerpt of the text with a caret under that character.
// Bytes sources may hold any bytes, so the text is decoded with replacement
// (the note must be valid text), and characters that would move the caret or
// print nothing are shown as '?'.
[[noreturn, gnu::cold]] void refuse_text(errc code,
                                         std::string_view source,
                                         std::size_t offset,
                                         std::optional<std::size_t> output) {
  constexpr std::size_t context = 30;  // characters shown each side
  auto decode = [](std::string_view bytes) {
    PyObject* text =
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
    if (text == nullptr) throw pyb::error_already_set();
    return pyb::reinterpret_steal<pyb::str>(text);
  };
  const std::size_t position = pyb::len(decode(source.substr(0, offset)));
  const pyb::str whole = decode(source);
  const std::size_t length = pyb::len(whole);
  const std::size_t first = position > context ? position - context : 0;
  const std::size_t last = std::min(length, position + context + 1);
  std::string excerpt = first > 0 ? "..." : "";
  const std::size_t caret = excerpt.size() + (position - first);
  const pyb::slice window(static_cast<Py_ssize_t>(first), static_cast<Py_ssize_t>(last), 1);
  for (pyb::handle character : whole[window]) {
    auto c = pyb::reinterpret_borrow<pyb::str>(character);
    excerpt += c.attr("isprintable")().cast<bool>() ? c.cast<std::string>() : "?";
  }
  if (last < length) excerpt += "...";
  std::vector<Detail> details{{"position", position}};
  std::string where = std::format("at character {}", position);
  if (output) {
    details.push_back({"output", *output});
    where = std::format("in text {}, {}", *output, where);
  }
  refuse_with(code,
              std::move(details),
              std::format("{}:\n  {}\n  {}^", where, excerpt, std::string(caret, ' ')));
}

// All sources share one fresh arena, which is never made current.
pyb::object from_texts(std::span<const std::string> sources,
                       const CachePath& cache,
                       bool remember,
                       const Names& parameters,
                       const pyb::object& options) {
  const std::optional<jit::Options> record = options_of(options);
  auto arena = arena_with(parameters);
  pyb::list outputs;
  for (std::size_t index = 0; index < sources.size(); ++index) {
    const std::string& source = sources[index];
    std::size_t refused_at = 0;
    auto ast = rt::text::parse(source, &refused_at);
    if (!ast) {
      refuse_text(ast.error().code,
                  source,
                  refused_at,
                  sources.size() > 1 ? std::optional(index) : std::nullopt);
    }
    auto value = rt::walk(*arena, *ast);
    if (!value) refuse(value.error());
    outputs.append(pyb::cast(PyExpression{*value, arena}));
  }
  auto roots = collect_outputs(outputs, arena);
  return finish(std::move(arena), std::move(roots), cache, remember, record);
}

}  // namespace

PyEquation::PyEquation(rt::ArenaPtr arena, std::vector<NodeId> roots)
    : plan(arena, std::move(roots)), model_nodes(static_cast<std::uint32_t>(arena->node_count())) {
  auto interned = [](const std::vector<std::string>& names) {
    pyb::tuple strings(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      pyb::str name(names[i]);
      PyUnicode_InternInPlace(&name.ptr());
      strings[i] = name;
    }
    return strings;
  };
  symbol_strings = interned(symbol_names());
  parameter_strings = interned(parameter_names());
  input_strings = parameter_strings.empty() ? symbol_strings
                                            : pyb::reinterpret_steal<pyb::tuple>(PySequence_Concat(
                                                  symbol_strings.ptr(), parameter_strings.ptr()));
  if (!input_strings) throw pyb::error_already_set();
}

constexpr const char* equation_doc =
    R"(An Equation from a model, a source text or a sequence of texts.

source: a str (or bytes) of the text grammar (one output); a list or tuple of
str (one output per text); or a model, a callable taking no arguments that
names symbols with var() and returns its outputs: an Expression or number (one
output), a tuple or list of them, or a numpy array of them (one output per
element, in C order). Symbols are ordered bytewise by name.
cache: a path (str, bytes, os.PathLike) used as a cache file of the derivative
plans: reused when it holds exactly the record of the fresh model and of the
plans built from it, silently rewritten otherwise.
remember: remember the last single-point run of each kind of result.
parameters: names (a list or tuple of str) that are parameters, not symbols:
inputs that are never differentiated (see param()); var(name) in the model and
the name in a text read them. Equation.parameters lists them, bytewise by name,
and every evaluation takes their values as the keyword p.
options: None, or an Options record applied as assigning eq._options applies
one (after a matching cache file was adopted); TypeError for anything else.
Refuses with no_graph (no outputs, or an output of another model), no_arena
(an output combining Expressions of two models, or one using a symbol named
too late), bad_syntax, unknown_function and wrong_argument_count (texts); a
model's exception propagates; an output that is neither an Expression nor a
number (None included) raises RuntimeError with attributes output and type.)";

void register_equation_functions(pyb::module_& m) {
  m.def(
      "equation",
      [](const std::string& source,
         const CachePath& cache,
         bool remember,
         const Names& parameters,
         const pyb::object& options) {
        return from_texts({&source, 1}, cache, remember, parameters, options);
      },
      pyb::arg("source"),
      pyb::arg("cache") = pyb::none(),
      pyb::arg("remember") = false,
      pyb::arg("parameters") = pyb::none(),
      pyb::arg("options") = pyb::none(),
      equation_doc);
  m.def(
      "equation",
      [](const std::vector<std::string>& sources,
         const CachePath& cache,
         bool remember,
         const Names& parameters,
         const pyb::object& options) {
        return from_texts(sources, cache, remember, parameters, options);
      },
      pyb::arg("source"),
      pyb::arg("cache") = pyb::none(),
      pyb::arg("remember") = false,
      pyb::arg("parameters") = pyb::none(),
      pyb::arg("options") = pyb::none());
  m.def("equation",
        &from_model,
        pyb::arg("model"),
        pyb::arg("cache") = pyb::none(),
        pyb::arg("remember") = false,
        pyb::arg("parameters") = pyb::none(),
        pyb::arg("options") = pyb::none());
}

}  // namespace vor::py
