// Weighted Hessians from Python: hessian(x, weights=w), hvp(v, x, weights=w),
// the `triangle` of sparse Hessians and of hessian_sparsity, and the weight
// columns bound calls hold. H = sum_k w_k d2 F_k is one program with the
// weights as seed inputs (derive/weighted_hessian.hpp), so a new weight
// vector is a new input, never a new plan.
//
// Weights: an array of shape (outputs,) serving every point, or (outputs, n)
// for a batch of n points (refused with wrong_direction for another n, and
// with wrong_arity for another shape, as vjp's w).
//
//   (values, J, H) = eq.hessian(x, weights=w)                 # H (S, S), J dense
//   (values, J, H) = eq.hessian(x, p=p, weights=w)            # with parameters
//   (values, J, H) = eq.hessian(x, weights=w, sparse=True, triangle="lower")
//                                       # H and (several outputs) J csr_arrays
//   (values, wJ, Hv) = eq.hvp(v, x, weights=w)
#pragma once

#include "derive/weighted_hessian.hpp"
#include "python/blocks.hpp"

namespace vor::py {

// The `triangle` argument: None (both), "lower" or "upper"; ValueError for
// anything else.
rt::Triangle triangle_of(pyb::handle triangle);

// Weight columns for `count` points of `outputs` weights each: the columns
// of `set` (converted from the caller's weights), or, for one weight vector serving a batch, copies
// of it repeated `count` times (refresh() copies again, for bound calls whose
// weights change in place).
struct WeightColumns {
  PointSet set;
  std::vector<double> repeated;
  Inputs columns;
  void convert(std::size_t outputs, pyb::handle weights, std::size_t count);
  void refresh(std::size_t count);
};

// Dense H (S*S cells of `count` doubles) from the cells of the lower
// triangle `lower`: entry (i, j) and its mirror (j, i) from the same column.
void scatter_symmetric(const rt::SparsePattern& lower,
                       std::span<const double* const> cells,
                       double* dense,
                       std::size_t count);

// Rows of `data` (entries of `layout`'s pattern, `count` doubles each) from
// the lower cells: entry e is cells[layout.from[e]].
void gather_triangle(const rt::TriangleLayout& layout,
                     std::span<const double* const> cells,
                     double* data,
                     std::size_t count);

// hessian() with weights (w not None) or a triangle: see python/evaluate.cpp.
// p: the parameters' values, as every evaluation takes them.
pyb::object weighted_hessian(PyEquation& eq,
                             pyb::handle x,
                             pyb::handle p,
                             pyb::handle weights,
                             bool sparse,
                             rt::Triangle triangle);
// A per-output sparse Hessian result (a csr_array, a list of them, or the
// data of a batch) reduced to one triangle.
pyb::object hessian_triangle(PyEquation& eq, pyb::object result, rt::Triangle triangle);
// One output's sparse Hessian (a csr_array over `full`, both triangles, or
// the data of a batch) reduced to one triangle.
pyb::object one_triangle(const rt::SparsePattern& full, pyb::handle hessian, rt::Triangle triangle);
pyb::object weighted_hvp(
    PyEquation& eq, pyb::handle v, pyb::handle x, pyb::handle p, pyb::handle weights);

// The pattern of hessian_sparsity(output, triangle): output None is the
// union of every output's pattern.
pyb::object hessian_sparsity(PyEquation& eq, pyb::handle output, pyb::handle triangle);

}  // namespace vor::py
