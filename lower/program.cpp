// compile_program: turns a graph's step list into instructions over a compact
// register file (layout in lower/program.hpp).
//
// Register reuse is a linear scan over the instructions: a computed register
// returns to a free list right after the instruction that reads it last, and
// the next target takes the most recently freed one, so the working set stays
// as small as the program's widest point, not as long as the program. The
// target is taken before the operands are released, which keeps a target
// apart from its own operands.
//
// Memory. The instructions are planned in the array the program keeps (node
// ids first, registers written over them in place); beside it, compiling
// holds a word per step (registers, last reads, indexed by step rank) and a
// bit per node, never a table of a word per arena node.
#include "lower/program.hpp"

#include <algorithm>
#include <bit>
#include <boost/dynamic_bitset.hpp>
#include <cassert>
#include <iterator>
#include <limits>
#include <ranges>

#include "base/interrupt.hpp"

namespace vor::lower {

using rt::Arena;
using rt::for_each_step;
using rt::graph_nodes;
using rt::NodeSet;
using rt::SealedGraph;
using rt::Step;
using rt::step_nodes;

namespace {

constexpr Register no_register = std::numeric_limits<Register>::max();
// The last reader of an output: nothing releases its register.
constexpr std::uint32_t kept = std::numeric_limits<std::uint32_t>::max();

Kind kind_of(const Step& step, Op op) {
  if (step.is_fused()) return step.negate ? Kind::fnma : Kind::fma;
  return static_cast<Kind>(op);
}

bool is_leaf(const Step& step, const Node& node) { return !step.is_fused() && arity(node.op) == 0; }

// The rank of a node among the graph's stepped nodes (every instruction's
// target and operands, every leaf and output is one). The tables compile_program
// keeps per node (registers, last reads) are indexed by it: a word per step
// instead of a word per arena node, which matters where the graph covers many
// nodes without a step (a Hessian's covers three nodes for each step). Rank is
// a count of the bits below, from per-word prefix counts.
class StepRank {
 public:
  explicit StepRank(const NodeSet& stepped) {
    boost::to_block_range(stepped, std::back_inserter(words_));
    before_.reserve(words_.size());
    std::uint32_t count = 0;
    for (Block word : words_) {
      before_.push_back(count);
      count += static_cast<std::uint32_t>(std::popcount(word));
    }
  }
  std::uint32_t operator()(NodeId id) const {
    const std::size_t w = id / bits, bit = id % bits;
    assert((words_[w] >> bit & 1) != 0 && "only stepped nodes have a rank");
    return before_[w] +
           static_cast<std::uint32_t>(std::popcount(words_[w] & ((Block{1} << bit) - 1)));
  }

