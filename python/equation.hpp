// PyEquation: the unit users evaluate — a fixed list of outputs over a fixed,
// sorted set of named symbols, recorded in one arena. It owns the arena (shared
// with the expressions that refer to it), its symbol table, the output roots,
// its options record and the evaluation plan: derivative plans and one program
// slot per kind of result, built on first need.
//
//   auto eq = std::make_unique<PyEquation>(arena, roots);   // from equation()
//   auto program = eq->prepare(Want::value);                // first evaluation
//
// No lock: every mutation runs with the Python interpreter lock held. Sweeps
// run without it but only read immutable compiled programs.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/kernel_object.hpp"
#include "eval/options.hpp"
#include "eval/plan.hpp"
#include "eval/remembered.hpp"
#include "python/one_point.hpp"
#include "python/pybind_internals.hpp"

namespace vor::py {

namespace pyb = pybind11;

// Writes to the fields of options records made through Python, counted over
// every record (a write cannot tell whose record it is). A bound call that
// compared its program's options with its equation's at one count skips the
// comparison until the count moves.
inline std::atomic<std::uint64_t> options_write_count{0};
inline void count_options_write() noexcept {
  options_write_count.fetch_add(1, std::memory_order_relaxed);
}

struct PyEquation {
  PyEquation(rt::ArenaPtr arena, std::vector<NodeId> roots);

  std::size_t symbol_count() const noexcept { return symbol_names().size(); }
  // Bytewise order: a symbol's index is its rank. The arena's own list, final
  // once the equation exists (no model runs on its arena any more).
  const std::vector<std::string>& symbol_names() const noexcept { return plan.arena().symbols(); }
  // The inputs that are never differentiated, bytewise by name; their
  // columns follow the symbols' in every program.
  std::size_t parameter_count() const noexcept { return parameter_names().size(); }
  const std::vector<std::string>& parameter_names() const noexcept {
    return plan.arena().parameters();
  }
  std::size_t output_count() const noexcept { return plan.roots().size(); }
  // The program of one kind of result, prepared with the current options
  // (rebuilt when they were changed in place since it was built), for
  // evaluations of `points` points (which kernel variant they run).
  std::shared_ptr<const rt::PreparedProgram> prepare(Want want, std::uint64_t points = 1) {
    return plan.prepare(want, options, points);
  }

  rt::EvaluationPlan plan;        // arena, output roots, derivative plans, programs
  pyb::tuple symbol_strings;      // the symbol names, interned Python strings
  pyb::tuple parameter_strings;   // the parameter names, likewise
  pyb::tuple input_strings;       // both, symbols first: a dict point carrying p
  std::uint32_t model_nodes = 0;  // arena node count when built
  bool loaded = false;
  jit::Options options;
  std::vector<rt::KernelObject> objects;  // an archive's compiled kernels, kept unread
  // One record per kind of result when built with remember=True, else null.
  std::unique_ptr<std::array<rt::RememberedRun, program_count>> remembered;
  // Per kind of result, the sets of output columns one-shot evaluations at a
  // single point run into (python/one_point.hpp); empty until first needed.
  std::array<OnePointSets, program_count> one_point;
  // The index images of the one-shot sparse Jacobian and of the sparse
  // Hessian of a single output (python/one_point.hpp); empty until needed.
  IndexImage jacobian_indices, hessian_indices;

  void remember_runs() {
    remembered = std::make_unique<std::array<rt::RememberedRun, program_count>>();
  }
};

// Assigns an options record as `eq._options = options` does: a different
// record replaces the equation's and empties every program slot and
// remembered run; an equal one changes nothing. A compiling back end
// prepares the Jacobian program at once.
void assign_options(PyEquation& eq, const jit::Options& options);

}  // namespace vor::py

VOR_REFUSE_UNCONSTRUCTED(vor::py::PyEquation,
                         "make an Equation with equation(), load() or from_bytes()")
VOR_REFUSE_UNCONSTRUCTED(vor::jit::Options, "make an options record with Options()")
