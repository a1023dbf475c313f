// The per-instruction interpreter shared by both sweep paths, private to
// eval/sweep_*.cpp. `run_instructions<width>` executes a program over a
// register file with `width` doubles per register: width 1 is the scalar
// path, width 8 the lane path. Each lane calls the same function of
// graph/scalar.hpp that constant folding calls, so the two paths agree bit
// for bit; the lane loops are plain loops over 8 doubles that the compiler
// turns into vector instructions where the operation allows (arithmetic,
// comparisons, selects) and into 8 library calls where it does not (sin, pow).
//
// At one point, run_program runs a program's repeating runs (lower/runs.hpp)
// transposed: run_column applies one kind to a column of repetitions, the
// same scalar rule per element, so the values keep their bits.
//
// The one-point sweep runs the instructions outside the runs through a
// threaded loop per level (VOR_DEFINE_THREADED_STEPS below), which gives the
// same bits as run_instructions<1>.
//
//   run_instructions<8>(program.instructions(), registers);  // all steps, 8 points
//   run_program(program, registers, scratch);                 // one point, runs transposed
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <span>
#include <utility>

#include "eval/sweep.hpp"
#include "graph/scalar.hpp"
#include "lower/program.hpp"
#include "lower/runs.hpp"

namespace vor::rt::interpret {

inline constexpr std::size_t lanes = 8;

// The rules of the fused kinds (VOR_FUSED_KINDS, lower/program.hpp), named as
// the kinds, with the instruction's operands (x, y, z) in place: the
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
// each is its value column, scalar::value), the fused kinds from theirs (the
// rule of each is the function above of its name). No
// default:, so -Wswitch points at a kind without a case.
#define VOR_INTERPRET_0(code, rule)
#define VOR_INTERPRET_1(code, rule) \
  case Kind::code: unary<width, rule>(t, x); break;
#define VOR_INTERPRET_2(code, rule) \
  case Kind::code: binary<width, rule>(t, x, y); break;
#define VOR_INTERPRET_3(code, rule) \
  case Kind::code: ternary<width, rule>(t, x, y, z); break;
#define VOR_INTERPRET(code, label, arity, comm, value, ...) VOR_INTERPRET_##arity(code, s::value)
#define VOR_INTERPRET_FUSED(code, operands, computes) VOR_INTERPRET_##operands(code, code)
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
      VOR_FUSED_KINDS(VOR_INTERPRET_FUSED)
    }
  }
}
#undef VOR_INTERPRET
#undef VOR_INTERPRET_FUSED
#undef VOR_INTERPRET_0
#undef VOR_INTERPRET_1
#undef VOR_INTERPRET_2
#undef VOR_INTERPRET_3

// A one-point loop over instructions [first, end): run_instructions<1>, or
// a threaded loop (below) that computes the same values.
using StepLoop = void (*)(const Instruction* first, const Instruction* end, double* registers);

[[gnu::always_inline]] inline void plain_steps(const Instruction* first,
                                               const Instruction* end,
                                               double* registers) {
  run_instructions<1>({first, end}, registers);
}

