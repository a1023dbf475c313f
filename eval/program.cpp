// compile_program: turns a graph's step list into instructions over a compact
// register file (layout in eval/program.hpp).
//
// Register reuse is a linear scan over the instructions: a computed register
// returns to a free list right after the instruction that reads it last, and
// the next target takes the most recently freed one, so the working set stays
// as small as the program's widest point, not as long as the program. The
// target is taken before the operands are released, which keeps a target
// apart from its own operands.
#include "eval/program.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <ranges>

namespace vor::rt {
namespace {

constexpr Register no_register = std::numeric_limits<Register>::max();
// The last reader of an output: nothing releases its register.
constexpr std::uint32_t kept = std::numeric_limits<std::uint32_t>::max();

// A computed step as an instruction before registers: its kind and the nodes
// it reads. `dropped` marks a negation whose readers all absorbed it.
struct Planned {
  NodeId target = no_node;
  Kind kind = Kind::add;
  std::array<NodeId, 3> operands{no_node, no_node, no_node};
  bool dropped = false;
};

Kind kind_of(const Step& step, Op op) {
  if (step.is_fused()) return step.negate ? Kind::fnma : Kind::fma;
  return static_cast<Kind>(op);
}

bool is_leaf(const Step& step, const Node& node) { return !step.is_fused() && arity(node.op) == 0; }

// One instruction per computed step, in step order: a fused step reads its
// fused operands, a plain one its node's own operands.
std::vector<Planned> plan_instructions(const Arena& arena, const SealedGraph& graph) {
  std::vector<Planned> planned;
  planned.reserve(graph.steps.size());
  for (const Step& step : graph.steps) {
    const Node& node = arena.node(step.target);
    if (is_leaf(step, node)) continue;
    Planned instruction{.target = step.target, .kind = kind_of(step, node.op)};
    instruction.operands =
        step.is_fused() ? std::array{step.a, step.b, step.c} : std::array{node.a, node.b, node.c};
    planned.push_back(instruction);
  }
  return planned;
}

struct Leaves {
  std::vector<InputLoad> loads;
  std::vector<double> constants;
  Register constant_base = 0;
};

// Gives every leaf step its register: inputs first, then constants.
Leaves assign_leaves(const Arena& arena,
                     const SealedGraph& graph,
                     std::vector<Register>& registers) {
  Leaves leaves;
  const std::size_t symbols = graph.symbols;
  for (const Step& step : graph.steps) {
    const Node& node = arena.node(step.target);
    if (step.is_fused() || (node.op != Op::var && node.op != Op::seed)) continue;
    std::size_t input = node.op == Op::var ? node.slot : symbols + node.slot;
    assert(input < symbols + graph.seeds && "a leaf must read an existing input");
    registers[step.target] = static_cast<Register>(leaves.loads.size());
    leaves.loads.push_back({static_cast<std::uint32_t>(input), registers[step.target]});
  }
  leaves.constant_base = static_cast<Register>(leaves.loads.size());
  for (const Step& step : graph.steps) {
    const Node& node = arena.node(step.target);
    if (step.is_fused() || node.op != Op::constant) continue;
    registers[step.target] = leaves.constant_base + static_cast<Register>(leaves.constants.size());
    leaves.constants.push_back(node.value);
  }
  return leaves;
}

// Rewrites `reader`, which reads the negation -a in operand `slot`, to read a
// instead, the sign moved into its kind: the same operations on the same
// values (a sum, or one fused rounding, with the sign flipped before it), so
// the same bits, NaN signs aside. Returns false where no kind absorbs that
// operand; the reader is then unchanged.
//   add(x, -a)     -> sub(x, a)          add(-a, y)     -> sub(y, a)
//   fma(-a, y, z)  -> fnma(a, y, z)      fma(x, -a, z)  -> fnma(a, x, z)
//   fma(x, y, -a)  -> fms(x, y, a)       fnma(x, y, -a) -> fnms(x, y, a)
bool absorb(Planned& reader, std::size_t slot, NodeId a) {
  auto& [x, y, z] = reader.operands;
  switch (reader.kind) {
    case Kind::add:
      if (slot == 0) x = y;
      y = a;
      reader.kind = Kind::sub;
      return true;
    case Kind::fma:
      if (slot == 2) {
        z = a;
        reader.kind = Kind::fms;
        return true;
      }
      if (slot == 1) y = x;
      x = a;
      reader.kind = Kind::fnma;
      return true;
    case Kind::fnma:
      if (slot != 2) return false;
      z = a;
      reader.kind = Kind::fnms;
      return true;
    default: return false;
  }
}

// Moves negations into the instructions that read them, where a kind absorbs
// the sign, and drops a negation once no instruction reads it:
//   1. a negation that is an output keeps its instruction and its readers;
//   2. a reader takes in every negation it can, operand 0 first, so
//      add(-a, -b) becomes sub(-b, a) and -b keeps its instruction, and
//      fma(x, -a, -b) becomes fnma(a, x, -b), then fnms(a, x, b);
//   3. a negation one instruction reads twice stays (-a * -a, or fma(-a, y,
//      -a)), and so does one some reader cannot absorb; the readers that did
//      absorb it no longer wait for it.
// Tests: tests/cpp/eval/sweep_test.cpp, Sweep.AbsorbedNegationsKeepTheirBits.
void absorb_negations(std::span<Planned> planned, const SealedGraph& graph) {
  constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> negation(graph.node_count, none);  // its instruction
  std::vector<std::uint32_t> readers(graph.node_count, 0);      // operand slots left
  for (std::uint32_t i = 0; i < planned.size(); ++i) {
    const Planned& instruction = planned[i];
    if (instruction.kind == Kind::neg) negation[instruction.target] = i;
    for (std::size_t k = 0; k < operand_count(instruction.kind); ++k) {
      ++readers[instruction.operands[k]];
    }
  }
  for (NodeId output : graph.outputs) negation[output] = none;  // case 1
  for (Planned& instruction : planned) {
    const std::size_t count = operand_count(instruction.kind);
    for (std::size_t k = 0; k < count; ++k) {
      const NodeId operand = instruction.operands[k];
      if (negation[operand] == none) continue;
      const auto read = instruction.operands | std::views::take(count);
      if (std::ranges::count(read, operand) > 1) continue;  // case 3
      if (!absorb(instruction, k, planned[negation[operand]].operands[0])) continue;
      if (--readers[operand] == 0) planned[negation[operand]].dropped = true;
    }
  }
}

// For every node an instruction reads, the index of the last instruction
// reading it; `kept` for the outputs. Indexed by node id, so 32 bits each.
std::vector<std::uint32_t> last_reads(std::span<const Planned> planned, const SealedGraph& graph) {
  std::vector<std::uint32_t> last(graph.node_count, 0);
  std::uint32_t index = 0;
  for (const Planned& instruction : planned) {
    if (instruction.dropped) continue;
    for (std::size_t i = 0; i < operand_count(instruction.kind); ++i) {
      last[instruction.operands[i]] = index;
    }
    ++index;
  }
  for (NodeId output : graph.outputs) last[output] = kept;
  return last;
}

struct Code {
  std::vector<Instruction> instructions;
  std::size_t register_count = 0;
};

Code allocate(std::span<const Planned> planned,
              const SealedGraph& graph,
              std::vector<Register>& registers,
              Register first_free,
              bool reuse) {
  std::vector<std::uint32_t> last = last_reads(planned, graph);
  std::vector<Register> free;
  Register next = first_free;
  Code code;
  code.instructions.reserve(planned.size());
  for (const Planned& planned_instruction : planned) {
    if (planned_instruction.dropped) continue;
    const std::size_t index = code.instructions.size();
    Register target = next;
    if (free.empty()) {
      ++next;
    } else {
      target = free.back();
      free.pop_back();
    }
    registers[planned_instruction.target] = target;
    Instruction instruction{.kind = planned_instruction.kind, .target = target};
    Register* slots[3] = {&instruction.x, &instruction.y, &instruction.z};
    const auto& operands = planned_instruction.operands;
    for (std::size_t i = 0; i < operand_count(instruction.kind); ++i) {
      NodeId operand = operands[i];
      assert(registers[operand] != no_register && "operand must have a step before its user");
      *slots[i] = registers[operand];
      bool computed = registers[operand] >= first_free;
      // x*x reads one register twice; release it once.
      auto earlier = std::span(operands).first(i);
      bool seen = std::find(earlier.begin(), earlier.end(), operand) != earlier.end();
      if (reuse && computed && !seen && last[operand] == index) free.push_back(registers[operand]);
    }
    code.instructions.push_back(instruction);
  }
  code.register_count = next;
  return code;
}

}  // namespace

std::shared_ptr<const Program> compile_program(const Arena& arena,
                                               const SealedGraph& graph,
                                               Registers registers_mode) {
  assert(arena.node_count() >= graph.node_count && "the graph covers this arena's first nodes");
  std::vector<Register> registers(graph.node_count, no_register);
  Leaves leaves = assign_leaves(arena, graph, registers);
  const Register first_free = leaves.constant_base + static_cast<Register>(leaves.constants.size());
  std::vector<Planned> planned = plan_instructions(arena, graph);
  absorb_negations(planned, graph);
  Code code = allocate(planned, graph, registers, first_free, registers_mode == Registers::reused);

  std::shared_ptr<Program> program(new Program());
  program->instructions_ = std::move(code.instructions);
  program->loads_ = std::move(leaves.loads);
  program->constant_base_ = leaves.constant_base;
  program->constants_ = std::move(leaves.constants);
  program->outputs_.reserve(graph.outputs.size());
  for (NodeId output : graph.outputs) {
    assert(registers[output] != no_register && "every output has a step");
    program->outputs_.push_back(registers[output]);
  }
  program->group_sizes_ = graph.group_sizes;
  program->register_count_ = code.register_count;
  program->input_count_ = graph.symbols + graph.seeds;
  return program;
}

}  // namespace vor::rt
