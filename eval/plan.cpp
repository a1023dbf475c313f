#include "eval/plan.hpp"

#include "base/refusal.hpp"

namespace vor::rt {
namespace {

std::shared_ptr<const PreparedProgram> compile(const Arena& arena,
                                               std::shared_ptr<const SealedGraph> graph,
                                               const jit::Options& options) {
  auto program = compile_program(arena, *graph);
  return std::make_shared<const PreparedProgram>(
      PreparedProgram{std::move(graph), std::move(program), {}, 0, options});
}

}  // namespace

EvaluationPlan::EvaluationPlan(ArenaPtr arena, std::vector<NodeId> roots)
    : arena_(std::move(arena)), roots_(std::move(roots)) {}

// Plans append nodes to the shared arena, and which nodes exist decides the
// ids of later ones, the operand order of commutative nodes, and with them
// which products fuse and in which order sums accumulate. So every plan is
// built only after all the plans before it in one fixed order:
//   Jacobian, vjp, jvp, hvp (one output only), Hessians.
// Whatever kind of result is asked for first, each plan then meets the same
// arena and is the same nodes, and results have the same bits for a fresh
// equation, a loaded one and a cache alike (archives keep every node). The
// cheap, common kinds stay cheap: values need no plan and the Jacobian is
// first; a Hessian also pays for the three product plans.
const JacobianPlan& EvaluationPlan::jacobian() {
  if (!jacobian_) jacobian_ = jacobian_plan(*arena_, roots_);
  return *jacobian_;
}

const std::vector<HessianLayout>& EvaluationPlan::hessian_layouts() {
  if (!hessian_layouts_) {
    std::vector<HessianLayout> layouts;
    for (const HessianPlan& plan : hessians()) layouts.push_back(hessian_layout(plan.coloring));
    hessian_layouts_ = std::move(layouts);
  }
  return *hessian_layouts_;
}

const ProductPlan& EvaluationPlan::vjp() {
  if (!vjp_) {
    jacobian();
    vjp_ = vjp_plan(*arena_, roots_);
  }
  return *vjp_;
}

const ProductPlan& EvaluationPlan::jvp() {
  if (!jvp_) {
    vjp();
    jvp_ = jvp_plan(*arena_, roots_);
  }
  return *jvp_;
}

const HvpPlan& EvaluationPlan::hvp() {
  if (!hvp_) {
    jvp();
    hvp_ = hvp_plan(*arena_, roots_);
  }
  return *hvp_;
}

const std::vector<HessianPlan>& EvaluationPlan::hessians() {
  if (!hessians_) {
    if (roots_.size() == 1) {
      hvp();
    } else {
      jvp();
    }
    hessians_ = hessian_plans(*arena_, roots_);
  }
  return *hessians_;
}

const MultiHessian& EvaluationPlan::multi_hessian() {
  if (multi_hessian_) return *multi_hessian_;
  const auto& plans = hessians();
  std::vector<NodeId> nodes(roots_.begin(), roots_.end());
  MultiHessian result;
  for (const HessianPlan& plan : plans) {
    result.offsets.push_back(nodes.size());
    nodes.insert(nodes.end(), plan.partial.begin(), plan.partial.end());
    nodes.insert(nodes.end(), plan.compressed.begin(), plan.compressed.end());
  }
  // This program always contracts, whatever the options say.
  auto graph = build_graph(*arena_, {nodes, {}, {}}, {}, {}, /*contract=*/true, 0);
  result.program = compile(*arena_, std::move(graph), jit::Options{});
  multi_hessian_ = std::move(result);
  return *multi_hessian_;
}

void EvaluationPlan::adopt_plans(JacobianPlan jacobian, std::vector<HessianPlan> hessians) {
  jacobian_ = std::move(jacobian);
  if (hessians.empty()) return;
  hessians_ = std::move(hessians);
  hessian_layouts_.reset();
}

std::shared_ptr<const PreparedProgram> EvaluationPlan::build(Want want,
                                                             const jit::Options& options) {
  arena_->seal();
  const std::span<const NodeId> roots = roots_;
  const std::uint64_t symbols = arena_->symbol_count();
  OutputGroups groups{roots, {}, {}};
  Coloring coloring;
  SparsePattern pattern;
  std::uint64_t seeds = 0;
  switch (want) {
    case Want::value: break;
    case Want::gradient: groups.value = {}; [[fallthrough]];
    case Want::jacobian:
      groups.first = jacobian().partial;
      pattern = jacobian().pattern;
      break;
    case Want::hessian:
      groups.first = jacobian().partial;
      pattern = jacobian().pattern;
      groups.second = hessians().front().compressed;
      coloring = hessians().front().coloring;
      break;
    case Want::hvp:
      groups.first = jacobian().partial;
      pattern = jacobian().pattern;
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
  }
  return compile(*arena_,
                 build_graph(*arena_, groups, coloring, pattern, options.codegen.contract, seeds),
                 options);
}

std::shared_ptr<const PreparedProgram> EvaluationPlan::prepare(Want want,
                                                               const jit::Options& options) {
  ProgramSlot& slot = slots_[static_cast<std::size_t>(want)];
  // A program built under other options (the record was changed in place) is
  // built again, so results always follow the options the equation reports.
  if (slot.program && !(slot.program->options == options)) slot = ProgramSlot{};
  if (!slot.program) slot.program = build(want, options);
  // Kernel bookkeeping: no kernel result is ever pending in this build, so the
  // interpreted program stays in the slot.
  return slot.program;
}

void EvaluationPlan::reset_programs() {
  for (ProgramSlot& slot : slots_) slot = ProgramSlot{};
}

void check_columns(const PreparedProgram& program, std::size_t inputs,
                   const OutputSpans& outputs) {
  const Program& code = *program.program;
  const auto& sizes = code.group_sizes();
  if (inputs != code.input_count() || outputs.value.size() != sizes[0] ||
      outputs.first.size() != sizes[1] || outputs.second.size() != sizes[2]) {
    vor::refuse(errc::wrong_column_count);
  }
  if (program.kernel.valueless_by_exception()) throw std::bad_variant_access();
}

}  // namespace vor::rt
