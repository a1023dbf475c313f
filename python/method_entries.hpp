// Direct entries for the evaluation methods that one-shot loops call at every
// step (eq(x), evaluate, gradient, jacobian, hessian and the products).
// pybind11's dispatcher walks each method's argument records, copies the
// arguments into vectors, matches keywords by name and converts `self`
// through its type registry: about 0.2 us for `hessian(x, sparse=True)`.
// The entry installed here serves the common forms itself and hands every
// other call to that dispatcher, so what is refused, and how, stays
// pybind11's.
//
// Served directly (anything else goes to pybind11's dispatcher):
//   1. `self` exactly an Equation whose constructor has run (not a subclass);
//   2. the method's required arguments by position, none by keyword;
//   3. a method's one optional flag (`sparse`, False when left out) by
//      position or by its keyword;
//   4. the parameters' values by the keyword `p` (None when left out).
// The entry replaces the method in the class as a function of the same
// name, documentation, module and `__self__` (pybind11's record of the
// overload), so introspection reads as before. Each bound function gets one
// entry (its target is found by the function), hence one method name.
// `eq(x)` goes through the type's call slot, which serves the form of case 2
// with one argument (and case 4) and passes any other call on to the slot it
// replaced.
//
//   cls.def("hessian", &hessian, pyb::arg("x"), pyb::arg("sparse") = false, pyb::kw_only(),
//           pyb::arg("p") = pyb::none(), doc);
//   install_flag_entry<&hessian>(cls, "hessian", "sparse");
//   install_call_slot(cls, &evaluate);       // after "__call__" is defined
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <utility>

#include "python/equation.hpp"
#include "python/pybind_internals.hpp"

namespace vor::py {

namespace pyb = pybind11;

// What a method's entry keeps: the method as it was (pybind11's function,
// whose dispatcher and record serve every other call), the Equation type,
// the flag's keyword (interned; null without a flag) and the definition of
// the function that replaced it.
struct EntryTarget {
  PyObject* pybind_function = nullptr;  // kept for the process's life
  PyTypeObject* type = nullptr;
  PyObject* flag_name = nullptr;
  PyObject* p_name = nullptr;  // "p", interned
  PyMethodDef definition{};
};

namespace entry_detail {

// The Equation `self` is when served directly (case 1), else null.
inline PyEquation* equation_of(PyObject* self, const PyTypeObject* type) {
  if (Py_TYPE(self) != type) return nullptr;
  return internals::constructed_value<PyEquation>(self);
}

// Whether `name` is the flag's keyword.
inline bool is_flag(PyObject* name, PyObject* flag) {
  return name == flag || (flag != nullptr && PyUnicode_Compare(name, flag) == 0);
}

// pybind11's own handling of a call (the fallback).
inline PyObject* dispatch(const EntryTarget& target,
                          PyObject* const* args,
                          std::size_t nargsf,
                          PyObject* kwnames) {
  return PyObject_Vectorcall(target.pybind_function, args, nargsf, kwnames);
}

// Replaces method `name` of `cls` by a function calling `entry` (see the
// header), keeping what pybind11 made in `target`.
void install(pyb::handle cls,
             const char* name,
             const char* flag,
             EntryTarget& target,
             PyCFunctionFastWithKeywords entry);

template <auto Method>
EntryTarget& target_of() {
  static EntryTarget target;  // one per method, for the process's life
  return target;
}

// The entry of `Method`, a function of (PyEquation&, Required handles), with
// Flag one more handle (the flag), then the parameters' handle p (None when
// not given).
template <auto Method, std::size_t Required, bool Flag>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  const EntryTarget& target = target_of<Method>();
  const auto given = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
  PyEquation* eq = given > 0 ? equation_of(args[0], target.type) : nullptr;
  if (eq != nullptr) {
    const std::size_t positional = given - 1;
    constexpr std::size_t p_index = Required + Flag;
    std::array<pyb::handle, p_index + 1> handles;
    bool served = positional == Required || (Flag && positional == Required + 1);
    if (served) {
      for (std::size_t k = 0; k < positional; ++k) handles[k] = args[1 + k];
      if constexpr (Flag) {
        if (positional == Required) handles[Required] = Py_False;
      }
      handles[p_index] = Py_None;
    }
    // Keywords: the flag (when not given by position) and p, once each.
    const std::size_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    bool flag_given = positional > Required, p_given = false;
    for (std::size_t k = 0; served && k < keywords; ++k) {
      PyObject* name = PyTuple_GET_ITEM(kwnames, k);
      PyObject* value = args[1 + positional + k];
      if (Flag && !flag_given && is_flag(name, target.flag_name)) {
        handles[Required] = value;
        flag_given = true;
      } else if (!p_given && is_flag(name, target.p_name)) {
        handles[p_index] = value;
        p_given = true;
      } else {
        served = false;
      }
    }
    if (served) {
      return internals::run_as_method([&] {
        return std::apply([&](auto... arguments) { return Method(*eq, arguments...); }, handles);
      });
    }
  }
  return dispatch(target, args, static_cast<std::size_t>(nargsf), kwnames);
}

// How many handles `Method` takes after the equation.
template <class Function>
struct HandleCount;
template <class... Handles>
struct HandleCount<pyb::object (*)(PyEquation&, Handles...)> {
  static constexpr std::size_t value = sizeof...(Handles);
};

}  // namespace entry_detail

// Installs the direct entry of method `name`, bound as `Method`: every
// argument after `self` required but the last, p.
template <auto Method>
void install_entry(pyb::handle cls, const char* name) {
  constexpr std::size_t required = entry_detail::HandleCount<decltype(Method)>::value - 1;
  entry_detail::install(cls,
                        name,
                        nullptr,
                        entry_detail::target_of<Method>(),
                        &entry_detail::entry<Method, required, false>);
}

// The same for a method whose arguments end with the optional flag `flag`
// and p.
template <auto Method>
void install_flag_entry(pyb::handle cls, const char* name, const char* flag) {
  constexpr std::size_t required = entry_detail::HandleCount<decltype(Method)>::value - 2;
  entry_detail::install(cls,
                        name,
                        flag,
                        entry_detail::target_of<Method>(),
                        &entry_detail::entry<Method, required, true>);
}

// The type's call slot for `eq(x)`: Method(eq, x, p) for one positional
// argument on an Equation, with the keyword p or none (p None), the replaced
// slot (which looks `__call__` up) for anything else. Installed once `__call__` is defined, after
// which the class's `__call__` must not be assigned again (that resets the slot).
void install_call_slot(pyb::handle cls,
                       pyb::object (*method)(PyEquation&, pyb::handle, pyb::handle));

}  // namespace vor::py
