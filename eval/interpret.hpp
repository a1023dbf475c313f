// The per-instruction interpreter shared by both sweep paths, private to
// eval/sweep_*.cpp. `run_instructions<width>` executes a program over a
// register file with `width` doubles per register: width 1 is the scalar
// path, width 8 the lane path. Each lane calls the same function of
// graph/scalar.hpp that constant folding calls, so the two paths agree bit
// for bit; the lane loops are plain loops over 8 doubles that the compiler
// turns into vector instructions where the operation allows (arithmetic,
// comparisons, selects) and into 8 library calls where it does not (sin, pow).
//
//   run_instructions<8>(program.instructions(), registers);  // all steps, 8 points
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

#include "eval/program.hpp"
#include "graph/scalar.hpp"

namespace vor::rt::interpret {

inline constexpr std::size_t lanes = 8;

// The two fused kinds, with the instruction's operands (x, y, z) in place:
// one rounding, std::fma, never a product rounded before the sum.
inline double fma(double x, double y, double z) { return std::fma(y, x, z); }
inline double fnma(double x, double y, double z) { return std::fma(y, -x, z); }

// A target register never overlaps an operand register (the allocator keeps
// them apart), which is what lets these loops vectorise without overlap
// checks. Operands may overlap each other (x * x). The loops are kept loops
// (unroll 1): unrolled early into 8 scalar copies, the branches of sign,
// max, select and the comparisons would stay branches; as loops the
// vectoriser turns them into compares and blends (for max and min only
// without trapping math, which CMakeLists.txt sets for the kernel files).
template <std::size_t width, double (*rule)(double)>
[[gnu::always_inline]] inline void unary(double* __restrict target, const double* x) {
#pragma GCC unroll 1
  for (std::size_t lane = 0; lane < width; ++lane) target[lane] = rule(x[lane]);
}

template <std::size_t width, double (*rule)(double, double)>
[[gnu::always_inline]] inline void binary(double* __restrict target, const double* x,
                                          const double* y) {
#pragma GCC unroll 1
  for (std::size_t lane = 0; lane < width; ++lane) target[lane] = rule(x[lane], y[lane]);
}

template <std::size_t width, double (*rule)(double, double, double)>
[[gnu::always_inline]] inline void ternary(double* __restrict target, const double* x,
                                           const double* y, const double* z) {
#pragma GCC unroll 1
  for (std::size_t lane = 0; lane < width; ++lane) {
    target[lane] = rule(x[lane], y[lane], z[lane]);
  }
}

// The sweep's one long function: a switch with one line per kind. Adding an
// operation adds its case here (no default:, so -Wswitch points at it).
template <std::size_t width>
[[gnu::always_inline]] inline void run_instructions(std::span<const Instruction> code,
                                                    double* registers) {
  namespace s = scalar;
  for (const Instruction& step : code) {
    double* t = registers + std::size_t{step.target} * width;
    const double* x = registers + std::size_t{step.x} * width;
    const double* y = registers + std::size_t{step.y} * width;
    const double* z = registers + std::size_t{step.z} * width;
    switch (step.kind) {
      case Kind::neg: unary<width, s::neg>(t, x); break;
      case Kind::abs: unary<width, s::abs>(t, x); break;
      case Kind::sign: unary<width, s::sign>(t, x); break;
      case Kind::sin: unary<width, s::sin>(t, x); break;
      case Kind::cos: unary<width, s::cos>(t, x); break;
      case Kind::exp: unary<width, s::exp>(t, x); break;
      case Kind::tan: unary<width, s::tan>(t, x); break;
      case Kind::log: unary<width, s::log>(t, x); break;
      case Kind::log10: unary<width, s::log10>(t, x); break;
      case Kind::sqrt: unary<width, s::sqrt>(t, x); break;
      case Kind::cbrt: unary<width, s::cbrt>(t, x); break;
      case Kind::asin: unary<width, s::asin>(t, x); break;
      case Kind::acos: unary<width, s::acos>(t, x); break;
      case Kind::atan: unary<width, s::atan>(t, x); break;
      case Kind::sinh: unary<width, s::sinh>(t, x); break;
      case Kind::cosh: unary<width, s::cosh>(t, x); break;
      case Kind::tanh: unary<width, s::tanh>(t, x); break;
      case Kind::asinh: unary<width, s::asinh>(t, x); break;
      case Kind::acosh: unary<width, s::acosh>(t, x); break;
      case Kind::atanh: unary<width, s::atanh>(t, x); break;
      case Kind::erf: unary<width, s::erf>(t, x); break;
      case Kind::add: binary<width, s::add>(t, x, y); break;
      case Kind::mul: binary<width, s::mul>(t, x, y); break;
      case Kind::div: binary<width, s::div>(t, x, y); break;
      case Kind::pow: binary<width, s::pow>(t, x, y); break;
      case Kind::atan2: binary<width, s::atan2>(t, x, y); break;
      case Kind::hypot: binary<width, s::hypot>(t, x, y); break;
      case Kind::max: binary<width, s::max>(t, x, y); break;
      case Kind::min: binary<width, s::min>(t, x, y); break;
      case Kind::lt: binary<width, s::lt>(t, x, y); break;
      case Kind::le: binary<width, s::le>(t, x, y); break;
      case Kind::select: ternary<width, s::select>(t, x, y, z); break;
      case Kind::fma: ternary<width, fma>(t, x, y, z); break;
      case Kind::fnma: ternary<width, fnma>(t, x, y, z); break;
    }
  }
}

}  // namespace vor::rt::interpret
