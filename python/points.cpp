#include "python/points.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <format>
#include <optional>
#include <string>

#include "python/errors.hpp"
#include "python/pybind_internals.hpp"

namespace vor::py {
namespace {

using COrderDoubles = pyb::array_t<double, pyb::array::c_style | pyb::array::forcecast>;

std::string text_of(pyb::handle object) {
  return PyUnicode_Check(object.ptr()) ? object.cast<std::string>()
                                       : std::string(pyb::repr(object));
}

std::string symbol_of(const pyb::tuple& names, std::size_t i) { return text_of(names[i]); }

// Refusals of the dictionary form, with the symbol they concern.
[[noreturn, gnu::cold]] void refuse_unknown_key(PyObject* dict, const pyb::tuple& names) {
  std::string listed;
  for (std::size_t i = 0; i < names.size(); ++i)
    listed += (i > 0 ? ", " : "") + symbol_of(names, i);
  for (auto [key, value] : pyb::reinterpret_borrow<pyb::dict>(dict)) {
    const int known = PySequence_Contains(names.ptr(), key.ptr());
    if (known < 0) throw pyb::error_already_set();
    if (known == 0) {
      const std::string name = text_of(key);
      refuse_with(errc::unknown_symbol,
                  {{"name", name}},
                  std::format("{} is not a symbol; the symbols are: {}",
                              pyb::repr(key).cast<std::string>(),
                              listed.empty() ? "none" : listed));
    }
  }
  refuse(errc::unknown_symbol);
}

[[noreturn, gnu::cold]] void refuse_missing(PyObject* dict,
                                            const pyb::tuple& names,
                                            std::size_t found) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (PyDict_GetItemWithError(dict, PyTuple_GET_ITEM(names.ptr(), i)) == nullptr) {
      if (PyErr_Occurred()) throw pyb::error_already_set();
      refuse_with(
          errc::wrong_arity,
          {{"expected", names.size()}, {"supplied", found}, {"name", symbol_of(names, i)}},
          std::format("symbol '{}' has no value: expected {} values (one per symbol), got {}",
                      symbol_of(names, i),
                      names.size(),
                      found));
    }
  }
  refuse(errc::wrong_arity);
}

[[noreturn, gnu::cold]] void refuse_dimensions(const pyb::tuple& names,
                                               std::size_t i,
                                               pyb::ssize_t ndim) {
  refuse_with(errc::wrong_arity,
              {{"name", symbol_of(names, i)}},
              std::format("the value of '{}' has {} dimensions; a symbol takes a number or a "
                          "1-dimensional array of points",
                          symbol_of(names, i),
                          ndim));
}

[[noreturn, gnu::cold]] void refuse_length(const pyb::tuple& names,
                                           std::size_t i,
                                           std::size_t count,
                                           std::size_t length) {
  refuse_with(errc::wrong_arity,
              {{"expected", count}, {"supplied", length}, {"name", symbol_of(names, i)}},
              std::format("symbol '{}' has {} points, the symbols before it {}",
                          symbol_of(names, i),
                          length,
                          count));
}

[[noreturn, gnu::cold]] void refuse_shape(const COrderDoubles& array,
                                          std::size_t rows,
                                          std::string_view per) {
  std::string shape;
  for (pyb::ssize_t axis = 0; axis < array.ndim(); ++axis) {
    shape += std::format("{}{}", axis > 0 ? ", " : "", array.shape(axis));
  }
  if (array.ndim() == 1) shape += ",";
  const std::size_t supplied = array.ndim() == 0 ? 1 : static_cast<std::size_t>(array.shape(0));
  refuse_with(errc::wrong_arity,
              {{"expected", rows}, {"supplied", supplied}},
              std::format("expected shape ({0},) for one point or ({0}, n) for n points, one row "
                          "per {1}; got shape ({2})",
                          rows,
                          per,
                          shape));
}

