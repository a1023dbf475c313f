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

// The fused kinds, with the instruction's operands (x, y, z) in place: the
// multiply-adds round once (std::fma, never a product rounded before the sum).
inline double fma(double x, double y, double z) { return std::fma(y, x, z); }
inline double fnma(double x, double y, double z) { return std::fma(y, -x, z); }
inline double fms(double x, double y, double z) { return std::fma(y, x, -z); }
inline double fnms(double x, double y, double z) { return std::fma(y, -x, -z); }
// An add of a negation, x + (-y), which IEEE arithmetic rounds as x - y.
inline double sub(double x, double y) { return x - y; }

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
[[gnu::always_inline]] inline void binary(double* __restrict target,
                                          const double* x,
                                          const double* y) {
#pragma GCC unroll 1
  for (std::size_t lane = 0; lane < width; ++lane) target[lane] = rule(x[lane], y[lane]);
}

template <std::size_t width, double (*rule)(double, double, double)>
[[gnu::always_inline]] inline void ternary(double* __restrict target,
                                           const double* x,
                                           const double* y,
                                           const double* z) {
#pragma GCC unroll 1
  for (std::size_t lane = 0; lane < width; ++lane) {
    target[lane] = rule(x[lane], y[lane], z[lane]);
  }
}

// The sweep's one long function, a dispatch switch with one case per kind:
// the operation kinds are generated from the operation table (the rule of
// each is its value column, scalar::value), the fused kinds follow. No
// default:, so -Wswitch points at a kind without a case.
#define VOR_INTERPRET_0(code, value)
#define VOR_INTERPRET_1(code, value) \
  case Kind::code: unary<width, s::value>(t, x); break;
#define VOR_INTERPRET_2(code, value) \
  case Kind::code: binary<width, s::value>(t, x, y); break;
#define VOR_INTERPRET_3(code, value) \
  case Kind::code: ternary<width, s::value>(t, x, y, z); break;
#define VOR_INTERPRET(code, label, arity, comm, value, ...) VOR_INTERPRET_##arity(code, value)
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
      VOR_OPERATIONS(VOR_INTERPRET)
      case Kind::fma: ternary<width, fma>(t, x, y, z); break;
      case Kind::fnma: ternary<width, fnma>(t, x, y, z); break;
      case Kind::fms: ternary<width, fms>(t, x, y, z); break;
      case Kind::fnms: ternary<width, fnms>(t, x, y, z); break;
      case Kind::sub: binary<width, sub>(t, x, y); break;
    }
  }
}
#undef VOR_INTERPRET
#undef VOR_INTERPRET_0
#undef VOR_INTERPRET_1
#undef VOR_INTERPRET_2
#undef VOR_INTERPRET_3

}  // namespace vor::rt::interpret
