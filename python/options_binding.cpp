// The Python class _Options (also named Options): one property per row of
// the options table (eval/options.hpp), in its order, with __eq__ between
// the record's own fields and the code-generation settings. Each property's
// docstring is the row's text followed by its type, default, bounds and
// whether archives keep it; docs/jit.md shows the same lines. A value out of
// its row's bounds raises ValueError and changes nothing; a value of the
// wrong type raises the binding layer's TypeError. Setting cache_dir also
// refuses, after the bounds, a folder others can change (check_cache_dir).
// Instances take no attributes beyond these, and one made by __new__ alone
// is refused wherever it is read (its caster, python/equation.hpp).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <format>
#include <optional>
#include <string>
#include <type_traits>

#include "eval/options.hpp"
#include "python/equation.hpp"
#include "python/registration.hpp"
#include "vor/container.hpp"

namespace vor::py {
namespace {

using jit::FieldKind;
using jit::Options;

// Kernel objects are machine code this process will run, so a cache folder
// someone else can change is refused when it is set (it is checked again at
// every use, where such a folder is simply not used: docs/jit.md). A folder
// that does not exist yet is fine: the first compilation creates it.
void check_cache_dir(const std::string& dir) {
  if (dir.empty()) return;
  auto folder = rt::PrivateFolder::open(dir, /*create=*/false);
  if (folder || folder.error() == rt::PrivateFolder::Problem::missing) return;
  throw pyb::value_error(
      std::format("cache_dir {}: {}; a cache folder must be owned by this "
                  "user and writable by nobody else",
                  pyb::repr(pyb::str(dir)).cast<std::string>(),
                  rt::describe(folder.error())));
}

// The Python form of a row's default: `Backend.INTERPRET`, `None`, `True`,
// an int, or "empty" for text.
template <class Row>
std::string default_text(const Row& row) {
  using T = std::remove_cvref_t<decltype(row.initial)>;
  if constexpr (std::is_enum_v<T>) {
    const pyb::object member = pyb::cast(row.initial);
    return std::format("{}.{}",
                       pyb::type::handle_of(member).attr("__name__").template cast<std::string>(),
                       member.attr("name").template cast<std::string>());
  } else if constexpr (std::is_same_v<T, bool>) {
    return row.initial ? "True" : "False";
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return row.initial.empty() ? "empty" : std::format("'{}'", row.initial);
  } else {
    if (row.kind == FieldKind::width && row.initial == 0) return "None";
    return std::to_string(row.initial);
  }
}

// What a row's property takes, with its bounds.
template <class Row>
std::string type_text(const Row& row) {
  switch (row.kind) {
    case FieldKind::choice: {
      using T = std::remove_cvref_t<decltype(row.initial)>;
      if constexpr (std::is_enum_v<T>) {
        return std::format("a {} member",
                           pyb::type::handle_of(pyb::cast(row.initial))
                               .attr("__name__")
                               .template cast<std::string>());
      }
      return {};
    }
    case FieldKind::count: return std::format("an int from {} to {}", row.least, row.most);
    case FieldKind::width: return std::format("None or an int from {} to {}", row.least, row.most);
    case FieldKind::flag: return "a bool";
    case FieldKind::text: return "a str without NUL characters";
  }
  return {};
}

// The row's docstring: "<text> (<type>; default <default>). Not archived."
template <class Row>
std::string doc_of(const Row& row) {
  return std::format("{} ({}; default {}).{}",
                     row.doc,
                     type_text(row),
                     default_text(row),
                     row.archived ? "" : " Not archived.");
}

// Refuses a count, width or text out of its row's bounds (ValueError naming
// the field). Members of an enumeration and bools always hold.
template <class Row, class T>
void check_bounds(const Row& row, const T& value) {
  if (jit::option_in_bounds(row, value)) return;
  if constexpr (std::is_integral_v<T>) {
    if (row.kind == FieldKind::width) {
      throw pyb::value_error(std::format("{}: a stated width is at {} {}",
                                         row.name,
                                         value < row.least ? "least" : "most",
                                         value < row.least ? row.least : row.most));
    }
    throw pyb::value_error(std::format("{}: an int from {} to {}", row.name, row.least, row.most));
  } else {
    throw pyb::value_error(std::format("{}: a str without NUL characters", row.name));
  }
}

// One property per row. Every setter counts its write (count_options_write),
// so that a bound call notices a record changed in place.
template <class Row>
void bind_field(pyb::class_<Options>& cls, const Row& row) {
  using T = std::remove_cvref_t<decltype(row.initial)>;
  const std::string doc = doc_of(row);
  const char* name = row.name.data();  // the table's literals end in NUL
  if constexpr (std::is_same_v<T, std::string_view>) {
    cls.def_property(
        name,
        [row](const Options& o) { return row.of(o); },
        [row](Options& o, std::string value) {
          check_bounds(row, value);  // before the path reaches the file system
          if (row.name == "cache_dir") check_cache_dir(value);
          row.of(o) = std::move(value);
          count_options_write();
        },
        doc.c_str());
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (row.kind == FieldKind::width) {
      cls.def_property(
          name,
          [row](const Options& o) -> std::optional<T> {
            if (row.of(o) == 0) return std::nullopt;
            return row.of(o);
          },
          [row](Options& o, std::optional<std::uint64_t> value) {
            if (value && *value == 0) {  // 0 is how the record says None
              throw pyb::value_error(
                  std::format("{}: a stated width is at least {}", row.name, row.least));
            }
            if (value) check_bounds(row, *value);
            row.of(o) = static_cast<T>(value.value_or(0));
            count_options_write();
          },
          doc.c_str());
    } else {
      cls.def_property(
          name,
          [row](const Options& o) { return row.of(o); },
          [row](Options& o, const pyb::object& value) {
            // Any integer (what has __index__; others raise TypeError): a
            // negative one is past the bounds (ValueError), not of the
            // wrong type.
            const auto index = pyb::reinterpret_steal<pyb::object>(PyNumber_Index(value.ptr()));
            if (!index) throw pyb::error_already_set();
            int overflow = 0;
            const long long held = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
            if (overflow < 0 || (overflow == 0 && held < 0)) {
              throw pyb::value_error(
                  std::format("{}: an int from {} to {}", row.name, row.least, row.most));
            }
            const std::uint64_t count =
                overflow == 0 ? static_cast<std::uint64_t>(held) : ~std::uint64_t{0};
            check_bounds(row, count);
            row.of(o) = static_cast<T>(count);
            count_options_write();
          },
          doc.c_str());
    }
  } else {
    cls.def_property(
        name,
        [row](const Options& o) { return row.of(o); },
        [row](Options& o, T value) {
          row.of(o) = value;
          count_options_write();
        },
        doc.c_str());
  }
}

}  // namespace

void register_options(pyb::module_& m) {
  pyb::class_<Options> cls(m, "_Options");
  m.attr("Options") = cls;  // the same class under its public name
  cls.def(pyb::init<>(), "A record with the default options.");
  bool compared = false;
  jit::for_each_option_field([&](const auto& row) {
    if (row.codegen && !compared) {
      cls.def(
          "__eq__",
          [](const Options& self, const Options& other) { return self == other; },
          "Field-wise equality.");
      compared = true;
    }
    bind_field(cls, row);
  });
}

}  // namespace vor::py