// The direct form: a dict with exactly the symbols, every value a Python float
// or an int that converts. False (and no Python error) to fall back.
bool convert_direct(PointSet& point, PyObject* dict, const pyb::tuple& names) {
  const std::size_t symbols = names.size();
  if (static_cast<std::size_t>(PyDict_GET_SIZE(dict)) != symbols) return false;
  point.scalars.resize(symbols);
  for (std::size_t i = 0; i < symbols; ++i) {
    PyObject* value = PyDict_GetItemWithError(dict, PyTuple_GET_ITEM(names.ptr(), i));
    if (value == nullptr) {
      if (PyErr_Occurred()) throw pyb::error_already_set();
      return false;
    }
    if (PyFloat_Check(value)) {
      point.scalars[i] = PyFloat_AS_DOUBLE(value);
    } else if (PyLong_Check(value)) {
      double converted = PyLong_AsDouble(value);
      if (converted == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      point.scalars[i] = converted;
    } else {
      return false;
    }
  }
  point.inputs.resize(symbols);
  for (std::size_t i = 0; i < symbols; ++i) point.inputs[i] = &point.scalars[i];
  point.count = 1;
  point.batched = false;
  return true;
}

// --- refusing what is not a number ------------------------------------------
//
// numpy converts far more than numbers to float64: None becomes NaN, strings
// are parsed, datetimes give their tick counts, a complex value loses its
// imaginary part with only a warning. A point is meant to hold numbers, so a
// value is first taken as numpy sees it (no conversion yet) and refused with
// TypeError unless its dtype is boolean, integer or floating, complex with
// every imaginary part zero, or object holding only such numbers. These
// checks run only for values the direct path does not read.

std::string row_name(const pyb::tuple* names, std::size_t row) {
  if (names == nullptr) return std::format("weight {}", row);
  return std::format("symbol '{}'", pyb::str(names->operator[](row)).cast<std::string>());
}

[[noreturn, gnu::cold]] void refuse_value(const pyb::tuple* names,
                                          std::size_t row,
                                          pyb::handle value) {
  throw pyb::type_error(std::format("the value for {} is not a number (got {})",
                                    row_name(names, row),
                                    Py_TYPE(value.ptr())->tp_name));
}

// `value` as numpy sees it, with the dtype numpy infers: an array is itself.
pyb::array as_array(pyb::handle value) {
  auto raw = pyb::array::ensure(value);
  if (!raw) throw pyb::error_already_set();
  return raw;
}

bool is_real_kind(char kind) { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f'; }

// One element of an object array, or a bare scalar: a real number, or a
// complex one whose imaginary part is zero.
bool is_real_number(pyb::handle item) {
  PyObject* object = item.ptr();
  if (PyFloat_Check(object) || PyLong_Check(object)) return true;
  if (PyComplex_Check(object)) return PyComplex_ImagAsDouble(object) == 0.0;
  if (PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object)) return false;
  if (pyb::isinstance(item, pyb::module_::import("numpy").attr("generic"))) {
    const char kind = pyb::array::ensure(item).dtype().kind();
    if (kind == 'c') return item.attr("imag").cast<double>() == 0.0;
    return is_real_kind(kind);
  }
  return PyNumber_Check(object) != 0;
}

// `array` itself when its data is aligned for double, else an aligned copy.
// numpy keeps arrays that live at odd offsets of a buffer (arrays unpickled
// from a byte stream, views into records), and the sweeps load whole doubles.
PointArray aligned(PointArray array) {
  if (reinterpret_cast<std::uintptr_t>(array.data()) % alignof(double) == 0) return array;
  return PointArray(array.attr("copy")());
}

// `value` as a C-contiguous float64 array, after the checks above. `rows`
// elements of the flattened array go to each row (the symbol or weight the
// message names), counted from `first_row`.
PointArray numeric_array(pyb::handle value,
                         const pyb::array& raw,
                         const pyb::tuple* names,
                         std::size_t first_row,
                         std::size_t per_row) {
  const char kind = raw.dtype().kind();
  if (is_real_kind(kind)) return PointArray(raw);
  auto row_of = [&](std::size_t flat) { return first_row + (per_row == 0 ? 0 : flat / per_row); };
  if (kind == 'c') {
    auto imaginary = pyb::module_::import("numpy").attr("flatnonzero")(raw.attr("imag"));
    if (pyb::len(imaginary) != 0) {
      refuse_value(names, row_of(imaginary[pyb::int_(0)].cast<std::size_t>()), value);
    }
    return PointArray(raw.attr("real"));
  }
  // The elements of an object array, in flat order: the first that is not a
  // number is refused.
  auto check_elements = [&](const pyb::object& objects) {
    std::size_t flat = 0;
    for (pyb::handle item : objects.attr("ravel")()) {
      if (!is_real_number(item)) refuse_value(names, row_of(flat), item);
      ++flat;
    }
  };
  if (kind == 'O') {
    check_elements(raw);
    return PointArray(raw);
  }
  // A dtype that holds no numbers at all. For a sequence, numpy may have
  // turned numbers into text beside a string: name the row of the first
  // element that was not a number to begin with.
  if (!pyb::isinstance<pyb::array>(value)) {
    check_elements(pyb::module_::import("numpy").attr("array")(value, pyb::arg("dtype") = "O"));
  }
  refuse_value(names, first_row, value);
}

void convert_dict(PointSet& point, PyObject* dict, const pyb::tuple& names) {
  const std::size_t symbols = names.size();
  std::vector<std::optional<PointArray>> values(symbols);
  std::size_t found = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    PyObject* value = PyDict_GetItemWithError(dict, PyTuple_GET_ITEM(names.ptr(), i));
    if (value == nullptr) {
      if (PyErr_Occurred()) throw pyb::error_already_set();
      continue;
    }
    values[i].emplace(aligned(numeric_array(value, as_array(value), &names, i, 0)));
    if (values[i]->ndim() > 1) refuse_dimensions(names, i, values[i]->ndim());
    ++found;
  }
  if (found != static_cast<std::size_t>(PyDict_GET_SIZE(dict))) refuse_unknown_key(dict, names);
  if (found != symbols) refuse_missing(dict, names, found);

  point.batched = false;
  point.count = 1;
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const auto& value = values[i];
    if (value->ndim() == 0) {
      ++scalars;
    } else if (!point.batched) {
      point.batched = true;
      point.count = static_cast<std::size_t>(value->shape(0));
    } else if (static_cast<std::size_t>(value->shape(0)) != point.count) {
      refuse_length(names, i, point.count, static_cast<std::size_t>(value->shape(0)));
    }
  }
  if (point.batched) point.broadcast.assign(scalars * point.count, 0.0);
  point.inputs.resize(symbols);
  double* area = point.broadcast.data();
  for (std::size_t i = 0; i < symbols; ++i) {
    const double* data = values[i]->data();
    if (point.batched && values[i]->ndim() == 0) {
      std::fill_n(area, point.count, *data);
      data = area;
      area += point.count;
    }
    point.inputs[i] = data;
    point.arrays.push_back(std::move(*values[i]));
  }
}

}  // namespace

