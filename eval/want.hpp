// Which program an evaluation prepares, and so which output groups it fills.
// The values index the per-equation program slots and must not change.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vor {

// The last three are the equation's own programs, not named in Python: the
// weighted Hessian (seeds: one weight per output), the weighted
// Hessian-vector product (seeds: the weights, then the direction) and the
// weighted Hessian's cells alone (seeds: the weights; no values and no
// Jacobian, for a solver that has them from the Jacobian program already).
enum class Want : std::uint8_t {
  value,
  jacobian,
  hessian,
  hvp,
  vjp,
  jvp,
  gradient,
  weighted_hessian,
  weighted_hvp,
  weighted_cells
};

// The kinds of result Python names (Want members, kernels in archives).
inline constexpr std::size_t want_count = 7;
// Every program an equation keeps a slot for.
inline constexpr std::size_t program_count = 10;

// Mixed-case names; the Python members are these in upper case.
inline constexpr std::array<std::string_view, want_count> want_names{
    "Value", "Jacobian", "Hessian", "Hvp", "Vjp", "Jvp", "Gradient"};

}  // namespace vor
