// Private to derive/hessian_*.cpp and their tests: the compression step of a
// Hessian plan on its own, so it can be checked with any colouring, not only
// the one color_columns happens to return.
//
//   auto compressed = compress_hessian(arena, gradient, coloring, zero);
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "graph/arena.hpp"

namespace vor::rt {

// One node per used cell of `coloring`: per colour, the sum of the gradient
// entries of its columns (ascending column order, starting from the literal
// 0) is differentiated once more, and row k of that product fills
// cell[c*n + k]. `partial` has one node per symbol.
std::vector<NodeId> compress_hessian(Arena& arena,
                                     std::span<const NodeId> partial,
                                     const Coloring& coloring,
                                     NodeId zero);
// The same over a support: column and row t are symbol support[t] (every
// symbol, t itself, when `support` is empty).
std::vector<NodeId> compress_hessian(Arena& arena,
                                     std::span<const NodeId> partial,
                                     const Coloring& coloring,
                                     NodeId zero,
                                     std::span<const std::uint32_t> support);

}  // namespace vor::rt
