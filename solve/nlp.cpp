#include "solve/nlp.hpp"

#include <IpAlgBuilder.hpp>
#include <IpIpoptApplication.hpp>
#include <IpIpoptData.hpp>
#include <IpJournalist.hpp>
#include <IpRegOptions.hpp>
#include <IpSymLinearSolver.hpp>
#include <IpTNLP.hpp>
#include <IpTNLPAdapter.hpp>
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "eval/dispatch.hpp"
#include "eval/plan.hpp"

namespace vor::solve {

using Ipopt::Index;
using Ipopt::Number;

// The columns of one part: the programs read the symbols from the shared copy
// of x (and the weighted Hessian its weights after them) and write into these
// vectors, sized once.
struct PartColumns {
  std::vector<double> values, entries, cells, weights, parameters;
  std::vector<double*> value_columns, entry_columns, cell_columns;
  // The part's symbols and parameters (+ weights).
  std::vector<const double*> inputs, weighted_inputs;
  // Each program's one-point stores into these columns, planned once per
  // program (rt::plan_output_copies).
  std::vector<rt::OutputCopy> first_copies, weighted_copies;
  rt::OutputSpans first_spans() const { return {value_columns, entry_columns, {}, first_copies}; }
  rt::OutputSpans weighted_spans() const { return {{}, {}, cell_columns, weighted_copies}; }
  void plan(const Part& part) {
    first_copies =
        rt::plan_output_copies(*part.jacobian->program, {value_columns, entry_columns, {}});
    weighted_copies = rt::plan_output_copies(*part.weighted->program, {{}, {}, cell_columns});
  }
};

struct Buffers {
  std::vector<double> x;
  std::vector<const double*> x_columns;
  std::vector<PartColumns> parts;
};

namespace {

std::vector<double*> columns_of(std::vector<double>& cells) {
  std::vector<double*> columns(cells.size());
  for (std::size_t k = 0; k < cells.size(); ++k) columns[k] = cells.data() + k;
  return columns;
}

// IPOPT's text for each return status, as its console prints it after EXIT.
struct StatusText {
  Ipopt::ApplicationReturnStatus status;
  const char* name;
  const char* message;
};
constexpr StatusText status_texts[] = {
    {Ipopt::Solve_Succeeded, "Solve_Succeeded", "Optimal Solution Found."},
    {Ipopt::Solved_To_Acceptable_Level,
     "Solved_To_Acceptable_Level",
     "Solved To Acceptable Level."},
    {Ipopt::Infeasible_Problem_Detected,
     "Infeasible_Problem_Detected",
     "Converged to a point of local infeasibility. Problem may be infeasible."},
    {Ipopt::Search_Direction_Becomes_Too_Small,
     "Search_Direction_Becomes_Too_Small",
     "Search Direction is becoming Too Small."},
    {Ipopt::Diverging_Iterates,
     "Diverging_Iterates",
     "Iterates diverging; problem might be unbounded."},
    {Ipopt::User_Requested_Stop,
     "User_Requested_Stop",
     "Stopping optimization at current point as requested by user."},
    {Ipopt::Feasible_Point_Found,
     "Feasible_Point_Found",
     "Feasible point for square problem found."},
    {Ipopt::Maximum_Iterations_Exceeded,
     "Maximum_Iterations_Exceeded",
     "Maximum Number of Iterations Exceeded."},
    {Ipopt::Restoration_Failed, "Restoration_Failed", "Restoration Failed!"},
    {Ipopt::Error_In_Step_Computation, "Error_In_Step_Computation", "Error in step computation!"},
    {Ipopt::Maximum_CpuTime_Exceeded, "Maximum_CpuTime_Exceeded", "Maximum CPU time exceeded."},
    {Ipopt::Maximum_WallTime_Exceeded,
     "Maximum_WallTime_Exceeded",
     "Maximum wallclock time exceeded."},
    {Ipopt::Not_Enough_Degrees_Of_Freedom,
     "Not_Enough_Degrees_Of_Freedom",
     "Problem has too few degrees of freedom."},
    {Ipopt::Invalid_Problem_Definition,
     "Invalid_Problem_Definition",
     "Problem has inconsistent variable bounds or constraint sides."},
    {Ipopt::Invalid_Option, "Invalid_Option", "Invalid option encountered."},
    {Ipopt::Invalid_Number_Detected,
     "Invalid_Number_Detected",
     "Invalid number in NLP function or derivative detected."},
    {Ipopt::Unrecoverable_Exception,
     "Unrecoverable_Exception",
     "Some uncaught Ipopt exception encountered."},
    {Ipopt::NonIpopt_Exception_Thrown,
     "NonIpopt_Exception_Thrown",
     "Unknown Exception caught in Ipopt."},
    {Ipopt::Insufficient_Memory, "Insufficient_Memory", "Not enough memory."},
    {Ipopt::Internal_Error, "Internal_Error", "INTERNAL ERROR: Unknown SolverReturn value."},
};

// Collects what IPOPT reports at error level (a refused option's reason), so
// that the refusal carries IPOPT's own words.
class Collect final : public Ipopt::Journal {
 public:
  Collect() : Journal("vor-errors", Ipopt::J_ERROR) {}
  std::string text;

