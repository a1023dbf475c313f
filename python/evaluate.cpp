// The evaluation methods of Equation: values, gradient, Jacobian, Hessian and
// the directional products. Each converts its point (and direction), prepares
// the program of one kind of result, creates the result arrays by the shape
// rule, runs the program with the interpreter lock released, and spreads
// compressed derivative columns into the dense arrays.
//
// At a single point the program runs into the equation's one-point columns
// (python/one_point.hpp) instead. A result that is one group of cells as
// they stand (values, products, a sparse result's data, a Jacobian or
// gradient whose pattern stores every entry) is an array viewing those
// cells, or a copy of them while the equation must keep the set free for the
// next call (one_point.hpp, invariant 5); dense Jacobians of other patterns
// and dense Hessians are spread from them. Nothing else is allocated beyond
// the results themselves.
//
// A value with no axes at all is returned as a float.
#include "python/evaluate.hpp"

#include <algorithm>
#include <cassert>
#include <format>
#include <memory>
#include <optional>
#include <vector>

#include "base/refusal.hpp"
#include "python/blocks.hpp"
#include "python/errors.hpp"
#include "python/method_entries.hpp"
#include "python/points.hpp"
#include "python/recycled.hpp"
#include "python/sparse.hpp"
#include "python/weighted.hpp"

namespace vor::py {
namespace {

// The point columns followed by the direction columns.
Inputs with_direction(const PointSet& point, const PointSet& direction) {
  if (direction.count != point.count) {
    refuse_with(errc::wrong_direction,
                {{"expected", point.count}, {"supplied", direction.count}},
                std::format("the direction has {} point{}, the point {}",
                            direction.count,
                            direction.count == 1 ? "" : "s",
                            point.count));
  }
  Inputs inputs(point.inputs.begin(), point.inputs.end());
  inputs.insert(inputs.end(), direction.inputs.begin(), direction.inputs.end());
  return inputs;
}

// `points`: the evaluation's, so that the program is prepared for them.
std::size_t group_size(PyEquation& eq, Want want, std::size_t group, std::size_t points) {
  return eq.prepare(want, points)->program->group_sizes()[group];
}

[[maybe_unused]] std::size_t shape_size(const Shape& shape) {
  std::size_t size = 1;
  for (pyb::ssize_t extent : shape) size *= static_cast<std::size_t>(extent);
  return size;
}

// A result array of `shape`, from recycled memory when large.
Array result_array(const Shape& shape) {
  return recycled<double>(std::span<const pyb::ssize_t>(shape.data(), shape.size()));
}

// A single-point evaluation of `want` (or of `program`, the multi-output
// Hessian program) run into the equation's one-point columns, which it holds
// until destroyed. `layout` orders a one-output Hessian's second group.
class OnePoint {
 public:
  OnePoint(PyEquation& eq,
           Want want,
           const PointSet& point,
           const rt::HessianLayout* layout = nullptr,
           std::shared_ptr<const rt::PreparedProgram> program = nullptr)
      : program_(program ? std::move(program) : eq.prepare(want)),
        lease_(eq.one_point[static_cast<std::size_t>(want)], program_->program, layout) {
    const auto inputs = point.packed ? lease_.place(point.packed) : point.columns();
    run_prepared(eq, *program_, want, inputs, 1, lease_.outputs());
  }
  // With explicit input columns: the point's followed by a direction's.
  OnePoint(PyEquation& eq, Want want, std::span<const double* const> inputs)
      : program_(eq.prepare(want)),
        lease_(eq.one_point[static_cast<std::size_t>(want)], program_->program, nullptr) {
    run_prepared(eq, *program_, want, inputs, 1, lease_.outputs());
  }
  rt::OutputSpans columns() const { return lease_.outputs(); }
  const double* group(std::size_t g) const { return lease_.group(g); }
  std::size_t size(std::size_t g) const { return lease_.size(g); }

