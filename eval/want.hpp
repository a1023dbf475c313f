// Which program an evaluation prepares, and so which output groups it fills.
// The values index the per-equation program slots and must not change.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vor {

enum class Want : std::uint8_t { value, jacobian, hessian, hvp, vjp, jvp, gradient };

inline constexpr std::size_t want_count = 7;

// Mixed-case names; the Python members are these in upper case.
inline constexpr std::array<std::string_view, want_count> want_names{
    "Value", "Jacobian", "Hessian", "Hvp", "Vjp", "Jvp", "Gradient"};

}  // namespace vor
