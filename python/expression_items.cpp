/*
 * Reads one Python argument into a flat vector of expression values plus its axes, and builds
 * Python objects of a given shape from such a vector. Reading settles the container first (an
 * Expression, a numpy array, an iterable, else a single value); elements that are not plain
 * numeric array data then pass through one element reader, which copies an Expression, makes a
 * literal or raises TypeError. Writing assumes the order reading produces, the last axis running
 * fastest, so the two must change together. Python objects are handled throughout, so the GIL must
 * be held.
 */
#include "python/expression_items.hpp"

#include <pybind11/numpy.h>

#include <format>

#include "python/pybind_internals.hpp"

namespace vor::py {
namespace {

std::string type_name(pyb::handle object) {
  return pyb::str(pyb::type::handle_of(object).attr("__qualname__")).cast<std::string>();
}

// Being noreturn, it can end a branch of read_value without a return after it.
[[noreturn, gnu::cold]] void refuse_element(pyb::handle item,
                                            std::string_view function,
                                            const std::string& where) {
  throw pyb::type_error(std::format(
      "{}: {} is a {}, not an Expression or a number", function, where, type_name(item)));
}

}  // namespace

// The pointer refers to the value inside `object`, so it must not outlive that object.
const PyExpression* expression_of(pyb::handle object) {
  // The exact class is checked first: a pointer comparison, then the held
  // value read in place (the sums of a million terms read one per term).
  static const auto* type = reinterpret_cast<PyTypeObject*>(pyb::type::of<PyExpression>().ptr());
  if (Py_TYPE(object.ptr()) == type)
    return internals::value_in_place<const PyExpression>(object.ptr());
  // Instances of subclasses miss the pointer comparison and are recognised here.
  if (!pyb::isinstance<PyExpression>(object)) return nullptr;
  return &object.cast<const PyExpression&>();
}

PyExpression read_value(pyb::handle item, std::string_view function, const std::string& where) {
  if (const PyExpression* e = expression_of(item)) return *e;
  // Text is never a number here, although float() would parse it.
  if (PyUnicode_Check(item.ptr()) || PyBytes_Check(item.ptr()) || PyByteArray_Check(item.ptr())) {
    refuse_element(item, function, where);
  }
  // Runs the object's own float conversion, so ints, bools and numpy scalars pass. -1.0 is both a
  // valid number and the error signal; only the pending error tells them apart.
  const double value = PyFloat_AsDouble(item.ptr());
  if (value == -1.0 && PyErr_Occurred()) {
    // The conversion's own error is dropped before the TypeError that names the element is thrown.
    PyErr_Clear();
    refuse_element(item, function, where);
  }
  return PyExpression::literal(value);
}

std::string element_name(std::string_view argument, const Items& items, std::size_t k) {
  if (items.form == Form::one) return std::string(argument);
  std::vector<pyb::ssize_t> index(items.shape.size());
  // Peels indices off from the last axis, the fastest in C order. For shape (2, 3) and k = 4: 4 %
  // 3 = 1 and k becomes 1, then 1 % 2 = 1, giving "[1, 1]". k must be below the product of the
  // extents, which also rules out a zero extent.
  for (std::size_t axis = items.shape.size(); axis-- > 0;) {
    const auto extent = static_cast<std::size_t>(items.shape[axis]);
    index[axis] = static_cast<pyb::ssize_t>(k % extent);
    k /= extent;
  }
  std::string text = std::string(argument) + "[";
  for (std::size_t axis = 0; axis < index.size(); ++axis) {
    text += std::format("{}{}", axis == 0 ? "" : ", ", index[axis]);
  }
  return text + "]";
}

Items read_items(pyb::handle object, std::string_view function, std::string_view argument) {
  Items items;
  if (expression_of(object) != nullptr) {
    items.values.push_back(*expression_of(object));
    return items;
  }
  const pyb::module_ numpy = pyb::module_::import("numpy");
  if (pyb::isinstance(object, numpy.attr("ndarray"))) {
    // Form and shape are set before any element is read, because element_name needs both to name a
    // refused element.
    items.form = Form::array;
    const auto array = pyb::reinterpret_borrow<pyb::array>(object);
    items.shape.assign(array.shape(), array.shape() + array.ndim());
    const char kind = array.dtype().kind();
    if (kind == 'O') {
      const pyb::list flat = array.attr("ravel")().attr("tolist")();
      items.values.reserve(flat.size());
      for (std::size_t k = 0; k < flat.size(); ++k) {
        const pyb::object item = flat[k];
        items.values.push_back(read_value(item, function, element_name(argument, items, k)));
      }
      return items;
    }
    // Only bool, signed, unsigned and floating dtypes go on; complex, text and date arrays stop
    // here rather than in a cast.
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
      throw pyb::type_error(
          std::format("{}: {} is an array of dtype {}, not of Expressions or "
                      "real numbers",
                      function,
                      argument,
                      pyb::str(array.dtype()).cast<std::string>()));
    }
    // astype keeps a Fortran-ordered array's memory layout by default, so the c_style request is
    // what makes data[k] element k in C order.
    const auto numbers = pyb::array_t<double, pyb::array::c_style | pyb::array::forcecast>::ensure(
        array.attr("astype")("float64"));
    const double* data = numbers.data();
    items.values.reserve(static_cast<std::size_t>(numbers.size()));
    for (pyb::ssize_t k = 0; k < numbers.size(); ++k) {
      items.values.push_back(PyExpression::literal(data[k]));
    }
    return items;
  }
  const bool text = PyUnicode_Check(object.ptr()) || PyBytes_Check(object.ptr()) ||
                    PyByteArray_Check(object.ptr());
  // Text is iterable too; sending it to read_value gets it refused whole instead of split into
  // characters.
  if (text || !pyb::isinstance<pyb::iterable>(object)) {
    items.values.push_back(read_value(object, function, std::string(argument)));
    return items;
  }
  items.form = Form::sequence;
  const pyb::list list(
      pyb::reinterpret_borrow<pyb::object>(object));  // the list itself, or a new one
  items.shape = {static_cast<pyb::ssize_t>(list.size())};
  items.values.reserve(list.size());
  for (std::size_t k = 0; k < list.size(); ++k) {
    const pyb::object item = list[k];  // owned: float() of an item may run Python code
    items.values.push_back(read_value(item, function, std::format("{}[{}]", argument, k)));
  }
  return items;
}

