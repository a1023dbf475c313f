// Shared by the archive tests and the fuzz harnesses: a small saved equation,
// the fields of a record a mutation may change, the plan rebuilt from a
// record as load() rebuilds it, and an evaluation of every kind of result the
// way the Python entry points run them (programs, sweeps, scatters).
#pragma once

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "archive/archive.hpp"
#include "eval/plan.hpp"
#include "eval/sweep.hpp"

namespace vor::rt::test {

// f0 = x*y + sin(x), f1 = exp(y) / x, f2 = 3 over the symbols x, y.
struct Sample {
  ArenaPtr arena = std::make_shared<Arena>();
  std::vector<NodeId> roots;
  std::uint32_t model_nodes = 0;

  Sample() {
    Arena& a = *arena;
    const NodeId x = a.symbol("x"), y = a.symbol("y");
    roots = {a.make(Op::add, a.make(Op::mul, x, y), a.make(Op::sin, x)),
             a.make(Op::div, a.make(Op::exp, y), x),
             a.constant_node(3.0)};
    model_nodes = static_cast<std::uint32_t>(a.node_count());
  }
};

// The record of a plan's equation, its Jacobian and Hessian plans built first.
inline SavedEquation saved_of(EvaluationPlan& plan,
                              const jit::Options& options,
                              std::uint32_t model_nodes) {
  const JacobianPlan& jacobian = plan.jacobian();
  const std::vector<HessianPlan>& hessians = plan.hessians();
  return saved_equation(plan.arena(), plan.roots(), jacobian, hessians, options, model_nodes);
}

inline SavedEquation sample_saved() {
  Sample sample;
  EvaluationPlan plan(sample.arena, sample.roots);
  return saved_of(plan, jit::Options{}, sample.model_nodes);
}

// Every u32 and u64 field of a record that names a node, a symbol, a slot,
// a colour, a cell or a count.
struct RecordFields {
  std::vector<std::uint32_t*> narrow;
  std::vector<std::uint64_t*> wide;
  std::vector<Op*> ops;