  // An array of `shape` holding the cells of `group`: viewing them in place
  // when the lease shares its cells (the set is then not lent again while the
  // array lives), else a new array holding a copy.
  Array cells(const Shape& shape, std::size_t group) const {
    assert(shape_size(shape) == size(group));
    if (!lease_.shares()) {
      Array array = result_array(shape);
      std::copy_n(lease_.group(group), size(group), array.mutable_data());
      return array;
    }
    return pyb::reinterpret_steal<Array>(
        lease_.view(std::span<const pyb::ssize_t>(shape.data(), shape.size()), group).release());
  }
  // The values as Values::result gives them.
  pyb::object values(const PyEquation& eq, const PointSet& point) const {
    if (eq.output_count() == 1 && !point.batched) return pyb::float_(*lease_.group(0));
    return cells(shape_of(eq, {}, point), 0);
  }
  // The dense Jacobian (the gradient of one output): the first-order cells
  // themselves when the pattern stores every entry (its entries are then the
  // dense block in row-major order), else spread from them.
  Array jacobian(PyEquation& eq, const PointSet& point) const {
    const rt::SparsePattern& pattern = eq.plan.jacobian().pattern;
    const Shape shape = shape_of(eq, {eq.symbol_count()}, point);
    if (pattern.col.size() == (pattern.rowptr.size() - 1) * pattern.columns) {
      return cells(shape, 1);
    }
    Array jacobian = result_array(shape);
    rt::scatter_jacobian(pattern, columns().first, jacobian.mutable_data(), 1);
    return jacobian;
  }