// `values` must hold as many elements as the product of `shape`. An empty shape outweighs the
// form, so a 0-d array comes back as the bare value.
pyb::object shaped(const std::vector<PyExpression>& values,
                   const std::vector<pyb::ssize_t>& shape,
                   Form form) {
  if (form == Form::one || shape.empty()) {
    return values.size() == 1 ? pyb::cast(values.front()) : pyb::cast(values);
  }
  if (form == Form::array) {
    const pyb::module_ numpy = pyb::module_::import("numpy");
    pyb::tuple axes(shape.size());
    for (std::size_t axis = 0; axis < shape.size(); ++axis) axes[axis] = pyb::int_(shape[axis]);
    auto array = pyb::reinterpret_steal<pyb::array>(
        numpy.attr("empty")(axes, pyb::arg("dtype") = "object").release());
    auto** data = static_cast<PyObject**>(array.mutable_data());
    for (std::size_t k = 0; k < values.size(); ++k) {
      // The array takes over the new reference; the one its slot held before is dropped in
      // exchange.
      PyObject* item = pyb::cast(values[k]).release().ptr();
      Py_XDECREF(data[k]);
      data[k] = item;
    }
    return array;
  }
  // Nested lists, the last axis innermost.
  std::size_t row = 1;
  // `row` is the number of values under one index of the first axis: for shape (2, 3) it is 3, so
  // i = 1 covers values 3 to 5. A zero inner extent gives empty inner lists.
  for (std::size_t axis = 1; axis < shape.size(); ++axis)
    row *= static_cast<std::size_t>(shape[axis]);
  std::vector<pyb::ssize_t> inner(shape.begin() + 1, shape.end());
  pyb::list result;
  for (pyb::ssize_t i = 0; i < shape[0]; ++i) {
    if (inner.empty()) {
      result.append(pyb::cast(values[static_cast<std::size_t>(i)]));
      continue;
    }
    const auto first =
        values.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(i) * row);
    result.append(shaped({first, first + static_cast<std::ptrdiff_t>(row)}, inner, form));
  }
  return result;
}

}  // namespace vor::py