// The threaded one-point loop. A switch in a loop dispatches every
// instruction through one indirect jump, which the processor predicts from
// that one place; here every case ends in a jump of its own to the next
// instruction's case (through a table of case addresses, indexed by kind),
// so each jump is predicted from the case it leaves, as the program's order
// of kinds repeats on every call. The case of a kind applies its rule of
// graph/scalar.hpp (the fused kinds' rules above) to single registers, as
// run_instructions<1> does: the same values to the bit. A function that
// takes case addresses cannot be inlined, so each instruction-set level
// defines its own (eval/sweep_scalar.cpp), in two forms: `stopped` false
// runs [first, end); `stopped` true ignores `end` and runs up to an
// instruction of kind `stop` (which ends code of its own, such as
// PointSweep's copy of a program), saving a comparison per instruction.
//
//   VOR_DEFINE_THREADED_STEPS(threaded_v3, false, [[gnu::target("arch=x86-64-v3")]])
//   run_program<part::all, &threaded_v3>(program, registers, scratch, copies);
//
// The table's index: a kind's case, in the order the labels are listed
// (the operation table's rows, a leaf row holding the trap, then the fused
// kinds, then `stop`).
constexpr std::size_t fused_kind_count = [] {
  std::size_t count = 0;
#define VOR_COUNT_FUSED(code, operands, computes) ++count;
  VOR_FUSED_KINDS(VOR_COUNT_FUSED)
#undef VOR_COUNT_FUSED
  return count;
}();
inline constexpr std::size_t kind_limit = first_fused_kind + fused_kind_count;
// The kind of the instruction that ends the code of a `stopped` loop.
inline constexpr Kind stop = static_cast<Kind>(kind_limit);
// Kinds of PointSweep's own code, beyond the program's (the threaded loops
// run them; PointSweep makes them, eval/sweep.cpp): sin and cos of
// register x by one C library sincos call, the same bits as the two calls,
// into `target` and register y (sin_cos: sin into target; cos_sin: cos),
// and a copy of register x into `target` (the partner's result, later).
inline constexpr Kind sin_cos = static_cast<Kind>(kind_limit + 1);
inline constexpr Kind cos_sin = static_cast<Kind>(kind_limit + 2);
inline constexpr Kind copy = static_cast<Kind>(kind_limit + 3);
inline constexpr std::size_t table_size = kind_limit + 4;
static_assert(table_size <= 0x100);
constexpr std::size_t label_of(std::size_t kind) {
  return kind < first_fused_kind ? kind : op_count + (kind - first_fused_kind);
}
#define VOR_THREADED_LABEL(code, label, arity, ...) VOR_THREADED_LABEL_##arity(code)
#define VOR_THREADED_LABEL_0(code) &&trap,
#define VOR_THREADED_LABEL_1(code) &&kind_##code,
#define VOR_THREADED_LABEL_2(code) &&kind_##code,
#define VOR_THREADED_LABEL_3(code) &&kind_##code,
#define VOR_THREADED_FUSED_LABEL(code, operands, computes) &&kind_##code,
#define VOR_THREADED_NEXT              \
  ++step;                              \
  if (!stopped && step == end) return; \
  goto* table[static_cast<std::size_t>(step->kind)];
#define VOR_THREADED_CASE(code, label, arity, comm, value, ...) \
  VOR_THREADED_CASE_##arity(code, ::vor::rt::scalar::value)
#define VOR_THREADED_FUSED_CASE(code, operands, computes) \
  VOR_THREADED_CASE_##operands(code, ::vor::rt::interpret::code)
#define VOR_THREADED_CASE_0(code, rule)
#define VOR_THREADED_CASE_1(code, rule)             \
  kind_##code : r[step->target] = rule(r[step->x]); \
  VOR_THREADED_NEXT
#define VOR_THREADED_CASE_2(code, rule)                         \
  kind_##code : r[step->target] = rule(r[step->x], r[step->y]); \
  VOR_THREADED_NEXT
#define VOR_THREADED_CASE_3(code, rule)                                     \
  kind_##code : r[step->target] = rule(r[step->x], r[step->y], r[step->z]); \
  VOR_THREADED_NEXT
#define VOR_DEFINE_THREADED_STEPS(name, stopped_form, ...)                                      \
  __VA_ARGS__ [[gnu::noinline]] void name(                                                      \
      const ::vor::lower::Instruction* step, const ::vor::lower::Instruction* end, double* r) { \
    using ::vor::rt::interpret::kind_limit;                                                     \
    using ::vor::rt::interpret::table_size;                                                     \
    constexpr bool stopped = stopped_form;                                                      \
    static void* const labels[] = {                                                             \
        VOR_OPERATIONS(VOR_THREADED_LABEL) VOR_FUSED_KINDS(VOR_THREADED_FUSED_LABEL) && done,   \
        &&kind_sin_cos,                                                                         \
        &&kind_cos_sin,                                                                         \
        &&kind_copy};                                                                           \
    static const std::array<void*, table_size> table = [] {                                     \
      std::array<void*, table_size> by_kind{};                                                  \
      for (std::size_t kind = 0; kind < kind_limit; ++kind)                                     \
        by_kind[kind] = labels[::vor::rt::interpret::label_of(kind)];                           \
      for (std::size_t kind = kind_limit; kind < table_size; ++kind)                            \
        by_kind[kind] = labels[op_count + (kind - first_fused_kind)];                           \
      return by_kind;                                                                           \
    }();                                                                                        \
    if (!stopped && step == end) return;                                                        \
    goto* table[static_cast<std::size_t>(step->kind)];                                          \
    VOR_OPERATIONS(VOR_THREADED_CASE)                                                           \
    VOR_FUSED_KINDS(VOR_THREADED_FUSED_CASE)                                                    \
  kind_sin_cos:                                                                                 \
    ::vor::rt::interpret::sin_and_cos(r[step->x], r[step->target], r[step->y]);                 \
    VOR_THREADED_NEXT                                                                           \
  kind_cos_sin:                                                                                 \
    ::vor::rt::interpret::sin_and_cos(r[step->x], r[step->y], r[step->target]);                 \
    VOR_THREADED_NEXT                                                                           \
  kind_copy:                                                                                    \
    r[step->target] = r[step->x];                                                               \
    VOR_THREADED_NEXT                                                                           \
  trap:                                                                                         \
    std::unreachable(); /* leaves have no instruction */                                        \
  done:                                                                                         \
    return;                                                                                     \
  }

