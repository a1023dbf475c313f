// Interrupting long work (base/interrupt.hpp): an interrupt source that says
// stop at its k-th question makes parsing, walking, plan building, program
// building and waits for a kernel throw Interrupted, and the plan is left as
// it was: the same nodes, the same plan built afterwards, bit for bit, as an
// equation that was never interrupted.
#include "base/interrupt.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <format>
#include <limits>
#include <string>

#include "eval/plan.hpp"
#include "graph/text_walk.hpp"
#include "vor/text.hpp"

namespace vor::rt {
namespace {

// Says stop at its `stop_at`-th question (counting from 1), and from then on.
struct StopAt {
  int stop_at;
  int asked = 0;
  static bool source(void* self) noexcept {
    auto& counter = *static_cast<StopAt*>(self);
    return ++counter.asked >= counter.stop_at;
  }
};

// What each stage builds, asked of a plan.
enum class Stage { jacobian, hessians, program };
// Forty outputs exp(s_k), s_k = sum of (i + k) x_i over 100 symbols: every
// Jacobian entry is a node of its own, and the builders poll many times.
std::string model_text(int output) {
  std::string sum;
  for (int i = 0; i < 100; ++i)
    sum += std::format("{}{} * x{:03d}", i > 0 ? " + " : "", i + output, i);
  return std::format("exp(({}) / 1000)", sum);
}

struct Model {
  // With the Jacobian plan built first for the program stage, so that only
  // the program is stopped.
  explicit Model(Stage stage) {
    auto built = std::make_shared<Arena>();
    std::vector<NodeId> roots;
    for (int output = 0; output < 40; ++output) {
      auto ast = text::parse(model_text(output));
      roots.push_back(walk(*built, *ast)->node);
    }
    plan.emplace(std::move(built), std::move(roots));
    if (stage == Stage::program) plan->jacobian();
  }
  std::optional<EvaluationPlan> plan;
};

bool same_nodes(std::span<const Node> x, std::span<const Node> y) {
  return std::ranges::equal(x, y, [](const Node& a, const Node& b) {
    return a.op == b.op && a.a == b.a && a.b == b.b && a.c == b.c && a.slot == b.slot &&
           std::bit_cast<std::uint64_t>(a.value) == std::bit_cast<std::uint64_t>(b.value);
  });
}

void build(EvaluationPlan& plan, Stage stage) {
  switch (stage) {
    case Stage::jacobian: plan.jacobian(); break;
    case Stage::hessians: plan.hessians(); break;
    case Stage::program: plan.prepare(Want::jacobian, true); break;
  }
}

// Builds `stage` of a fresh model, asking `source`; whether it was stopped.
bool stopped_build(Model& model, Stage stage, StopAt& source) {
  InterruptScope scope(&StopAt::source, &source);
  try {
    build(*model.plan, stage);
  } catch (const Interrupted&) {
    return true;
  }
  return false;
}

class InterruptedBuild : public testing::TestWithParam<Stage> {};

TEST_P(InterruptedBuild, LeavesThePlanAsItWasAndBuildsTheSameAfterwards) {
  const Stage stage = GetParam();
  Model twin(stage);
  StopAt counter{std::numeric_limits<int>::max()};
  ASSERT_FALSE(stopped_build(twin, stage, counter));
  ASSERT_GE(counter.asked, 4) << "a model too small to poll";

  // At the first question, half way, and at the last one (the Hessians'
  // chain has finished its first plans by then, which are kept).
  for (int stop_at : {1, counter.asked / 2, counter.asked}) {
    Model interrupted(stage);
    const std::size_t before = interrupted.plan->arena().node_count();
    StopAt source{stop_at};
    ASSERT_TRUE(stopped_build(interrupted, stage, source)) << stop_at;
    if (stop_at == 1 || stage != Stage::hessians) {
      EXPECT_EQ(interrupted.plan->arena().node_count(), before) << stop_at;
    }
    EXPECT_EQ(interrupted.plan->slot(Want::jacobian).program, nullptr);

    build(*interrupted.plan, stage);
    EXPECT_TRUE(same_nodes(interrupted.plan->arena().nodes(), twin.plan->arena().nodes()));
    EXPECT_EQ(interrupted.plan->jacobian().partial, twin.plan->jacobian().partial);
    if (stage == Stage::hessians) {
      for (std::size_t output = 0; output < 40; ++output) {
        EXPECT_EQ(interrupted.plan->hessians()[output].compressed,
                  twin.plan->hessians()[output].compressed);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stages,
                         InterruptedBuild,
                         testing::Values(Stage::jacobian, Stage::hessians, Stage::program));

TEST(Interrupt, NoSourceNeverStopsAndScopesNest) {
  EXPECT_FALSE(interrupt_requested());
  StopAt outer{1}, inner{1000};
  InterruptScope outer_scope(&StopAt::source, &outer);
  {
    InterruptScope inner_scope(&StopAt::source, &inner);
    EXPECT_FALSE(interrupt_requested());  // the innermost scope decides
  }
  EXPECT_TRUE(interrupt_requested());
  EXPECT_THROW(check_interrupt(), Interrupted);
}

TEST(Interrupt, LongTextsStopInTheParserAndInTheWalk) {
  std::string text = "x0";
  for (int i = 1; i < 20000; ++i) text += std::format(" + x{}", 20000 - i);
  {
    StopAt source{1};
    InterruptScope scope(&StopAt::source, &source);
    EXPECT_THROW((void)text::parse(text), Interrupted);
  }
  auto ast = text::parse(text);
  ASSERT_TRUE(ast.has_value());
  for (int stop_at : {1, 10, 315}) {  // symbols first (312 polls), then nodes
    Arena arena;
    StopAt source{stop_at};
    InterruptScope scope(&StopAt::source, &source);
    EXPECT_THROW((void)walk(arena, *ast), Interrupted);
  }
  Arena arena;
  EXPECT_TRUE(walk(arena, *ast).has_value());
  EXPECT_EQ(arena.symbol_count(), 20000u);
}

TEST(Interrupt, AWaitForAKernelStopsAndTheJobGoesOn) {
  KernelJob job;
  StopAt source{2};
  {
    InterruptScope scope(&StopAt::source, &source);
    EXPECT_THROW(job.wait(), Interrupted);  // never finished: only the source ends the wait
  }
  EXPECT_EQ(source.asked, 2);
  {
    std::lock_guard lock(job.mutex);
    job.done = true;
  }
  job.wait();  // finished: returns at once, asking nothing
}

TEST(Interrupt, TruncatedArenaInternsAsBefore) {
  Arena arena;
  const NodeId x = arena.symbol("x");
  const NodeId sine = arena.make(Op::sin, x);
  const std::size_t before = arena.node_count();
  const NodeId dropped = arena.make(Op::cos, x);
  arena.make(Op::mul, dropped, sine);
  arena.truncate(before);
  EXPECT_EQ(arena.node_count(), before);
  EXPECT_EQ(arena.make(Op::sin, x), sine);     // still found
  EXPECT_EQ(arena.make(Op::cos, x), dropped);  // made again, at the same id
  EXPECT_EQ(arena.node_count(), before + 1);
}

}  // namespace
}  // namespace vor::rt
