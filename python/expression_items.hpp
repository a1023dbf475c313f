// Python arguments read as expression values, and results shaped like them,
// for the module functions that take many expressions at once (the
// derivatives, sum, dot, matvec):
//   * a numpy array of any shape: its elements in C order; an object array
//     holds Expressions or numbers, any other real dtype is numbers;
//   * any other iterable but str and bytes (a list, a tuple, a generator):
//     one axis;
//   * anything else: one value (an Expression or a number), no axis.
// A number is what float() takes without parsing text (int, bool, float and
// numpy's scalars); it becomes a literal. Anything else is a TypeError naming
// the function, the argument and the element ("gradient: xs[2] is a str ...").
//
//   Items xs = read_items(object, "gradient", "xs");
//   ... xs.values[k], element k in C order; xs.shape, xs.form ...
//   return shaped(results, xs.shape, xs.form);   // a list, an array or one value
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "python/expression.hpp"

namespace vor::py {

namespace pyb = pybind11;

enum class Form { one, sequence, array };

struct Items {
  std::vector<PyExpression> values;
  std::vector<pyb::ssize_t> shape;  // empty for one value
  Form form = Form::one;
};

// The Expression held by `object`, or nullptr when it is not one (no copy).
const PyExpression* expression_of(pyb::handle object);

// One element: an Expression or a number; `where` names it for the message.
PyExpression read_value(pyb::handle item, std::string_view function, const std::string& where);

Items read_items(pyb::handle object, std::string_view function, std::string_view argument);

// "xs" for one value, "xs[3]" for a sequence, "xs[1, 0]" for element 2 of a
// (2, 2) array.
std::string element_name(std::string_view argument, const Items& items, std::size_t k);

// The form of a result over the axes `shape` (several arguments' axes
// concatenated): an object array when `form` is array, nested lists when it
// is sequence, the one value when it is one (shape empty).
pyb::object shaped(const std::vector<PyExpression>& values,
                   const std::vector<pyb::ssize_t>& shape,
                   Form form);

// The wider of two arguments' forms: array over sequence over one.
inline Form wider(Form a, Form b) { return a > b ? a : b; }

}  // namespace vor::py
