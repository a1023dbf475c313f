#include "python/entries.hpp"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vor::py {
namespace entry_detail {

void install(pyb::handle cls,
             const char* name,
             const char* flag,
             EntryTarget& target,
             PyCFunctionFastWithKeywords entry) {
  // One target per bound function: the entry finds its target by `Method`.
  if (target.pybind_function != nullptr) pyb::pybind11_fail("install_entry: installed twice");
  // The class holds the function in an instancemethod.
  pyb::object function = pyb::getattr(cls, name);
  if (PyInstanceMethod_Check(function.ptr())) {
    function = pyb::reinterpret_borrow<pyb::object>(PyInstanceMethod_GET_FUNCTION(function.ptr()));
  }
  if (!PyCFunction_Check(function.ptr())) pyb::pybind11_fail("install_entry: not a function");
  const pyb::object module = function.attr("__module__");
  // The docstring is malloc'd, as the binding layer's are: add_text_signatures
  // (python/signatures.cpp) finds this function by its record and replaces
  // the docstring with std::free, as it does pybind11's.
  const char* doc =
      PYBIND11_PYCFUNCTION_GET_DOC(reinterpret_cast<PyCFunctionObject*>(function.ptr()));
  char* doc_copy = nullptr;
  if (doc != nullptr) {
    doc_copy = static_cast<char*>(std::malloc(std::strlen(doc) + 1));
    if (doc_copy == nullptr) throw std::bad_alloc();
    std::strcpy(doc_copy, doc);
  }
  target.type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  target.flag_name = flag != nullptr ? PyUnicode_InternFromString(flag) : nullptr;
  target.p_name = PyUnicode_InternFromString("p");
  target.definition = {name,
                       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
                       METH_FASTCALL | METH_KEYWORDS,
                       doc_copy};
  // The same `__self__` as pybind11's function: its record of the overload.
  auto replacement = pyb::reinterpret_steal<pyb::object>(
      PyCFunction_NewEx(&target.definition, PyCFunction_GET_SELF(function.ptr()), module.ptr()));
  if (!replacement) throw pyb::error_already_set();
  auto method = pyb::reinterpret_steal<pyb::object>(PyInstanceMethod_New(replacement.ptr()));
  if (!method) throw pyb::error_already_set();
  pyb::setattr(cls, name, method);
  target.pybind_function = function.release().ptr();
}

}  // namespace entry_detail

namespace {

// The slot installed over and the method its fast path runs.
ternaryfunc replaced_call_slot = nullptr;
pyb::object (*call_method)(PyEquation&, pyb::handle, pyb::handle) = nullptr;
PyTypeObject* equation_type = nullptr;
PyObject* p_name = nullptr;  // "p", interned

PyObject* call_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) == 1) {
    // No keyword, or p alone.
    PyObject* p = Py_None;
    const Py_ssize_t keywords = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
    if (keywords == 1) {
      p = PyDict_GetItemWithError(kwargs, p_name);
      if (p == nullptr && PyErr_Occurred()) return nullptr;
    }
    PyEquation* eq =
        keywords <= 1 && p != nullptr ? entry_detail::equation_of(self, equation_type) : nullptr;
    if (eq != nullptr) {
      return entry_detail::run_translated(
          [&] { return call_method(*eq, PyTuple_GET_ITEM(args, 0), p); });
    }
  }
  return replaced_call_slot(self, args, kwargs);
}

}  // namespace

void install_call_slot(pyb::handle cls,
                       pyb::object (*method)(PyEquation&, pyb::handle, pyb::handle)) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  assert(replaced_call_slot == nullptr && type->tp_call != nullptr);
  replaced_call_slot = type->tp_call;
  call_method = method;
  equation_type = type;
  p_name = PyUnicode_InternFromString("p");
  type->tp_call = &call_slot;
  PyType_Modified(type);
}

}  // namespace vor::py
