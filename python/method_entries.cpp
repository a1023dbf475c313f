/*
 * Puts fast entries in front of pybind11's methods and of the type's call slot, keeping what each
 * replaces as the fallback. Installation fills a per-method target, or the file-level variables
 * for the slot, which later calls read. A call the slot's fast path does not fit goes unchanged to
 * the replaced slot.
 */
#include "python/method_entries.hpp"

#include <cassert>

namespace vor::py {
namespace entry_detail {

void install(pyb::handle cls,
             const char* name,
             const char* flag,
             EntryTarget& target,
             PyCFunctionFastWithKeywords entry) {
  // One target per bound function: the entry finds its target by `Method`.
  if (target.pybind_function != nullptr) pyb::pybind11_fail("install_entry: installed twice");
  target.type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  target.flag_name = flag != nullptr ? PyUnicode_InternFromString(flag) : nullptr;
  target.p_name = PyUnicode_InternFromString("p");
  // The definition sits in the target because a Python function object keeps a pointer to its
  // PyMethodDef, which must outlive it.
  target.definition = {name,
                       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
                       METH_FASTCALL | METH_KEYWORDS,
                       nullptr};
  target.pybind_function = internals::replace_method(cls, name, target.definition);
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
      // A null without an error means the one keyword is not p: eq(x, q=1) leaves p null, so eq
      // stays null and the replaced slot answers.
      if (p == nullptr && PyErr_Occurred()) return nullptr;
    }
    PyEquation* eq =
        keywords <= 1 && p != nullptr ? entry_detail::equation_of(self, equation_type) : nullptr;
    if (eq != nullptr) {
      return internals::run_as_method(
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
  // Set last, since call_slot reads the four variables above.
  type->tp_call = &call_slot;
  PyType_Modified(type);
}

}  // namespace vor::py
