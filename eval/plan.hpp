// EvaluationPlan: everything an equation builds once and keeps in order to be
// evaluated — the derivative plans (Jacobian, Hessians, Hvp, vjp and jvp
// products, the multi-output Hessian program) and one program slot per kind of
// result (Want). `prepare` builds a kind's program the first time it is asked
// for and returns the cached one afterwards, as long as it was built under the
// options asked for; new options empty the slots. The Jacobian plan is built
// first and every other plan apart from the rest, over the model and the
// Jacobian only (see plan.cpp), so the bits of every result are the same
// whichever results were asked for before. Besides the seven kinds Python
// names, three programs of the equation's own: the weighted Hessian, the
// weighted Hessian-vector product and the weighted Hessian's cells alone
// (eval/want.hpp).
//
//   EvaluationPlan plan(arena, roots);
//   auto program = plan.prepare(Want::jacobian, options);
//   check_columns(*program, inputs.size(), outputs);
//   run_prepared(plan, Want::jacobian, *program, inputs, outputs, n, with);
//                                       // eval/dispatch.hpp: runs, then counts the points
//
// Kernels (builds with a code generator, eval/compiled.hpp):
//   1. COMPILE compiles a program when it is built, in prepare, at the
//      options' opt_level: the kernel variant the `points` being prepared for
//      run (the lane rule's, or for a batch of at least batch_points points
//      the batch variant), and each other variant once points that run it are
//      prepared. A failure refuses (jit_* codes) and leaves the slot empty
//      (or, for a missing variant, as it was), so the next prepare tries
//      again. The background compiler does the work while prepare waits for
//      it, so that an interrupt ends the wait at once (and abandons the job).
//   2. ADAPT interprets first. count_points adds each evaluation's points to
//      the slot; once they reach `warm_points`, prepare requests a kernel at
//      the cheap level min(opt_level, O1) from the background compiler
//      thread; once they reach `hot_points` and the held kernel's level is
//      below opt_level, it requests one at opt_level, unless that would make
//      the same code (Kernel::top_level: split programs stop at O1). prepare installs a
//      finished kernel in a new PreparedProgram sharing the graph; a failed
//      compilation leaves the program interpreted, records its message in
//      `status` and requests nothing more for that slot. Once a batch that
//      runs a batch variant was prepared, every request is for that variant,
//      and a held scalar kernel is followed by the batch variant at its
//      level, which then runs every evaluation alone.
//   3. INTERPRET and DEVICE never compile.
//
// The arena's intern table is needed only while plans make nodes: the
// constructor (the model is done) and the outermost plan builder, once it
// returns, free a large one (Arena::release_index), and the next builder that
// makes nodes has it rebuilt. Plans built by one call (the Jacobian, then a
// Hessian's plans) keep it throughout.
//
// Interrupts (base/interrupt.hpp): building plans and programs polls the
// interrupt source, and so do the waits for a kernel. Interrupted leaves the
// plan as it was: a plan builder that stops takes back the nodes it appended
// (Arena::truncate) and stores nothing, a program stopped half way is never
// put in its slot.
//
// No lock: prepare, count_points, the plan builders and reset_programs run
// with the Python interpreter lock held. Sweeps hold their own reference to a
// program, so a slot may be emptied while a sweep still runs the old program;
// the background compiler only touches its own KernelJob.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "derive/derive.hpp"
#include "derive/hessian_plan.hpp"
#include "derive/jacobian_plan.hpp"
#include "derive/weighted_hessian.hpp"
#include "eval/background_compiler.hpp"
#include "eval/compiled.hpp"
#include "eval/sweep.hpp"
#include "eval/want.hpp"

namespace vor::rt {

// One kind of result's program, and the kernel bookkeeping beside it.
struct ProgramSlot {
  std::shared_ptr<const PreparedProgram> program;
  std::shared_ptr<KernelJob> kernel_pending;  // a background compilation under way
  std::string status;                         // the last compilation's outcome
  std::uint64_t evaluated_points = 0;
  bool kernel_requested = false;  // ADAPT asked for its first kernel
  bool batched = false;           // a batch that runs the batch variant was prepared
};

// The single-point program evaluating every output's value, gradient and
// compressed Hessian at once, and where each plan's nodes sit in its value
// group: roots first, then per output its partials and compressed cells.
// The program fuses multiply-adds as `contract` says.
struct MultiHessian {
  std::shared_ptr<const PreparedProgram> program;
  std::vector<std::size_t> offsets;  // per output: index of its first partial
  bool contract = true;
};

class EvaluationPlan {
 public:
  // `jacobian_mode` forces how the Jacobian plan is built (tests compare
  // programs of either kind); equations leave it to the plan's choice.
  EvaluationPlan(ArenaPtr arena,
                 std::vector<NodeId> roots,
                 JacobianMode jacobian_mode = JacobianMode::automatic);