 private:
  using Block = NodeSet::block_type;
  static constexpr std::size_t bits = NodeSet::bits_per_block;
  std::vector<Block> words_;
  std::vector<std::uint32_t> before_;  // set bits in the words before
};

// Planned instructions are Instructions whose target and operand fields still
// hold node ids; allocate() turns them into registers in place, so the
// program's instruction array is the only array of instructions ever made.
// `dropped` has a bit per planned instruction: a negation whose readers all
// absorbed it.
struct Planned {
  std::vector<Instruction> code;
  boost::dynamic_bitset<unsigned long> dropped;
};

std::array<NodeId*, 3> operands(Instruction& instruction) {
  return {&instruction.x, &instruction.y, &instruction.z};
}

struct Leaves {
  std::vector<InputLoad> loads;
  std::vector<double> constants;
  Register constant_base = 0;
};

// One pass over the steps, ascending, so a step's rank is its position in
// the pass. A leaf gets its register: inputs in step order, constants after
// every input (given once the inputs are counted). A computed step gets its
// planned instruction: a fused step reads its fused operands, a plain one its
// node's own operands. `registers` (by rank) holds the leaves' registers.
Planned plan_steps(std::span<const Node> nodes,
                   const rt::SealedGraph& graph,
                   Leaves& leaves,
                   std::vector<Register>& registers) {
  Planned planned;
  std::size_t computed = 0;  // a fused step is an add, never a leaf
  const NodeSet& stepped = graph.stepped;
  for (auto i = stepped.find_first(); i != NodeSet::npos; i = stepped.find_next(i)) {
    computed += arity(nodes[i].op) == 0 ? 0 : 1;
  }
  planned.code.reserve(computed);
  std::vector<std::uint32_t> constant_ranks;
  std::uint32_t rank = 0;
  InterruptPoll poll;  // a program of very many steps answers an interrupt
  for_each_step(nodes, graph, [&](const Step& step) {
    poll();
    const Node& node = nodes[step.target];
    if (is_leaf(step, node)) {
      if (node.op == Op::constant) {
        constant_ranks.push_back(rank);
        leaves.constants.push_back(node.value);
      } else {
        assert((node.op == Op::var || node.op == Op::param || node.op == Op::seed) &&
               "a leaf is an input or a constant");
        // Inputs: the symbols, then the parameters, then the seeds.
        std::size_t input = node.slot;
        if (node.op == Op::param) input += graph.symbols;
        if (node.op == Op::seed) input += graph.symbols + graph.params;
        assert(input < graph.symbols + graph.params + graph.seeds &&
               "a leaf must read an existing input");
        registers[rank] = static_cast<Register>(leaves.loads.size());
        leaves.loads.push_back({static_cast<std::uint32_t>(input), registers[rank]});
      }
    } else {
      Instruction instruction{.kind = kind_of(step, node.op), .target = step.target};
      const std::array<NodeId, 3> read =
          step.is_fused() ? std::array{step.a, step.b, step.c} : std::array{node.a, node.b, node.c};
      instruction.x = read[0];
      instruction.y = read[1];
      instruction.z = read[2];
      planned.code.push_back(instruction);
    }
    ++rank;
  });
  leaves.constant_base = static_cast<Register>(leaves.loads.size());
  for (std::size_t k = 0; k < constant_ranks.size(); ++k) {
    registers[constant_ranks[k]] = leaves.constant_base + static_cast<Register>(k);
  }
  planned.dropped.resize(planned.code.size());
  return planned;
}

// Rewrites `reader`, which reads the negation -a in operand `slot`, to read a
// instead, the sign moved into its kind: the same operations on the same
// values (a sum, or one fused rounding, with the sign flipped before it), so
// the same bits, NaN signs aside. Returns false where no kind absorbs that
// operand; the reader is then unchanged.
//   add(x, -a)     -> sub(x, a)          add(-a, y)     -> sub(y, a)
//   fma(-a, y, z)  -> fnma(a, y, z)      fma(x, -a, z)  -> fnma(a, x, z)
//   fma(x, y, -a)  -> fms(x, y, a)       fnma(x, y, -a) -> fnms(x, y, a)
bool absorb(Instruction& reader, std::size_t slot, NodeId a) {
  NodeId &x = reader.x, &y = reader.y, &z = reader.z;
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
// Runs on planned instructions in step ranks (to_ranks), with two tables of a
// word per step, made only when the program has a negation.
void absorb_negations(Planned& planned, const rt::SealedGraph& graph, const StepRank& rank) {
  constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
  const auto is_negation = [](const Instruction& instruction) {
    return instruction.kind == Kind::neg;
  };
  if (std::ranges::none_of(planned.code, is_negation)) return;
  std::vector<std::uint32_t> negation(graph.step_count, none);  // by rank: its instruction
  std::vector<std::uint32_t> readers(graph.step_count, 0);      // by rank: operand slots left
  for (std::uint32_t i = 0; i < planned.code.size(); ++i) {
    if (is_negation(planned.code[i])) negation[planned.code[i].target] = i;
  }
  for (const Instruction& instruction : planned.code) {
    const std::uint32_t read[3] = {instruction.x, instruction.y, instruction.z};
    for (std::size_t k = 0; k < operand_count(instruction.kind); ++k) ++readers[read[k]];
  }
  for (NodeId output : graph.outputs) negation[rank(output)] = none;  // case 1
  for (Instruction& instruction : planned.code) {
    const std::size_t count = operand_count(instruction.kind);
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint32_t operand = *operands(instruction)[k];
      if (negation[operand] == none) continue;
      const std::array<std::uint32_t, 3> read{instruction.x, instruction.y, instruction.z};
      if (std::ranges::count(std::span(read).first(count), operand) > 1) continue;  // case 3
      if (!absorb(instruction, k, planned.code[negation[operand]].x)) continue;
      if (--readers[operand] == 0) planned.dropped.set(negation[operand]);
    }
  }
}

// Renames the nodes the planned instructions write and read to their step
// ranks, so the tables below are indexed directly.
void to_ranks(Planned& planned, const StepRank& rank) {
  for (Instruction& instruction : planned.code) {
    instruction.target = rank(instruction.target);
    for (NodeId* operand :
         operands(instruction) | std::views::take(operand_count(instruction.kind))) {
      *operand = rank(*operand);
    }
  }
}

// For every step an instruction reads, the index of the last instruction
// reading it; `kept` for the outputs. Indexed by step rank, so 32 bits a step.
std::vector<std::uint32_t> last_reads(const Planned& planned,
                                      const rt::SealedGraph& graph,
                                      const StepRank& rank) {
  std::vector<std::uint32_t> last(graph.step_count, 0);
  std::uint32_t index = 0;
  for (std::size_t i = 0; i < planned.code.size(); ++i) {
    if (planned.dropped.test(i)) continue;
    const Instruction& instruction = planned.code[i];
    const std::uint32_t read[3] = {instruction.x, instruction.y, instruction.z};
    for (std::size_t k = 0; k < operand_count(instruction.kind); ++k) last[read[k]] = index;
    ++index;
  }
  for (NodeId output : graph.outputs) last[rank(output)] = kept;
  return last;
}

// Turns the planned instructions (in ranks) into the program's, in place:
// registers for ranks, dropped negations left out. Returns the register count.
std::size_t allocate(Planned& planned,
                     const rt::SealedGraph& graph,
                     const StepRank& rank,
                     std::vector<Register>& registers,
                     Register first_free,
                     bool reuse) {
  const std::vector<std::uint32_t> last = last_reads(planned, graph, rank);
  std::vector<Register> free;
  Register next = first_free;
  std::size_t kept_count = 0;
  InterruptPoll poll;
  for (std::size_t i = 0; i < planned.code.size(); ++i) {
    poll();
    if (planned.dropped.test(i)) continue;
    const Instruction planned_instruction = planned.code[i];  // read before the slot is reused
    const std::size_t index = kept_count;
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
    const std::array<NodeId, 3> read{
        planned_instruction.x, planned_instruction.y, planned_instruction.z};
    for (std::size_t k = 0; k < operand_count(instruction.kind); ++k) {
      const std::uint32_t operand = read[k];  // a step rank
      assert(registers[operand] != no_register && "operand must have a step before its user");
      *slots[k] = registers[operand];
      bool computed = registers[operand] >= first_free;
      // x*x reads one register twice; release it once.
      auto earlier = std::span(read).first(k);
      bool seen = std::find(earlier.begin(), earlier.end(), operand) != earlier.end();
      if (reuse && computed && !seen && last[operand] == index) free.push_back(registers[operand]);
    }
    planned.code[kept_count++] = instruction;  // kept_count <= i: nothing unread is overwritten
  }
  planned.code.resize(kept_count);
  return next;
}

}  // namespace

std::shared_ptr<const Program> compile_program(const rt::Arena& arena,
                                               const rt::SealedGraph& graph,
                                               Registers registers_mode) {
  assert(arena.node_count() >= graph.node_count && "the graph covers this arena's first nodes");
  const std::span<const Node> nodes = graph_nodes(arena, graph);
  std::vector<Register> registers(graph.step_count, no_register);  // by step rank
  Leaves leaves;
  Planned planned = plan_steps(nodes, graph, leaves, registers);
  const StepRank rank(graph.stepped);
  to_ranks(planned, rank);
  absorb_negations(planned, graph, rank);
  const Register first_free = leaves.constant_base + static_cast<Register>(leaves.constants.size());
  const std::size_t register_count =
      allocate(planned, graph, rank, registers, first_free, registers_mode == Registers::reused);

  std::shared_ptr<Program> program(new Program());
  program->instructions_ = std::move(planned.code);
  // Folded negations leave the list shorter than the steps it was reserved
  // for; the program keeps it for its lifetime, so the slack goes.
  program->instructions_.shrink_to_fit();
  program->loads_ = std::move(leaves.loads);
  program->loads_in_order_ = true;
  for (std::size_t i = 0; i < program->loads_.size(); ++i) {
    const InputLoad& load = program->loads_[i];
    program->loads_in_order_ = program->loads_in_order_ && load.input == i && load.target == i;
  }
  program->constant_base_ = leaves.constant_base;
  program->constants_ = std::move(leaves.constants);
  program->outputs_.reserve(graph.outputs.size());
  for (NodeId output : graph.outputs) {
    assert(registers[rank(output)] != no_register && "every output has a step");
    program->outputs_.push_back(registers[rank(output)]);
  }
  program->group_sizes_ = graph.group_sizes;
  program->register_count_ = register_count;
  program->input_count_ = graph.symbols + graph.params + graph.seeds;
  if (registers_mode == Registers::reused) {
    program->runs_ =
        find_runs(program->instructions_, first_free, register_count, program->outputs_);
  }
  return program;
}

}  // namespace vor::lower
