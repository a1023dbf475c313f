// The one file of the bindings that reads pybind11's private API (its
// `detail` namespace, the macros of its implementation, its layout of
// instances and functions). Every other file of python/ goes through the
// small interface below, so a pybind11 upgrade is checked and fixed here.
//
// What it relies on in pybind11 3:
//   1. an instance of a bound class is a `detail::instance`; its value and
//      holder are found by get_value_and_holder() (for a class with one bound
//      base, without a type) and, with the simple layout, in
//      simple_value_holder[0]; holder_constructed() is false for an instance
//      made by `__new__` alone;
//   2. instances are allocated by the type's tp_alloc with its tp_basicsize,
//      so fields appended to the size before any instance exists follow
//      pybind11's own, zeroed;
//   3. a value of a bound class is taken from Python by
//      `detail::type_caster<T>` (a `type_caster_base<T>` unless specialised),
//      whose implicit conversions keep their temporaries in the innermost
//      `detail::loader_life_support` frame;
//   4. C++ exceptions become Python ones through try_translate_exceptions()
//      (the registered translators, then the built-in ones);
//   5. a method in a class's dictionary is an instancemethod around a
//      PyCFunction whose `__self__` is the capsule of its function_record
//      chain (one record per overload); its docstring is malloc'd and freed
//      with std::free when the function dies;
//   6. numpy's C API as pybind11 mirrors it (npy_api, PyArray_Proxy,
//      PyArrayDescr_Proxy): the field names and flags are numpy's own.
//
// Invariants kept for callers:
//   - nothing here allocates on the read paths (constructed_value,
//     value_in_place, the array accessors): they run on every call;
//   - the array accessors read fields in place and check nothing: the caller
//     knows the object is an ndarray;
//   - every function runs with the interpreter lock held.
//
//   if (PyCall* call = internals::constructed_value<PyCall>(self)) ...
//   return internals::run_as_method([&] { return method(*eq, x); });
//   const auto& fields = internals::array_fields(array.ptr());
//   if ((fields.flags & internals::array_aligned) != 0) ...
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <format>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vor::py::internals {

// ---- Instances of bound classes ---------------------------------------------

// The C++ object of `self`, an instance of a class with one bound base, or
// null when its holder was never constructed (made by `__new__` alone).
template <class T>
T* constructed_value(PyObject* self) {
  const auto holder = reinterpret_cast<pybind11::detail::instance*>(self)->get_value_and_holder();
  return holder.holder_constructed() ? holder.value_ptr<T>() : nullptr;
}

// The value pointer of `self`, an instance of exactly T's class, read in
// place without a check of its holder (null for one made by `__new__`).
template <class T>
T* value_in_place(PyObject* self) {
  auto* instance = reinterpret_cast<pybind11::detail::instance*>(self);
  if (instance->simple_layout) return static_cast<T*>(instance->simple_value_holder[0]);
  return static_cast<T*>(instance->get_value_and_holder().value_ptr());
}

// Appends `size` bytes of zeroed fields to every instance of bound class
// `cls`, after pybind11's own (and before a subclass's), and returns their
// offset from the start of an instance. No instance may exist yet.
Py_ssize_t append_instance_fields(pybind11::handle cls, std::size_t size);

// Makes the vectorcallfunc at `offset` of each instance of `cls` (a field
// appended above) its vectorcall entry; while it is null Python uses the
// type's call slot.
void use_vectorcall_field(pybind11::handle cls, Py_ssize_t offset);

// ---- Refusing instances that were never constructed ------------------------
//
// `T.__new__(T)` (and unpickling a reduce that carries no state, which calls
// it) makes a Python instance of a bound class with no C++ object behind it;
// pybind11 would hand a method freshly allocated, unconstructed memory in
// its place. The caster declared by VOR_REFUSE_UNCONSTRUCTED for a bound
// class refuses such an instance with TypeError before anything reads it,
// wherever a value of that class is taken from Python: `self` of every
// method and property, arguments, `handle.cast<T&>()`.
//
//   struct PyThing { ... };
//   VOR_REFUSE_UNCONSTRUCTED(vor::py::PyThing, "make one with thing()")
//
// The declaration must follow the class's definition in the header every
// user of the class includes (a caster is a template specialisation: every
// translation unit must see the same one). Hand-written entries that bypass
// the casters read constructed_value(), which is null for such an instance.

[[noreturn, gnu::cold]] inline void throw_unconstructed(pybind11::handle source, const char* hint) {
  throw pybind11::type_error(std::format(
      "this {} object was never constructed (made by __new__ alone, or unpickled without its "
      "state): {}",
      Py_TYPE(source.ptr())->tp_name,
      hint));
}

// Raises TypeError when `source` is an instance of `type` (or of a subclass)
// whose C++ object was never constructed; `hint` says how to make one.
inline void refuse_unconstructed(pybind11::handle source,
                                 const pybind11::detail::type_info* type,
                                 const char* hint) {
  if (!source || type == nullptr || !PyObject_TypeCheck(source.ptr(), type->type)) return;
  auto* instance = reinterpret_cast<pybind11::detail::instance*>(source.ptr());
  const auto holder = instance->get_value_and_holder(type, /*throw_if_missing=*/false);
  if (holder.inst == nullptr) return;
  // No object at all (fresh from __new__), or memory pybind11 allocated
  // lazily for an instance it owns but never constructed. An instance
  // viewing an object owned elsewhere (a getter's reference) has an object
  // and no holder of its own: it passes.
  if (holder.value_ptr() == nullptr || (instance->owned && !holder.holder_constructed())) {
    throw_unconstructed(source, hint);
  }
}

// How to make a T instead (VOR_REFUSE_UNCONSTRUCTED sets it).
template <class T>
inline constexpr const char* construction_hint = nullptr;

template <class T>
class ConstructedCaster : public pybind11::detail::type_caster_base<T> {
 public:
  bool load(pybind11::handle source, bool convert) {
    refuse_unconstructed(source, this->typeinfo, construction_hint<T>);
    return pybind11::detail::type_caster_base<T>::load(source, convert);
  }
};

// ---- Taking values and running calls as pybind11 does ----------------------

// The T `source` is or converts to implicitly (its registered conversions),
// or null. A converted temporary lives as long as the enclosing pybind11
// call (its loader_life_support frame), so this runs inside one.
template <class T>
const T* load_converted(pybind11::handle source) {
  pybind11::detail::make_caster<T> caster;
  if (!caster.load(source, /*convert=*/true)) return nullptr;
  return &pybind11::detail::cast_op<const T&>(caster);
}

// The text of pybind11's RuntimeError for a value of Python type `type`
// that converts to no C++ type (as a release build words it).
inline std::string cast_failure_message(pybind11::handle type) {
  return std::format(
      "Unable to cast Python instance of type {} to C++ type '?' (#define "
      "PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)",
      pybind11::str(type).cast<std::string>());
}

// Sets the Python error of the exception being handled, through the
// registered translators as a bound function's would be. Called in a
// `catch (...)` block.
inline void translate_exception() noexcept { pybind11::detail::try_translate_exceptions(); }

// Runs `run` (returning a pybind11::object) as the body of a bound method:
// inside a frame for the temporaries of implicit conversions, C++ exceptions
// translated. The result's reference, or null with the error set.
template <class Run>
PyObject* run_as_method(Run&& run) noexcept {
  try {
    pybind11::detail::loader_life_support frame{};
    return std::forward<Run>(run)().release().ptr();
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

// ---- A direct call slot -----------------------------------------------------
//
// `obj()` on an instance of bound class `cls` without pybind11's argument
// dispatch: the type's call slot runs Run(T&) for a call without arguments
// and installs a vectorcall entry (PEP 590) for the next calls of that
// instance; a call with arguments goes to the class's `__call__` method, so
// it refuses exactly as the method does. An instance never constructed
// calls Refuse (which throws). `__call__` stays the documented method (and
// a subclass's slot the generic one). Installed once per class, after
// `__call__` is defined (assigning `__call__` again resets the slot).
//
//   cls.def("__call__", ..., doc);
//   internals::DirectCall<PyCall, &run_bound, &refuse_unbound>::install(cls);
template <class T, void (*Run)(T&), void (*Refuse)()>
class DirectCall {
 public:
  static void install(pybind11::handle cls) {
    // Defining `__call__` made the type's call slot the generic one that
    // looks the method up and dispatches its arguments; this slot replaces
    // it. The method object lives as long as the type: never freed.
    dispatched = pybind11::getattr(cls, "__call__").release().ptr();
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_call = &call_slot;
    PyType_Modified(type);
    offset = append_instance_fields(cls, sizeof(Fields));
    use_vectorcall_field(cls, offset + static_cast<Py_ssize_t>(offsetof(Fields, entry)));
  }

 private:
  // Where an instance keeps its vectorcall entry and its value. Instances
  // start with both null, which makes Python use the call slot; the slot's
  // first run of a constructed instance sets both.
  struct Fields {
    vectorcallfunc entry = nullptr;
    T* value = nullptr;
  };
  static inline PyObject* dispatched = nullptr;  // the bound `__call__`
  static inline Py_ssize_t offset = 0;

  static Fields& fields(PyObject* self) {
    return *reinterpret_cast<Fields*>(reinterpret_cast<char*>(self) + offset);
  }

  // Calls Run on `value` (null: an instance never constructed), translating C++
  // exceptions as a bound method would.
  static PyObject* invoke(T* value) {
    try {
      if (value == nullptr) Refuse();
      Run(*value);
    } catch (...) {
      translate_exception();
      return nullptr;
    }
    Py_RETURN_NONE;
  }

  static PyObject* call_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) == 0 && (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0)) {
      T* value = constructed_value<T>(self);
      if (value != nullptr) fields(self) = {&vector_entry, value};
      return invoke(value);
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    PyObject* all = PyTuple_New(count + 1);
    if (all == nullptr) return nullptr;
    PyTuple_SET_ITEM(all, 0, Py_NewRef(self));
    for (Py_ssize_t k = 0; k < count; ++k) {
      PyTuple_SET_ITEM(all, k + 1, Py_NewRef(PyTuple_GET_ITEM(args, k)));
    }
    PyObject* result = PyObject_Call(dispatched, all, kwargs);
    Py_DECREF(all);
    return result;
  }

  // The same as the slot without the argument tuple and the interpreter's
  // recursion check. A call with arguments goes to the `__call__` method
  // with `self` in front (copying the arguments: that call refuses anyway).
  static PyObject* vector_entry(PyObject* self,
                                PyObject* const* args,
                                std::size_t flags,
                                PyObject* names) {
    const Py_ssize_t count = PyVectorcall_NARGS(flags);
    if (count == 0 && names == nullptr) return invoke(fields(self).value);
    const Py_ssize_t total = count + (names ? PyTuple_GET_SIZE(names) : 0);
    std::vector<PyObject*> all{self};
    all.insert(all.end(), args, args + total);
    return PyObject_Vectorcall(dispatched, all.data(), static_cast<std::size_t>(count) + 1, names);
  }
};

// ---- Bound functions ----------------------------------------------------------

// The function a class's dictionary holds as `attribute`: the function
// inside a method's instancemethod, anything else as it is.
inline pybind11::handle function_of(pybind11::handle attribute) {
  if (PyInstanceMethod_Check(attribute.ptr()))
    return PyInstanceMethod_GET_FUNCTION(attribute.ptr());
  return attribute;
}

// Replaces method `name` of bound class `cls` by a function over
// `definition` (whose name, entry and flags the caller set) with the same
// `__self__` (pybind11's record), module and documentation (a malloc'd copy
// stored in definition.ml_doc). Returns pybind11's function, a reference
// the caller keeps for the process's life. `definition` must outlive the
// class.
PyObject* replace_method(pybind11::handle cls, const char* name, PyMethodDef& definition);

// One argument of a bound overload, as pybind11 recorded it.
struct Argument {
  std::string name;          // "self" or "argN" when unnamed
  std::string default_text;  // empty: no default
};

// One overload of a bound function.
struct Overload {
  std::vector<Argument> arguments;
  std::size_t positional = 0;  // how many come before a `*` (kw_only)
  bool variadic = false;       // takes *args or **kwargs
};

// The overloads of `function` in their order, with its name, when it is a
// function pybind11 made; empty otherwise.
struct Overloads {
  std::string name;
  std::vector<Overload> overloads;
};
Overloads overloads_of(pybind11::handle function);

// Puts `header` in front of the docstring of `function`, a function
// pybind11 made (overloads_of was not empty).
void prepend_doc(pybind11::handle function, std::string_view header);

// ---- numpy arrays, read in place -------------------------------------------

// numpy's array fields (data, nd, dimensions, strides, base, descr, flags).
using ArrayFields = pybind11::detail::PyArray_Proxy;

inline const ArrayFields& array_fields(PyObject* array) {
  return *pybind11::detail::array_proxy(array);
}
inline void* array_data(PyObject* array) { return pybind11::detail::array_proxy(array)->data; }

// numpy's array flags.
using npy = pybind11::detail::npy_api;
inline constexpr int array_c_contiguous = npy::NPY_ARRAY_C_CONTIGUOUS_;
inline constexpr int array_f_contiguous = npy::NPY_ARRAY_F_CONTIGUOUS_;
inline constexpr int array_aligned = npy::NPY_ARRAY_ALIGNED_;
inline constexpr int array_writeable = npy::NPY_ARRAY_WRITEABLE_;
inline constexpr int array_owndata = npy::NPY_ARRAY_OWNDATA_;

// Whether `descr` is the native 32-bit signed integer dtype (numpy's int,
// not byte-swapped).
inline bool is_native_int32(PyObject* descr) {
  const auto* fields = pybind11::detail::array_descriptor_proxy(descr);
  return fields->type_num == npy::NPY_INT_ && fields->byteorder != '>';
}

// Whether two dtypes are equivalent (PyArray_EquivTypes).
inline bool equivalent_dtypes(PyObject* a, PyObject* b) {
  return npy::get().PyArray_EquivTypes_(a, b);
}

// Whether `object` is an ndarray, or exactly one (no subclass).
inline bool is_array(PyObject* object) { return npy::get().PyArray_Check_(object); }
inline bool is_exact_array(PyObject* object) { return Py_TYPE(object) == npy::get().PyArray_Type_; }

// A C-contiguous array of `dtype` and `shape` (at most 4 axes) over `memory`
// (writeable, kept alive by `owner`), or over memory numpy allocates when
// `memory` is null.
pybind11::array new_array(const pybind11::dtype& dtype,
                          std::span<const pybind11::ssize_t> shape,
                          void* memory,
                          pybind11::handle owner);

}  // namespace vor::py::internals

// Declares the refusing caster of bound class `Type` (fully qualified). Used
// at global scope.
#define VOR_REFUSE_UNCONSTRUCTED(Type, hint)                                         \
  namespace vor::py::internals {                                                     \
  template <>                                                                        \
  inline constexpr const char* construction_hint<Type> = hint;                       \
  }                                                                                  \
  namespace pybind11::detail {                                                       \
  template <>                                                                        \
  class type_caster<Type> : public ::vor::py::internals::ConstructedCaster<Type> {}; \
  }
