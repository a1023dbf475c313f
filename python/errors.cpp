// The Python face of refusals: the exception class Error (a RuntimeError), the
// enumeration errc with one documented member per code, and the one translator
// that turns a Refusal into Error with `code` set to the errc member (and, for
// a DetailedRefusal, its attributes and note).
#include "python/errors.hpp"

#include <pybind11/native_enum.h>
#include <pybind11/pybind11.h>

#include <format>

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
      if (const auto* detailed = dynamic_cast<const DetailedRefusal*>(&refusal)) {
        for (const Detail& detail : detailed->details) {
          pyb::object value =
              std::visit([](const auto& v) { return pyb::object(pyb::cast(v)); }, detail.value);
          pyb::setattr(instance, pyb::str(detail.attribute.data(), detail.attribute.size()), value);
        }
        if (!detailed->note.empty()) instance.attr("add_note")(detailed->note);
      }
      PyErr_SetObject(error_class.ptr(), instance.ptr());
    } catch (pyb::error_already_set& failure) {
      failure.restore();
    }
  }
}

}  // namespace

void refuse_count(errc code, std::size_t expected, std::size_t supplied, std::string_view per) {
  throw DetailedRefusal(code,
                        {{"expected", expected}, {"supplied", supplied}},
                        std::format("expected {} value{} (one per {}), got {}",
                                    expected,
                                    expected == 1 ? "" : "s",
                                    per,
                                    supplied));
}

void refuse_with(errc code, std::vector<Detail> details, std::string note) {
  throw DetailedRefusal(code, std::move(details), std::move(note));
}

void register_errors(pyb::module_& m) {
  // The translator may run until the process ends, so the class is never freed.
  error_class = pyb::exception<Refusal>(m, "Error", PyExc_RuntimeError).release();
  pyb::register_exception_translator(&translate);

  pyb::native_enum<errc> codes(
      m, "errc", "enum.IntEnum", "Why vor refused; Error.code carries one.");
  for (std::size_t code = 0; code < errc_table.size(); ++code) {
    const auto& row = errc_table[code];
    codes.value(row.name.data(), static_cast<errc>(code), row.message.data());
  }
  codes.finalize();
}

}  // namespace vor::py
