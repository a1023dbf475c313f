// Refusing instances whose C++ object was never constructed. `T.__new__(T)`
// (and unpickling a reduce that carries no state, which calls it) makes a
// Python instance of a bound class with no C++ object behind it; the binding
// layer would hand a method freshly allocated, unconstructed memory in its
// place. The caster declared here for each bound class refuses such an
// instance with TypeError before anything reads it, wherever a value of
// that class is taken from Python: `self` of every method and property,
// arguments, `handle.cast<T&>()`.
//
//   struct PyThing { ... };
//   VOR_REFUSE_UNCONSTRUCTED(vor::py::PyThing, "make one with thing()")
//
// The declaration must follow the class's definition in the header every
// user of the class includes (a caster is a template specialisation: every
// translation unit must see the same one). Hand-written entries that bypass
// the casters check holder_constructed() themselves (python/entries.hpp,
// python/call.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <format>

namespace vor::py {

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
  // No object at all (fresh from __new__), or memory the binding layer
  // allocated lazily for an instance it owns but never constructed. An
  // instance viewing an object owned elsewhere (a getter's reference) has
  // an object and no holder of its own: it passes.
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

}  // namespace vor::py

// Declares the refusing caster of bound class `Type` (fully qualified). Used
// at global scope.
#define VOR_REFUSE_UNCONSTRUCTED(Type, hint)                              \
  namespace vor::py {                                                     \
  template <>                                                             \
  inline constexpr const char* construction_hint<Type> = hint;            \
  }                                                                       \
  namespace pybind11::detail {                                            \
  template <>                                                             \
  class type_caster<Type> : public ::vor::py::ConstructedCaster<Type> {}; \
  }