 private:
  void PrintImpl(Ipopt::EJournalCategory, Ipopt::EJournalLevel, const char* str) override {
    text += str;
  }
  void PrintfImpl(Ipopt::EJournalCategory,
                  Ipopt::EJournalLevel,
                  const char* format,
                  va_list arguments) override {
    va_list copy;
    va_copy(copy, arguments);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (size <= 0) return;
    std::string line(static_cast<std::size_t>(size), '\0');
    std::vsnprintf(line.data(), line.size() + 1, format, arguments);
    text += line;
  }
  void FlushBufferImpl() override {}
};

// Sets one option, an integer given for a number option read as that number.
bool set_option(Ipopt::IpoptApplication& app, const Option& option) {
  auto& list = *app.Options();
  if (const auto* text = std::get_if<std::string>(&option.value)) {
    return list.SetStringValue(option.name, *text);
  }
  if (const auto* number = std::get_if<double>(&option.value)) {
    return list.SetNumericValue(option.name, *number);
  }
  const std::int64_t integer = std::get<std::int64_t>(option.value);
  const auto registered = app.RegOptions()->GetOption(option.name);
  if (Ipopt::IsValid(registered) && registered->Type() == Ipopt::OT_Number) {
    return list.SetNumericValue(option.name, static_cast<double>(integer));
  }
  if (integer < std::numeric_limits<Index>::min() || integer > std::numeric_limits<Index>::max()) {
    return list.SetNumericValue(option.name, static_cast<double>(integer));  // IPOPT refuses it
  }
  return list.SetIntegerValue(option.name, static_cast<Index>(integer));
}

// Whether `options` show IPOPT's final report (print_level 3 or more, an
// output file, the timing statistics asked for). IPOPT's timers cost a few
// percent of a small solve, so they are on by default only then.
bool reported(std::span<const Option> options) {
  for (const Option& option : options) {
    const auto* level = std::get_if<std::int64_t>(&option.value);
    const auto* text = std::get_if<std::string>(&option.value);
    if ((option.name == "print_level" && level != nullptr && *level >= 3) ||
        option.name == "output_file" ||
        (option.name == "print_timing_statistics" && text != nullptr && *text == "yes")) {
      return true;
    }
  }
  return false;
}

// Whether the algorithm ran and stopped by its own rules or the callback's,
// leaving its application fit to solve again.
bool ran_to_an_end(Ipopt::ApplicationReturnStatus status) {
  switch (status) {
    case Ipopt::Solve_Succeeded:
    case Ipopt::Solved_To_Acceptable_Level:
    case Ipopt::Infeasible_Problem_Detected:
    case Ipopt::Search_Direction_Becomes_Too_Small:
    case Ipopt::Diverging_Iterates:
    case Ipopt::User_Requested_Stop:
    case Ipopt::Feasible_Point_Found:
    case Ipopt::Maximum_Iterations_Exceeded:
    case Ipopt::Restoration_Failed:
    case Ipopt::Maximum_CpuTime_Exceeded:
    case Ipopt::Maximum_WallTime_Exceeded: return true;
    default: return false;
  }
}

// The linear solver of the KKT systems, kept across the solves of one
// application: IPOPT initialises every strategy again when it solves again,
// and the factoriser's initialisation forgets its symbolic factorisation
// (the ordering and the elimination tree, most of a solve on large sparse
// problems). The structure of the systems is that of the problem, the same
// for every solve of an application (same bounds, same options), so the
// initialisation runs at the first solve only and the analysis stays.
class KeptLinearSolver final : public Ipopt::SymLinearSolver {
 public:
  explicit KeptLinearSolver(Ipopt::SmartPtr<Ipopt::SymLinearSolver> inner)
      : inner_(std::move(inner)) {}

