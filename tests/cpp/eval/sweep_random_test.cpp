// Property test on random expression DAGs over every operation (depth <= 6,
// fixed seeds): the lane path equals point-by-point runs of the scalar path
// (its threaded loop), a bound call's PointSweep and a naive tree evaluation
// through fold(), bit for bit (NaNs alike), with and without contraction, at
// every instruction-set level this machine runs.
// A failure names the smallest failing sub-expression.
#include <algorithm>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "eval/sweep_fixture.hpp"
#include "graph/liveness.hpp"
#include "graph/scalar.hpp"

namespace vor::rt {
namespace {

using testing::Columns;
using testing::compile;
using testing::run;
using testing::same;

constexpr std::size_t symbol_count = 4;
constexpr std::size_t max_depth = 6;
constexpr std::size_t point_count = 13;  // one full chunk and a part chunk

struct Model {
  Arena arena;
  std::vector<NodeId> values, first;
  std::size_t seeds = 0;
  bool contract = true;
};

std::size_t depth_of(const Arena& arena, const std::vector<std::size_t>& depth, NodeId id) {
  const Node& node = arena.node(id);
  std::size_t deepest = 0;
  for (NodeId operand : {node.a, node.b, node.c}) {
    if (operand != no_node) deepest = std::max(deepest, depth[operand] + 1);
  }
  return deepest;
}

// Builds operations over earlier nodes, now and then the shapes contraction
// and the program's sign absorption look for (x*y + z, z + -(x*y), z + -x,
// (-x)*y + -z), which a uniform pick would rarely make.
Model random_model(std::mt19937_64& rng) {
  Model model;
  Arena& arena = model.arena;
  std::vector<NodeId> pool;
  for (std::size_t i = 0; i < symbol_count; ++i)
    pool.push_back(arena.symbol("x" + std::to_string(i)));
  model.seeds = rng() % 3;
  for (std::uint32_t slot = 0; slot < model.seeds; ++slot) {
    pool.push_back(arena.intern(Node{.op = Op::seed, .slot = slot}));
  }
  for (double value : {0.0, -0.0, 1.0, 0.5, -3.0}) pool.push_back(arena.constant_node(value));
  std::vector<std::size_t> depth(arena.node_count(), 0);
  auto pick = [&] {
    for (;;) {
      NodeId id = pool[rng() % pool.size()];
      if (depth[id] < max_depth - 1) return id;
    }
  };
  for (int i = 0; i < 40; ++i) {
    NodeId made;
    if (rng() % 5 == 0) {
      NodeId factor = pick(), addend = pick();
      if (rng() % 3 == 0) factor = arena.make(Op::neg, factor);
      if (rng() % 3 == 0) addend = arena.make(Op::neg, addend);
      NodeId product = arena.make(Op::mul, factor, pick());
      if (rng() % 2) product = arena.make(Op::neg, product);
      made = arena.make(Op::add, addend, product);
    } else if (rng() % 5 == 0) {
      made = arena.make(Op::add, pick(), arena.make(Op::neg, pick()));
    } else {
      auto op =
          static_cast<Op>(static_cast<int>(Op::neg) + rng() % (op_count_without_parameters - 3));
      made = arena.make(
          op, pick(), arity(op) > 1 ? pick() : no_node, arity(op) > 2 ? pick() : no_node);
    }
    for (NodeId id = static_cast<NodeId>(depth.size()); id < arena.node_count(); ++id) {
      depth.push_back(depth_of(arena, depth, id));
    }
    if (depth[made] <= max_depth) pool.push_back(made);
  }
  for (std::size_t i = 1 + rng() % 4; i-- > 0;) {
    (rng() % 3 ? model.values : model.first)
        .push_back(pool[pool.size() - 1 - rng() % std::min<std::size_t>(12, pool.size())]);
  }
  model.contract = rng() % 2 == 0;
  return model;
}

Columns random_points(std::mt19937_64& rng, std::size_t columns) {
  constexpr double specials[] = {0.0,
                                 -0.0,
                                 1.0,
                                 -1.0,
                                 0.5,
                                 2.0,
                                 1e-310,
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN()};
  std::uniform_real_distribution<double> uniform(-3.0, 3.0);
  Columns points(columns);
  for (auto& column : points) {
    for (std::size_t i = 0; i < point_count; ++i) {
      column.push_back(rng() % 7 == 0 ? specials[rng() % std::size(specials)] : uniform(rng));
    }
  }
  return points;
}

// The tree evaluation: no sharing, no registers, no step list; contraction
// applied to each add as the rule reads (operand 0 first, one neg stripped).
double naive(const Arena& arena, NodeId id, const std::vector<double>& inputs, bool contract) {
  const Node& node = arena.node(id);
  auto at = [&](NodeId operand) { return naive(arena, operand, inputs, contract); };
  switch (arity(node.op)) {
    case 0:
      if (node.op == Op::constant) return node.value;
      return inputs[(node.op == Op::var ? 0 : symbol_count) + node.slot];
    case 1: return fold(node.op, at(node.a));
    case 3: return fold(node.op, at(node.a), at(node.b), at(node.c));
    default: break;
  }
  if (contract && node.op == Op::add) {
    for (auto [candidate, other] : {std::pair{node.a, node.b}, std::pair{node.b, node.a}}) {
      bool negated = arena.node(candidate).op == Op::neg;
      const Node& product = arena.node(negated ? arena.node(candidate).a : candidate);
      if (product.op != Op::mul) continue;
      return std::fma(at(product.b), negated ? -at(product.a) : at(product.a), at(other));
    }
  }
  return fold(node.op, at(node.a), at(node.b));
}

std::string describe(const Arena& arena, NodeId id) {
  const Node& node = arena.node(id);
  std::ostringstream text;
  if (node.op == Op::constant) return (text << node.value, text.str());
  text << info(node.op).name;
  if (arity(node.op) == 0) return (text << node.slot, text.str());
  text << '(' << describe(arena, node.a);
  if (node.b != no_node) text << ", " << describe(arena, node.b);
  if (node.c != no_node) text << ", " << describe(arena, node.c);
  return (text << ')', text.str());
}

std::vector<double> point(const Columns& points, std::size_t i) {
  std::vector<double> inputs;
  for (const auto& column : points) inputs.push_back(column[i]);
  return inputs;
}

// Whether `root` alone, compiled on its own, disagrees with the tree
// evaluation at some point.
bool fails_alone(Arena& arena,
                 NodeId root,
                 const Columns& points,
                 bool contract,
                 std::size_t seeds,
                 const SweepLevel* level) {
  auto compiled = compile(arena, {root}, contract, {}, {}, seeds);
  auto lanes = run(*compiled.program, points, point_count, 0, level);
  for (std::size_t i = 0; i < point_count; ++i) {
    if (!same(lanes.values[0][i], naive(arena, root, point(points, i), contract))) return true;
  }
  return false;
}

// The lowest-id failing node among those `output` depends on: its operands
// evaluate correctly, so the fault is in that node's own step.
std::string smallest_failure(Model& model,
                             NodeId output,
                             const Columns& points,
                             const SweepLevel* level) {
  NodeSet below(model.arena.node_count());
  below.set(output);
  for (auto id = model.arena.node_count(); id-- > 0;) {
    if (!below.test(id)) continue;
    const Node& node = model.arena.node(static_cast<NodeId>(id));
    for (NodeId operand : {node.a, node.b, node.c}) {
      if (operand != no_node) below.set(operand);
    }
  }
  for (auto id = below.find_first(); id != NodeSet::npos; id = below.find_next(id)) {
    auto root = static_cast<NodeId>(id);
    if (fails_alone(model.arena, root, points, model.contract, model.seeds, level)) {
      return describe(model.arena, root);
    }
  }
  return "(no single sub-expression fails alone)";
}

// Compares every output at every point: lanes against a one-point sweep and
// against the tree; reports the first mismatch only.
// At the best level, a PointSweep (a bound call's one-point sweep) is
// compared too, its cells packed at even points.
void expect_agreement(Model& model,
                      const std::shared_ptr<const Program>& program,
                      const Columns& points,
                      const SweepLevel* level) {
  auto lanes = run(*program, points, point_count, 0, level);
  std::vector<NodeId> outputs = model.values;
  outputs.insert(outputs.end(), model.first.begin(), model.first.end());
  const bool best = level == testing::levels_here().front();
  for (std::size_t i = 0; i < point_count; ++i) {
    auto single = run(*program, points, 1, i, level);
    const auto bound = best ? testing::point_sweep_run(program, points, i, i % 2 == 0) : single;
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      bool in_values = k < model.values.size();
      std::size_t column = in_values ? k : k - model.values.size();
      double lane = (in_values ? lanes.values : lanes.first)[column][i];
      double alone = (in_values ? single.values : single.first)[column][0];
      double swept = (in_values ? bound.values : bound.first)[column][0];
      double tree = naive(model.arena, outputs[k], point(points, i), model.contract);
      if (same(lane, alone) && same(lane, tree) && same(lane, swept)) continue;
      ADD_FAILURE() << level->name << " point " << i << ": lanes " << lane << ", single " << alone
                    << ", point sweep " << swept << ", tree " << tree
                    << "\nsmallest failing sub-expression: "
                    << smallest_failure(model, outputs[k], points, level);
      return;
    }
  }
}

TEST(SweepProperty, LanesEqualSinglePointsAndTheTreeEvaluation) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    std::mt19937_64 rng(seed);
    Model model = random_model(rng);
    SCOPED_TRACE("seed " + std::to_string(seed) + (model.contract ? " contract" : " plain"));
    auto compiled =
        compile(model.arena, model.values, model.contract, model.first, {}, model.seeds);
    Columns points = random_points(rng, symbol_count + model.seeds);
    for (const SweepLevel* level : testing::levels_here()) {
      expect_agreement(model, compiled.program, points, level);
    }
  }
}

}  // namespace
}  // namespace vor::rt