 private:
  std::shared_ptr<const rt::PreparedProgram> program_;  // held while the sweep runs
  OnePointLease lease_;
};

pyb::object evaluate(PyEquation& eq, pyb::handle x, pyb::handle p) {
  std::optional<PointSet> p_columns;  // p's columns, read by the point
  PointSet point = point_of(eq, p_columns, x, p, true);
  if (point.count == 1) return OnePoint(eq, Want::value, point).values(eq, point);
  Values values(eq, point);
  run(eq, Want::value, point.columns(), point.count, {span(values.columns), {}, {}});
  return values.result();
}

pyb::object gradient_or_jacobian(PyEquation& eq, pyb::handle x, pyb::handle p, Want want) {
  std::optional<PointSet> p_columns;  // p's columns, read by the point
  PointSet point = point_of(eq, p_columns, x, p, true);
  const std::size_t symbols = eq.symbol_count();
  if (point.count == 1) {
    const OnePoint run(eq, want, point);
    Array jacobian = run.jacobian(eq, point);
    if (want != Want::jacobian) return jacobian;
    return pyb::make_tuple(run.values(eq, point), jacobian);
  }
  // The first-order columns straight into the dense block: stored entry k
  // is cell (row, col[k]), and the cells outside the pattern are zeroed, as
  // scatter_jacobian would spread them, without the copy.
  const rt::SparsePattern& pattern = eq.plan.jacobian().pattern;
  const std::size_t count = point.count;
  Block jacobian(shape_of(eq, {symbols}, point), 0, count);
  double* dense = jacobian.array.mutable_data();
  Columns first;
  first.resize(pattern.col.size(), boost::container::default_init);
  std::vector<bool> stored((pattern.rowptr.size() - 1) * symbols, false);
  for (std::size_t row = 0; row + 1 < pattern.rowptr.size(); ++row) {
    for (std::size_t k = pattern.rowptr[row]; k < pattern.rowptr[row + 1]; ++k) {
      const std::size_t cell = row * symbols + pattern.col[k];
      first[k] = dense + cell * count;
      stored[cell] = true;
    }
  }
  for (std::size_t cell = 0; cell < stored.size(); ++cell) {
    if (!stored[cell]) std::fill_n(dense + cell * count, count, 0.0);
  }
  std::optional<Values> values;
  rt::OutputSpans outputs{{}, span(first), {}};
  if (want == Want::jacobian) {
    values.emplace(eq, point);
    outputs.value = span(values->columns);
  }
  run(eq, want, point.columns(), count, outputs);
  if (!values) return jacobian.array;
  return pyb::make_tuple(values->result(), jacobian.array);
}

// The stored entries only: the first-order columns are the rows of the data.
pyb::object sparse_jacobian(PyEquation& eq, pyb::handle x, pyb::handle p) {
  import_scipy();
  std::optional<PointSet> p_columns;  // p's columns, read by the point
  PointSet point = point_of(eq, p_columns, x, p, true);
  const rt::SparsePattern& pattern = eq.plan.jacobian().pattern;
  const std::size_t entries = pattern.col.size();
  if (point.count == 1) {
    const OnePoint run(eq, Want::jacobian, point);
    Array data = run.cells(data_shape(entries, point), 1);
    return pyb::make_tuple(
        run.values(eq, point),
        point.batched ? pyb::object(data) : csr(pattern, data, &eq.jacobian_indices));
  }
  Block data(data_shape(entries, point), entries, point.count);
  Values values(eq, point);
  run(eq,
      Want::jacobian,
      point.columns(),
      point.count,
      {span(values.columns), span(data.columns), {}});
  return pyb::make_tuple(values.result(),
                         point.batched ? pyb::object(data.array) : csr(pattern, data.array));
}

pyb::object hessian_of_one(PyEquation& eq, const PointSet& point) {
  const std::size_t symbols = eq.symbol_count();
  if (point.count == 1) {
    const OnePoint run(eq, Want::hessian, point, &eq.plan.hessian_layout());
    Array gradient = run.jacobian(eq, point);
    Array hessian = result_array(shape_of(eq, {symbols, symbols}, point));
    rt::scatter_hessian(
        eq.plan.hessians().front(), symbols, run.columns().second, hessian.mutable_data(), 1);
    return pyb::make_tuple(run.values(eq, point), gradient, hessian);
  }
  CompressedColumns first(group_size(eq, Want::hessian, 1, point.count), point.count);
  CompressedColumns second(group_size(eq, Want::hessian, 2, point.count), point.count);
  Values values(eq, point);
  run(eq,
      Want::hessian,
      point.columns(),
      point.count,
      {span(values.columns), span(first.columns), span(second.columns)});
  Block gradient(shape_of(eq, {symbols}, point), 0, point.count);
  Block hessian(shape_of(eq, {symbols, symbols}, point), 0, point.count);
  rt::scatter_jacobian(
      eq.plan.jacobian().pattern, span(first.columns), gradient.array.mutable_data(), point.count);
  rt::scatter_hessian(eq.plan.hessians().front(),
                      symbols,
                      span(second.columns),
                      hessian.array.mutable_data(),
                      point.count);
  return pyb::make_tuple(values.result(), gradient.array, hessian.array);
}

// Several outputs, one point: one pass over a program holding every output's
// value, gradient and compressed Hessian, through the common run path (the
// remembered record of Hessians when the equation remembers). A multi-output
// equation has no other Hessian program, so that record is its own. Returns
// the program's value group: the roots, then per output (from
// multi.offsets[o]) its partials, compressed cells and zero.
OnePoint multi_hessian_pass(PyEquation& eq, const PointSet& point) {
  if (point.count != 1) refuse(errc::wrong_column_count);
  return OnePoint(eq,
                  Want::hessian,
                  point,
                  nullptr,
                  eq.plan.multi_hessian(eq.options.codegen.contract).program);
}

Array batched_array(Shape shape, const PointSet& point) {
  if (point.batched) shape.push_back(1);
  return Array(std::vector<pyb::ssize_t>(shape.begin(), shape.end()));
}

// The values (outputs) and gradients (outputs, S) read from a multi-output pass:
// each output's partials cover its support, the rest of its row is zero.
std::pair<Array, Array> values_and_gradients(PyEquation& eq,
                                             const PointSet& point,
                                             const double* nodes) {
  const rt::MultiHessian& multi = eq.plan.multi_hessian(eq.options.codegen.contract);
  const std::size_t outputs = eq.output_count(), symbols = eq.symbol_count();
  const auto r = static_cast<pyb::ssize_t>(outputs), s = static_cast<pyb::ssize_t>(symbols);
  Array values = batched_array({r}, point), gradients = batched_array({r, s}, point);
  const auto& plans = eq.plan.hessians();
  double* rows = gradients.mutable_data();
  std::fill_n(rows, outputs * symbols, 0.0);
  for (std::size_t o = 0; o < outputs; ++o) {
    values.mutable_data()[o] = nodes[o];
    const std::vector<std::uint32_t>& support = plans[o].support;
    for (std::size_t t = 0; t < support.size(); ++t) {
      rows[o * symbols + support[t]] = nodes[multi.offsets[o] + t];
    }
  }
  return {std::move(values), std::move(gradients)};
}

pyb::object hessian_of_many(PyEquation& eq, const PointSet& point) {
  const OnePoint pass = multi_hessian_pass(eq, point);
  const rt::MultiHessian& multi = eq.plan.multi_hessian(eq.options.codegen.contract);
  const auto& plans = eq.plan.hessians();
  const std::size_t outputs = eq.output_count(), symbols = eq.symbol_count();
  auto [values, gradients] = values_and_gradients(eq, point, pass.group(0));
  const auto r = static_cast<pyb::ssize_t>(outputs), s = static_cast<pyb::ssize_t>(symbols);
  Array hessians = batched_array({r, s, s}, point);
  for (std::size_t o = 0; o < outputs; ++o) {
    // The output's compressed cells follow its partials: its second group.
    const auto second = pass.columns().value.subspan(multi.offsets[o] + plans[o].support.size(),
                                                     plans[o].compressed.size());
    rt::scatter_hessian(
        plans[o], symbols, second, hessians.mutable_data() + o * symbols * symbols, 1);
  }
  return pyb::make_tuple(values, gradients, hessians);
}

// One output: the compressed cells are written straight into the data in the
// layout's order (at one point, into the one-point cells the data is copied
// from); the gradient stays dense.
pyb::object sparse_hessian_of_one(PyEquation& eq, const PointSet& point) {
  const std::size_t symbols = eq.symbol_count();
  const rt::HessianLayout& layout = eq.plan.hessian_layout();
  if (point.count == 1) {
    const OnePoint run(eq, Want::hessian, point, &layout);
    Array gradient = run.jacobian(eq, point);
    Array data = run.cells(data_shape(layout.cell.size(), point), 2);
    return pyb::make_tuple(
        run.values(eq, point),
        gradient,
        point.batched ? pyb::object(data) : csr(layout.pattern, data, &eq.hessian_indices));
  }
  CompressedColumns first(group_size(eq, Want::hessian, 1, point.count), point.count);
  Block data(data_shape(layout.cell.size(), point), 0, point.count);
  const Columns second = hessian_columns(layout, data.array.mutable_data(), point.count);
  Values values(eq, point);
  run(eq,
      Want::hessian,
      point.columns(),
      point.count,
      {span(values.columns), span(first.columns), span(second)});
  Block gradient(shape_of(eq, {symbols}, point), 0, point.count);
  rt::scatter_jacobian(
      eq.plan.jacobian().pattern, span(first.columns), gradient.array.mutable_data(), point.count);
  pyb::object hessian = point.batched ? pyb::object(data.array) : csr(layout.pattern, data.array);
  return pyb::make_tuple(values.result(), gradient.array, hessian);
}

// Several outputs, one point: the dense path's values and gradients, and per
// output its stored Hessian entries (a list of csr_arrays, or of (entries, 1)
// data arrays for a batch of one).
pyb::object sparse_hessian_of_many(PyEquation& eq, const PointSet& point) {
  const OnePoint pass = multi_hessian_pass(eq, point);
  const double* nodes = pass.group(0);
  const rt::MultiHessian& multi = eq.plan.multi_hessian(eq.options.codegen.contract);
  const auto& plans = eq.plan.hessians();
  auto [values, gradients] = values_and_gradients(eq, point, nodes);
  pyb::list hessians;
  for (std::size_t o = 0; o < eq.output_count(); ++o) {
    const rt::HessianLayout layout = eq.plan.hessian_layout(o);
    const double* compressed = nodes + multi.offsets[o] + plans[o].support.size();
    Block data(data_shape(layout.cell.size(), point), 0, 1);
    double* out = data.array.mutable_data();
    for (std::size_t k = 0; k < layout.cell.size(); ++k) out[k] = compressed[layout.cell[k]];
    hessians.append(point.batched ? pyb::object(data.array) : csr(layout.pattern, data.array));
  }
  return pyb::make_tuple(values, gradients, hessians);
}

pyb::object jacobian(PyEquation& eq, pyb::handle x, pyb::handle sparse, pyb::handle p) {
  if (sparse_flag(sparse)) return sparse_jacobian(eq, x, p);
  return gradient_or_jacobian(eq, x, p, Want::jacobian);
}

pyb::object gradient(PyEquation& eq, pyb::handle x, pyb::handle p) {
  return gradient_or_jacobian(eq, x, p, Want::gradient);
}

pyb::object hessian(PyEquation& eq, pyb::handle x, pyb::handle sparse_argument, pyb::handle p) {
  const bool sparse = sparse_flag(sparse_argument);
  if (sparse) import_scipy();
  std::optional<PointSet> p_columns;  // p's columns, read by the point
  PointSet point = point_of(eq, p_columns, x, p, true);
  if (eq.output_count() == 1)
    return sparse ? sparse_hessian_of_one(eq, point) : hessian_of_one(eq, point);
  return sparse ? sparse_hessian_of_many(eq, point) : hessian_of_many(eq, point);
}

// hessian() with its keywords: weights (None: per output, as above) and the
// triangle of a sparse result.
pyb::object hessian_with(PyEquation& eq,
                         pyb::handle x,
                         pyb::handle sparse_argument,
                         pyb::handle p,
                         pyb::handle weights,
                         pyb::handle triangle_argument) {
  const bool sparse = sparse_flag(sparse_argument);
  const rt::Triangle triangle = triangle_of(triangle_argument);
  if (triangle != rt::Triangle::both && !sparse) {
    throw pyb::value_error("triangle applies to sparse Hessians (sparse=True)");
  }
  if (!weights.is_none()) return weighted_hessian(eq, x, p, weights, sparse, triangle);
  return hessian_triangle(eq, hessian(eq, x, sparse_argument, p), triangle);
}

pyb::object jvp(PyEquation& eq, pyb::handle v, pyb::handle x, pyb::handle p) {
  std::optional<PointSet> p_columns;  // p's columns, read by the point
  PointSet point = point_of(eq, p_columns, x, p);
  PointSet direction = direction_of(eq, v);
  if (point.count == 1) {
    const OnePoint run(eq, Want::jvp, with_direction(point, direction));
    return pyb::make_tuple(run.values(eq, point), run.cells(shape_of(eq, {}, point), 1));
  }
  const std::size_t columns = group_size(eq, Want::jvp, 1, point.count);
  Block product(shape_of(eq, {}, point), columns, point.count);
  Values values(eq, point);
  Inputs inputs = with_direction(point, direction);
  run(eq, Want::jvp, inputs, point.count, {span(values.columns), span(product.columns), {}});
  return pyb::make_tuple(values.result(), product.array);
}

pyb::object vjp(PyEquation& eq, pyb::handle w, pyb::handle x, pyb::handle p) {
  std::optional<PointSet> p_columns;  // p's columns, read by the point
  PointSet point = point_of(eq, p_columns, x, p);
  PointSet weights;
  convert_array(weights, w, eq.output_count(), nullptr, "output");
  if (point.count == 1) {
    const OnePoint run(eq, Want::vjp, with_direction(point, weights));
    return pyb::make_tuple(run.values(eq, point),
                           run.cells(shape_of(eq, {eq.symbol_count()}, point, false), 1));
  }
  const std::size_t columns = group_size(eq, Want::vjp, 1, point.count);
  Block product(shape_of(eq, {eq.symbol_count()}, point, false), columns, point.count);
  Values values(eq, point);
  Inputs inputs = with_direction(point, weights);
  run(eq, Want::vjp, inputs, point.count, {span(values.columns), span(product.columns), {}});
  return pyb::make_tuple(values.result(), product.array);
}

pyb::object hvp(PyEquation& eq, pyb::handle v, pyb::handle x, pyb::handle p);

// hvp() with weights: (values, w^T J, H v) for any number of outputs.
pyb::object hvp_with(
    PyEquation& eq, pyb::handle v, pyb::handle x, pyb::handle p, pyb::handle weights) {
  if (!weights.is_none()) return weighted_hvp(eq, v, x, p, weights);
  return hvp(eq, v, x, p);
}

pyb::object hvp(PyEquation& eq, pyb::handle v, pyb::handle x, pyb::handle p) {
  if (eq.output_count() != 1) refuse(errc::not_univariate);
  PointSet direction = direction_of(eq, v);
  std::optional<PointSet> p_columns;  // p's columns, read by the point
  PointSet point = point_of(eq, p_columns, x, p);
  const std::size_t symbols = eq.symbol_count();
  if (point.count == 1) {
    const OnePoint run(eq, Want::hvp, with_direction(point, direction));
    return pyb::make_tuple(run.values(eq, point),
                           run.jacobian(eq, point),
                           run.cells(shape_of(eq, {symbols}, point, false), 2));
  }
  CompressedColumns first(group_size(eq, Want::hvp, 1, point.count), point.count);
  Block gradient(shape_of(eq, {symbols}, point), 0, point.count);
  Block product(shape_of(eq, {symbols}, point, false),
                group_size(eq, Want::hvp, 2, point.count),
                point.count);
  Values values(eq, point);
  Inputs inputs = with_direction(point, direction);
  run(eq,
      Want::hvp,
      inputs,
      point.count,
      {span(values.columns), span(first.columns), span(product.columns)});
  rt::scatter_jacobian(
      eq.plan.jacobian().pattern, span(first.columns), gradient.array.mutable_data(), point.count);
  return pyb::make_tuple(values.result(), gradient.array, product.array);
}

}  // namespace

// The point forms and shape rule every evaluation method shares.
#define VOR_POINTS_DOC                                                                            \
  "\n\nx: a dict by symbol name (numbers, or 1-dimensional arrays of n points with numbers "      \
  "broadcast), a sequence or array of shape (S,) for one point, or of shape (S, n) for n points " \
  "(rows are symbols, in the order of Equation.symbols). Results put an outputs axis first when " \
  "the equation has several outputs and a points axis of length n last for a batch. Refuses "     \
  "with wrong_arity (a missing symbol or a wrong shape; attributes expected, supplied) and "      \
  "unknown_symbol (attribute name); numpy's conversion errors propagate.\n\np: the parameters' "  \
  "values (Equation.parameters), keyword only: a dict by parameter name, a vector of P values "   \
  "(one point) or a (P, m) array (m points); with p left out a dict x may carry them by name. "   \
  "One point of x serves every point of p and one point of p every point of x; otherwise the "    \
  "point counts agree (wrong_arity). A missing or misshapen p refuses as a wrong point does, "    \
  "with a note naming the parameters."

constexpr const char* evaluate_doc =
    "The values at x: a float for one output at one point, else an array of shape (outputs,), "
    "(n,) or (outputs, n)." VOR_POINTS_DOC;
constexpr const char* jacobian_doc =
    "(values, J): the values as __call__ returns them and J[o, i] = d output o / d symbol i, of "
    "shape (S,) or (outputs, S), with a trailing points axis for a batch. sparse=True (a bool): "
    "J is a scipy csr_array (outputs, S) holding the structural non-zeros of jacobian_sparsity, "
    "or for a batch their data, shape (nnz, n)." VOR_POINTS_DOC;
constexpr const char* gradient_doc =
    "J alone, as jacobian() returns it: (S,) for one output, (outputs, S) for several, with a "
    "trailing points axis for a batch." VOR_POINTS_DOC;
constexpr const char* hessian_doc =
    "(values, G, H): one output gives the value, gradient (S,) and Hessian (S, S), with a "
    "trailing points axis for a batch; several outputs give shapes (outputs,), (outputs, S) and "
    "(outputs, S, S) at one point (a trailing axis of 1 for an (S, 1) array) and refuse a batch "
    "of more than one point with wrong_column_count. sparse=True (a bool): H is a scipy "
    "csr_array (S, S) with the pattern of hessian_sparsity(o), a list of them for several "
    "outputs, or for a batch their data, shape (nnz, n). triangle=\"lower\" or \"upper\" "
    "(sparse only) stores that triangle alone (hessian_sparsity(o, triangle)). weights=w (an "
    "array (outputs,) serving every point, or (outputs, n)): (values, J, H) with J the Jacobian "
    "as jacobian(x, sparse) gives it (dense for one output) and H = sum_k w_k times the Hessian "
    "of output k, of shape (S, S) "
    "(S, S, n for a batch), symmetric; sparse, one csr_array over hessian_sparsity(None, "
    "triangle), the union of the outputs' patterns. Weights of another shape refuse with "
    "wrong_arity, of another number of points with wrong_direction." VOR_POINTS_DOC;
constexpr const char* jvp_doc =
    "(values, Jv): the Jacobian times the direction v (a point of the same form as x, with as "
    "many points), shape () or (outputs,), with a trailing points axis for a batch. Refuses with "
    "wrong_direction (attributes expected, supplied) when v has another number of "
    "points." VOR_POINTS_DOC;
constexpr const char* vjp_doc =
    "(values, wJ): w times the Jacobian, shape (S,) (with a trailing points axis for a batch). w: "
    "an array of shape (outputs,) or (outputs, n), never a dict. Refuses with wrong_arity for a "
    "w of another shape and wrong_direction for another number of points." VOR_POINTS_DOC;
constexpr const char* hvp_doc =
    "(value, G, Hv): the value, gradient (S,) and Hessian times the direction v, shape (S,), each "
    "with a trailing points axis for a batch. Refuses with not_univariate unless the equation has "
    "exactly one output, and with wrong_direction when v has another number of "
    "points. weights=w (an array (outputs,) serving every point, or (outputs, n)): any number of "
    "outputs, returning (values, wJ, Hv) with wJ = w times the Jacobian (S,) and H = sum_k w_k "
    "times the Hessian of output k." VOR_POINTS_DOC;
#undef VOR_POINTS_DOC

void bind_evaluation(pyb::class_<PyEquation>& cls) {
  const auto p = pyb::arg("p") = pyb::none();
  cls.def("__call__", &evaluate, pyb::arg("x"), pyb::kw_only(), p, evaluate_doc);
  cls.def("evaluate", &evaluate, pyb::arg("x"), pyb::kw_only(), p, evaluate_doc);
  cls.def("jacobian",
          &jacobian,
          pyb::arg("x"),
          pyb::arg("sparse") = false,
          pyb::kw_only(),
          p,
          jacobian_doc);
  cls.def("gradient", &gradient, pyb::arg("x"), pyb::kw_only(), p, gradient_doc);
  cls.def("hessian",
          &hessian_with,
          pyb::arg("x"),
          pyb::arg("sparse") = false,
          pyb::kw_only(),
          p,
          pyb::arg("weights") = pyb::none(),
          pyb::arg("triangle") = pyb::none(),
          hessian_doc);
  cls.def("jvp", &jvp, pyb::arg("v"), pyb::arg("x"), pyb::kw_only(), p, jvp_doc);
  cls.def("vjp", &vjp, pyb::arg("w"), pyb::arg("x"), pyb::kw_only(), p, vjp_doc);
  cls.def("hvp",
          &hvp_with,
          pyb::arg("v"),
          pyb::arg("x"),
          pyb::kw_only(),
          p,
          pyb::arg("weights") = pyb::none(),
          hvp_doc);
  // The common forms of these calls skip pybind11's dispatcher
  // (python/method_entries.hpp), p given or not; `eq(x)` through the type's call
  // slot.
  install_entry<&evaluate>(cls, "evaluate");
  install_flag_entry<&jacobian>(cls, "jacobian", "sparse");
  install_entry<&gradient>(cls, "gradient");
  install_flag_entry<&hessian>(cls, "hessian", "sparse");
  install_entry<&jvp>(cls, "jvp");
  install_entry<&vjp>(cls, "vjp");
  install_entry<&hvp>(cls, "hvp");
  install_call_slot(cls, &evaluate);
}

}  // namespace vor::py
