// What the fuzz harnesses share: the bounds that keep one input cheap, the
// check that ends a run on a broken promise, and a look at every program's
// DOT text. The evaluation of every kind of result is the archive tests'
// (tests/cpp/archive/archive_fixture.hpp), so a harness and a test exercise
// the same calls.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <span>

#include "archive_fixture.hpp"
#include "graph/dot_nodes.hpp"
#include "vor/dot.hpp"

namespace vor::fuzz {

// Dense Hessians grow with the square of the symbol count and every kind of
// result is evaluated at nine points: larger models prove nothing new and
// would only slow the search down.
inline constexpr std::size_t max_symbols = 24;
inline constexpr std::size_t max_nodes = 4000;

// Ends the run as a crash libFuzzer reports and keeps, with what broke.
[[noreturn]] inline void broken(const char* promise) {
  std::fprintf(stderr, "broken promise: %s\n", promise);
  std::abort();
}

inline bool is_small(const rt::Arena& arena) {
  return arena.symbol_count() <= max_symbols && arena.node_count() <= max_nodes;
}

// Every result, then the DOT text of the value and Jacobian programs in both
// scopes; the result values.
inline std::vector<double> exercise(rt::EvaluationPlan& plan) {
  std::vector<double> values = rt::test::evaluate_everything(plan);
  for (Want want : {Want::value, Want::jacobian}) {
    const auto program = plan.prepare(want, jit::Options{});
    const auto nodes = rt::dot_nodes(plan.arena(), *program->graph);
    const auto edges = rt::operand_edges(rt::graph_nodes(plan.arena(), *program->graph));
    for (rt::Scope scope : {rt::Scope::live, rt::Scope::all}) {
      if (rt::to_dot(edges, nodes, scope).empty()) broken("empty DOT text");
    }
  }
  return values;
}

// Reads archive bytes as load() does: a refusal must carry an archive code; an
// accepted record must evaluate everything.
inline void load_and_exercise(std::span<const std::byte> bytes) {
  auto saved = rt::archive_from_bytes(bytes);
  if (!saved) {
    const errc code = saved.error().code;
    if (code != errc::bad_archive && code != errc::archive_corrupt) {
      broken("a file was refused with a code that is not an archive code");
    }
    return;
  }
  rt::EvaluationPlan plan = rt::test::loaded_plan(std::move(*saved));
  if (is_small(plan.arena())) exercise(plan);
}

}  // namespace vor::fuzz
