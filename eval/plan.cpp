#include "eval/plan.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>

#include "base/interrupt.hpp"
#include "base/refusal.hpp"

namespace vor::rt {
namespace {

std::atomic<CompileKernel> compiler{nullptr};

// The options a kernel is compiled with: the equation's, with lane width 1
// when no width is stated and fewer than batch_points points are expected
// per call; a batch variant (`batch`) keeps the width unstated (the host's).
jit::Options kernel_options(const jit::Options& options, bool batch = false) {
  jit::Options copy = options;
  if (!batch && copy.codegen.lanes.width_ == 0 && copy.points < batch_points) {
    copy.codegen.lanes.width_ = 1;
  }
  return copy;
}

// Whether evaluations of `points` points under `options` run a batch
// variant: they fill vector chunks, and the lane rule (kernel_options) made
// the kernel scalar. Read from the fields, without copying the record: every
// evaluation asks.
bool batch_variant(const jit::Options& options, std::uint64_t points) {
  return points >= batch_points && options.codegen.lanes.width_ == 0 &&
         options.points < batch_points;
}

// `source` with `kernel` (or, `batch`, its batch variant) installed beside
// the kernel it already holds, both at `level`; `alone` drops the other one.
std::shared_ptr<const PreparedProgram> with_kernel(const PreparedProgram& source,
                                                   Kernel kernel,
                                                   jit::Level level,
                                                   bool batch = false,
                                                   bool alone = false) {
  auto program = std::make_shared<PreparedProgram>(source);
  program->level = static_cast<std::uint8_t>(level);
  if (batch) {
    program->batch = std::move(kernel);
    if (alone) program->kernel = std::monostate{};
  } else {
    program->kernel = std::move(kernel);
    if (alone) program->batch = Kernel{};
  }
  return program;
}

std::shared_ptr<const PreparedProgram> compile(const Arena& arena,
                                               std::shared_ptr<const SealedGraph> graph,
                                               const jit::Options& options) {
  auto program = compile_program(arena, *graph);
  return std::make_shared<const PreparedProgram>(
      PreparedProgram{std::move(graph), std::move(program), {}, 0, options, {}});
}

// COMPILE's compilation of `source`. It runs on the background compiler
// while the caller waits, asking its own interrupt source, so that a long
// compilation answers Ctrl-C: an interrupt abandons the job (it stops at the
// code generator's next poll and its result is dropped) and goes on as
// Interrupted. A failure is rethrown as the compiler threw it. Where the
// background compiler does not take jobs (stopped at exit, the parent's
// after a fork), the calling thread compiles.
Kernel compile_waiting(std::shared_ptr<const PreparedProgram> source,
                       const jit::Options& options,
                       jit::Level level,
                       CompileKernel compile_kernel) {
  auto job = std::make_shared<KernelJob>();
  job->source = source;
  job->options = options;
  job->level = level;
  submit_kernel_job(job);
  try {
    job->wait();
  } catch (...) {
    job->abandoned.store(true, std::memory_order_relaxed);
    throw;
  }
  std::lock_guard lock(job->mutex);
  if (job->failure) std::rethrow_exception(job->failure);
  if (Kernel* kernel = std::get_if<Kernel>(&job->result)) return std::move(*kernel);
  return compile_kernel(*source->program, options, level);
}

// Runs one derivative builder over `arena`. If it throws (an interrupt, a
// failed allocation), every node it appended is taken back before the
// exception goes on: no plan is stored, and the arena is as it was, so the
// plan built when next asked for is the same nodes with the same ids.
template <class Make>
auto appended(Arena& arena, Make make) {
  const std::size_t before = arena.node_count();
  try {
    return make();
  } catch (...) {
    arena.truncate(before);
    throw;
  }
}

// The same, with the arena isolated (graph/arena.hpp) so that the builder
// sees the first `shared` nodes and its own only.
template <class Make>
auto isolated(Arena& arena, std::size_t shared, Make make) {
  struct Window {
    Arena& arena;
    ~Window() { arena.end_isolation(); }
  };
  arena.isolate(shared);
  const Window window{arena};
  return appended(arena, make);
}

}  // namespace

EvaluationPlan::EvaluationPlan(ArenaPtr arena,
                               std::vector<NodeId> roots,
                               JacobianMode jacobian_mode)
    : arena_(std::move(arena)), roots_(std::move(roots)), jacobian_mode_(jacobian_mode) {
  arena_->release_index();  // the model is done
}

// Plans append nodes to the shared arena, and which nodes exist decides the
// ids of later ones, the operand order of commutative nodes, and with them
// which products fuse and in which order sums accumulate. The Jacobian plan
// is built first, always; every other plan is built isolated over the model
// and the Jacobian (shared_nodes): its lookups never meet the nodes of the
// other plans, so it is the same nodes, in the same relative order, whatever
// was built before it, and it pays for no plan it does not use (a weighted
// Hessian builds no product plan, an output's Hessian no Hessian-vector
// product). The plans that use another's nodes (the weighted Hessian-vector
// product reads the vjp's) build that one first. So results have the same
// bits whatever kind was asked for first, for a fresh equation, a loaded one
// and a cache alike. A loaded archive's nodes of other plans are not reused
// by a plan built after loading; that plan appends its own copy. The cheap,
// common kinds stay cheap: values need no plan and the Jacobian is first.
const JacobianPlan& EvaluationPlan::jacobian() {
  if (!jacobian_) {
    Building building(*this);
    jacobian_ = appended(*arena_, [&] { return jacobian_plan(*arena_, roots_, jacobian_mode_); });
  }
  return *jacobian_;
}

// The model and the Jacobian plan: one past the highest root and partial.
// Read from the plan, not from the node count, so that a plan read from an
// archive gives the same prefix as the one built.
std::size_t EvaluationPlan::shared_nodes() {
  const JacobianPlan& plan = jacobian();
  std::size_t end = 0;
  for (NodeId id : plan.value) end = std::max<std::size_t>(end, std::size_t{id} + 1);
  for (NodeId id : plan.partial) end = std::max<std::size_t>(end, std::size_t{id} + 1);
  if (plan.zero != no_node) end = std::max<std::size_t>(end, std::size_t{plan.zero} + 1);
  return end;
}

const HessianLayout& EvaluationPlan::hessian_layout() {
  if (!hessian_layout_) hessian_layout_ = hessian_layout(0);
  return *hessian_layout_;
}

HessianLayout EvaluationPlan::hessian_layout(std::size_t output) {
  return rt::hessian_layout(hessians().at(output), arena_->symbol_count());
}

const ProductPlan& EvaluationPlan::vjp() {
  if (!vjp_) {
    Building building(*this);
    vjp_ = isolated(*arena_, shared_nodes(), [&] { return vjp_plan(*arena_, roots_); });
  }
  return *vjp_;
}

const ProductPlan& EvaluationPlan::jvp() {
  if (!jvp_) {
    Building building(*this);
    jvp_ = isolated(*arena_, shared_nodes(), [&] { return jvp_plan(*arena_, roots_); });
  }
  return *jvp_;
}

const HvpPlan& EvaluationPlan::hvp() {
  if (!hvp_) {
    Building building(*this);
    hvp_ = isolated(*arena_, shared_nodes(), [&] { return hvp_plan(*arena_, roots_); });
  }
  return *hvp_;
}

const std::vector<HessianPlan>& EvaluationPlan::hessians() {
  if (!hessians_) {
    Building building(*this);
    hessians_ = isolated(*arena_, shared_nodes(), [&] { return hessian_plans(*arena_, roots_); });
  }
  return *hessians_;
}

const WeightedHessianPlan& EvaluationPlan::weighted_hessian() {
  if (!weighted_hessian_) {
    Building building(*this);
    const JacobianPlan& first = jacobian();
    weighted_hessian_ = isolated(*arena_, shared_nodes(), [&] {
      return weighted_hessian_plan(*arena_, roots_, weighted_rows(*arena_, first));
    });
  }
  return *weighted_hessian_;
}

const TriangleLayout& EvaluationPlan::weighted_layout(Triangle triangle) {
  auto& layout = weighted_layouts_[static_cast<std::size_t>(triangle)];
  if (!layout) layout = triangle_layout(weighted_hessian().lower, triangle);
  return *layout;
}

const WeightedHvpPlan& EvaluationPlan::weighted_hvp() {
  if (!weighted_hvp_) {
    Building building(*this);
    const ProductPlan& first = vjp();
    weighted_hvp_ = isolated(*arena_, shared_nodes(), [&] {
      return weighted_hvp_plan(*arena_, roots_.size(), first.product);
    });
  }
  return *weighted_hvp_;
}

const MultiHessian& EvaluationPlan::multi_hessian(bool contract) {
  if (multi_hessian_ && multi_hessian_->contract == contract) return *multi_hessian_;
  Building building(*this);
  const auto& plans = hessians();
  std::vector<NodeId> nodes(roots_.begin(), roots_.end());
  MultiHessian result;
  for (const HessianPlan& plan : plans) {
    result.offsets.push_back(nodes.size());
    nodes.insert(nodes.end(), plan.partial.begin(), plan.partial.end());
    nodes.insert(nodes.end(), plan.compressed.begin(), plan.compressed.end());
  }
  jit::Options options;
  options.codegen.contract = contract;
  result.contract = contract;
  result.program = compile(*arena_, build_graph(*arena_, {nodes, {}, {}}, contract, 0), options);
  multi_hessian_ = std::move(result);
  return *multi_hessian_;
}

void EvaluationPlan::adopt_plans(JacobianPlan jacobian, std::vector<HessianPlan> hessians) {
  jacobian_ = std::move(jacobian);
  if (hessians.empty()) return;
  hessians_ = std::move(hessians);
  hessian_layout_.reset();
}

std::shared_ptr<const PreparedProgram> EvaluationPlan::build(Want want,
                                                             const jit::Options& options) {
  Building building(*this);
  arena_->seal();
  const std::span<const NodeId> roots = roots_;
  const std::uint64_t symbols = arena_->symbol_count();
  OutputGroups groups{roots, {}, {}};
  std::uint64_t seeds = 0;
  switch (want) {
    case Want::value: break;
    case Want::gradient: groups.value = {}; [[fallthrough]];
    case Want::jacobian: groups.first = jacobian().partial; break;
    case Want::hessian:
      groups.first = jacobian().partial;
      groups.second = hessians().front().compressed;
      break;
    case Want::hvp:
      groups.first = jacobian().partial;
      groups.second = hvp().product;
      seeds = symbols;
      break;
    case Want::vjp:
      groups.first = vjp().product;
      seeds = roots_.size();
      break;
    case Want::jvp:
      groups.first = jvp().product;
      seeds = symbols;
      break;
    case Want::weighted_hessian:
      groups.first = jacobian().partial;
      groups.second = weighted_hessian().cells;
      seeds = roots_.size();
      break;
    case Want::weighted_cells:
      groups.value = {};
      groups.second = weighted_hessian().cells;
      seeds = roots_.size();
      break;
    case Want::weighted_hvp:
      groups.first = weighted_hvp().gradient;
      groups.second = weighted_hvp().product;
      seeds = roots_.size() + symbols;
      break;
  }
  return compile(*arena_, build_graph(*arena_, groups, options.codegen.contract, seeds), options);
}

std::shared_ptr<const PreparedProgram> EvaluationPlan::prepare(Want want, bool contract) {
  jit::Options options;
  options.codegen.contract = contract;
  return prepare(want, options);
}

std::shared_ptr<const PreparedProgram> EvaluationPlan::prepare(Want want,
                                                               const jit::Options& options,
                                                               std::uint64_t points) {
  ProgramSlot& slot = slots_[static_cast<std::size_t>(want)];
  // A program built under other options (the record was changed in place) is
  // built again, so results always follow the options the equation reports;
  // a kernel compiling for the old options is dropped with it.
  if (slot.program && !same_programs(slot.program->options, options)) slot = ProgramSlot{};
  const CompileKernel compile_kernel = compiler.load();
  const bool batch = batch_variant(options, points);
  if (batch) slot.batched = true;
  if (!slot.program) slot.program = build(want, options);
  if (options.backend == jit::Backend::COMPILE && compile_kernel != nullptr) {
    // The variant these points run, compiled once, before they run.
    const bool held = batch ? slot.program->batch.entry != nullptr
                            : std::get_if<Kernel>(&slot.program->kernel) != nullptr;
    if (!held) {
      const jit::Level level = options.codegen.opt_level;
      Kernel kernel;
      try {
        kernel =
            compile_waiting(slot.program, kernel_options(options, batch), level, compile_kernel);
      } catch (...) {
        // A first compilation leaves the slot empty, so the next prepare
        // tries again; a missing variant leaves the program as it was.
        if (slot.program->kernel.index() == 0 && slot.program->batch.entry == nullptr) {
          slot.program.reset();
        }
        throw;
      }
      slot.program = with_kernel(*slot.program, std::move(kernel), level, batch);
      slot.status = "compiled";
    }
  }
  if (options.backend == jit::Backend::ADAPT && compile_kernel != nullptr) adapt(slot, options);
  return slot.program;
}

// One kernel at a time: the rule's, or once batches came (slot.batched,
// where the rule makes it scalar) the batch variant alone, which then also
// runs the smaller evaluations.
void EvaluationPlan::adapt(ProgramSlot& slot, const jit::Options& options) {
  if (slot.kernel_pending) {
    KernelJob& job = *slot.kernel_pending;
    std::lock_guard lock(job.mutex);
    if (!job.done) return;
    if (job.result.valueless_by_exception()) throw std::bad_variant_access();
    if (Kernel* kernel = std::get_if<Kernel>(&job.result)) {
      slot.program = with_kernel(*slot.program, std::move(*kernel), job.level, job.batch, true);
      slot.status = "compiled";
    } else if (auto* failure = std::get_if<std::string>(&job.result)) {
      slot.status = *failure;
    }
    slot.kernel_pending.reset();
  }
  if (slot.status.size() > 0 && slot.status != "compiled") return;  // a compilation failed
  const jit::Level hot = options.codegen.opt_level;
  const jit::Level warm = std::min(hot, jit::Level::O1);
  const bool batch = slot.batched && batch_variant(options, batch_points);
  const Kernel* rule_kernel = std::get_if<Kernel>(&slot.program->kernel);
  const Kernel* held =
      batch ? (slot.program->batch.entry != nullptr ? &slot.program->batch : nullptr) : rule_kernel;
  std::optional<jit::Level> level;
  if (held == nullptr && rule_kernel != nullptr) {
    level = static_cast<jit::Level>(slot.program->level);  // batches came: their variant
  } else if (held == nullptr && !slot.kernel_requested &&
             slot.evaluated_points >= options.warm_points) {
    level = warm;
    slot.kernel_requested = true;
  } else if (held != nullptr &&
             slot.program->level < static_cast<std::uint8_t>(std::min(hot, held->top_level)) &&
             slot.evaluated_points >= options.hot_points) {
    level = hot;  // only where a higher level makes other code
  }
  if (!level) return;
  auto job = std::make_shared<KernelJob>();
  job->source = slot.program;
  job->options = kernel_options(options, batch);
  job->level = *level;
  job->batch = batch;
  slot.kernel_pending = job;
  submit_kernel_job(std::move(job));
}

void EvaluationPlan::count_points(Want want, std::uint64_t points) noexcept {
  ProgramSlot& slot = slots_[static_cast<std::size_t>(want)];
  slot.evaluated_points += std::min(points, UINT64_MAX - slot.evaluated_points);
}

std::shared_ptr<KernelJob> EvaluationPlan::pending(Want want) const {
  return slots_[static_cast<std::size_t>(want)].kernel_pending;
}

void install_compiler(CompileKernel compile_kernel) noexcept { compiler.store(compile_kernel); }

CompileKernel installed_compiler() noexcept { return compiler.load(); }

void EvaluationPlan::reset_programs() {
  for (ProgramSlot& slot : slots_) slot = ProgramSlot{};
}

void check_columns(const PreparedProgram& program, std::size_t inputs, const OutputSpans& outputs) {
  const Program& code = *program.program;
  const auto& sizes = code.group_sizes();
  if (inputs != code.input_count() || outputs.value.size() != sizes[0] ||
      outputs.first.size() != sizes[1] || outputs.second.size() != sizes[2]) {
    vor::refuse(errc::wrong_column_count);
  }
  if (program.kernel.valueless_by_exception()) throw std::bad_variant_access();
}

}  // namespace vor::rt
