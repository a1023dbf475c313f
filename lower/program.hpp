// Program: the executable form of one Graph's step list, what the sweep
// (eval/sweep.hpp) runs. compile_program builds it once per graph, with the
// interpreter lock held; afterwards it is immutable and any number of threads
// sweep it at once.
//
// It is self-contained on purpose. The arena keeps growing while sweeps run
// without the interpreter lock (other results append derivative nodes), so a
// sweep that read arena records, or sized its work arrays from the arena's
// node count, would race with those appends. Everything a step needs is
// copied here: its kind, its operand registers, its constant, the input a
// leaf reads.
//
// Registers. Values live in a compact register file, not in one slot per
// arena node:
//   [0, loads)                       the inputs some var or seed node reads,
//   [constant_base, + constants)     the constants, written once per sweep,
//   above                            the computed steps, a register reused
//                                    once its last reader has run.
// Leaves therefore run no instruction; outputs keep their registers to the
// end. A `reused` program also lists its repeating runs (lower/runs.hpp),
// found once here, which the one-point sweep runs a whole run at a time. An instruction's target
// register never equals one of its operand registers, so the lane kernels may treat them as
// non-overlapping.
//
//   auto program = compile_program(arena, *graph);      // lock held
//   std::vector<const double*> inputs = {x.data(), y.data()};
//   double* values[] = {out.data()};
//   sweep(*program, inputs, {values, {}, {}}, n);        // any thread
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "graph/arena.hpp"
#include "graph/graph.hpp"
#include "lower/runs.hpp"

namespace vor::lower {

// What an instruction computes: an operation of the node record, or a fused
// kind. fma and fnma are the graph's contracted steps; sub, fms and fnms are
// an add or a multiply-add that read a negation, with its sign moved in
// (compile_program, lower/program.cpp). Operation kinds keep their Op code, so
// the kind of a plain step is a cast; leaves have no kind (they are
// registers). The operation kinds come from the operation table, the fused
// ones from the table below, after them.
//
// The fused kinds: X(code, operands read, what it computes). eval/interpret.hpp
// generates its cases from this table (the rule of each kind is the function
// of the same name there); jit/codegen.cpp writes each as IR.
#define VOR_FUSED_KINDS(X)     \
  X(fma, 3, "fma(y, x, z)")    \
  X(fnma, 3, "fma(y, -x, z)")  \
  X(fms, 3, "fma(y, x, -z)")   \
  X(fnms, 3, "fma(y, -x, -z)") \
  X(sub, 2, "x - y")
#define VOR_KIND_0(code)
#define VOR_KIND_1(code) code = static_cast<std::uint8_t>(Op::code),
#define VOR_KIND_2(code) VOR_KIND_1(code)
#define VOR_KIND_3(code) VOR_KIND_1(code)
#define VOR_KIND(code, label, arity, ...) VOR_KIND_##arity(code)
#define VOR_FUSED_KIND(code, operands, computes) code,
// One past the last operation that has a kind (leaves have none, and the
// table may end with one): the fused kinds count on from it.
constexpr std::size_t first_fused_kind = [] {
  std::size_t last = 0;
  for (std::size_t code = 0; code < op_count; ++code) {
    if (ops[code].arity > 0) last = code;
  }
  return last + 1;
}();
enum class Kind : std::uint8_t {
  // The last operation's value again, so that the fused kinds count on from
  // first_fused_kind.
  VOR_OPERATIONS(VOR_KIND) last_operation_ = first_fused_kind - 1,
  VOR_FUSED_KINDS(VOR_FUSED_KIND)
};
static_assert(static_cast<std::size_t>(Kind::fma) == first_fused_kind);
#undef VOR_FUSED_KIND
#undef VOR_KIND
#undef VOR_KIND_0
#undef VOR_KIND_1
#undef VOR_KIND_2
#undef VOR_KIND_3

constexpr bool is_fused(Kind kind) noexcept {
  return static_cast<std::size_t>(kind) >= first_fused_kind;
}

// The operands an instruction of `kind` reads: its operation's arity, or the
// fused kind's column of VOR_FUSED_KINDS.
#define VOR_FUSED_OPERANDS(code, operands, computes) operands,
constexpr std::uint64_t operand_count(Kind kind) noexcept {
  constexpr std::uint8_t fused[]{VOR_FUSED_KINDS(VOR_FUSED_OPERANDS)};
  return is_fused(kind) ? fused[static_cast<std::size_t>(kind) - first_fused_kind]
                        : arity(static_cast<Op>(kind));
}
#undef VOR_FUSED_OPERANDS

using Register = std::uint32_t;

// Operands beyond the kind's arity hold register 0 and are never read.
struct Instruction {
  Kind kind = Kind::add;
  Register target = 0;
  Register x = 0, y = 0, z = 0;
};
static_assert(sizeof(Instruction) == 20);

// Input column `input` feeds register `target`.
struct InputLoad {
  std::uint32_t input = 0;
  Register target = 0;
};

// How computed values map to registers: `reused` frees a register after its
// last reader (the sweep's compact form); `one_per_step` keeps every step's
// value to the end, for runs that re-evaluate only some steps afterwards.
enum class Registers : std::uint8_t { reused, one_per_step };

class Program {
 public:
  std::span<const Instruction> instructions() const noexcept { return instructions_; }
  std::span<const InputLoad> loads() const noexcept { return loads_; }
  // Whether load i reads input i into register i, for every load: a point
  // whose inputs lie one after the other is then copied in one piece.
  bool loads_in_order() const noexcept { return loads_in_order_; }
  Register constant_base() const noexcept { return constant_base_; }
  std::span<const double> constants() const noexcept { return constants_; }
  // The register of every output, the three groups concatenated.
  std::span<const Register> outputs() const noexcept { return outputs_; }
  const std::array<std::uint64_t, 3>& group_sizes() const noexcept { return group_sizes_; }
  std::size_t register_count() const noexcept { return register_count_; }
  // Symbols, then seeds.
  std::size_t input_count() const noexcept { return input_count_; }
  // The repeating runs a one-point sweep runs transposed (lower/runs.hpp);
  // empty for programs with one register per step.
  const RunSchedule& runs() const noexcept { return runs_; }

 private:
  friend std::shared_ptr<const Program> compile_program(const rt::Arena&,
                                                        const rt::SealedGraph&,
                                                        Registers);
  Program() = default;

  std::vector<Instruction> instructions_;
  std::vector<InputLoad> loads_;
  bool loads_in_order_ = false;
  Register constant_base_ = 0;
  std::vector<double> constants_;
  std::vector<Register> outputs_;
  std::array<std::uint64_t, 3> group_sizes_{};
  std::size_t register_count_ = 0;
  std::size_t input_count_ = 0;
  RunSchedule runs_;
};

// The program of `graph`, whose nodes are the arena's first nodes (the arena
// may have grown since). Reads the arena only here, with the interpreter
// lock held.
std::shared_ptr<const Program> compile_program(const rt::Arena& arena,
                                               const rt::SealedGraph& graph,
                                               Registers registers = Registers::reused);

inline std::size_t input_count(const Program& program) { return program.input_count(); }

}  // namespace vor::lower
