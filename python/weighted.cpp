// Weighted Hessians and Hessian triangles (python/weighted.hpp).
//
// Shapes (S symbols, R outputs, n points of a batch):
//   values   float or (R,), with (n) appended for a batch (as __call__);
//   J        the Jacobian, (S,) or (R, S), (n) appended for a batch; with
//            sparse=True and several outputs a csr_array (R, S) over
//            jacobian_sparsity, or its data (nnz, n);
//   H        (S, S) or (S, S, n) dense; sparse: a csr_array (S, S) over
//            hessian_sparsity(None, triangle), or its data (nnz, n);
//   wJ, Hv   (S,) or (S, n).
#include "python/weighted.hpp"

#include <algorithm>
#include <format>
#include <optional>

#include "base/refusal.hpp"
#include "python/errors.hpp"
#include "python/points.hpp"
#include "python/sparse.hpp"

namespace vor::py {
namespace {

[[noreturn]] void refuse_points(std::size_t expected, std::size_t supplied, const char* what) {
  refuse_with(errc::wrong_direction,
              {{"expected", expected}, {"supplied", supplied}},
              std::format("the {} have {} point{}, the point {}",
                          what,
                          supplied,
                          supplied == 1 ? "" : "s",
                          expected));
}

// A csr_array of ones over `pattern`.
pyb::object ones(const rt::SparsePattern& pattern) {
  Array data(static_cast<pyb::ssize_t>(pattern.col.size()));
  std::fill_n(data.mutable_data(), pattern.col.size(), 1.0);
  return csr(pattern, data);
}

// The entries of a full per-output pattern in one triangle, in its order.
rt::TriangleLayout filtered(const rt::SparsePattern& full, rt::Triangle triangle) {
  rt::TriangleLayout layout;
  layout.pattern.columns = full.columns;
  layout.pattern.rowptr.push_back(0);
  for (std::size_t r = 0; r + 1 < full.rowptr.size(); ++r) {
    for (auto e = full.rowptr[r]; e < full.rowptr[r + 1]; ++e) {
      const bool keep = triangle == rt::Triangle::lower ? full.col[e] <= r : full.col[e] >= r;
      if (!keep) continue;
      layout.pattern.col.push_back(full.col[e]);
      layout.from.push_back(e);
    }
    layout.pattern.rowptr.push_back(layout.pattern.col.size());
  }
  return layout;
}

// Data rows of `layout` taken from the rows of `data` (entries x count).
Array gathered(const rt::TriangleLayout& layout, const Array& data, std::size_t count) {
  const bool batch = data.ndim() == 2;
  Array out =
      batch
          ? Array({static_cast<pyb::ssize_t>(layout.from.size()), static_cast<pyb::ssize_t>(count)})
          : Array(static_cast<pyb::ssize_t>(layout.from.size()));
  const double* in = data.data();
  double* to = out.mutable_data();
  for (std::size_t e = 0; e < layout.from.size(); ++e) {
    std::copy_n(in + layout.from[e] * count, count, to + e * count);
  }
  return out;
}

}  // namespace

rt::Triangle triangle_of(pyb::handle triangle) {
  if (triangle.is_none()) return rt::Triangle::both;
  if (pyb::isinstance<pyb::str>(triangle)) {
    const auto text = triangle.cast<std::string>();
    if (text == "lower") return rt::Triangle::lower;
    if (text == "upper") return rt::Triangle::upper;
  }
  throw pyb::value_error("triangle: None, \"lower\" or \"upper\", not " +
                         std::string(pyb::repr(triangle)));
}

void WeightColumns::convert(std::size_t outputs, pyb::handle weights, std::size_t count) {
  convert_array(set, weights, outputs, nullptr, "output");
  if (set.count != count && !(set.count == 1 && !set.batched)) {
    refuse_points(count, set.count, "weights");
  }
  refresh(count);
}

void WeightColumns::refresh(std::size_t count) {
  const std::size_t outputs = set.inputs.size();
  columns.assign(set.inputs.begin(), set.inputs.end());
  if (set.count == count) return;
  // One weight vector for every point of the batch.
  repeated.resize(outputs * count);
  for (std::size_t k = 0; k < outputs; ++k) {
    std::fill_n(repeated.data() + k * count, count, *set.inputs[k]);
    columns[k] = repeated.data() + k * count;
  }
}

void scatter_symmetric(const rt::SparsePattern& lower,
                       std::span<const double* const> cells,
                       double* dense,
                       std::size_t count) {
  const std::size_t n = lower.rowptr.size() - 1;
  std::fill_n(dense, n * n * count, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (auto e = lower.rowptr[i]; e < lower.rowptr[i + 1]; ++e) {
      const std::size_t j = lower.col[e];
      std::copy_n(cells[e], count, dense + (i * n + j) * count);
      if (j != i) std::copy_n(cells[e], count, dense + (j * n + i) * count);
    }
  }
}

void gather_triangle(const rt::TriangleLayout& layout,
                     std::span<const double* const> cells,
                     double* data,
                     std::size_t count) {
  for (std::size_t e = 0; e < layout.from.size(); ++e) {
    std::copy_n(cells[layout.from[e]], count, data + e * count);
  }
}

pyb::object weighted_hessian(PyEquation& eq,
                             pyb::handle x,
                             pyb::handle p,
                             pyb::handle weights,
                             bool sparse,
                             rt::Triangle triangle) {
  if (sparse) import_scipy();
  std::optional<PointSet> p_columns;  // p's columns, read by the point
  PointSet point = point_of(eq, p_columns, x, p);
  const std::size_t count = point.count, symbols = eq.symbol_count();
  WeightColumns w;
  w.convert(eq.output_count(), weights, count);
  const rt::WeightedHessianPlan& plan = eq.plan.weighted_hessian();
  const auto program = eq.prepare(Want::weighted_hessian, count);
  const auto& sizes = program->program->group_sizes();
  // The inputs: symbols, parameters, then the weights (seeds 0 .. R-1).
  Inputs inputs(point.inputs.begin(), point.inputs.end());
  inputs.insert(inputs.end(), w.columns.begin(), w.columns.end());

  Values values(eq, point);
  // The Jacobian: sparse, its entries written straight into the data, when
  // the Hessian is sparse and there are several outputs (a dense R x S block
  // would cost more than everything else at scale); else dense, spread.
  const bool sparse_jacobian = sparse && eq.output_count() != 1;
  const rt::SparsePattern& pattern = eq.plan.jacobian().pattern;
  std::optional<Block> jacobian_data;
  std::optional<CompressedColumns> first;
  if (sparse_jacobian) {
    jacobian_data.emplace(data_shape(sizes[1], point), sizes[1], count);
  } else {
    first.emplace(sizes[1], count);
  }
  const Columns& first_columns = first ? first->columns : jacobian_data->columns;
  const rt::TriangleLayout& layout = eq.plan.weighted_layout(triangle);
  const std::size_t entries = layout.from.size();
  // The lower cells go straight into the data of a lower triangle.
  std::optional<Block> data;
  if (sparse) data.emplace(data_shape(entries, point), entries, count);
  std::optional<CompressedColumns> cells;
  if (!sparse || triangle != rt::Triangle::lower) cells.emplace(sizes[2], count);
  const Columns& second = cells ? cells->columns : data->columns;
  run_prepared(eq,
               *program,
               Want::weighted_hessian,
               inputs,
               count,
               {span(values.columns), span(first_columns), span(second)});

  pyb::object jacobian;
  if (sparse_jacobian) {
    jacobian = point.batched ? pyb::object(jacobian_data->array)
                             : csr(pattern, jacobian_data->array, &eq.jacobian_indices);
  } else {
    Block dense(shape_of(eq, {symbols}, point), 0, count);
    rt::scatter_jacobian(pattern, span(first->columns), dense.array.mutable_data(), count);
    jacobian = dense.array;
  }
  pyb::object hessian;
  if (sparse) {
    if (cells) gather_triangle(layout, span(cells->columns), data->array.mutable_data(), count);
    hessian = point.batched ? pyb::object(data->array) : csr(layout.pattern, data->array);
  } else {
    Block dense(shape_of(eq, {symbols, symbols}, point, false), 0, count);
    scatter_symmetric(plan.lower, span(cells->columns), dense.array.mutable_data(), count);
    hessian = dense.array;
  }
  return pyb::make_tuple(values.result(), jacobian, hessian);
}

pyb::object one_triangle(const rt::SparsePattern& full,
                         pyb::handle hessian,
                         rt::Triangle triangle) {
  const rt::TriangleLayout layout = filtered(full, triangle);
  if (pyb::isinstance<pyb::array>(hessian)) {
    const auto data = hessian.cast<Array>();
    const std::size_t count = data.ndim() == 2 ? static_cast<std::size_t>(data.shape(1)) : 1;
    return gathered(layout, data, count);
  }
  return csr(layout.pattern, gathered(layout, hessian.attr("data").cast<Array>(), 1));
}

pyb::object hessian_triangle(PyEquation& eq, pyb::object result, rt::Triangle triangle) {
  if (triangle == rt::Triangle::both) return result;
  auto parts = result.cast<pyb::tuple>();
  auto reduce = [&](std::size_t output, pyb::handle hessian) -> pyb::object {
    return one_triangle(eq.plan.hessian_layout(output).pattern, hessian, triangle);
  };
  pyb::object hessians;
  if (eq.output_count() == 1) {
    hessians = reduce(0, parts[2]);
  } else {
    pyb::list list;
    const auto each = parts[2].cast<pyb::list>();
    for (std::size_t o = 0; o < eq.output_count(); ++o) list.append(reduce(o, each[o]));
    hessians = list;
  }
  return pyb::make_tuple(parts[0], parts[1], hessians);
}

pyb::object weighted_hvp(
    PyEquation& eq, pyb::handle v, pyb::handle x, pyb::handle p, pyb::handle weights) {
  PointSet direction = direction_of(eq, v);
  std::optional<PointSet> p_columns;  // p's columns, read by the point
  PointSet point = point_of(eq, p_columns, x, p);
  const std::size_t count = point.count, symbols = eq.symbol_count();
  if (direction.count != count) refuse_points(count, direction.count, "direction's columns");
  WeightColumns w;
  w.convert(eq.output_count(), weights, count);
  const auto program = eq.prepare(Want::weighted_hvp, count);
  const auto& sizes = program->program->group_sizes();
  // The inputs: symbols, parameters, the weights (seeds 0 .. R-1), then the
  // direction (seeds R .. R+S-1).
  Inputs inputs(point.inputs.begin(), point.inputs.end());
  inputs.insert(inputs.end(), w.columns.begin(), w.columns.end());
  inputs.insert(inputs.end(), direction.inputs.begin(), direction.inputs.end());
  Values values(eq, point);
  Block gradient(shape_of(eq, {symbols}, point, false), sizes[1], count);
  Block product(shape_of(eq, {symbols}, point, false), sizes[2], count);
  run_prepared(eq,
               *program,
               Want::weighted_hvp,
               inputs,
               count,
               {span(values.columns), span(gradient.columns), span(product.columns)});
  return pyb::make_tuple(values.result(), gradient.array, product.array);
}

pyb::object hessian_sparsity(PyEquation& eq, pyb::handle output, pyb::handle triangle_argument) {
  const rt::Triangle triangle = triangle_of(triangle_argument);
  import_scipy();
  if (output.is_none()) return ones(eq.plan.weighted_layout(triangle).pattern);
  const auto index = output.cast<pyb::ssize_t>();
  if (index < 0 || static_cast<std::size_t>(index) >= eq.output_count()) {
    throw pyb::index_error("output " + std::to_string(index) + " of an equation with " +
                           std::to_string(eq.output_count()) + " outputs");
  }
  const rt::SparsePattern full = eq.plan.hessian_layout(static_cast<std::size_t>(index)).pattern;
  if (triangle == rt::Triangle::both) return ones(full);
  return ones(filtered(full, triangle).pattern);
}

}  // namespace vor::py
