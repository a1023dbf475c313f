// Operation codes and the per-operation facts every layer looks up by code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vor {

// Operations. The codes are stored in node records and archives and index
// `ops`; never reorder them.
enum class Op : std::uint8_t {
  constant, var, seed,
  neg, abs, sign, sin, cos, exp, tan, log, log10, sqrt, cbrt, asin, acos, atan,
  sinh, cosh, tanh, asinh, acosh, atanh, erf,
  add, mul, div, pow, atan2, hypot, max, min, lt, le,
  select,
};

struct OpInfo {
  std::string_view name;   // module function name, parser function name
  std::string_view label;  // display label; archives store codes under it
  std::uint64_t arity;     // operand count, 0 to 3
};

inline constexpr std::size_t op_count = 35;

inline constexpr std::array<OpInfo, op_count> ops{{
    {"constant", "const", 0}, {"var", "var", 0},       {"seed", "seed", 0},
    {"neg", "-", 1},          {"abs", "abs", 1},       {"sign", "sign", 1},
    {"sin", "sin", 1},        {"cos", "cos", 1},       {"exp", "exp", 1},
    {"tan", "tan", 1},        {"log", "log", 1},       {"log10", "log10", 1},
    {"sqrt", "sqrt", 1},      {"cbrt", "cbrt", 1},     {"asin", "asin", 1},
    {"acos", "acos", 1},      {"atan", "atan", 1},     {"sinh", "sinh", 1},
    {"cosh", "cosh", 1},      {"tanh", "tanh", 1},     {"asinh", "asinh", 1},
    {"acosh", "acosh", 1},    {"atanh", "atanh", 1},   {"erf", "erf", 1},
    {"add", "+", 2},          {"mul", "*", 2},         {"div", "/", 2},
    {"pow", "pow", 2},        {"atan2", "atan2", 2},   {"hypot", "hypot", 2},
    {"max", "max", 2},        {"min", "min", 2},       {"lt", "<", 2},
    {"le", "<=", 2},          {"select", "select", 3},
}};

constexpr const OpInfo& info(Op op) noexcept { return ops[static_cast<std::size_t>(op)]; }
constexpr std::uint64_t arity(Op op) noexcept { return info(op).arity; }

}  // namespace vor
