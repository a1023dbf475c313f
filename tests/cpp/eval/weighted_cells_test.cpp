// The program of the weighted Hessian's cells alone (Want::weighted_cells):
// no value and no Jacobian group, the same seeds as the weighted Hessian, and
// cells with the same bits as that program's second group.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "eval/plan.hpp"

namespace vor::rt {
namespace {

TEST(WeightedCells, AreTheWeightedHessiansCellsWithoutValuesOrJacobian) {
  auto arena = std::make_shared<Arena>();
  std::vector<NodeId> x;
  for (int i = 0; i < 3; ++i) x.push_back(arena->symbol("x" + std::to_string(i)));
  const NodeId a = arena->make(Op::mul, arena->make(Op::sin, x[0]), x[1]);
  const NodeId b = arena->make(Op::exp, arena->make(Op::add, x[1], arena->make(Op::neg, x[2])));
  const NodeId c = arena->make(Op::mul, x[2], x[2]);
  EvaluationPlan plan(arena, {a, b, c});
  const auto cells = plan.prepare(Want::weighted_cells, false);
  const auto full = plan.prepare(Want::weighted_hessian, false);
  const auto& sizes = cells->program->group_sizes();
  const std::size_t entries = plan.weighted_hessian().lower.col.size();
  EXPECT_EQ(sizes[0], 0u);
  EXPECT_EQ(sizes[1], 0u);
  EXPECT_EQ(sizes[2], entries);
  EXPECT_EQ(cells->program->input_count(), full->program->input_count());

  const double point[] = {0.3, -1.2, 0.7, /* weights */ 2.0, -0.5, 1.5};
  std::vector<const double*> inputs;
  for (const double& v : point) inputs.push_back(&v);
  std::vector<double> mine(entries), theirs(entries), values(3),
      first(plan.jacobian().partial.size());
  std::vector<double*> mine_columns, theirs_columns, value_columns, first_columns;
  for (auto& v : mine) mine_columns.push_back(&v);
  for (auto& v : theirs) theirs_columns.push_back(&v);
  for (auto& v : values) value_columns.push_back(&v);
  for (auto& v : first) first_columns.push_back(&v);
  check_columns(*cells, inputs.size(), {{}, {}, mine_columns});
  execute(*cells, inputs, {{}, {}, mine_columns}, 1);
  execute(*full, inputs, {value_columns, first_columns, theirs_columns}, 1);
  EXPECT_EQ(mine, theirs);
  // Its slot is its own: the weighted Hessian's program stays as it was.
  EXPECT_EQ(plan.prepare(Want::weighted_hessian, false), full);
  EXPECT_NE(cells, full);
}

}  // namespace
}  // namespace vor::rt