  explicit RecordFields(SavedEquation& saved) {
    for (Node& node : saved.nodes) {
      narrow.insert(narrow.end(), {&node.a, &node.b, &node.c, &node.slot});
      ops.push_back(&node.op);
    }
    add(saved.roots);
    add(saved.jacobian.value);
    add(saved.jacobian.partial);
    add(saved.jacobian.pattern.col);
    narrow.push_back(&saved.jacobian.zero);
    for (auto& entry : saved.jacobian.pattern.rowptr) wide.push_back(&entry);
    wide.push_back(&saved.jacobian.pattern.columns);
    for (HessianPlan& plan : saved.hessians) {
      narrow.insert(narrow.end(), {&plan.value, &plan.zero});
      for (auto& symbol : plan.support) narrow.push_back(&symbol);
      add(plan.partial);
      add(plan.compressed);
      for (auto* entries : {&plan.coloring.color, &plan.coloring.scatter, &plan.coloring.cell}) {
        for (auto& entry : *entries) wide.push_back(&entry);
      }
    }
    narrow.push_back(&saved.model_nodes);
  }
  void add(std::vector<NodeId>& ids) {
    for (NodeId& id : ids) narrow.push_back(&id);
  }
};

// The plan of a record, as load() builds it: adopted arena, installed plans.
inline EvaluationPlan loaded_plan(SavedEquation saved) {
  EvaluationPlan plan(adopt_arena(saved), std::move(saved.roots));
  plan.adopt_plans(std::move(saved.jacobian), std::move(saved.hessians));
  return plan;
}

struct Columns {
  std::vector<std::vector<double>> data;
  std::vector<double*> pointers;
  Columns(std::size_t count, std::size_t n) : data(count, std::vector<double>(n)) {
    for (auto& column : data) pointers.push_back(column.data());
  }
};

// Sweeps one program at n points of seeded inputs; appends every output
// value and the scattered derivative blocks to `out`.
inline void run(EvaluationPlan& plan, Want want, std::size_t n, std::vector<double>& out) {
  auto compiled = plan.prepare(want, jit::Options{});
  const Program& program = *compiled->program;
  std::mt19937_64 rng(n);
  std::uniform_real_distribution<double> coordinate(0.5, 2.0);
  Columns inputs(program.input_count(), n);
  for (auto& column : inputs.data) {
    for (double& x : column) x = coordinate(rng);
  }
  const auto& sizes = program.group_sizes();
  Columns value(sizes[0], n), first(sizes[1], n), second(sizes[2], n);
  std::vector<const double*> in(inputs.pointers.begin(), inputs.pointers.end());
  const OutputSpans outputs{value.pointers, first.pointers, second.pointers};
  check_columns(*compiled, in.size(), outputs);
  sweep(program, in, outputs, n);
  for (const auto& column : value.data) out.insert(out.end(), column.begin(), column.end());
  // The first-order group of these kinds is the Jacobian's stored entries.
  const bool jacobian_entries = want == Want::gradient || want == Want::jacobian ||
                                want == Want::hessian || want == Want::hvp;
  if (jacobian_entries) {
    const SparsePattern& pattern = plan.jacobian().pattern;
    std::vector<double> dense((pattern.rowptr.size() - 1) * pattern.columns * n);
    std::vector<const double*> columns(first.pointers.begin(), first.pointers.end());
    scatter_jacobian(pattern, columns, dense.data(), n);
    out.insert(out.end(), dense.begin(), dense.end());
  } else {
    for (const auto& column : first.data) out.insert(out.end(), column.begin(), column.end());
  }
  if (want == Want::hessian) {
    const std::size_t symbols = plan.arena().symbol_count();
    std::vector<double> dense(symbols * symbols * n);
    std::vector<const double*> columns(second.pointers.begin(), second.pointers.end());
    scatter_hessian(plan.hessians().front(), symbols, columns, dense.data(), n);
    out.insert(out.end(), dense.begin(), dense.end());
  } else {
    for (const auto& column : second.data) out.insert(out.end(), column.begin(), column.end());
  }
}

// The single-point Hessians of several outputs, read through each colouring
// as the Python entry point reads them.
inline void run_multi_hessian(EvaluationPlan& plan, std::vector<double>& out) {
  const MultiHessian& multi = plan.multi_hessian();
  const std::size_t symbols = plan.arena().symbol_count();
  Columns inputs(multi.program->program->input_count(), 1);
  for (auto& column : inputs.data) column[0] = 0.75;
  Columns nodes(multi.program->program->group_sizes()[0], 1);
  std::vector<const double*> in(inputs.pointers.begin(), inputs.pointers.end());
  const OutputSpans outputs{nodes.pointers, {}, {}};
  check_columns(*multi.program, in.size(), outputs);
  sweep(*multi.program->program, in, outputs, 1);
  const auto& plans = plan.hessians();
  for (std::size_t o = 0; o < plans.size(); ++o) {
    const auto second =
        std::span(nodes.pointers)
            .subspan(multi.offsets[o] + plans[o].support.size(), plans[o].compressed.size());
    std::vector<double> dense(symbols * symbols);
    scatter_hessian(plans[o], symbols, second, dense.data(), 1);
    out.insert(out.end(), dense.begin(), dense.end());
  }
}

// Every kind of result the entry points offer for this plan's outputs.
inline std::vector<double> evaluate_everything(EvaluationPlan& plan) {
  std::vector<double> out;
  const bool univariate = plan.roots().size() == 1;
  for (std::size_t n : {1, 9}) {
    for (Want want : {Want::value, Want::jacobian, Want::gradient, Want::vjp, Want::jvp}) {
      run(plan, want, n, out);
    }
    if (univariate) {
      run(plan, Want::hessian, n, out);
      run(plan, Want::hvp, n, out);
    }
  }
  if (!univariate) run_multi_hessian(plan, out);
  return out;
}

inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

}  // namespace vor::rt::test
