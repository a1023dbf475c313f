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

namespace vor::rt {
namespace {

constexpr Register no_register = std::numeric_limits<Register>::max();
// The last reader of an output: nothing releases its register.
constexpr std::uint32_t kept = std::numeric_limits<std::uint32_t>::max();

struct Operands {
  std::array<NodeId, 3> ids{no_node, no_node, no_node};
  std::size_t count = 0;
};

Kind kind_of(const Step& step, Op op) {
  switch (step.form) {
    case StepForm::plain: return static_cast<Kind>(op);
    case StepForm::fma: return Kind::fma;
    case StepForm::fnma: return Kind::fnma;
    case StepForm::sub: return Kind::sub;
  }
  return static_cast<Kind>(op);
}

// What a step reads: the fused operands, or the node's own operands.
Operands operands_of(const Step& step, const Node& node) {
  if (step.is_fused()) return {{step.a, step.b, step.c}, operand_count(kind_of(step, node.op))};
  return {{node.a, node.b, node.c}, arity(node.op)};
}

bool is_leaf(const Step& step, const Node& node) { return !step.is_fused() && arity(node.op) == 0; }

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

// For every node a computed step reads, the index of the last instruction
// reading it; `kept` for the outputs. Indexed by node id, so 32 bits each.
std::vector<std::uint32_t> last_reads(const Arena& arena, const SealedGraph& graph) {
  std::vector<std::uint32_t> last(graph.node_count, 0);
  std::uint32_t instruction = 0;
  for (const Step& step : graph.steps) {
    if (is_leaf(step, arena.node(step.target))) continue;
    Operands operands = operands_of(step, arena.node(step.target));
    for (std::size_t i = 0; i < operands.count; ++i) last[operands.ids[i]] = instruction;
    ++instruction;
  }
  for (NodeId output : graph.outputs) last[output] = kept;
  return last;
}

struct Code {
  std::vector<Instruction> instructions;
  std::size_t register_count = 0;
};

Code allocate(const Arena& arena,
              const SealedGraph& graph,
              std::vector<Register>& registers,
              Register first_free,
              bool reuse) {
  std::vector<std::uint32_t> last = last_reads(arena, graph);
  std::vector<Register> free;
  Register next = first_free;
  Code code;
  code.instructions.reserve(graph.steps.size());
  for (const Step& step : graph.steps) {
    const Node& node = arena.node(step.target);
    if (is_leaf(step, node)) continue;
    const std::size_t index = code.instructions.size();
    Register target = next;
    if (free.empty()) {
      ++next;
    } else {
      target = free.back();
      free.pop_back();
    }
    registers[step.target] = target;
    Instruction instruction{.kind = kind_of(step, node.op), .target = target};
    Register* slots[3] = {&instruction.x, &instruction.y, &instruction.z};
    Operands operands = operands_of(step, node);
    for (std::size_t i = 0; i < operands.count; ++i) {
      NodeId operand = operands.ids[i];
      assert(registers[operand] != no_register && "operand must have a step before its user");
      *slots[i] = registers[operand];
      bool computed = registers[operand] >= first_free;
      // x*x reads one register twice; release it once.
      auto earlier = std::span(operands.ids).first(i);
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
  Code code = allocate(arena, graph, registers, first_free, registers_mode == Registers::reused);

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
