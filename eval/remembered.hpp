// RememberedRun: the last single-point evaluation of one kind of result of an
// equation built with `remember`: its inputs, outputs and every step's value.
// A later single-point evaluation
//   * at bitwise the same inputs copies the remembered outputs (COPY);
//   * with some inputs changed re-runs only the steps downstream of them, on
//     top of the remembered values (INCREMENTAL);
//   * otherwise (first use, another program) runs in full and remembers (FULL).
// Keys: the program's graph (held, so its identity cannot be reused), input
// and output counts.
//
//   RememberedRun record;                         // one per kind of result
//   auto mode = remembered_run(record, *compiled, arena, inputs, outputs, gil);
//
// Locking. Readers take the record's lock shared for the comparison, a writer
// exclusively for every update; nobody ever waits for it. A reader or writer
// that finds it taken evaluates with the ordinary sweep instead (BYPASS). Not
// waiting matters: a writer lets go of the interpreter lock while it
// computes and needs it back to finish, so a thread that waited for the
// record while holding the interpreter lock would deadlock with it.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "eval/compiled.hpp"
#include "eval/sweep.hpp"
#include "eval/unlock.hpp"

namespace vor::rt {

// Which instructions to re-run when inputs change: compressed rows of the
// instructions reading each input, and of the instructions reading each
// instruction's result.
struct StepDependencies {
  std::vector<std::uint32_t> reader_start, readers;  // by input
  std::vector<std::uint32_t> user_start, users;      // by instruction
};

struct RememberedRun {
  std::shared_mutex lock;
  std::shared_ptr<const SealedGraph> graph;  // key: the program it belongs to
  std::shared_ptr<const Program> program;    // that graph, one register per step
  std::uint64_t input_count = 0, output_count = 0;
  std::vector<double> inputs, outputs, registers;
  StepDependencies dependencies;
  bool valid = false;
};

enum class RunMode : std::uint8_t { copy, full, incremental, bypass };

struct RunReport {
  RunMode mode;
  std::size_t steps = 0;  // instructions evaluated
};

// Evaluates `compiled` at one point (element 0 of every input column) into
// element 0 of every output column, through `record`. The caller holds the
// interpreter lock (released through `unlock` while computing) and has checked
// the column counts.
RunReport remembered_run(RememberedRun& record,
                         const PreparedProgram& compiled,
                         const Arena& arena,
                         std::span<const double* const> inputs,
                         const OutputSpans& outputs,
                         Unlock& unlock);

// Clears the record if nobody is using it; one in use is keyed by a program
// that the caller has just replaced, so it resets on its next use anyway.
void invalidate(RememberedRun& record);

StepDependencies step_dependencies(const Program& program);

}  // namespace vor::rt
