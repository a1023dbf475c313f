// Text signatures for inspect.signature. The binding layer writes each
// function's typed signature into its docstring, a form inspect cannot read
// (annotations, an overload list). After everything is registered, each
// function's docstring is prefixed with CPython's text-signature header,
// "name(params)\n--\n\n", from which the interpreter serves
// __text_signature__ and strips the header off __doc__ again, so help()
// still shows the typed lines.
//
// Overloads share one header when they agree in arity: parameters that agree
// in name and default keep both; up to the last one that disagrees, they are
// positional-only, named as in the first overload. Parameters after the
// first overload's positional ones (pybind11's kw_only) are keyword-only,
// after a "*". Overloads of differing arity (and *args, **kwargs functions)
// get no header.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "python/pybind_internals.hpp"
#include "python/registration.hpp"

namespace vor::py {
namespace {

using internals::Argument;
using internals::Overloads;

bool same(const Argument& a, const Argument& b) {
  return a.name == b.name && a.default_text == b.default_text;
}

std::optional<std::string> header_of(const Overloads& function) {
  const internals::Overload& first = function.overloads.front();
  const std::vector<Argument>& arguments = first.arguments;
  std::size_t positional_only = 0;
  for (const internals::Overload& overload : function.overloads) {
    if (overload.arguments.size() != arguments.size() || overload.variadic) return std::nullopt;
    for (std::size_t j = 0; j < arguments.size(); ++j) {
      if (!same(overload.arguments[j], arguments[j])) positional_only = j + 1;
    }
  }
  std::string text = function.name + "(";
  for (std::size_t j = 0; j < arguments.size(); ++j) {
    if (j > 0) text += ", ";
    if (j == first.positional && j > 0) text += "*, ";
    text += arguments[j].name;
    if (!arguments[j].default_text.empty()) text += "=" + arguments[j].default_text;
    if (j + 1 == positional_only) text += ", /";
  }
  return text + ")\n--\n\n";
}

// `function` a function of the binding layer; anything else is left alone.
void add_header(pyb::handle function) {
  const Overloads overloads = internals::overloads_of(function);
  if (overloads.overloads.empty()) return;
  if (auto header = header_of(overloads)) internals::prepend_doc(function, *header);
}

}  // namespace

void add_text_signatures(pyb::module_& m) {
  for (auto [name, value] : pyb::reinterpret_borrow<pyb::dict>(m.attr("__dict__"))) {
    add_header(value);
    if (!PyType_Check(value.ptr())) continue;
    // A class's __dict__ is a read-only mapping proxy: iterate a copy.
    for (auto [member, attribute] : pyb::dict(value.attr("__dict__"))) {
      add_header(internals::function_of(attribute));
    }
  }
}

}  // namespace vor::py
