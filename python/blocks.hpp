// Result blocks and the run step shared by the evaluation methods and bound
// calls. A block is a numpy array seen as columns of `count` contiguous
// doubles: the points axis is always last, so one column is one cell.
//
// Shape rule: a block's own axes, with an outputs axis in front unless the
// equation has exactly one output, and a points axis last when the point is a
// batch.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <boost/container/static_vector.hpp>
#include <optional>
#include <span>
#include <vector>

#include "eval/dispatch.hpp"
#include "python/equation.hpp"
#include "python/points.hpp"
#include "python/recycled.hpp"

namespace vor::py {

using Shape = boost::container::static_vector<pyb::ssize_t, 4>;
using Columns = boost::container::small_vector<double*, 16>;
using Inputs = boost::container::small_vector<const double*, 32>;
using Array = pyb::array_t<double>;

// An uninitialised C-contiguous array of `shape` over memory it does not own
// (a capsule, its base, does): ndarray.resize refuses it, so pointers into
// it stay valid for as long as the array lives.
inline Array unowned_array(const Shape& shape) {
  std::size_t elements = 1;
  for (const pyb::ssize_t extent : shape) elements *= static_cast<std::size_t>(extent);
  void* memory = nullptr;
  const pyb::object owner = recycled_buffer(elements * sizeof(double), memory);
  return pyb::reinterpret_steal<Array>(
      array_view(pyb::dtype::of<double>(), {shape.data(), shape.size()}, memory, owner).release());
}

// A result block: an array of `shape`, seen as `columns` columns of `count`
// contiguous doubles (the points axis is last, so a column is one cell).
// A block made `unowned` has an unowned_array: bound calls keep their
// columns into it across calls.
struct Block {
  struct Unowned {};
  static constexpr Unowned unowned{};

  Block(const Shape& shape, std::size_t columns, std::size_t count)
      : Block(Array(std::vector<pyb::ssize_t>(shape.begin(), shape.end())), columns, count) {}
  Block(const Shape& shape, std::size_t columns, std::size_t count, Unowned)
      : Block(unowned_array(shape), columns, count) {}
  Block(Array made, std::size_t columns, std::size_t count) : array(std::move(made)) {
    double* data = array.mutable_data();
    // Sized once and filled by index (a push per column costs a capacity
    // check each, which shows at 10^4 and more columns).
    this->columns.resize(columns, boost::container::default_init);
    for (std::size_t j = 0; j < columns; ++j) this->columns[j] = data + j * count;
  }
  Array array;
  Columns columns;
};

// Zero-filled columns the sweep writes before they are spread.
struct CompressedColumns {
  CompressedColumns(std::size_t columns, std::size_t count) : values(columns * count, 0.0) {
    this->columns.resize(columns, boost::container::default_init);
    for (std::size_t j = 0; j < columns; ++j) this->columns[j] = values.data() + j * count;
  }
  std::vector<double> values;
  Columns columns;
};

inline Shape shape_of(const PyEquation& eq,
                      std::initializer_list<std::size_t> own,
                      const PointSet& point,
                      bool outputs_axis = true) {
  Shape shape;
  if (outputs_axis && eq.output_count() != 1)
    shape.push_back(static_cast<pyb::ssize_t>(eq.output_count()));
  for (std::size_t axis : own) shape.push_back(static_cast<pyb::ssize_t>(axis));
  if (point.batched) shape.push_back(static_cast<pyb::ssize_t>(point.count));
  return shape;
}

// The value block V: a float for one output at an unbatched point, else
// an array of shape_of(eq, {}, point) with one column per output.
//   Values values(eq, point);  // run into values.columns
//   return values.result();
struct Values {
  Values(const PyEquation& eq, const PointSet& point) {
    if (eq.output_count() == 1 && !point.batched) {
      columns.push_back(&scalar);
    } else {
      block.emplace(shape_of(eq, {}, point), eq.output_count(), point.count);
      columns = block->columns;
    }
  }
  pyb::object result() const { return block ? pyb::object(block->array) : pyb::float_(scalar); }

  double scalar = 0.0;
  std::optional<Block> block;
  Columns columns;
};

// The point x with the parameters' values p (None when not given) after it,
// read from `values` (made there only then), the caller's, which outlives
// the point. `packed`: a float64 vector may stay packed (PointSet::packed),
// for the evaluations that never read its columns; an equation without
// parameters converts exactly as before they existed.
inline PointSet point_of(const PyEquation& eq,
                         std::optional<PointSet>& values,
                         pyb::handle x,
                         pyb::handle p,
                         bool packed = false) {
  PointSet point;
  if (eq.parameter_count() == 0 && p.is_none()) {
    if (packed && convert_packed(point, x, eq.symbol_count())) return point;
    convert_point(point, x, eq.symbol_strings);
    return point;
  }
  convert_inputs(
      point, values.emplace(), x, p, eq.symbol_strings, eq.parameter_strings, eq.input_strings);
  return point;
}

// A direction over the symbols (never the parameters).
inline PointSet direction_of(const PyEquation& eq, pyb::handle v) {
  PointSet direction;
  convert_point(direction, v, eq.symbol_strings);
  return direction;
}

inline std::span<double* const> span(const Columns& columns) {
  return {columns.data(), columns.size()};
}

// The interpreter lock, as the evaluation code lets go of it (eval/unlock.hpp).
class InterpreterUnlock final : public rt::Unlock {
 public:
  void release() override { state_ = PyEval_SaveThread(); }
  void reacquire() override { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_ = nullptr;
};

// How `eq` runs its programs of `want` (eval/dispatch.hpp): on its threads,
// a single point of a remembering equation through its record of `want`,
// with `lock` released where the work is worth it.
inline rt::RunWith run_with(PyEquation& eq, Want want, rt::Unlock& lock) {
  rt::RunWith with{lock, eq.options.threads};
  if (eq.remembered) with.remembered = &(*eq.remembered)[static_cast<std::size_t>(want)];
  return with;
}

// Checks the columns and runs `program` as run_with says.
inline void run_prepared(PyEquation& eq,
                         const rt::PreparedProgram& program,
                         Want want,
                         std::span<const double* const> inputs,
                         std::size_t count,
                         const rt::OutputSpans& outputs) {
  rt::check_columns(program, inputs.size(), outputs);
  InterpreterUnlock unlock;
  rt::run_prepared(eq.plan, want, program, inputs, outputs, count, run_with(eq, want, unlock));
}

// Prepares the program of `want`, then run_prepared.
inline void run(PyEquation& eq,
                Want want,
                std::span<const double* const> inputs,
                std::size_t count,
                const rt::OutputSpans& outputs) {
  auto program = eq.prepare(want, count);  // held: a slot may be emptied while the sweep runs
  run_prepared(eq, *program, want, inputs, count, outputs);
}

}  // namespace vor::py
