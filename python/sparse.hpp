// Sparse derivative results for scipy: the Jacobian and each output's Hessian
// as scipy.sparse.csr_array, over the compressed-row patterns the plans keep.
// Nothing is spread: entry k of the Jacobian pattern is first-order column k
// of the Jacobian program, and entry k of an output's Hessian pattern is its
// compressed cell layout.cell[k], so the stored entries are the program's
// columns in order: a batch's sweep and a bound call write them straight into
// the `data` of the result, and at one point the result's `data` views the
// equation's one-point cells (python/one_point.hpp). Memory grows with the
// number of stored entries, never with outputs x symbols.
//
// Shapes: at one point a csr_array (outputs, symbols) or (symbols, symbols),
// canonical (columns ascending within a row, no duplicates), whose entries are
// exactly the pattern's, zeros included. On a batch of P points the data
// alone, an array (entries, P) whose rows follow the pattern's order.
//
// scipy is imported on the first sparse request and never by the dense paths;
// without it a sparse request raises ImportError naming scipy.
//
//   import_scipy();                                 // first, before any work
//   Block data(data_shape(entries, point), entries, point.count);
//   run(eq, Want::jacobian, ..., {values, span(data.columns), {}});
//   return point.batched ? data.array : csr(pattern, data.array);
#pragma once

#include "derive/hessian_plan.hpp"
#include "python/blocks.hpp"

namespace vor::py {

// The `sparse` argument: True or False, TypeError for anything else.
bool sparse_flag(pyb::handle flag);

// scipy.sparse.csr_array, imported on first use; ImportError naming scipy
// when it cannot be imported (a later request tries again).
pyb::handle import_scipy();

// (entries) at one point, (entries, count) for a batch.
Shape data_shape(std::size_t entries, const PointSet& point);

// The second-order columns of a Hessian program, pointing into `data` (the
// entries of `layout`'s pattern, `count` doubles each): column layout.cell[k]
// is entry k.
Columns hessian_columns(const rt::HessianLayout& layout, double* data, std::size_t count);

// A canonical csr_array over `pattern` whose `data` is `data` itself (not a
// copy), so writing into `data` refreshes the matrix. Index arrays are new.
// When the installed scipy gives a canonical csr_array exactly the instance
// attributes this module knows (checked once, on import, against a matrix its
// constructor made), the matrix is a bare instance given those attributes,
// skipping the constructor's checks; otherwise the constructor makes it.
// With an `image` (the equation's IndexImage of `pattern`, made here when
// missing) 32-bit index arrays are copied from it in one piece.
pyb::object csr(const rt::SparsePattern& pattern, const Array& data, IndexImage* image = nullptr);

// Binds Equation.jacobian_sparsity and Equation.hessian_sparsity.
void bind_sparsity(pyb::class_<PyEquation>& cls);

}  // namespace vor::py
