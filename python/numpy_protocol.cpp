// numpy's comparisons and selects on Expressions: Expression.__array_ufunc__
// and __array_function__. numpy hands a call to them when one of its
// arguments is an Expression; the others may be numbers, arrays of numbers
// or object arrays of Expressions, broadcast as numpy broadcasts. They build
//   np.maximum / np.minimum       max / min (NaN wins)
//   np.fmax / np.fmin             max / min, taking the other operand where
//                                 one is NaN (two selects on x != x)
//   np.sign                       sign
//   np.clip(a, lo, hi)            min(max(a, lo), hi), a bound None left out
//   np.where(cond, x, y)          select(cond, x, y)
// element by element (numpy.frompyfunc), so a result holding an array is an
// object array and one of scalars is one Expression. Every other ufunc and
// array function goes on as numpy would without these methods, with the
// Expression as a zero-dimensional object array: np.sin(e) still calls
// e.sin(), A @ xs still multiplies and adds elements.
//
// A call whose arguments are all arrays (np.maximum(object_array, 0)) never
// reaches an Expression: numpy's own object loop compares elements, which
// bool() of an Expression refuses with its pointer to select. Passing a bound
// as an Expression (np.maximum(a, Expression(0.0))) or _vor.max makes nodes.
#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>

#include "base/lowering.hpp"
#include "python/expression.hpp"
#include "python/registration.hpp"

