// The worker pool and the chunked runs of eval/dispatch.hpp: every chunk
// runs exactly once whatever the helpers, a failing chunk or a stop ends
// the job only once no chunk runs, jobs of several threads share the pool,
// and a chunked run gives the sweep's bits at every cut.
#include "eval/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/interrupt.hpp"
#include "eval/dispatch.hpp"
#include "eval/sweep_fixture.hpp"

namespace vor::rt {
namespace {

TEST(WorkerPool, RunsEveryChunkOnceWhateverTheHelpers) {
  for (const unsigned helpers : {0u, 1u, 3u, 7u}) {
    for (const std::size_t chunks :
         {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{997}}) {
      std::vector<std::atomic<int>> runs(chunks);
      auto run = [&](std::size_t k) { runs[k].fetch_add(1); };
      auto stop = [] { return false; };
      ChunkJob job(chunks, helpers, run, stop);
      run_chunks(job);
      for (std::size_t k = 0; k < chunks; ++k) EXPECT_EQ(runs[k].load(), 1) << helpers << " " << k;
    }
  }
  EXPECT_LE(worker_count(), 7u);  // never more workers than one job asked for
}

TEST(WorkerPool, AFailingChunkIsRethrownOnceNoChunkRuns) {
  // The throw stops every thread from claiming further chunks, so of 4096
  // chunks of 200 us only those claimed before the stop was seen run (a few,
  // or a few hundred on a badly loaded machine: never all of them).
  constexpr std::size_t chunks = 4096;
  std::atomic<int> running{0}, ran{0};
  auto run = [&](std::size_t k) {
    running.fetch_add(1);
    if (k == 3) {
      running.fetch_sub(1);
      throw std::runtime_error("chunk 3");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    ran.fetch_add(1);
    running.fetch_sub(1);
  };
  auto stop = [] { return false; };
  ChunkJob job(chunks, 3, run, stop);
  EXPECT_THROW(run_chunks(job), std::runtime_error);
  EXPECT_EQ(running.load(), 0);                         // nothing still runs once it returned
  EXPECT_LT(ran.load(), static_cast<int>(chunks) - 1);  // the rest never ran
}

TEST(WorkerPool, AStopEndsTheJobWithInterrupted) {
  std::atomic<int> ran{0};
  auto run = [&](std::size_t) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    ran.fetch_add(1);
  };
  int asked = 0;
  auto stop = [&] { return ++asked == 2; };
  ChunkJob job(1000, 2, run, stop);
  EXPECT_THROW(run_chunks(job), Interrupted);
  EXPECT_LT(ran.load(), 1000);
  // The pool goes on serving.
  std::atomic<int> again{0};
  auto count = [&](std::size_t) { again.fetch_add(1); };
  auto never = [] { return false; };
  ChunkJob next(100, 2, count, never);
  run_chunks(next);
  EXPECT_EQ(again.load(), 100);
}

TEST(WorkerPool, JobsOfSeveralThreadsShareIt) {
  std::vector<std::thread> callers;
  std::atomic<int> total{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int repeat = 0; repeat < 20; ++repeat) {
        auto run = [&](std::size_t) { total.fetch_add(1); };
        auto stop = [] { return false; };
        ChunkJob job(50, 2, run, stop);
        run_chunks(job);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(total.load(), 4 * 20 * 50);
}

// A chunked run (rules 4 and 5) against one sweep over the whole batch, at
// sizes around the chunk boundaries, on one thread and on several.
TEST(ChunkedRuns, GiveTheSweepsBitsAtEveryCut) {
  Arena arena;
  const NodeId x = arena.symbol("x"), y = arena.symbol("y");
  NodeId f = x;
  for (int k = 0; k < 20; ++k) {
    f = arena.make(Op::add,
                   arena.make(Op::sin, arena.make(Op::mul, f, y)),
                   arena.make(Op::exp, arena.make(Op::neg, x)));
  }
  const NodeId g = arena.make(Op::cos, arena.make(Op::mul, f, x));
  const testing::Compiled compiled =
      testing::compile(arena, {f}, true, {g, arena.make(Op::log, arena.make(Op::abs, g))});
  PreparedProgram program{compiled.graph, compiled.program, {}, 0, {}, {}};
  const std::size_t chunk = chunk_points(program, 1 << 30);
  ASSERT_GT(chunk, 0u);
  ASSERT_EQ(chunk % chunk_multiple, 0u);
  for (const std::size_t n : {chunk - 1, chunk + 1, 3 * chunk, 9 * chunk + 5}) {
    std::vector<double> xs(n), ys(n);
    for (std::size_t i = 0; i < n; ++i) {
      xs[i] = 0.5 + 1e-4 * static_cast<double>(i);
      ys[i] = 1.5 - 1e-5 * static_cast<double>(i);
    }
    const double* inputs[] = {xs.data(), ys.data()};
    std::vector<double> whole(n), whole_x(n), whole_y(n);
    double* value[] = {whole.data()};
    double* first[] = {whole_x.data(), whole_y.data()};
    sweep(*compiled.program, inputs, {value, first, {}}, n);
    for (const unsigned threads : {1u, 3u}) {
      std::vector<double> cut(n), cut_x(n), cut_y(n);
      double* cut_value[] = {cut.data()};
      double* cut_first[] = {cut_x.data(), cut_y.data()};
      NoUnlock lock;
      run_columns(program, inputs, {cut_value, cut_first, {}}, n, lock, threads);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(testing::same(cut[i], whole[i])) << n << " " << i;
        ASSERT_TRUE(testing::same(cut_x[i], whole_x[i])) << n << " " << i;
        ASSERT_TRUE(testing::same(cut_y[i], whole_y[i])) << n << " " << i;
      }
    }
  }
}

}  // namespace
}  // namespace vor::rt
