/*
 * Changes bound classes and their functions through CPython and pybind11 structures, and wraps
 * memory as numpy arrays. Two functions edit a type object: one grows its instances and yields an
 * offset, which the other can then name as the vectorcall slot. The function helpers start from
 * the record chain behind a PyCFunction: overloads_of reads it, while replace_method hands the
 * same `__self__` to a new function. Docstrings pass through malloc_copy, so whichever one
 * prepend_doc later frees came from malloc.
 */
#include "python/pybind_internals.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vor::py::internals {

namespace pyb = pybind11;

Py_ssize_t append_instance_fields(pyb::handle cls, std::size_t size) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // The old size is the new fields' offset: with a tp_basicsize of 48 and a size of 16, this
  // returns 48 and leaves 64.
  const Py_ssize_t offset = type->tp_basicsize;
  type->tp_basicsize += static_cast<Py_ssize_t>(size);
  PyType_Modified(type);
  return offset;
}

void use_vectorcall_field(pyb::handle cls, Py_ssize_t offset) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_vectorcall_offset = offset;
  // Without this flag Python ignores tp_vectorcall_offset and goes through tp_call.
  type->tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
  PyType_Modified(type);
}

namespace {

// A malloc'd copy of `text` (null for null), as pybind11 keeps docstrings.
char* malloc_copy(const char* text, std::size_t size) {
  if (text == nullptr) return nullptr;
  char* copy = static_cast<char*>(std::malloc(size + 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, text, size);
  copy[size] = '\0';
  return copy;
}

const pyb::detail::function_record* record_of(pyb::handle function) {
  // Null here becomes the empty result of overloads_of.
  if (!PyCFunction_Check(function.ptr())) return nullptr;
  return pyb::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function.ptr()));
}

Argument argument_of(const pyb::detail::function_record& record, std::size_t j) {
  // pybind11 may record fewer args than nargs when a binding names none, so the index is checked
  // first. Unnamed, a method's arguments 0 and 1 come out as "self" and "arg1"; a free function's
  // as "arg0" and "arg1".
  if (j < record.args.size() && record.args[j].name != nullptr) {
    const auto& arg = record.args[j];
    std::string default_text = arg.value && arg.descr != nullptr ? arg.descr : "";
    return {arg.name, std::move(default_text)};
  }
  return {record.is_method && j == 0 ? "self" : std::format("arg{}", j), ""};
}

}  // namespace

PyObject* replace_method(pyb::handle cls, const char* name, PyMethodDef& definition) {
  // The borrowed handle gets its own reference before the temporary from getattr dies at the end
  // of this statement.
  auto function = pyb::reinterpret_borrow<pyb::object>(function_of(pyb::getattr(cls, name)));
  if (!PyCFunction_Check(function.ptr())) pyb::pybind11_fail("replace_method: not a function");
  const pyb::object module = function.attr("__module__");
  // The docstring is malloc'd, as pybind11's are: prepend_doc finds this
  // function by its record and replaces the docstring with std::free.
  const char* doc =
      PYBIND11_PYCFUNCTION_GET_DOC(reinterpret_cast<PyCFunctionObject*>(function.ptr()));
  definition.ml_doc = malloc_copy(doc, doc != nullptr ? std::strlen(doc) : 0);
  // The same `__self__` as pybind11's function: its record of the overload.
  auto replacement = pyb::reinterpret_steal<pyb::object>(
      PyCFunction_NewEx(&definition, PyCFunction_GET_SELF(function.ptr()), module.ptr()));
  if (!replacement) throw pyb::error_already_set();
  // A builtin function does not bind `self` when looked up on an instance; the instancemethod
  // wrapper makes it do so.
  auto method = pyb::reinterpret_steal<pyb::object>(PyInstanceMethod_New(replacement.ptr()));
  if (!method) throw pyb::error_already_set();
  pyb::setattr(cls, name, method);
  // Releasing passes this reference to the caller instead of dropping it on return.
  return function.release().ptr();
}

Overloads overloads_of(pyb::handle function) {
  const pyb::detail::function_record* first = record_of(function);
  if (first == nullptr) return {};
  Overloads result{first->name, {}};
  for (const auto* record = first; record != nullptr; record = record->next) {
    Overload overload;
    for (std::size_t j = 0; j < record->nargs; ++j) {
      overload.arguments.push_back(argument_of(*record, j));
    }
    overload.positional = record->nargs_pos;
    overload.variadic = record->has_args || record->has_kwargs;
    result.overloads.push_back(std::move(overload));
  }
  return result;
}

void prepend_doc(pyb::handle function, std::string_view header) {
  auto* object = reinterpret_cast<PyCFunctionObject*>(function.ptr());
  const char* old_doc = PYBIND11_PYCFUNCTION_GET_DOC(object);
  // The old text is read here and copied below before it is freed; if the allocation throws, the
  // function still has its old docstring.
  const std::string doc = std::string(header) + (old_doc != nullptr ? old_doc : "");
  // pybind11 frees the docstring with std::free when the function dies.
  char* copy = malloc_copy(doc.c_str(), doc.size());
  std::free(const_cast<char*>(old_doc));
  PYBIND11_PYCFUNCTION_SET_DOC(object, copy);
}

pyb::array new_array(const pyb::dtype& dtype,
                     std::span<const pyb::ssize_t> shape,
                     void* memory,
                     pyb::handle owner) {
  const auto& api = npy::get();
  std::array<Py_intptr_t, 4> dims{};
  assert(shape.size() <= dims.size());
  std::ranges::copy(shape, dims.begin());
  // When numpy allocates the memory itself, nonzero flags would request Fortran order, so they
  // must be 0 there.
  const int flags = memory != nullptr ? array_writeable : 0;
  // NewFromDescr takes the descriptor's reference; null strides: C order.
  auto array =
      pyb::reinterpret_steal<pyb::array>(api.PyArray_NewFromDescr_(api.PyArray_Type_,
                                                                   dtype.inc_ref().ptr(),
                                                                   static_cast<int>(shape.size()),
                                                                   dims.data(),
                                                                   nullptr,
                                                                   memory,
                                                                   flags,
                                                                   nullptr));
  if (!array) throw pyb::error_already_set();
  // Without a base the array would not keep `owner` alive, and `memory` could go before it. When
  // numpy allocated the data, `owner` is unused.
  if (memory != nullptr && api.PyArray_SetBaseObject_(array.ptr(), owner.inc_ref().ptr()) != 0) {
    throw pyb::error_already_set();  // SetBaseObject took the reference even so
  }
  return array;
}

}  // namespace vor::py::internals