// sin(x) and cos(x) by one C library call where the library has one (the
// same bits as its sin and cos), else the two calls: whether PointSweep
// pairs them.
#if defined(__GLIBC__)
inline constexpr bool pairs_sin_and_cos = true;
inline void sin_and_cos(double x, double& sine, double& cosine) { ::sincos(x, &sine, &cosine); }
#else
inline constexpr bool pairs_sin_and_cos = false;
inline void sin_and_cos(double x, double& sine, double& cosine) {
  sine = scalar::sin(x);
  cosine = scalar::cos(x);
}
#endif

// Element e of column t from element e of x, y and z, for `count` elements.
// A column may read itself a few elements back (a running sum), so the
// pointers may overlap: the loops keep element order, and the compiler
// vectorises them behind a check that they do not overlap. Operands in
// `carried` (bit k: operand k) read the column's own element before: that
// element is kept in a register from one element to the next, rather than
// stored and loaded back, which would put a store-to-load forwarding delay
// on the chain.
template <double (*rule)(double)>
[[gnu::always_inline]] inline void unary_column(double* t,
                                                const double* x,
                                                std::size_t count,
                                                unsigned carried) {
  if (carried == 0) {
    for (std::size_t e = 0; e < count; ++e) t[e] = rule(x[e]);
    return;
  }
  double carry = t[-1];
  for (std::size_t e = 0; e < count; ++e) t[e] = carry = rule(carry);
}

template <double (*rule)(double, double)>
[[gnu::always_inline]] inline void binary_column(
    double* t, const double* x, const double* y, std::size_t count, unsigned carried) {
  if (carried == 0) {
    for (std::size_t e = 0; e < count; ++e) t[e] = rule(x[e], y[e]);
    return;
  }
  double carry = t[-1];
  for (std::size_t e = 0; e < count; ++e) {
    t[e] = carry = rule(carried & 1 ? carry : x[e], carried & 2 ? carry : y[e]);
  }
}

template <double (*rule)(double, double, double)>
[[gnu::always_inline]] inline void ternary_column(double* t,
                                                  const double* x,
                                                  const double* y,
                                                  const double* z,
                                                  std::size_t count,
                                                  unsigned carried) {
  if (carried == 0) {
    for (std::size_t e = 0; e < count; ++e) t[e] = rule(x[e], y[e], z[e]);
    return;
  }
  double carry = t[-1];
  for (std::size_t e = 0; e < count; ++e) {
    t[e] = carry =
        rule(carried & 1 ? carry : x[e], carried & 2 ? carry : y[e], carried & 4 ? carry : z[e]);
  }
}

// The column form of the dispatch switch above: one case per kind, each a
// loop over `count` elements.
#define VOR_COLUMN_0(code, rule)
#define VOR_COLUMN_1(code, rule) \
  case Kind::code: unary_column<rule>(t, x, count, carried); break;
#define VOR_COLUMN_2(code, rule) \
  case Kind::code: binary_column<rule>(t, x, y, count, carried); break;
#define VOR_COLUMN_3(code, rule) \
  case Kind::code: ternary_column<rule>(t, x, y, z, count, carried); break;
#define VOR_COLUMN(code, label, arity, comm, value, ...) VOR_COLUMN_##arity(code, s::value)
#define VOR_COLUMN_FUSED(code, operands, computes) VOR_COLUMN_##operands(code, code)
[[gnu::always_inline]] inline void run_column(Kind kind,
                                              double* t,
                                              const double* x,
                                              const double* y,
                                              const double* z,
                                              std::size_t count,
                                              unsigned carried = 0) {
  namespace s = scalar;
  switch (kind) {
    VOR_OPERATIONS(VOR_COLUMN)
    VOR_FUSED_KINDS(VOR_COLUMN_FUSED)
  }
}
#undef VOR_COLUMN
#undef VOR_COLUMN_FUSED
#undef VOR_COLUMN_0
#undef VOR_COLUMN_1
#undef VOR_COLUMN_2
#undef VOR_COLUMN_3

