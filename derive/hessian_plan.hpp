// Second derivatives, built like first ones: reverse mode applied twice, as
// nodes of the same arena. Each output's Hessian is compressed by column
// colouring:
//   1. hessian_pattern propagates a conservative sparsity pattern of the
//      output's Hessian through its graph;
//   2. color_columns (the services library) colours the pattern's columns so
//      that columns of one colour never share a row;
//   3. per colour c, the gradient entries of its columns are summed into one
//      node and that node is differentiated again: row k of the result is
//      (H v_c)[k], v_c the indicator of colour c;
//   4. row k of colour c holds at most one Hessian entry, column
//      scatter[c*n + k]; only those cells become `compressed` nodes, at index
//      cell[c*n + k], and scatter_hessian spreads them into a dense block.
// So an output costs K second-order products (K colours) instead of n.
// hvp_plan is the same second pass with a seed direction in place of v_c.
//
// A plan is sized by its output's own support, never by the symbol count:
// an output that reads 3 of 9,000 symbols keeps 3 partials and a colouring
// of 3 columns, so plans of many small outputs cost memory in their entries.
//
// Invariants of a HessianPlan, with s = |support| and m used cells: `support`
// is strictly ascending and below the symbol count, and holds every symbol
// whose partial is not `zero` or whose Hessian row is not empty; |partial| =
// s; |compressed| = m; coloring follows the contract in vor/coloring.hpp over
// s columns, column (and row) t being symbol support[t]; every entry not
// stored is `zero`. H[k][j] and H[j][k] come from different cells and are not
// forced equal.
//
//   std::vector<HessianPlan> plans = hessian_plans(arena, roots);
//   ... evaluate plans[0].compressed at n_points into columns second[i] ...
//   std::vector<double> dense(n * n * n_points);
//   scatter_hessian(plans[0], n, second, dense.data(), n_points);
//   double h = dense[(k * n + j) * n_points + point];     // d2 f / dx_k dx_j
//
// Building twice appends nothing the second time; walks are iterative.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "graph/arena.hpp"
#include "graph/pattern.hpp"
#include "vor/coloring.hpp"

namespace vor::rt {

// n rows and columns, n = the symbol count: entry (k, j) means that
// d2 root / dx_k dx_j may be non-zero. Symmetric by construction; its size
// is its entries, not n^2.
SparsePattern hessian_pattern(const Arena& arena, NodeId root);

// The same pattern listed by its non-empty rows alone: row rows[t] (a symbol,
// ascending) holds the symbols col[start[t]] .. col[start[t+1] - 1],
// ascending.
struct LocalPattern {
  std::vector<std::uint32_t> rows;
  std::vector<std::uint64_t> start;
  std::vector<std::uint32_t> col;
};

// hessian_pattern of one output after another, each in time and memory of
// its own cone and support: the tables sized by the arena and the symbols
// are made once and only the entries a root touches are written and reset.
//
//   ConePatterns patterns(arena);
//   for (NodeId root : roots) LocalPattern p = patterns.of(root);
class ConePatterns {
 public:
  explicit ConePatterns(const Arena& arena);
  ~ConePatterns();
  ConePatterns(const ConePatterns&) = delete;
  ConePatterns& operator=(const ConePatterns&) = delete;
  LocalPattern of(NodeId root);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct HessianPlan {
  NodeId value = no_node;              // the output's root
  std::vector<std::uint32_t> support;  // the symbols it reads, ascending
  std::vector<NodeId> partial;         // its gradient, one node per support symbol
  std::vector<NodeId> compressed;      // one node per used cell of the colouring
  Coloring coloring;                   // over the support's columns
  NodeId zero = no_node;               // the value of every entry not stored
};

// One plan per root, in root order.
std::vector<HessianPlan> hessian_plans(Arena& arena, std::span<const NodeId> roots);

struct HvpPlan {
  NodeId value = no_node;       // the root of output 0
  std::vector<NodeId> partial;  // its gradient
  std::vector<NodeId> product;  // H v, v given by seed i for symbol i
};

// For output 0 (roots must not be empty).
HvpPlan hvp_plan(Arena& arena, std::span<const NodeId> roots);

// Fills the dense block (n*n cells of n_points doubles, cell (k, j) at
// dense + (k*n + j)*n_points) with +0.0, then copies the column
// second[cell[c*n + k]] into cell (k, scatter[c*n + k]) for every used cell.
void scatter_hessian(const Coloring& coloring,
                     std::span<const double* const> second,
                     double* dense,
                     std::size_t n_points);
// The same for a plan over its support, into a dense block of n symbols:
// local row and column t are symbol plan.support[t].
void scatter_hessian(const HessianPlan& plan,
                     std::size_t n,
                     std::span<const double* const> second,
                     double* dense,
                     std::size_t n_points);

// The stored entries of one output's compressed Hessian laid out as a sparse
// matrix: `pattern` in compressed-row form (n rows and columns, both
// triangles, columns ascending within a row) and, per entry in that order,
// `cell`, the index of its node in the plan's `compressed`. Every used cell of
// the colouring is one entry, so |cell| = |compressed| and `cell` is a
// permutation: the sweep can write the compressed columns straight into the
// data of a compressed-row matrix.
//
//   HessianLayout layout = hessian_layout(plan, n);
//   for (k in row r) data[k] = value of plan.compressed[layout.cell[k]]   // H[r][col[k]]
struct HessianLayout {
  SparsePattern pattern;
  std::vector<std::uint64_t> cell;
};
HessianLayout hessian_layout(const Coloring& coloring);
// The layout of a plan over its support, in the coordinates of n symbols.
HessianLayout hessian_layout(const HessianPlan& plan, std::size_t n);

}  // namespace vor::rt