  Arena& arena() const noexcept { return *arena_; }
  const ArenaPtr& arena_ptr() const noexcept { return arena_; }
  std::span<const NodeId> roots() const noexcept { return roots_; }

  // `points`: how many points the caller is about to evaluate; under COMPILE
  // the kernel variant they run is compiled first (eval/compiled.hpp).
  std::shared_ptr<const PreparedProgram> prepare(Want want,
                                                 const jit::Options& options,
                                                 std::uint64_t points = 1);
  // The interpreter with the default options but for `contract`.
  std::shared_ptr<const PreparedProgram> prepare(Want want, bool contract);
  // Adds an evaluation's points to the slot's count (ADAPT's thresholds).
  void count_points(Want want, std::uint64_t points) noexcept;
  // The compilation under way for a kind of result, or null.
  std::shared_ptr<KernelJob> pending(Want want) const;
  const ProgramSlot& slot(Want want) const { return slots_[static_cast<std::size_t>(want)]; }
  // Empties every program slot: each kind is prepared again on next use.
  void reset_programs();

  const JacobianPlan& jacobian();
  const std::vector<HessianPlan>& hessians();
  // The Hessian plans if they were built (or adopted), else none: an archive
  // keeps what exists and builds nothing.
  std::span<const HessianPlan> built_hessians() const noexcept {
    return hessians_ ? std::span<const HessianPlan>(*hessians_) : std::span<const HessianPlan>();
  }
  // Output 0's, from its Hessian plan (kept): where each compressed cell sits
  // in the output's sparse Hessian.
  const HessianLayout& hessian_layout();
  // The same for any output, made on each call: a layout's pattern holds a
  // row offset per symbol, so keeping one per output would hold outputs x
  // symbols.
  HessianLayout hessian_layout(std::size_t output);
  const HvpPlan& hvp();
  const ProductPlan& vjp();
  const ProductPlan& jvp();
  // Built under `contract` (the options' codegen.contract), and built again
  // when asked for under the other setting.
  const MultiHessian& multi_hessian(bool contract);
  // The weighted Hessian of every output (weights in seeds 0..R-1) and its
  // layouts by triangle; the weighted Hessian-vector product.
  const WeightedHessianPlan& weighted_hessian();
  const TriangleLayout& weighted_layout(Triangle triangle);
  const WeightedHvpPlan& weighted_hvp();

  // Installs derivative plans read from an archive, so that they are not
  // built again. An empty `hessians` leaves the Hessian plans to be built on
  // first use. The plans must be valid for this arena and these roots.
  void adopt_plans(JacobianPlan jacobian, std::vector<HessianPlan> hessians);

 private:
  std::shared_ptr<const PreparedProgram> build(Want want, const jit::Options& options);
  // How many nodes every plan but the Jacobian's builds on: the model's and
  // the Jacobian plan's (see plan.cpp).
  std::size_t shared_nodes();
  void adapt(ProgramSlot& slot, const jit::Options& options);

  // Held by every builder that may make nodes; the outermost one to return
  // frees the arena's intern table.
  class Building {
   public:
    explicit Building(EvaluationPlan& plan) noexcept : plan_(plan) { ++plan_.building_; }
    ~Building() {
      if (--plan_.building_ == 0) plan_.arena_->release_index();
    }
    Building(const Building&) = delete;
    Building& operator=(const Building&) = delete;

   private:
    EvaluationPlan& plan_;
  };

  ArenaPtr arena_;
  std::vector<NodeId> roots_;
  JacobianMode jacobian_mode_ = JacobianMode::automatic;
  std::optional<JacobianPlan> jacobian_;
  std::optional<std::vector<HessianPlan>> hessians_;
  std::optional<HessianLayout> hessian_layout_;
  std::optional<HvpPlan> hvp_;
  std::optional<ProductPlan> vjp_;
  std::optional<ProductPlan> jvp_;
  std::optional<MultiHessian> multi_hessian_;
  std::optional<WeightedHessianPlan> weighted_hessian_;
  std::array<std::optional<TriangleLayout>, 3> weighted_layouts_;
  std::optional<WeightedHvpPlan> weighted_hvp_;
  std::array<ProgramSlot, program_count> slots_;
  int building_ = 0;  // builders under way (Building)
};

// Refuses with wrong_column_count unless the input columns and every output
// group match the program.
void check_columns(const PreparedProgram& program, std::size_t inputs, const OutputSpans& outputs);

}  // namespace vor::rt
