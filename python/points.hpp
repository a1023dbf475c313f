// PointSet: a point or batch of points converted into input columns, one per
// symbol in symbol order, each `count` contiguous doubles. It owns what the
// columns point into: arrays it converted, scalars read from a dictionary, and
// a broadcast area where scalars are repeated `count` times.
//
// Accepted forms (S symbols):
//   {'x': 1.0, 'y': 2}            one point; floats and ints read directly
//   {'x': [1, 2, 3], 'y': 0.5}    three points; scalars broadcast
//   [1.0, 2.0] / array (S,)       one point
//   [[...n...], ...S rows]        n points (rows are symbols), batched
//
// An equation with parameters reads their columns after the symbols'
// (convert_inputs): p is a dict by parameter name, a vector of P values or a
// (P, m) array, or, with p None, a dict point x carries them by name. One
// point of either x or p serves every point of the other; otherwise their
// point counts agree.
//
//   PointSet point;
//   convert_point(point, x, eq.symbol_strings);
//   run(program, point.columns(), ...);
//   PointSet values;                             // outlives `point`, which reads it
//   convert_inputs(point, values, x, p, eq.symbol_strings, eq.parameter_strings,
//                  eq.input_strings);
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <boost/container/small_vector.hpp>
#include <span>
#include <string_view>
#include <vector>

namespace vor::py {

namespace pyb = pybind11;

struct PointSet {
  boost::container::small_vector<const double*, 16> inputs;
  std::size_t count = 1;
  bool batched = false;
  boost::container::small_vector<double, 16> scalars;
  boost::container::small_vector<pyb::object, 2> arrays;
  std::vector<double> broadcast;
  // Set by convert_packed alone: one point whose values lie side by side
  // here, in symbol order (held by `arrays`); `inputs` is then empty.
  const double* packed = nullptr;
  // Columns spread over every point from a single point (join_parameters).
  std::vector<double> spread;

  std::span<const double* const> columns() const noexcept { return {inputs.data(), inputs.size()}; }
};

// Converts a point argument over the symbols named in `names` (Python strs,
// in symbol order). Refuses with unknown_symbol (attribute `name`) or
// wrong_arity (`expected`, `supplied` and/or `name`, and a note), and raises
// TypeError for values that are not numbers (see checked_array); numpy's
// conversion errors propagate unchanged.
void convert_point(PointSet& point, pyb::handle argument, const pyb::tuple& names);

// Converts a point x and the parameters' values p (None: none given) into
// the symbols' columns followed by the parameters' (see the header); p is
// converted into `values`, which must outlive `point`. With no parameters
// and p None this is convert_point. Refusals are convert_point's; a missing
// or misshapen p gets a note naming the parameters, and point counts that
// neither agree nor are one refuse with wrong_arity.
void convert_inputs(PointSet& point,
                    PointSet& values,
                    pyb::handle x,
                    pyb::handle p,
                    const pyb::tuple& symbols,
                    const pyb::tuple& parameters,
                    const pyb::tuple& inputs);

// Joins the parameters' point set to `point` (the symbols'), spreading a
// single point of either over the other's points; wrong_arity when the
// counts neither agree nor are one. `point` reads `parameters`' columns
// from then on.
void join_parameters(PointSet& point, PointSet& parameters);

// The note a refusal over the parameters gets: which names p must supply.
std::string parameters_note(const pyb::tuple& parameters);

// Converts `argument` as a whole: a vector of `rows` values (one point) or a
// matrix of `rows` rows (a batch); anything else refuses with wrong_arity,
// whose note names what a row stands for (`per`: "symbol", "output").
// `names` names the rows in messages (symbols); null for weights.
void convert_array(PointSet& point,
                   pyb::handle argument,
                   std::size_t rows,
                   const pyb::tuple* names,
                   std::string_view per = "symbol");

// One point given as a float64 numpy vector of `rows` values, aligned and
// contiguous: read in place, no columns built (see PointSet::packed). False,
// with `point` untouched, for anything else (convert it as usual).
bool convert_packed(PointSet& point, pyb::handle argument, std::size_t rows);

// A point argument as a C-contiguous float64 array (the same object when it
// is one already). Values that are not numbers (None, strings, bytes, dates
// and durations, structured records, complex numbers with an imaginary part,
// object arrays holding any of these) raise TypeError naming the row's symbol
// (or weight, when `names` is null); numbers of every real dtype convert.
using PointArray = pyb::array_t<double, pyb::array::c_style | pyb::array::forcecast>;
PointArray checked_array(pyb::handle argument, std::size_t rows, const pyb::tuple* names);

}  // namespace vor::py
