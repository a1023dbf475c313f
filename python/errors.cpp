// The Python face of refusals: the exception class Error (a RuntimeError), the
// enumeration errc with one documented member per code, and the one translator
// that turns a Refusal into Error with `code` set to the errc member.
#include <pybind11/native_enum.h>
#include <pybind11/pybind11.h>

#include "base/refusal.hpp"
#include "python/registration.hpp"

namespace vor::py {
namespace {

// The class lives for the whole process; the translator reads it.
pyb::handle error_class;

void translate(std::exception_ptr in_flight) {
  try {
    std::rethrow_exception(in_flight);
  } catch (const Refusal& refusal) {
    try {
      pyb::str text(refusal.what());
      pyb::object instance = error_class(text);
      pyb::object code = pyb::cast(refusal.code());
      instance.attr("code") = code;
      PyErr_SetObject(error_class.ptr(), instance.ptr());
    } catch (pyb::error_already_set& failure) {
      failure.restore();
    }
  }
}

}  // namespace

void register_errors(pyb::module_& m) {
  // The translator may run until the process ends, so the class is never freed.
  error_class = pyb::exception<Refusal>(m, "Error", PyExc_RuntimeError).release();
  pyb::register_exception_translator(&translate);

  pyb::native_enum<errc> codes(m, "errc", "enum.IntEnum", "Why vor refused; Error.code carries one.");
  for (std::size_t code = 0; code < errc_table.size(); ++code) {
    const auto& row = errc_table[code];
    codes.value(row.name.data(), static_cast<errc>(code), row.message.data());
  }
  codes.finalize();
}

}  // namespace vor::py