// The parts of a one-point sweep, which run_program<parts> can leave out to
// time the others apart (bench/runs_bench.cpp); a part left out leaves
// whatever its memory held. The sweep itself runs them all.
namespace part {
inline constexpr unsigned outside = 1;  // the instructions between runs
inline constexpr unsigned fills = 2;  // column elements before 0, a block's carry-over, broadcasts
inline constexpr unsigned gathers = 4;  // operands gathered into temporaries
inline constexpr unsigned columns = 8;  // the units' loops over a block
inline constexpr unsigned writes = 16;  // write-backs into registers, output copies from runs
inline constexpr unsigned all = 31;
}  // namespace part

// Where an operand's elements first .. first + count - 1 of a block are: in
// a column, in place in the register file, or copied into a temporary (with
// a stride, spread from one register, or gathered through a table). The
// copies are plain loops, the common strides with the stride a constant
// (copy_strided): a stride of -1 (rows read backwards) vectorises as a
// reversed load.
template <unsigned parts = part::all>
[[gnu::always_inline]] inline const double* operand_elements(const RunSchedule& schedule,
                                                             const RunOperand& operand,
                                                             const double* const* columns,
                                                             double* temps,
                                                             const double* registers,
                                                             std::size_t first,
                                                             std::size_t count) {
  switch (operand.source) {
    case RunSource::column: return columns[operand.column] - operand.distance;
    case RunSource::in_place: return registers + operand.first + first;
    case RunSource::broadcast: return temps + std::size_t{operand.temp} * run_block;
    case RunSource::strided:
    case RunSource::gathered: break;
  }
  double* temp = temps + std::size_t{operand.temp} * run_block;
  if constexpr ((parts & part::gathers) == 0) return temp;
  if (operand.source == RunSource::gathered) {
    const Register* table = schedule.table(operand) + first;
    for (std::size_t e = 0; e < count; ++e) temp[e] = registers[table[e]];
  }
  return temp;  // strided: copied at the block's start (copy_pieces)
}

// Copies with a stride known at compile time: the strides the rows of
// sparse derivatives read and write most (registers of interleaved rows,
// read backwards by the reverse sweep's rows) vectorise as loads and
// shuffles, where a stride known only at run time leaves one element per
// load or store. copy_strided reads with the stride, store_strided writes.
template <std::ptrdiff_t stride>
[[gnu::always_inline]] inline void copy_strided(double* write,
                                                const double* read,
                                                std::size_t length) {
  for (std::size_t e = 0; e < length; ++e) write[e] = read[static_cast<std::ptrdiff_t>(e) * stride];
}

template <std::ptrdiff_t stride>
[[gnu::always_inline]] inline void store_strided(double* write,
                                                 const double* read,
                                                 std::size_t length) {
  for (std::size_t e = 0; e < length; ++e) write[static_cast<std::ptrdiff_t>(e) * stride] = read[e];
}

// Elements first .. first + count - 1 of a strided operand into its
// temporary column, piece by piece.
[[gnu::always_inline]] inline void copy_pieces(const RunSchedule& schedule,
                                               const RunOperand& operand,
                                               double* temps,
                                               const double* registers,
                                               std::size_t first,
                                               std::size_t count) {
  double* temp = temps + std::size_t{operand.temp} * run_block;
  const std::span<const RunPiece> pieces = schedule.pieces(operand);
  const std::size_t end = first + count;
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const std::size_t from = std::max<std::size_t>(pieces[p].repeat, first);
    const std::size_t to =
        p + 1 < pieces.size() ? std::min<std::size_t>(pieces[p + 1].repeat, end) : end;
    if (from >= to) continue;
    const std::ptrdiff_t stride = pieces[p].stride;
    const double* read =
        registers + pieces[p].first + static_cast<std::ptrdiff_t>(from - pieces[p].repeat) * stride;
    double* write = temp + (from - first);
    const std::size_t length = to - from;
    switch (stride) {
      case 0: std::fill_n(write, length, *read); break;
      case 1: std::copy_n(read, length, write); break;
      case -1: copy_strided<-1>(write, read, length); break;
      case -2: copy_strided<-2>(write, read, length); break;
      case -3: copy_strided<-3>(write, read, length); break;
      case -6: copy_strided<-6>(write, read, length); break;
      case 2: copy_strided<2>(write, read, length); break;
      case 3: copy_strided<3>(write, read, length); break;
      default:
        for (std::size_t e = 0; e < length; ++e)
          write[e] = read[static_cast<std::ptrdiff_t>(e) * stride];
    }
  }
}