  bool InitializeImpl(const Ipopt::OptionsList& options, const std::string& prefix) override {
    if (!initialized_) {
      initialized_ = inner_->Initialize(Jnlst(), IpNLP(), IpData(), IpCq(), options, prefix);
    }
    return initialized_;
  }
  Ipopt::ESymSolverStatus MultiSolve(const Ipopt::SymMatrix& a,
                                     std::vector<Ipopt::SmartPtr<const Ipopt::Vector>>& rhs,
                                     std::vector<Ipopt::SmartPtr<Ipopt::Vector>>& solutions,
                                     bool check_negative,
                                     Index negative) override {
    return inner_->MultiSolve(a, rhs, solutions, check_negative, negative);
  }
  Index NumberOfNegEVals() const override { return inner_->NumberOfNegEVals(); }
  bool IncreaseQuality() override { return inner_->IncreaseQuality(); }
  bool ProvidesInertia() const override { return inner_->ProvidesInertia(); }

 private:
  Ipopt::SmartPtr<Ipopt::SymLinearSolver> inner_;
  bool initialized_ = false;
};

// IPOPT's algorithm with its linear solver kept (above).
class KeepingBuilder final : public Ipopt::AlgorithmBuilder {
 public:
  Ipopt::SmartPtr<Ipopt::SymLinearSolver> SymLinearSolverFactory(
      const Ipopt::Journalist& journalist,
      const Ipopt::OptionsList& options,
      const std::string& prefix) override {
    return new KeptLinearSolver(
        Ipopt::AlgorithmBuilder::SymLinearSolverFactory(journalist, options, prefix));
  }
};

}  // namespace

class Problem;

// The TNLP IPOPT drives: every callback runs the parts' programs into the
// Solver's columns and copies or adds their cells into IPOPT's arrays.
class IpoptSolver final : public Solver {
 public:
  IpoptSolver(std::size_t symbols, Part objective, std::vector<Part> constraints);

  std::size_t symbols() const noexcept override { return symbols_; }
  std::size_t rows() const noexcept override { return rows_; }
  std::span<const std::size_t> row_offsets() const noexcept override { return row_offset_; }
  void refresh(std::size_t part, const Part& programs) override;
  Result solve(const Start& start,
               std::span<const Option> options,
               const Intermediate& intermediate) override;

 private:
  friend class Problem;
  void check(const Part& part, std::size_t own) const;
  void widen(Part& part) const;
  // A new application under `options` (special case 3), or throws.
  Ipopt::SmartPtr<Ipopt::IpoptApplication> application(std::span<const Option> options);

  std::size_t symbols_ = 0, rows_ = 0;
  std::vector<Part> parts_;  // the objective, then the constraints
  std::vector<std::size_t> row_offset_;
  std::vector<std::size_t> own_symbols_;  // per part: how many symbols its programs read
  std::vector<std::int32_t> jacobian_row_, jacobian_col_;
  std::vector<std::int32_t> hessian_row_, hessian_col_;
  std::vector<std::vector<std::uint32_t>> hessian_slot_;  // per part, per lower entry
  Buffers buffers_;
  // The application, problem and algorithm of the last solve that ran to an
  // end, kept for the next one under the same options and bounds (special
  // case 7); declared last, so released first.
  Ipopt::SmartPtr<Ipopt::IpoptApplication> kept_;
  Ipopt::SmartPtr<Problem> kept_problem_;
  Ipopt::SmartPtr<Ipopt::NLP> kept_adapter_;  // IPOPT's view of kept_problem_
  Ipopt::SmartPtr<Collect> errors_;
  std::vector<Option> kept_options_;
  std::vector<double> kept_bounds_;  // x's lower and upper, then the constraints'
};

class Problem final : public Ipopt::TNLP {
 public:
  explicit Problem(IpoptSolver& solver) : solver_(solver), buffers_(solver.buffers_) {}

