// Text signatures for inspect.signature. The binding layer writes each
// function's typed signature into its docstring, a form inspect cannot read
// (annotations, an overload list). After everything is registered, each
// function's docstring is prefixed with CPython's text-signature header,
// "name(params)\n--\n\n", from which the interpreter serves
// __text_signature__ and strips the header off __doc__ again, so help()
// still shows the typed lines.
//
// Keyword-only parameters (pybind11's kw_only()) follow a "*".
// Overloads share one header when they agree in arity: parameters that agree
// in name and default keep both; up to the last one that disagrees, they are
// positional-only, named as in the first overload. Overloads of differing
// arity (and *args, **kwargs functions) get no header.
#include <pybind11/pybind11.h>

#include <cstdlib>
#include <cstring>
#include <format>
#include <optional>
#include <string>
#include <vector>

#include "python/registration.hpp"

namespace vor::py {
namespace {

using Record = pyb::detail::function_record;

struct Parameter {
  std::string name;
  std::string default_text;  // empty: no default
};

Parameter parameter_of(const Record& record, std::size_t j) {
  if (j < record.args.size() && record.args[j].name != nullptr) {
    const auto& arg = record.args[j];
    std::string default_text = arg.value && arg.descr != nullptr ? arg.descr : "";
    return {arg.name, std::move(default_text)};
  }
  return {record.is_method && j == 0 ? "self" : std::format("arg{}", j), ""};
}

std::optional<std::string> header_of(const Record& first) {
  std::vector<Parameter> parameters;
  for (std::size_t j = 0; j < first.nargs; ++j) parameters.push_back(parameter_of(first, j));
  std::size_t positional_only = 0;
  for (const Record* record = &first; record != nullptr; record = record->next) {
    if (record->nargs != first.nargs || record->has_args || record->has_kwargs) return std::nullopt;
    for (std::size_t j = 0; j < parameters.size(); ++j) {
      const Parameter other = parameter_of(*record, j);
      if (other.name != parameters[j].name || other.default_text != parameters[j].default_text) {
        positional_only = j + 1;
      }
    }
  }
  std::string text = std::string(first.name) + "(";
  // Parameters from nargs_pos on are keyword-only (pybind11's kw_only()).
  const std::size_t positional = first.nargs_pos;
  for (std::size_t j = 0; j < parameters.size(); ++j) {
    if (j > 0) text += ", ";
    if (j == positional && positional > positional_only) text += "*, ";
    text += parameters[j].name;
    if (!parameters[j].default_text.empty()) text += "=" + parameters[j].default_text;
    if (j + 1 == positional_only) text += ", /";
  }
  return text + ")\n--\n\n";
}

// `function` a PyCFunction of the binding layer; anything else is left alone.
void add_header(pyb::handle function) {
  if (!PyCFunction_Check(function.ptr())) return;
  const Record* record =
      pyb::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function.ptr()));
  if (record == nullptr) return;
  auto header = header_of(*record);
  if (!header) return;
  auto* object = reinterpret_cast<PyCFunctionObject*>(function.ptr());
  const char* old_doc = PYBIND11_PYCFUNCTION_GET_DOC(object);
  const std::string doc = *header + (old_doc != nullptr ? old_doc : "");
  // The binding layer frees the docstring with std::free when the function dies.
  char* copy = static_cast<char*>(std::malloc(doc.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, doc.c_str(), doc.size() + 1);
  std::free(const_cast<char*>(old_doc));
  PYBIND11_PYCFUNCTION_SET_DOC(object, copy);
}

}  // namespace

void add_text_signatures(pyb::module_& m) {
  for (auto [name, value] : pyb::reinterpret_borrow<pyb::dict>(m.attr("__dict__"))) {
    add_header(value);
    if (!PyType_Check(value.ptr())) continue;
    // A class's __dict__ is a read-only mapping proxy: iterate a copy.
    for (auto [member, attribute] : pyb::dict(value.attr("__dict__"))) {
      if (PyInstanceMethod_Check(attribute.ptr())) {
        add_header(PyInstanceMethod_GET_FUNCTION(attribute.ptr()));
      } else {
        add_header(attribute);
      }
    }
  }
}

}  // namespace vor::py