void convert_array(PointSet& point,
                   pyb::handle argument,
                   std::size_t rows,
                   const pyb::tuple* names,
                   std::string_view per) {
  PointArray array = checked_array(argument, rows, names);
  const auto ndim = array.ndim();
  if ((ndim != 1 && ndim != 2) || static_cast<std::size_t>(array.shape(0)) != rows) {
    refuse_shape(array, rows, per);
  }
  point.batched = ndim == 2;
  point.count = point.batched ? static_cast<std::size_t>(array.shape(1)) : 1;
  const double* data = array.data();
  point.inputs.resize(rows);
  for (std::size_t i = 0; i < rows; ++i) point.inputs[i] = data + i * point.count;
  point.arrays.push_back(std::move(array));
}

PointArray checked_array(pyb::handle argument, std::size_t rows, const pyb::tuple* names) {
  // A vector or a (rows, n) matrix: row r owns elements [r * n, (r + 1) * n).
  const pyb::array raw = as_array(argument);
  const std::size_t size = static_cast<std::size_t>(raw.size());
  const std::size_t per_row = rows == 0 ? 0 : std::max<std::size_t>(size / rows, 1);
  return aligned(numeric_array(argument, raw, names, 0, per_row));
}

bool convert_packed(PointSet& point, pyb::handle argument, std::size_t rows) {
  // The exact type only: a subclass (a matrix, a masked array) gets the
  // checks and conversion of its base class on the usual path.
  if (!internals::is_exact_array(argument.ptr())) return false;
  const auto& array = internals::array_fields(argument.ptr());
  constexpr int layout = internals::array_c_contiguous | internals::array_aligned;
  if (array.nd != 1 || static_cast<std::size_t>(array.dimensions[0]) != rows ||
      (array.flags & layout) != layout) {
    return false;
  }
  if (!internals::equivalent_dtypes(array.descr, pyb::dtype::of<double>().ptr())) return false;
  point.packed = reinterpret_cast<const double*>(array.data);
  point.count = 1;
  point.batched = false;
  point.arrays.push_back(pyb::reinterpret_borrow<pyb::object>(argument));
  return true;
}