  // Binds one solve's start, callback and result; nothing from a solve
  // before it counts.
  void begin(const Start& start, const Intermediate& intermediate, Result& result) {
    start_ = &start;
    intermediate_ = &intermediate;
    result_ = &result;
    failure = nullptr;
    std::ranges::fill(current_, false);
  }

  std::exception_ptr failure;

  bool get_nlp_info(
      Index& n, Index& m, Index& jacobian, Index& hessian, IndexStyleEnum& style) override {
    n = static_cast<Index>(solver_.symbols_);
    m = static_cast<Index>(solver_.rows_);
    jacobian = static_cast<Index>(solver_.jacobian_row_.size());
    hessian = static_cast<Index>(solver_.hessian_row_.size());
    style = C_STYLE;
    return true;
  }

  bool get_bounds_info(Index, Number* xl, Number* xu, Index, Number* gl, Number* gu) override {
    std::ranges::copy(start_->lower, xl);
    std::ranges::copy(start_->upper, xu);
    std::ranges::copy(start_->constraint_lower, gl);
    std::ranges::copy(start_->constraint_upper, gu);
    return true;
  }

  bool get_starting_point(
      Index, bool init_x, Number* x, bool, Number*, Number*, Index, bool, Number*) override {
    if (init_x) std::ranges::copy(start_->x, x);
    return true;
  }

  bool eval_f(Index, const Number* x, bool fresh, Number& value) override {
    return evaluated([&] {
      ++result_->f_evaluations;
      load(x, fresh);
      first(0);
      value = buffers_.parts[0].values[0];
    });
  }

  bool eval_grad_f(Index, const Number* x, bool fresh, Number* gradient) override {
    return evaluated([&] {
      ++result_->gradient_evaluations;
      load(x, fresh);
      first(0);
      std::fill_n(gradient, solver_.symbols_, 0.0);
      const auto& pattern = solver_.parts_[0].jacobian_pattern;
      const auto& entries = buffers_.parts[0].entries;
      for (std::size_t k = 0; k < entries.size(); ++k) gradient[pattern.col[k]] = entries[k];
    });
  }

  bool eval_g(Index, const Number* x, bool fresh, Index, Number* g) override {
    return evaluated([&] {
      ++result_->g_evaluations;
      load(x, fresh);
      for (std::size_t part = 1; part < solver_.parts_.size(); ++part) {
        first(part);
        std::ranges::copy(buffers_.parts[part].values, g + solver_.row_offset_[part - 1]);
      }
    });
  }

  bool eval_jac_g(Index,
                  const Number* x,
                  bool fresh,
                  Index,
                  Index,
                  Index* rows,
                  Index* columns,
                  Number* values) override {
    if (values == nullptr) {
      std::ranges::copy(solver_.jacobian_row_, rows);
      std::ranges::copy(solver_.jacobian_col_, columns);
      return true;
    }
    return evaluated([&] {
      ++result_->jacobian_evaluations;
      load(x, fresh);
      for (std::size_t part = 1; part < solver_.parts_.size(); ++part) {
        first(part);
        values = std::ranges::copy(buffers_.parts[part].entries, values).out;
      }
    });
  }

  bool eval_h(Index,
              const Number* x,
              bool fresh,
              Number sigma,
              Index,
              const Number* lambda,
              bool,
              Index,
              Index* rows,
              Index* columns,
              Number* values) override {
    if (values == nullptr) {
      std::ranges::copy(solver_.hessian_row_, rows);
      std::ranges::copy(solver_.hessian_col_, columns);
      return true;
    }
    return evaluated([&] {
      ++result_->hessian_evaluations;
      load(x, fresh);
      std::fill_n(values, solver_.hessian_row_.size(), 0.0);
      for (std::size_t part = 0; part < solver_.parts_.size(); ++part) {
        PartColumns& columns_of_part = buffers_.parts[part];
        if (columns_of_part.cells.empty()) continue;  // linear: no second derivatives
        if (part == 0) {
          if (sigma == 0.0) continue;
          columns_of_part.weights[0] = sigma;
        } else {
          std::copy_n(lambda + solver_.row_offset_[part - 1],
                      columns_of_part.weights.size(),
                      columns_of_part.weights.begin());
        }
        run_weighted(part);
        const auto& slot = solver_.hessian_slot_[part];
        for (std::size_t e = 0; e < slot.size(); ++e) values[slot[e]] += columns_of_part.cells[e];
      }
    });
  }

