// The weighted Hessian H = sum_k w_k d2 F_k of every output at once, as one
// second-order reverse product of the weighted sum L = sum_k seed(k) F_k.
// The weights are seed inputs of the program (seed k is w_k, the same seeds
// the vjp plan reads), so one plan serves every weight vector: nothing is
// built again when the multipliers change.
//
//   1. The pattern of L is the union of the outputs' Hessian patterns (a seed
//      depends on no symbol, so seed(k) * F_k adds no interaction).
//   2. The union is coloured once. Two colourings are tried and the one with
//      fewer colours (second-order products) is kept: the distance-2
//      colouring of color_columns (columns of one colour never share a row)
//      and a greedy star colouring, which also lets two columns of one
//      colour share a row as long as every entry stays readable from one of
//      its two mirror positions (H is symmetric). An arrowhead needs n
//      colours of the first kind and 2 of the second.
//   3. Per colour c, the gradient entries (w^T J)_j of its columns are summed
//      and differentiated once more: row k of that product is (H v_c)[k].
//   4. Each entry (i, j) of the lower triangle is read once, from row i of
//      colour color[j] when no other column of that colour has an entry in
//      row i, else from row j of colour color[i]; the upper triangle is its
//      mirror. So H is exactly symmetric and costs one node per entry of one
//      triangle.
//
// Invariants: |gradient| = S; `lower` has S rows and columns, column <= row
// in every row, columns ascending; |cells| = |lower.col|, cells[e] the node of
// entry e. Nodes are made only for entries of the union pattern.
//
//   WeightedHessianPlan plan = weighted_hessian_plan(arena, roots, vjp.product);
//   ... evaluate plan.cells with w in seed columns 0..R-1 ...
//   // data[e] = H[i][lower.col[e]] for e in row i; H[j][i] is the same value
//
// Weighted products: WeightedHvpPlan differentiates sum_i seed(R + i) (w^T J)_i,
// so the direction v follows the weights in the seed inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "derive/jacobian_plan.hpp"
#include "graph/arena.hpp"
#include "graph/pattern.hpp"

namespace vor::rt {

struct WeightedHessianPlan {
  std::vector<NodeId> gradient;  // w^T J, one node per symbol
  SparsePattern lower;           // the union pattern's lower triangle
  std::vector<NodeId> cells;     // one node per entry of `lower`
  std::size_t colors = 0;        // second-order products the cells come from
  bool star = false;             // the star colouring won (else distance-2)
};

// w^T J from the Jacobian plan's entries, w_k in seed k: per symbol j, the
// sum over rows k (ascending) of seed(k) * J[k][j]. Built on the Jacobian's
// own nodes, so a program holding both shares every first-order node.
std::vector<NodeId> weighted_rows(Arena& arena, const JacobianPlan& jacobian);

// `gradient` is w^T J of `roots` with weight k in seed k (weighted_rows, or
// the vjp product).
WeightedHessianPlan weighted_hessian_plan(Arena& arena,
                                          std::span<const NodeId> roots,
                                          std::span<const NodeId> gradient);

struct WeightedHvpPlan {
  std::vector<NodeId> gradient;  // w^T J, seeds 0..R-1
  std::vector<NodeId> product;   // H v, v in seeds R..R+S-1
};
WeightedHvpPlan weighted_hvp_plan(Arena& arena,
                                  std::size_t outputs,
                                  std::span<const NodeId> gradient);

// A pattern's triangle as stored for results: both (the full symmetric
// pattern, mirrored from `lower`), or `lower` itself, or its transpose
// (upper). `from[e]` is the index in `lower` of entry e.
enum class Triangle : std::uint8_t { both, lower, upper };
struct TriangleLayout {
  SparsePattern pattern;
  std::vector<std::uint64_t> from;
};
TriangleLayout triangle_layout(const SparsePattern& lower, Triangle triangle);

// The greedy star colouring of a symmetric pattern (diagonal entries are
// ignored), largest degree first; empty when the walk would take more than
// `budget` steps (vertices of many neighbours that themselves have several
// make it quadratic; the spokes of a hub cost nothing).
std::vector<std::uint64_t> star_coloring(const SparsePattern& pattern, std::uint64_t budget);

}  // namespace vor::rt
