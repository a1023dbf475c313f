// Nonlinear programs over equations, solved by IPOPT in process: minimise one
// equation's single output f(x) subject to bounds xl <= x <= xu and stacked
// constraint equations gl <= g(x) <= gu, all over the same symbols x.
//
// Every quantity IPOPT asks for comes out of the equations' own programs,
// run through eval/'s entry point (execute): f, g, the gradient and the
// constraint Jacobian's entries from their Jacobian programs (values and
// first derivatives in one sweep, kept while x stays), and the Hessian of
// the Lagrangian
//
//   H = sigma * d2 f + sum_i lambda_i * d2 g_i        (lower triangle)
//
// from each equation's program of the weighted Hessian's cells alone
// (Want::weighted_cells), the objective's weight
// seeded with sigma and each constraint equation's with its multipliers, the
// pieces added into one pattern. No Python and no allocation per callback:
// the columns the programs read and write are fixed when the Solver is made.
//
//   Part f = {jacobian, weighted, jacobian_pattern, lower};   // prepared programs
//   std::unique_ptr<Solver> solver(make(symbols, &f, &constraints));  // structure, once
//   Start start{x0, xl, xu, gl, gu, parameters};   // parameters: one span per part
//   Result r = solver->solve(start, options, {});   // again and again
//
// Invariants of a Solver:
//   1. The objective has one output; every part's programs read its own
//      symbols (the problem's, or an ascending selection of them), then its
//      own parameters (Part::parameters of them, in the equation's order) and
//      then, for the weighted Hessian's cells, one weight per output; their
//      groups match the patterns (check_columns at making): the Jacobian
//      program's values and entries, the other's cells.
//   2. The Jacobian's triplets are the constraint parts' patterns one under
//      the other (row offset: the outputs of the parts before), row-major,
//      columns taken to the problem's symbols.
//   3. The Hessian's triplets are the union of the parts' lower patterns,
//      sorted by row then column; hessian_slot[k][e] is where entry e of part
//      k's lower pattern is added (part 0 is the objective).
//
// Special cases (tests/py/test_minimize.py, tests/cpp/solve):
//   0. A part over some of the symbols reads just those: its patterns' rows
//      and columns are taken to the problem's indices when the Solver is
//      made (the selection ascends, so rows and columns keep their order).
//   1. No constraints: m = 0, the Lagrangian's Hessian is sigma * d2 f.
//   2. An objective or constraint without second derivatives (linear): its
//      lower pattern is empty and contributes nothing; an empty union gives
//      IPOPT an empty Hessian.
//   3. Options refused by IPOPT (unknown name, value out of range, wrong
//      kind) throw std::invalid_argument with IPOPT's own message, before
//      anything is evaluated.
//   4. An evaluation that throws makes the callback report failure; the
//      first exception is rethrown once IPOPT returns, so the equations stay
//      usable. The same for the intermediate callback.
//   5. IPOPT not converging (infeasible, too many iterations, diverging) is
//      a Result with its status and message, never an exception.
//   6. Parameters are bound once per solve: Start::parameters holds one span
//      per part (objective first), each of that part's parameter count,
//      copied into the Solver's columns before IPOPT starts; every callback
//      of the solve reads them. It may be empty when no part has any; a
//      span of the wrong size throws std::invalid_argument before anything
//      is evaluated.
//   7. A solve under the same options and bounds (bit for bit) as the last
//      one that ran to an end (converged, stopped by IPOPT's rules or the
//      callback) solves again in the application that one kept: no options
//      parsed, no algorithm built, and the KKT systems' symbolic
//      factorisation kept (their structure is the problem's; only x0 and the
//      parameters may differ). Any other change, a refusal or an exception
//      makes a new application. The result is a new Solver's, bit for bit
//      unless the last solve had to raise the factoriser's pivot tolerance
//      (which then stays raised: the same optimum, maybe other iterates).
//      The kept application holds the factoriser's storage until the next
//      solve that cannot use it, or the Solver's end.
//
// IPOPT's timers of the evaluations (timing_statistics) are on by default
// when the options show its report (print_level 3 or more, output_file,
// print_timing_statistics), so that the report has "Total seconds in NLP
// function evaluations"; the caller's options may set them either way.
//
// Threads: solve() runs on the calling thread and touches nothing but the
// Solver, the programs (read-only) and IPOPT; the caller may release any
// lock of its own around it. The intermediate callback runs on that thread.
// One Solver solves one problem at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "eval/compiled.hpp"
#include "graph/pattern.hpp"