std::string parameters_note(const pyb::tuple& parameters) {
  std::string listed;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    listed += (i > 0 ? ", " : "") + symbol_of(parameters, i);
  }
  return std::format(
      "the parameters are: {}; give p= as a dict by name, a vector of {} values (one per "
      "parameter, in the order of Equation.parameters) or a ({}, n) array, or give them by name "
      "in a dict point",
      listed.empty() ? "none" : listed,
      parameters.size(),
      parameters.size());
}

namespace {

// Runs `convert`; a refusal it raises gets `note` after its own.
template <class Convert>
void noting(const std::string_view note_prefix, const pyb::tuple& parameters, Convert&& convert) {
  try {
    convert();
  } catch (DetailedRefusal& refusal) {
    refusal.note += std::format("\n{}{}", note_prefix, parameters_note(parameters));
    throw;
  } catch (const Refusal& refusal) {
    throw DetailedRefusal(
        refusal.code(), {}, std::format("{}{}", note_prefix, parameters_note(parameters)));
  }
}

// Points `columns` at `count` copies each of their one value, kept in `area`.
void spread_over(std::span<const double*> columns, std::vector<double>& area, std::size_t count) {
  area.resize(columns.size() * count);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    double* column = area.data() + i * count;
    std::fill_n(column, count, *columns[i]);
    columns[i] = column;
  }
}

}  // namespace

void join_parameters(PointSet& point, PointSet& parameters) {
  const std::size_t points = point.count, values = parameters.count;
  if (points != values && points != 1 && values != 1) {
    refuse_with(errc::wrong_arity,
                {{"expected", points}, {"supplied", values}},
                std::format("p has {} points, x has {}: give as many, or one point of either to "
                            "serve every point of the other",
                            values,
                            points));
  }
  // A single point serves every point of the other, none included.
  const std::size_t count = points == 1 ? values : points;
  if (points != count) {
    spread_over({point.inputs.data(), point.inputs.size()}, point.spread, count);
  }
  if (values != count) {
    spread_over({parameters.inputs.data(), parameters.inputs.size()}, parameters.spread, count);
  }
  point.inputs.insert(point.inputs.end(), parameters.inputs.begin(), parameters.inputs.end());
  point.count = count;
  point.batched = point.batched || parameters.batched;
}

void convert_inputs(PointSet& point,
                    PointSet& values,
                    pyb::handle x,
                    pyb::handle p,
                    const pyb::tuple& symbols,
                    const pyb::tuple& parameters,
                    const pyb::tuple& inputs) {
  if (p.is_none()) {
    if (parameters.empty()) {
      convert_point(point, x, symbols);
    } else if (PyDict_Check(x.ptr())) {
      // The parameters by name beside the symbols: one dict over both.
      noting("", parameters, [&] { convert_point(point, x, inputs); });
    } else {
      refuse_with(errc::wrong_arity,
                  {{"expected", parameters.size()}, {"supplied", std::size_t{0}}},
                  "p is missing: " + parameters_note(parameters));
    }
    return;
  }
  // A float64 vector, aligned and contiguous, is read in place (a refit
  // loop's usual x and p): its columns are its elements.
  auto unpacked = [](PointSet& set, pyb::handle argument, std::size_t rows) {
    if (!convert_packed(set, argument, rows)) return false;
    set.inputs.resize(rows);
    for (std::size_t i = 0; i < rows; ++i) set.inputs[i] = set.packed + i;
    set.packed = nullptr;
    return true;
  };
  if (!unpacked(point, x, symbols.size())) convert_point(point, x, symbols);
  if (unpacked(values, p, parameters.size())) {
    join_parameters(point, values);
    return;
  }
  noting("in p: ", parameters, [&] {
    if (PyDict_Check(p.ptr())) {
      convert_point(values, p, parameters);
    } else {
      convert_array(values, p, parameters.size(), &parameters, "parameter");
    }
  });
  join_parameters(point, values);
}

void convert_point(PointSet& point, pyb::handle argument, const pyb::tuple& names) {
  if (PyDict_Check(argument.ptr())) {
    if (convert_direct(point, argument.ptr(), names)) return;
    convert_dict(point, argument.ptr(), names);
    return;
  }
  convert_array(point, argument, names.size(), &names);
}

}  // namespace vor::py
