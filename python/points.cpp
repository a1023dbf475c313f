#include "python/points.hpp"

#include <optional>

#include <pybind11/numpy.h>

#include "base/refusal.hpp"

namespace vor::py {
namespace {

using Array = pyb::array_t<double, pyb::array::c_style | pyb::array::forcecast>;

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
    if (values[i]->ndim() > 1) refuse(errc::wrong_arity);
    ++found;
  }
  if (found != static_cast<std::size_t>(PyDict_GET_SIZE(dict))) refuse(errc::unknown_symbol);
  if (found != symbols) refuse(errc::wrong_arity);

  point.batched = false;
  point.count = 1;
  std::size_t scalars = 0;
  for (const auto& value : values) {
    if (value->ndim() == 0) {
      ++scalars;
    } else if (!point.batched) {
      point.batched = true;
      point.count = static_cast<std::size_t>(value->shape(0));
    } else if (static_cast<std::size_t>(value->shape(0)) != point.count) {
      refuse(errc::wrong_arity);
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

void convert_array(PointSet& point, pyb::handle argument, std::size_t rows) {
  Array array(pyb::reinterpret_borrow<pyb::object>(argument));
  const auto ndim = array.ndim();
  if ((ndim != 1 && ndim != 2) || static_cast<std::size_t>(array.shape(0)) != rows) {
    refuse(errc::wrong_arity);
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