namespace vor::solve {

// One equation of the problem: its prepared programs and the patterns of
// their derivative groups.
struct Part {
  std::shared_ptr<const rt::PreparedProgram> jacobian;  // values, then the Jacobian's entries
  std::shared_ptr<const rt::PreparedProgram> weighted;  // the weighted Hessian's lower cells
  rt::SparsePattern jacobian_pattern;                   // rows: outputs, columns: symbols
  rt::SparsePattern lower;                              // the weighted Hessian's lower triangle
  // The problem's index of each of this equation's symbols, ascending (a
  // constraint over some of the objective's symbols); empty: all of them,
  // in order.
  std::vector<std::uint32_t> symbols;
  // How many parameters its programs read after its symbols (their values
  // come with each solve's Start).
  std::size_t parameters = 0;
  std::size_t outputs() const noexcept { return jacobian_pattern.rowptr.size() - 1; }
};

// Where a solve starts and its bounds (+-inf or beyond +-1e19: none, as IPOPT
// reads them by default).
struct Start {
  std::span<const double> x, lower, upper;                     // one per symbol
  std::span<const double> constraint_lower, constraint_upper;  // one per constraint row
  // Each part's parameter values (objective first; special case 6).
  std::span<const std::span<const double>> parameters;
};

// An IPOPT option by name: a string, an integer or a number.
using OptionValue = std::variant<std::string, std::int64_t, double>;
struct Option {
  std::string name;
  OptionValue value;
  friend bool operator==(const Option&, const Option&) = default;
};

// What the intermediate callback sees once per iteration. `x` is the current
// iterate (unscaled), filled only when the callback asked for it.
struct Iterate {
  std::int64_t iteration = 0;
  double objective = 0, primal_infeasibility = 0, dual_infeasibility = 0, mu = 0;
  std::span<const double> x;
  bool restoration = false;
};
// Returns false to stop the solve (IPOPT's User_Requested_Stop).
struct Intermediate {
  std::function<bool(const Iterate&)> call;
  bool wants_x = false;
};

struct Result {
  int status = 0;        // IPOPT's ApplicationReturnStatus
  std::string name;      // its enumerator's name ("Solve_Succeeded")
  std::string message;   // what IPOPT prints for it ("Optimal Solution Found.")
  bool success = false;  // solved, or solved to the acceptable level
  std::vector<double> x, bound_lower, bound_upper;  // bound multipliers z_L, z_U
  std::vector<double> constraints, multipliers;     // g(x*) and lambda
  double objective = 0;
  std::int64_t iterations = 0;
  std::int64_t f_evaluations = 0, g_evaluations = 0, gradient_evaluations = 0,
               jacobian_evaluations = 0, hessian_evaluations = 0;
  // Wall-clock seconds in the evaluation callbacks: IPOPT's own figure (its
  // "Total seconds in NLP function evaluations") while its timers are on,
  // the Solver's timer around its callbacks when they are off.
  double evaluation_seconds = 0;
  double total_seconds = 0;  // IPOPT's wall-clock seconds in the whole solve
};

// The solver of one problem: the objective, then the constraint parts.
class Solver {
 public:
  virtual ~Solver() = default;
  virtual std::size_t symbols() const noexcept = 0;
  virtual std::size_t rows() const noexcept = 0;
  // Each constraint part's first row.
  virtual std::span<const std::size_t> row_offsets() const noexcept = 0;
  // Replaces the programs of part k (0: the objective) by ones prepared
  // again under new options; the patterns stay (they belong to the plans).
  virtual void refresh(std::size_t part, const Part& programs) = 0;
  // Solves from `start` under `options`; see the special cases above.
  virtual Result solve(const Start& start,
                       std::span<const Option> options,
                       const Intermediate& intermediate) = 0;
};

// The solver lives in its own shared library (libvor_ipopt.so, beside the
// module), loaded on first use: IPOPT's MUMPS brings an MPI runtime whose
// start-up costs a second and which a process that never solves should not
// load. Its one entry makes a Solver: it checks every part's programs
// against its patterns (wrong_column_count) and builds the stacked Jacobian
// and the union Hessian structure; the caller owns the result.
using MakeSolver = Solver* (*)(std::size_t symbols,
                               Part* objective,
                               std::vector<Part>* constraints);
inline constexpr const char* make_solver_entry = "vor_make_ipopt_solver";
inline constexpr const char* solver_library = "libvor_ipopt.so";

}  // namespace vor::solve