  void finalize_solution(Ipopt::SolverReturn,
                         Index n,
                         const Number* x,
                         const Number* z_lower,
                         const Number* z_upper,
                         Index m,
                         const Number* g,
                         const Number* lambda,
                         Number objective,
                         const Ipopt::IpoptData* data,
                         Ipopt::IpoptCalculatedQuantities*) override {
    const auto symbols = static_cast<std::size_t>(n), rows = static_cast<std::size_t>(m);
    result_->x.assign(x, x + symbols);
    result_->bound_lower.assign(z_lower, z_lower + symbols);
    result_->bound_upper.assign(z_upper, z_upper + symbols);
    result_->constraints.assign(g, g + rows);
    result_->multipliers.assign(lambda, lambda + rows);
    result_->objective = objective;
    if (data != nullptr) {
      result_->iterations = data->iter_count();
      const Ipopt::TimingStatistics& timing = data->TimingStats();
      result_->total_seconds = timing.OverallAlgorithm().TotalWallclockTime();
      // IPOPT's own figure when its timers of the evaluations are on.
      if (timing.IsFunctionEvaluationTimeEnabled()) {
        result_->evaluation_seconds = timing.TotalFunctionEvaluationWallclockTime();
      }
    }
  }

  bool intermediate_callback(Ipopt::AlgorithmMode mode,
                             Index iteration,
                             Number objective,
                             Number primal,
                             Number dual,
                             Number mu,
                             Number,
                             Number,
                             Number,
                             Number,
                             Index,
                             const Ipopt::IpoptData* data,
                             Ipopt::IpoptCalculatedQuantities* quantities) override {
    if (!intermediate_->call || failure) return !failure;
    Iterate iterate{
        iteration, objective, primal, dual, mu, {}, mode == Ipopt::RestorationPhaseMode};
    if (intermediate_->wants_x) {
      auto& x = iterate_x_;
      x.resize(solver_.symbols_);  // sized at the first iteration, kept after
      get_curr_iterate(data,
                       quantities,
                       false,
                       static_cast<Index>(x.size()),
                       x.data(),
                       nullptr,
                       nullptr,
                       static_cast<Index>(solver_.rows_),
                       nullptr,
                       nullptr);
      iterate.x = x;
    }
    bool go_on = false;
    const bool ran = guarded([&] { go_on = intermediate_->call(iterate); });
    return ran && go_on;
  }

 private:
  // Runs `work`; an exception is kept (the first one) and reported to IPOPT
  // as a failed evaluation.
  template <class Work>
  bool guarded(Work&& work) noexcept {
    try {
      work();
      return true;
    } catch (...) {
      if (!failure) failure = std::current_exception();
      return false;
    }
  }
  // guarded, timed into the result's evaluation seconds.
  template <class Work>
  bool evaluated(Work&& work) noexcept {
    const auto start = std::chrono::steady_clock::now();
    const bool ran = guarded(std::forward<Work>(work));
    result_->evaluation_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ran;
  }

  // IPOPT says whether x is new since its last callback: when it is not,
  // what a Jacobian program ran at this x still holds. (A value is always
  // asked with the first derivatives: IPOPT asks for f and g at a trial point
  // and, once it takes the point, for their derivatives at the same x.)
  void load(const Number* x, bool fresh) {
    std::copy_n(x, solver_.symbols_, buffers_.x.begin());
    if (fresh) std::ranges::fill(current_, false);
  }

  // Values and Jacobian entries of a part at the loaded x.
  void first(std::size_t part) {
    if (current_[part]) return;
    PartColumns& c = buffers_.parts[part];
    rt::run_columns(*solver_.parts_[part].jacobian, c.inputs, c.first_spans(), 1, no_lock_);
    current_[part] = true;
  }
  void run_weighted(std::size_t part) {
    PartColumns& c = buffers_.parts[part];
    rt::run_columns(
        *solver_.parts_[part].weighted, c.weighted_inputs, c.weighted_spans(), 1, no_lock_);
  }

