// Arena: interning cost per `make` call. `ArenaNewNodes` builds distinct
// nodes in a fresh arena, so every call appends (table rebuilds and vector
// growth are part of the amortised cost); `ArenaHits` replays the same calls on
// a warm arena, so every call finds its node. The counter `per_node` is the
// time per call. Sizes run from 10^4 to 10^6 nodes to show how the cost grows
// once the node list (32 bytes a node) and the table leave the caches.
//
// `ArenaInternHits` replays the same keys through `intern` alone, bypassing
// `make`; the difference to `ArenaHits` is `make`'s own work (select and
// constant checks, rewrite table, operand order).
//
// `back` is how far back the newest operand of each call lies. With back = 1
// every call takes the previous call's result (a chain, as when a model or a
// derivative builder extends one expression), so calls cannot overlap and the
// time is the latency of one call. With back = 64 consecutive calls are
// independent (as in a wide model), so the processor overlaps their memory
// accesses and the time is the throughput.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "graph/arena.hpp"

namespace {

using vor::Node;
using vor::NodeId;
using vor::Op;
using vor::rt::Arena;

constexpr std::size_t leaf_count = 5;

// Node k (after three symbols and two constants) is add or mul of a recent
// node, `back` positions earlier, and node k / 2, far back. The recent operand
// differs for every k and no other k pairs the same two operands, so each key
// is new; no operand pair is two constants, none is the constant 0 or 1 and
// there is no div, so nothing folds or rewrites away. Calls below 4 * back form
// a chain: no call then pairs two constants, and no later call meets the pair
// of an earlier one.
void build(Arena& arena, std::vector<NodeId>& ids, std::size_t nodes, std::size_t back) {
  ids.clear();
  ids.push_back(arena.symbol("x"));
  ids.push_back(arena.symbol("y"));
  ids.push_back(arena.symbol("z"));
  ids.push_back(arena.constant_node(2.5));
  ids.push_back(arena.constant_node(3.5));
  for (std::size_t k = leaf_count; k < nodes + leaf_count; ++k) {
    const Op op = (k & 1) != 0 ? Op::add : Op::mul;
    const std::size_t recent = k < 4 * back ? k - 1 : k - back;
    ids.push_back(arena.make(op, ids[recent], ids[k / 2]));
  }
}

void set_counters(benchmark::State& state, std::size_t nodes) {
  const auto calls = static_cast<int64_t>(nodes);
  state.SetItemsProcessed(state.iterations() * calls);
  state.counters["per_node"] = benchmark::Counter(
      static_cast<double>(calls),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void ArenaNewNodes(benchmark::State& state) {
  const auto nodes = static_cast<std::size_t>(state.range(0));
  const auto back = static_cast<std::size_t>(state.range(1));
  std::vector<NodeId> ids;
  ids.reserve(nodes + leaf_count);
  for (auto _ : state) {
    auto arena = std::make_unique<Arena>();
    build(*arena, ids, nodes, back);
    benchmark::DoNotOptimize(ids.back());
    if (arena->node_count() != nodes + leaf_count) {
      state.SkipWithError("a call found an existing node or folded");
      break;
    }
    state.PauseTiming();
    arena.reset();
    state.ResumeTiming();
  }
  set_counters(state, nodes);
}
BENCHMARK(ArenaNewNodes)
    ->ArgNames({"nodes", "back"})
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {1, 64}})
    ->Unit(benchmark::kMillisecond);

void ArenaHits(benchmark::State& state) {
  const auto nodes = static_cast<std::size_t>(state.range(0));
  const auto back = static_cast<std::size_t>(state.range(1));
  Arena arena;
  std::vector<NodeId> ids;
  ids.reserve(nodes + leaf_count);
  build(arena, ids, nodes, back);
  const NodeId last = ids.back();
  for (auto _ : state) {
    build(arena, ids, nodes, back);
    benchmark::DoNotOptimize(ids.back());
  }
  if (arena.node_count() != nodes + leaf_count || ids.back() != last) {
    state.SkipWithError("a replayed call appended a node");
  }
  set_counters(state, nodes);
}
BENCHMARK(ArenaHits)
    ->ArgNames({"nodes", "back"})
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {1, 64}})
    ->Unit(benchmark::kMillisecond);

void ArenaInternHits(benchmark::State& state) {
  const auto nodes = static_cast<std::size_t>(state.range(0));
  const auto back = static_cast<std::size_t>(state.range(1));
  Arena arena;
  std::vector<NodeId> ids;
  build(arena, ids, nodes, back);
  const std::vector<Node> keys(arena.nodes().begin() + leaf_count, arena.nodes().end());
  for (auto _ : state) {
    for (const Node& key : keys) benchmark::DoNotOptimize(arena.intern(key));
  }
  if (arena.node_count() != nodes + leaf_count) state.SkipWithError("intern appended a node");
  set_counters(state, nodes);
}
BENCHMARK(ArenaInternHits)
    ->ArgNames({"nodes", "back"})
    ->ArgsProduct({{10'000, 1'000'000}, {64}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