namespace vor::py {
namespace {

using E = const PyExpression&;

bool is_nan_free_literal(E e) { return !e.owner && !e.expr.failed && !std::isnan(e.expr.value); }

// x != x: 1 where x is NaN, else 0.
PyExpression is_nan(E x) {
  struct Build {
    PyExpression one() { return PyExpression::literal(1.0); }
    PyExpression unary(Op op, E a) { return py_unary(op, a); }
    PyExpression binary(Op op, E a, E b) { return py_binary(op, a, b); }
  } build;
  return lower(Operator::not_equal, x, x, build);
}

// fmax / fmin: `op` (max or min) unless an operand is NaN, then the other.
PyExpression ignoring_nan(Op op, E x, E y) {
  if (!x.owner && !y.owner && !x.expr.failed && !y.expr.failed) {
    return PyExpression::literal(op == Op::max ? std::fmax(x.expr.value, y.expr.value)
                                               : std::fmin(x.expr.value, y.expr.value));
  }
  PyExpression result = py_binary(op, x, y);
  if (!is_nan_free_literal(y)) result = py_ternary(Op::select, is_nan(y), x, result);
  if (!is_nan_free_literal(x)) result = py_ternary(Op::select, is_nan(x), y, result);
  return result;
}

PyExpression clipped(E a, const pyb::object& lo, const pyb::object& hi) {
  PyExpression result = a;
  if (!lo.is_none()) result = py_binary(Op::max, result, lo.cast<PyExpression>());
  if (!hi.is_none()) result = py_binary(Op::min, result, hi.cast<PyExpression>());
  return result;
}

// numpy.frompyfunc(function, arguments, 1), kept for the process, as the
// module's functions are.
pyb::handle element_loop(pyb::cpp_function function, int arguments) {
  return pyb::module_::import("numpy").attr("frompyfunc")(function, arguments, 1).release();
}

struct Loops {
  pyb::handle maximum, minimum, fmax, fmin, sign, select, clip;
};

Loops make_loops() {
  return Loops{
      element_loop(pyb::cpp_function([](E x, E y) { return py_binary(Op::max, x, y); }), 2),
      element_loop(pyb::cpp_function([](E x, E y) { return py_binary(Op::min, x, y); }), 2),
      element_loop(pyb::cpp_function([](E x, E y) { return ignoring_nan(Op::max, x, y); }), 2),
      element_loop(pyb::cpp_function([](E x, E y) { return ignoring_nan(Op::min, x, y); }), 2),
      element_loop(pyb::cpp_function([](E x) { return py_unary(Op::sign, x); }), 1),
      element_loop(pyb::cpp_function([](E c, E t, E f) { return py_ternary(Op::select, c, t, f); }),
                   3),
      element_loop(
          pyb::cpp_function([](E a, pyb::object lo, pyb::object hi) { return clipped(a, lo, hi); }),
          3),
  };
}

// Made once, on first use; importing numpy may let another thread run, so
// the first call is guarded by the binding layer's once, not a static's.
const Loops& loops() {
  PYBIND11_CONSTINIT static pyb::gil_safe_call_once_and_store<Loops> storage;
  return storage.call_once_and_store_result([] { return make_loops(); }).get_stored();
}

// The arguments with every Expression as a zero-dimensional object array.
pyb::tuple as_arrays(const pyb::args& arguments) {
  const pyb::module_ numpy = pyb::module_::import("numpy");
  pyb::tuple result(arguments.size());
  for (std::size_t k = 0; k < arguments.size(); ++k) {
    pyb::object item = arguments[k];
    if (pyb::isinstance<PyExpression>(item)) {
      pyb::object cell = numpy.attr("empty")(pyb::tuple(), pyb::arg("dtype") = "object");
      cell[pyb::tuple()] = item;
      item = cell;
    }
    result[k] = item;
  }
  return result;
}

pyb::object array_ufunc(const PyExpression&,  // refuses an instance never constructed
                        pyb::object ufunc,
                        const std::string& method,
                        pyb::args inputs,
                        pyb::kwargs options) {
  if (method == "__call__" && options.empty()) {
    const std::string name = pyb::str(ufunc.attr("__name__"));
    const Loops& loop = loops();
    pyb::handle element;
    if (name == "maximum" && inputs.size() == 2) element = loop.maximum;
    if (name == "minimum" && inputs.size() == 2) element = loop.minimum;
    if (name == "fmax" && inputs.size() == 2) element = loop.fmax;
    if (name == "fmin" && inputs.size() == 2) element = loop.fmin;
    if (name == "sign" && inputs.size() == 1) element = loop.sign;
    if (name == "clip" && inputs.size() == 3) element = loop.clip;
    if (element) return element(*inputs);
  }
  return ufunc.attr(method.c_str())(*as_arrays(inputs), **options);
}

pyb::object array_function(const PyExpression&,
                           pyb::object function,
                           pyb::object,
                           pyb::tuple arguments,
                           pyb::dict options) {
  const std::string name = pyb::str(function.attr("__name__"));
  const Loops& loop = loops();
  if (name == "where" && arguments.size() == 3 && options.empty()) {
    return loop.select(*arguments);
  }
  if (name == "clip" && arguments.size() >= 1 && arguments.size() <= 3) {
    // np.clip(a, a_min, a_max), the bounds also by keyword (a_min / min,
    // a_max / max); anything else numpy takes is left to numpy.
    pyb::object bounds[2] = {pyb::none(), pyb::none()};
    bool plain = true;
    for (std::size_t k = 1; k < arguments.size(); ++k) bounds[k - 1] = arguments[k];
    for (auto [key, value] : options) {
      const std::string word = pyb::str(key);
      if (word == "a_min" || word == "min") {
        bounds[0] = pyb::reinterpret_borrow<pyb::object>(value);
      } else if (word == "a_max" || word == "max") {
        bounds[1] = pyb::reinterpret_borrow<pyb::object>(value);
      } else {
        plain = false;
      }
    }
    if (plain) return loop.clip(arguments[0], bounds[0], bounds[1]);
  }
  return function.attr("_implementation")(*arguments, **options);
}

}  // namespace

void register_numpy_protocol(pyb::module_& m) {
  auto cls = pyb::reinterpret_borrow<pyb::class_<PyExpression>>(m.attr("Expression"));
  cls.def("__array_ufunc__",
          &array_ufunc,
          "numpy's ufunc protocol: np.maximum, np.minimum, np.fmax, np.fmin, np.sign and np.clip "
          "build max, min, select and sign nodes element by element; every other ufunc runs as "
          "on an object array holding the Expression.");
  cls.def("__array_function__",
          &array_function,
          "numpy's function protocol: np.where(cond, x, y) builds select nodes and np.clip max "
          "and min nodes, element by element; every other function runs as numpy's own.");
}

}  // namespace vor::py