  rt::NoUnlock no_lock_;  // the solve runs with the interpreter lock released throughout

  IpoptSolver& solver_;
  Buffers& buffers_;
  const Start* start_ = nullptr;
  const Intermediate* intermediate_ = nullptr;
  Result* result_ = nullptr;
  std::vector<double> iterate_x_;
  std::vector<bool> current_ = std::vector<bool>(solver_.parts_.size(), false);
};

IpoptSolver::IpoptSolver(std::size_t symbols, Part objective, std::vector<Part> constraints)
    : symbols_(symbols) {
  if (objective.outputs() != 1) {
    throw std::invalid_argument("the objective must have exactly one output");
  }
  parts_.reserve(constraints.size() + 1);
  parts_.push_back(std::move(objective));
  for (auto& part : constraints) parts_.push_back(std::move(part));
  for (Part& part : parts_) {
    const std::size_t own = part.symbols.empty() ? symbols : part.symbols.size();
    if (part.jacobian_pattern.columns != own || part.lower.columns != own ||
        part.lower.rowptr.size() != own + 1 || !std::ranges::is_sorted(part.symbols) ||
        std::ranges::adjacent_find(part.symbols) != part.symbols.end() ||
        (!part.symbols.empty() && part.symbols.back() >= symbols)) {
      throw std::invalid_argument("an equation's symbols are not the problem's");
    }
    own_symbols_.push_back(own);
    check(part, own);
    if (!part.symbols.empty()) widen(part);
  }

  // The stacked Jacobian (invariant 2).
  for (std::size_t k = 1; k < parts_.size(); ++k) {
    const auto& pattern = parts_[k].jacobian_pattern;
    row_offset_.push_back(rows_);
    for (std::size_t row = 0; row + 1 < pattern.rowptr.size(); ++row) {
      for (std::uint64_t e = pattern.rowptr[row]; e < pattern.rowptr[row + 1]; ++e) {
        jacobian_row_.push_back(static_cast<std::int32_t>(rows_ + row));
        jacobian_col_.push_back(static_cast<std::int32_t>(pattern.col[e]));
      }
    }
    rows_ += parts_[k].outputs();
  }

  // The union of the lower patterns, row by row (invariant 3).
  hessian_slot_.resize(parts_.size());
  std::vector<std::uint32_t> row_columns;
  std::vector<std::uint64_t> cursor(parts_.size(), 0);
  for (std::size_t k = 0; k < parts_.size(); ++k)
    hessian_slot_[k].resize(parts_[k].lower.col.size());
  for (std::size_t row = 0; row < symbols; ++row) {
    row_columns.clear();
    for (const Part& part : parts_) {
      const auto& lower = part.lower;
      row_columns.insert(row_columns.end(),
                         lower.col.begin() + static_cast<std::ptrdiff_t>(lower.rowptr[row]),
                         lower.col.begin() + static_cast<std::ptrdiff_t>(lower.rowptr[row + 1]));
    }
    std::ranges::sort(row_columns);
    const auto [first, last] = std::ranges::unique(row_columns);
    row_columns.erase(first, last);
    const std::size_t base = hessian_row_.size();
    for (const std::uint32_t column : row_columns) {
      hessian_row_.push_back(static_cast<std::int32_t>(row));
      hessian_col_.push_back(static_cast<std::int32_t>(column));
    }
    for (std::size_t k = 0; k < parts_.size(); ++k) {
      const auto& lower = parts_[k].lower;
      for (std::uint64_t e = lower.rowptr[row]; e < lower.rowptr[row + 1]; ++e) {
        const auto at = std::ranges::lower_bound(row_columns, lower.col[e]) - row_columns.begin();
        hessian_slot_[k][e] = static_cast<std::uint32_t>(base + static_cast<std::size_t>(at));
      }
    }
  }

  // The columns, once.
  Buffers& b = buffers_;
  b.x.assign(symbols, 0.0);
  for (const double& cell : b.x) b.x_columns.push_back(&cell);
  b.parts.resize(parts_.size());
  for (std::size_t k = 0; k < parts_.size(); ++k) {
    PartColumns& c = b.parts[k];
    const Part& part = parts_[k];
    c.values.assign(part.outputs(), 0.0);
    c.entries.assign(part.jacobian_pattern.col.size(), 0.0);
    c.cells.assign(part.lower.col.size(), 0.0);
    c.weights.assign(part.outputs(), 0.0);
    c.parameters.assign(part.parameters, 0.0);
    c.value_columns = columns_of(c.values);
    c.entry_columns = columns_of(c.entries);
    c.cell_columns = columns_of(c.cells);
    if (part.symbols.empty()) {
      c.inputs = b.x_columns;
    } else {
      for (const std::uint32_t i : part.symbols) c.inputs.push_back(&b.x[i]);
    }
    for (const double& value : c.parameters) c.inputs.push_back(&value);
    c.weighted_inputs = c.inputs;
    for (const double& weight : c.weights) c.weighted_inputs.push_back(&weight);
    c.plan(part);
  }
}

// Takes a part's patterns from its own symbols to the problem's.
void IpoptSolver::widen(Part& part) const {
  const auto& map = part.symbols;
  for (auto& column : part.jacobian_pattern.col) column = map[column];
  part.jacobian_pattern.columns = symbols_;
  rt::SparsePattern lower{std::vector<std::uint64_t>(symbols_ + 1, 0), {}, symbols_};
  for (std::size_t row = 0; row < map.size(); ++row) {
    lower.rowptr[map[row] + 1] = part.lower.rowptr[row + 1] - part.lower.rowptr[row];
  }
  for (std::size_t row = 0; row < symbols_; ++row) lower.rowptr[row + 1] += lower.rowptr[row];
  for (const auto column : part.lower.col) lower.col.push_back(map[column]);
  part.lower = std::move(lower);
}

void IpoptSolver::check(const Part& part, std::size_t own) const {
  const std::size_t outputs = part.outputs(), entries = part.jacobian_pattern.col.size();
  std::vector<double*> values(outputs), first(entries), second(part.lower.col.size());
  rt::check_columns(*part.jacobian, own + part.parameters, {values, first, {}});
  rt::check_columns(*part.weighted, own + part.parameters + outputs, {{}, {}, second});
}

void IpoptSolver::refresh(std::size_t part, const Part& programs) {
  check(Part{programs.jacobian,
             programs.weighted,
             parts_.at(part).jacobian_pattern,
             parts_.at(part).lower,
             {},
             parts_.at(part).parameters},
        own_symbols_.at(part));
  parts_[part].jacobian = programs.jacobian;
  parts_[part].weighted = programs.weighted;
  buffers_.parts[part].plan(parts_[part]);
}

// A new application: quiet by default (as scipy's solvers are), IPOPT's
// timers of the evaluations on when its report is shown (so that the report
// has them), then the caller's options, checked one by one.
Ipopt::SmartPtr<Ipopt::IpoptApplication> IpoptSolver::application(std::span<const Option> options) {
  // No console until the options are accepted: a refused option is reported
  // by the exception alone.
  Ipopt::SmartPtr<Ipopt::IpoptApplication> app = new Ipopt::IpoptApplication(false);
  if (!Ipopt::IsValid(errors_)) errors_ = new Collect();
  app->Jnlst()->AddJournal(Ipopt::GetRawPtr(errors_));
  app->Options()->SetStringValue("sb", "yes");
  app->Options()->SetIntegerValue("print_level", 0);
  if (reported(options)) app->Options()->SetStringValue("timing_statistics", "yes");
  for (const Option& option : options) {
    errors_->text.clear();
    if (!set_option(*app, option)) {
      std::string message = errors_->text;
      while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
      if (message.empty()) message = "IPOPT refused the option " + option.name;
      throw std::invalid_argument(message);
    }
  }
  app->Jnlst()->AddFileJournal("console", "stdout", Ipopt::J_ITERSUMMARY);
  errors_->text.clear();
  if (app->Initialize("") != Ipopt::Solve_Succeeded) {
    throw std::invalid_argument(errors_->text.empty() ? "IPOPT refused its options"
                                                      : errors_->text);
  }
  return app;
}

Result IpoptSolver::solve(const Start& start,
                          std::span<const Option> options,
                          const Intermediate& intermediate) {
  if (start.x.size() != symbols_ || start.lower.size() != symbols_ ||
      start.upper.size() != symbols_ || start.constraint_lower.size() != rows_ ||
      start.constraint_upper.size() != rows_) {
    throw std::invalid_argument("the start and bounds do not fit the problem");
  }
  // The parameters, bound for the whole solve (special case 6).
  const bool any_parameters =
      std::ranges::any_of(parts_, [](const Part& part) { return part.parameters > 0; });
  if (start.parameters.empty() ? any_parameters : start.parameters.size() != parts_.size()) {
    throw std::invalid_argument("one parameter vector per equation of the problem expected");
  }
  for (std::size_t k = 0; k < start.parameters.size(); ++k) {
    if (start.parameters[k].size() != parts_[k].parameters) {
      throw std::invalid_argument("an equation's parameter vector has the wrong length");
    }
  }
  for (std::size_t k = 0; k < start.parameters.size(); ++k) {
    std::ranges::copy(start.parameters[k], buffers_.parts[k].parameters.begin());
  }
  std::vector<double> bounds;
  bounds.reserve(2 * (symbols_ + rows_));
  for (const auto side : {start.lower, start.upper, start.constraint_lower, start.constraint_upper})
    bounds.insert(bounds.end(), side.begin(), side.end());
  // The same options and bounds as the last solve that ran to an end: its
  // application solves again with the structure it holds (special case 7).
  const bool again = Ipopt::IsValid(kept_) && std::ranges::equal(options, kept_options_) &&
                     std::ranges::equal(bounds, kept_bounds_, [](double a, double b) {
                       return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
                     });
  if (again) errors_->text.clear();
  Ipopt::SmartPtr<Ipopt::IpoptApplication> app = again ? kept_ : application(options);
  Ipopt::SmartPtr<Problem> problem = again ? kept_problem_ : new Problem(*this);
  Ipopt::SmartPtr<Ipopt::NLP> adapter =
      again ? kept_adapter_
            : new Ipopt::TNLPAdapter(Ipopt::GetRawPtr(problem), Ipopt::ConstPtr(app->Jnlst()));
  kept_ = nullptr;  // until this solve has ended well
  kept_problem_ = nullptr;
  kept_adapter_ = nullptr;

  Result result;
  problem->begin(start, intermediate, result);
  Ipopt::ApplicationReturnStatus status;
  if (again) {
    status = app->ReOptimizeNLP(adapter);
  } else {
    Ipopt::SmartPtr<Ipopt::AlgorithmBuilder> builder = new KeepingBuilder();
    status = app->OptimizeNLP(adapter, builder);
  }
  // Kept when the algorithm ran (an ending of its own or the callback's
  // stop), not after a refusal, an evaluation that threw or IPOPT's errors.
  if (!problem->failure && ran_to_an_end(status)) {
    kept_ = app;
    kept_problem_ = problem;
    kept_adapter_ = adapter;
    kept_options_.assign(options.begin(), options.end());
    kept_bounds_ = std::move(bounds);
  }
  if (problem->failure) std::rethrow_exception(problem->failure);
  result.status = static_cast<int>(status);
  result.success = status == Ipopt::Solve_Succeeded || status == Ipopt::Solved_To_Acceptable_Level;
  result.name = "Unknown";
  result.message = "IPOPT returned an unknown status.";
  for (const StatusText& text : status_texts) {
    if (text.status == status) {
      result.name = text.name;
      result.message = text.message;
    }
  }
  if (result.x.empty() && symbols_ > 0) {
    // IPOPT stopped before it had a solution to report (a problem it refused).
    result.x.assign(start.x.begin(), start.x.end());
    result.bound_lower.assign(symbols_, 0.0);
    result.bound_upper.assign(symbols_, 0.0);
    result.constraints.assign(rows_, 0.0);
    result.multipliers.assign(rows_, 0.0);
  }
  return result;
}

}  // namespace vor::solve

extern "C" [[gnu::visibility("default")]] vor::solve::Solver* vor_make_ipopt_solver(
    std::size_t symbols, vor::solve::Part* objective, std::vector<vor::solve::Part>* constraints) {
  static_assert(std::is_same_v<decltype(&vor_make_ipopt_solver), vor::solve::MakeSolver>);
  return new vor::solve::IpoptSolver(symbols, std::move(*objective), std::move(*constraints));
}