// Output copies from a run (OutputCopy::run) over the block of repetitions
// from `first`: the next copies of `direct` that this run makes and that
// start in the block (a copy never crosses a block's end).
[[gnu::always_inline]] inline void copy_outputs(std::span<const OutputCopy> direct,
                                                std::size_t& next,
                                                std::uint32_t run,
                                                const double* const* columns,
                                                std::size_t first,
                                                std::size_t count) {
  for (; next < direct.size() && direct[next].run == run && direct[next].repeat < first + count;
       ++next) {
    const OutputCopy& copy = direct[next];
    const double* from = columns[copy.from] + (copy.repeat - first);
    const std::ptrdiff_t step = copy.step;
    if (step == 1) {
      std::copy_n(from, copy.count, copy.to);
    } else if (step == -1) {  // a reversed store
      for (std::size_t e = 0; e < copy.count; ++e) *(copy.to - e) = from[e];
    } else {
      for (std::size_t e = 0; e < copy.count; ++e)
        copy.to[static_cast<std::ptrdiff_t>(e) * step] = from[e];
    }
  }
}

// One run, transposed (lower/runs.hpp): a block of repetitions at a time,
// each unit of the body over the whole block, then the block's write-backs.
// `scratch` is the program's (RunSchedule::scratch_size). With output copies from
// runs (`direct`, from `next` on: the copies of run number `index` and of
// the runs after it), the run stores its outputs by them and leaves out the
// write-backs only outputs read.
template <unsigned parts = part::all>
[[gnu::always_inline]] inline void run_transposed(const RunSchedule& schedule,
                                                  const Run& run,
                                                  double* registers,
                                                  double* scratch,
                                                  std::uint32_t index = 0,
                                                  std::span<const OutputCopy> direct = {},
                                                  std::size_t* next = nullptr) {
  const std::size_t stride = run_column_stride(run), depth = run.depth;
  // columns[j]: element `first` of column j, the block's first. A column
  // holds one block at a time in the block region, or, kept (special case
  // 12 of lower/runs.hpp), every repetition in a place of its own.
  double* const blocks = scratch + schedule.blocks_offset();
  double* temps = blocks + run.period * stride;
  const std::span<const std::uint32_t> kept = schedule.kept_columns(run);
  std::array<double*, max_run_period> columns;
  for (std::size_t j = 0; j < run.period; ++j) {
    columns[j] = (kept[j] != not_kept ? scratch + kept[j] : blocks + j * stride) + depth;
  }
  const std::span<const RunStep> steps = schedule.steps(run);
  if constexpr ((parts & part::fills) != 0) {
    for (const RunFill& fill : schedule.fills(run)) {
      columns[fill.column][-static_cast<std::ptrdiff_t>(fill.back)] = registers[fill.source];
    }
    for (const RunOperand& spread : schedule.spreads(run)) {
      std::fill_n(temps + std::size_t{spread.temp} * run_block,
                  std::min<std::size_t>(run.repeats, run_block),
                  registers[spread.first]);
    }
  }
  const std::span<const RunWrite> writes = schedule.writes(run);
  std::size_t written = 0;
  std::array<const double*, 3 * max_run_period> group;  // a recurrence's operands, 3 per step
  for (std::size_t first = 0; first < run.repeats; first += run_block) {
    const std::size_t count = std::min(run_block, run.repeats - first);
    for (std::size_t j = 0; first != 0 && j < run.period; ++j) {
      if (kept[j] != not_kept) {
        columns[j] += run_block;                          // the block before stays where it is
      } else if constexpr ((parts & part::fills) != 0) {  // its last `depth` elements
        std::copy(columns[j] + run_block - depth, columns[j] + run_block, columns[j] - depth);
      }
    }
    if constexpr ((parts & part::gathers) != 0) {
      for (const RunOperand& copy : schedule.copies(run)) {
        copy_pieces(schedule, copy, temps, registers, first, count);
      }
    }
    const auto elements = [&](const RunOperand& operand) {
      return operand_elements<parts>(
          schedule, operand, columns.data(), temps, registers, first, count);
    };
    for (const RunUnit& unit : schedule.units(run)) {
      if constexpr ((parts & part::columns) == 0) {
        for (const RunStep& step : steps.subspan(unit.first, unit.count)) {
          for (std::size_t k = 0; k < operand_count(step.kind); ++k) elements(step.operands[k]);
        }
        continue;
      }
      const std::span<const RunStep> unit_steps = steps.subspan(unit.first, unit.count);
      if (unit.count == 1) {
        const RunStep& step = unit_steps[0];
        const std::size_t arity = operand_count(step.kind);
        const double* x = elements(step.operands[0]);
        const double* y = arity > 1 ? elements(step.operands[1]) : x;
        const double* z = arity > 2 ? elements(step.operands[2]) : x;
        run_column(step.kind, columns[step.column], x, y, z, count, step.carried);
        continue;
      }
      for (std::size_t m = 0; m < unit.count; ++m) {
        for (std::size_t k = 0; k < operand_count(unit_steps[m].kind); ++k) {
          group[3 * m + k] = elements(unit_steps[m].operands[k]);
        }
      }
      for (std::size_t e = 0; e < count; ++e) {
        for (std::size_t m = 0; m < unit.count; ++m) {
          const RunStep& step = unit_steps[m];
          const double* const* read = group.data() + 3 * m;
          const std::size_t arity = operand_count(step.kind);
          run_column(step.kind,
                     columns[step.column] + e,
                     read[0] + e,
                     arity > 1 ? read[1] + e : nullptr,
                     arity > 2 ? read[2] + e : nullptr,
                     1);
        }
      }
    }
    for (; written < writes.size() && writes[written].repeat < first + count; ++written) {
      const RunWrite& write = writes[written];
      if constexpr ((parts & part::writes) != 0) {
        if (write.outputs_only && !direct.empty()) continue;
        const double* from = columns[write.column] + (write.repeat - first);
        double* to = registers + write.target;
        const std::ptrdiff_t step = write.stride;
        switch (step) {
          case 1: std::copy_n(from, write.count, to); break;
          case 2: store_strided<2>(to, from, write.count); break;
          case -2: store_strided<-2>(to, from, write.count); break;
          default:
            for (std::size_t e = 0; e < write.count; ++e)
              to[static_cast<std::ptrdiff_t>(e) * step] = from[e];
        }
      }
    }
    if constexpr ((parts & part::writes) != 0) {
      if (!direct.empty()) copy_outputs(direct, *next, index, columns.data(), first, count);
    }
  }
}

