/*
 * Evaluates a graph at a single point, reusing the previous run's values where it can. The record
 * keeps the last point, its outputs and the value of every step. A call with the same bits copies
 * the outputs, a call with some changed inputs re-runs only the instructions reached from them,
 * and a new or invalidated record runs in full. The record's lock is only ever tried: a call that
 * finds it taken sweeps the shared compiled program instead and leaves the record alone.
 */
#include "eval/remembered.hpp"

#include <algorithm>
#include <bit>
#include <boost/dynamic_bitset.hpp>
#include <mutex>

#include "eval/interpret.hpp"

namespace vor::rt {
namespace {

// Compares bits, not values: a NaN input matches itself, and 0.0 does not match -0.0, which can
// give a different result (1/x). Spans of unequal length never match.
bool same_bits(std::span<const double> x, std::span<const double> y) {
  return std::ranges::equal(x, y, [](double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  });
}

// Per-thread scratch: the point, the changed inputs, marks and a stack.
struct RerunWork {
  std::vector<double> point;
  // One byte per input, nonzero where its bits differ from the remembered point.
  std::vector<std::uint8_t> changed;
  boost::dynamic_bitset<unsigned long> marked;
  // Instructions already marked whose users have not been visited yet.
  std::vector<std::uint32_t> pending;
};

RerunWork& rerun_work() {
  thread_local RerunWork work;
  return work;
}

// Only a full run calls this. Later incremental runs rely on the constants still being there,
// which holds because computed steps get registers above them.
void load_constants(const Program& program, double* registers) {
  const auto constants = program.constants();
  std::copy(constants.begin(), constants.end(), registers + program.constant_base());
}

std::size_t run_full(const Program& program, std::span<const double> point, double* registers) {
  load_constants(program, registers);
  for (const InputLoad& load : program.loads()) registers[load.target] = point[load.input];
  interpret::run_instructions<1>(program.instructions(), registers);
  return program.instructions().size();
}

// Loads the changed inputs and re-runs, in ascending order, every instruction
// reached from them; the others keep their remembered values.
std::size_t run_changed(const Program& program,
                        const StepDependencies& dependencies,
                        std::span<const double> point,
                        std::span<const std::uint8_t> changed,
                        double* registers,
                        RerunWork& work) {
  const auto code = program.instructions();
  // Cleared before the resize, because resize keeps the bits already set and marks from an earlier
  // run would survive.
  work.marked.clear();
  work.marked.resize(code.size());
  work.pending.clear();
  auto mark = [&](std::uint32_t instruction) {
    // Each instruction is pushed at most once, however many paths lead to it.
    if (work.marked.test(instruction)) return;
    work.marked.set(instruction);
    work.pending.push_back(instruction);
  };
  for (const InputLoad& load : program.loads()) {
    if (!changed[load.input]) continue;
    registers[load.target] = point[load.input];
  }
  for (std::size_t input = 0; input < changed.size(); ++input) {
    if (!changed[input]) continue;
    for (auto k = dependencies.reader_start[input]; k < dependencies.reader_start[input + 1]; ++k) {
      mark(dependencies.readers[k]);
    }
  }
  // The order of this walk does not matter, as it only sets marks.
  while (!work.pending.empty()) {
    const std::uint32_t step = work.pending.back();
    work.pending.pop_back();
    for (auto k = dependencies.user_start[step]; k < dependencies.user_start[step + 1]; ++k) {
      mark(dependencies.users[k]);
    }
  }
  std::size_t steps = 0;
  // Ascending index order puts operands before their users. If instruction 0 reads a changed
  // input, 2 reads the result of 0, and 1 reads neither, then 0 and 2 run and 1 keeps its
  // register.
  for (auto i = work.marked.find_first(); i != work.marked.npos; i = work.marked.find_next(i)) {
    interpret::run_instructions<1>(code.subspan(i, 1), registers);
    ++steps;
  }
  return steps;
}

void copy_to_columns(std::span<const double> values, const OutputSpans& outputs) {
  std::size_t k = 0;
  // The groups are walked in the order in which the program concatenates its outputs, so k runs on
  // across them.
  for (auto group : {outputs.value, outputs.first, outputs.second}) {
    for (double* column : group) column[0] = values[k++];
  }
}

// Builds compressed rows from (row, entry) pairs.
void compress(std::size_t rows,
              const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
              std::vector<std::uint32_t>& start,
              std::vector<std::uint32_t>& entries) {
  // Row r ends up in entries[start[r]] to entries[start[r + 1] - 1]. With 3 rows and the pairs
  // (0,5), (2,6), (0,7), the counts 0,2,0,1 sum to the starts 0,2,2,3 and the entries are 5,7,6;
  // row 1 is empty.
  start.assign(rows + 1, 0);
  for (const auto& [row, entry] : pairs) ++start[row + 1];
  for (std::size_t r = 0; r < rows; ++r) start[r + 1] += start[r];
  entries.assign(pairs.size(), 0);
  // A copy of the row starts serves as write cursors, so start itself stays intact.
  std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
  for (const auto& [row, entry] : pairs) entries[next[row]++] = entry;
}

void reset_keys(RememberedRun& record,
                const PreparedProgram& compiled,
                const Arena& arena,
                std::size_t inputs,
                std::size_t outputs) {
  // The zeroed registers below hold no results, so the next run has to be a full one.
  record.valid = false;
  record.graph = compiled.graph;
  // With reused registers a later step would overwrite values that an incremental run expects to
  // find. Compiling reads the arena, so this must happen while the interpreter lock is still held.
  record.program = compile_program(arena, *compiled.graph, Registers::one_per_step);
  record.dependencies = step_dependencies(*record.program);
  record.input_count = inputs;
  record.output_count = outputs;
  record.inputs.assign(inputs, 0.0);
  record.outputs.assign(outputs, 0.0);
  record.registers.assign(record.program->register_count(), 0.0);
}

}  // namespace

// Needs a program with one register per step: producer holds one writer per register. Constants
// appear in neither table and give no edge; x*x gives the same pair twice, which marking
// tolerates.
StepDependencies step_dependencies(const Program& program) {
  const auto code = program.instructions();
  constexpr std::uint32_t none = 0xFFFFFFFFu;
  std::vector<std::uint32_t> producer(program.register_count(), none),
      input_of(program.register_count(), none);
  for (std::uint32_t i = 0; i < code.size(); ++i) producer[code[i].target] = i;
  for (const InputLoad& load : program.loads()) input_of[load.target] = load.input;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reads, uses;
  for (std::uint32_t i = 0; i < code.size(); ++i) {
    const Register operands[] = {code[i].x, code[i].y, code[i].z};
    for (std::size_t k = 0; k < operand_count(code[i].kind); ++k) {
      if (input_of[operands[k]] != none) reads.emplace_back(input_of[operands[k]], i);
      if (producer[operands[k]] != none) uses.emplace_back(producer[operands[k]], i);
    }
  }
  StepDependencies dependencies;
  compress(program.input_count(), reads, dependencies.reader_start, dependencies.readers);
  compress(code.size(), uses, dependencies.user_start, dependencies.users);
  return dependencies;
}

// Call with the interpreter lock held; every input column needs at least one element.
RunReport remembered_run(RememberedRun& record,
                         const PreparedProgram& compiled,
                         const Arena& arena,
                         std::span<const double* const> inputs,
                         const OutputSpans& outputs,
                         Unlock& unlock) {
  RerunWork& work = rerun_work();
  work.point.resize(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) work.point[i] = inputs[i][0];
  const std::size_t output_count =
      outputs.value.size() + outputs.first.size() + outputs.second.size();
  auto same_keys = [&] {
    return record.graph == compiled.graph && record.input_count == inputs.size() &&
           record.output_count == output_count;
  };
  auto bypass = [&] {
    Unlocked unlocked(unlock);
    sweep(*compiled.program, inputs, outputs, 1);
    return RunReport{RunMode::bypass, compiled.program->instructions().size()};
  };
  {
    // Never waits: the run below gives up the interpreter lock while holding this one, so waiting
    // here could deadlock.
    std::shared_lock reading(record.lock, std::try_to_lock);
    if (!reading.owns_lock()) return bypass();
    if (record.valid && same_keys() && same_bits(work.point, record.inputs)) {
      copy_to_columns(record.outputs, outputs);
      return {RunMode::copy, 0};
    }
  }
  // The shared lock is gone by now, and another thread may have rewritten the record in between,
  // so keys and inputs are compared again below.
  std::unique_lock writing(record.lock, std::try_to_lock);
  if (!writing.owns_lock()) return bypass();
  if (!same_keys()) reset_keys(record, compiled, arena, inputs.size(), output_count);

  RunReport report{RunMode::full, 0};
  if (record.valid) {
    work.changed.assign(inputs.size(), 0);
    bool any = false;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const bool changed = std::bit_cast<std::uint64_t>(work.point[i]) !=
                           std::bit_cast<std::uint64_t>(record.inputs[i]);
      work.changed[i] = changed;
      any = any || changed;
    }
    // Reached when another thread stored this same point between the two locks.
    if (!any) {
      copy_to_columns(record.outputs, outputs);
      return {RunMode::copy, 0};
    }
    report.mode = RunMode::incremental;
  }
  {
    Unlocked unlocked(unlock);
    report.steps = report.mode == RunMode::full
                       ? run_full(*record.program, work.point, record.registers.data())
                       : run_changed(*record.program,
                                     record.dependencies,
                                     work.point,
                                     work.changed,
                                     record.registers.data(),
                                     work);
  }
  const auto registers = record.program->outputs();
  for (std::size_t k = 0; k < registers.size(); ++k)
    record.outputs[k] = record.registers[registers[k]];
  copy_to_columns(record.outputs, outputs);
  // Replaced only after the run, since the next call finds its changed inputs by comparing with
  // the point these registers were computed from.
  record.inputs = work.point;
  record.valid = true;
  return report;
}

// Dropping the graph makes the key comparison fail, so the next run compiles the record's program
// again. A record whose lock is taken is left unchanged.
void invalidate(RememberedRun& record) {
  std::unique_lock writing(record.lock, std::try_to_lock);
  if (!writing.owns_lock()) return;
  record.valid = false;
  record.graph.reset();
  record.program.reset();
}

}  // namespace vor::rt
