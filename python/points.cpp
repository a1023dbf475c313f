#include "python/points.hpp"

#include <format>
#include <optional>
#include <string>

#include <pybind11/numpy.h>

#include "python/errors.hpp"

namespace vor::py {
namespace {

using Array = pyb::array_t<double, pyb::array::c_style | pyb::array::forcecast>;

std::string text_of(pyb::handle object) {
  return PyUnicode_Check(object.ptr()) ? object.cast<std::string>() : std::string(pyb::repr(object));
}

std::string symbol_of(const pyb::tuple& names, std::size_t i) { return text_of(names[i]); }

// Refusals of the dictionary form, with the symbol they concern.
[[noreturn, gnu::cold]] void refuse_unknown_key(PyObject* dict, const pyb::tuple& names) {
  std::string listed;
  for (std::size_t i = 0; i < names.size(); ++i) listed += (i > 0 ? ", " : "") + symbol_of(names, i);
  for (auto [key, value] : pyb::reinterpret_borrow<pyb::dict>(dict)) {
    const int known = PySequence_Contains(names.ptr(), key.ptr());
    if (known < 0) throw pyb::error_already_set();
    if (known == 0) {
      const std::string name = text_of(key);
      refuse_with(errc::unknown_symbol, {{"name", name}},
                  std::format("{} is not a symbol; the symbols are: {}", pyb::repr(key).cast<std::string>(),
                              listed.empty() ? "none" : listed));
    }
  }
  refuse(errc::unknown_symbol);
}

[[noreturn, gnu::cold]] void refuse_missing(PyObject* dict, const pyb::tuple& names, std::size_t found) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (PyDict_GetItemWithError(dict, PyTuple_GET_ITEM(names.ptr(), i)) == nullptr) {
      if (PyErr_Occurred()) throw pyb::error_already_set();
      refuse_with(errc::wrong_arity,
                  {{"expected", names.size()}, {"supplied", found}, {"name", symbol_of(names, i)}},
                  std::format("symbol '{}' has no value: expected {} values (one per symbol), got {}",
                              symbol_of(names, i), names.size(), found));
    }
  }
  refuse(errc::wrong_arity);
}

[[noreturn, gnu::cold]] void refuse_dimensions(const pyb::tuple& names, std::size_t i, pyb::ssize_t ndim) {
  refuse_with(errc::wrong_arity, {{"name", symbol_of(names, i)}},
              std::format("the value of '{}' has {} dimensions; a symbol takes a number or a "
                          "1-dimensional array of points",
                          symbol_of(names, i), ndim));
}

[[noreturn, gnu::cold]] void refuse_length(const pyb::tuple& names, std::size_t i, std::size_t count,
                                           std::size_t length) {
  refuse_with(errc::wrong_arity,
              {{"expected", count}, {"supplied", length}, {"name", symbol_of(names, i)}},
              std::format("symbol '{}' has {} points, the symbols before it {}", symbol_of(names, i),
                          length, count));
}

[[noreturn, gnu::cold]] void refuse_shape(const Array& array, std::size_t rows, std::string_view per) {
  std::string shape;
  for (pyb::ssize_t axis = 0; axis < array.ndim(); ++axis) {
    shape += std::format("{}{}", axis > 0 ? ", " : "", array.shape(axis));
  }
  if (array.ndim() == 1) shape += ",";
  const std::size_t supplied = array.ndim() == 0 ? 1 : static_cast<std::size_t>(array.shape(0));
  refuse_with(errc::wrong_arity, {{"expected", rows}, {"supplied", supplied}},
              std::format("expected shape ({0},) for one point or ({0}, n) for n points, one row "
                          "per {1}; got shape ({2})",
                          rows, per, shape));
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

void convert_dict(PointSet& point, PyObject* dict, const pyb::tuple& names) {
  const std::size_t symbols = names.size();
  std::vector<std::optional<Array>> values(symbols);
  std::size_t found = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    PyObject* value = PyDict_GetItemWithError(dict, PyTuple_GET_ITEM(names.ptr(), i));
    if (value == nullptr) {
      if (PyErr_Occurred()) throw pyb::error_already_set();
      continue;
    }
    values[i].emplace(pyb::reinterpret_borrow<pyb::object>(value));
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

void convert_array(PointSet& point, pyb::handle argument, std::size_t rows, std::string_view per) {
  Array array(pyb::reinterpret_borrow<pyb::object>(argument));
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

void convert_point(PointSet& point, pyb::handle argument, const pyb::tuple& names) {
  if (PyDict_Check(argument.ptr())) {
    if (convert_direct(point, argument.ptr(), names)) return;
    convert_dict(point, argument.ptr(), names);
    return;
  }
  convert_array(point, argument, names.size());
}

}  // namespace vor::py