// A whole program at one point: its runs transposed, the instructions
// between them one by one. `scratch` holds program.runs().scratch_size()
// doubles and follows the register file and its spare register (runs read
// kept runs' columns through the register file: special case 12 of
// lower/runs.hpp). Given a one-point sweep's output copies
// (plan_output_copies, for this program), the runs make the copies from
// runs, which come first; returns how many, the copies from registers being
// the rest.
//
//   run_program(program, registers, registers + program.register_count() + 1);
template <unsigned parts = part::all, StepLoop steps = &plain_steps>
[[gnu::always_inline]] inline std::size_t run_program(const Program& program,
                                                      double* registers,
                                                      double* scratch,
                                                      std::span<const OutputCopy> copies = {}) {
  assert(scratch == registers + program.register_count() + 1 &&
         "kept columns are read through the register file");
  const std::span<const Instruction> code = program.instructions();
  const std::span<const Run> runs = program.runs().runs();
  if (runs.empty()) {
    // A loop of its own: inside the one below, the dispatch loop shares its
    // registers with the runs' code, which made small programs slower.
    if constexpr ((parts & part::outside) != 0)
      steps(code.data(), code.data() + code.size(), registers);
    return 0;
  }
  // Copies from runs, when the plan has any, come first.
  const std::span<const OutputCopy> direct = !copies.empty() && copies.front().run != from_registers
                                                 ? copies
                                                 : std::span<const OutputCopy>{};
  std::size_t made = 0;
  std::size_t next = 0;
  for (std::size_t i = 0;; ++i) {
    const std::size_t end = i < runs.size() ? runs[i].begin : code.size();
    if constexpr ((parts & part::outside) != 0) {
      steps(code.data() + next, code.data() + end, registers);
    }
    if (i == runs.size()) break;
    run_transposed<parts>(
        program.runs(), runs[i], registers, scratch, static_cast<std::uint32_t>(i), direct, &made);
    next = runs[i].end();
  }
  return made;
}

}  // namespace vor::rt::interpret
