// PreparedProgram: the shared, immutable program record of one kind of result of an
// equation: the sealed graph, its executable program, and the slot a compiled
// kernel would take. Every evaluation holds its own reference for the whole
// sweep, so a record replaced in its slot (new options) stays alive while a
// sweep still runs it. It keeps the options it was built under, so that a
// slot can tell when the equation's options no longer match it.
//
//   std::shared_ptr<const PreparedProgram> program = plan.prepare(Want::value, options);
//   check_columns(*program, inputs.size(), outputs);
//   sweep(*program->program, inputs, outputs, n);
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "eval/options.hpp"
#include "eval/program.hpp"
#include "graph/graph.hpp"

namespace vor::rt {

// A compiled kernel's entry point: input columns, the three output spans, n.
// This build has no code generator, so no kernel is ever made.
struct Kernel {
  using Entry = void (*)(const double* const* inputs, double* const* value, double* const* first,
                         double* const* second, std::size_t n);
  Entry entry = nullptr;
};

struct PreparedProgram {
  std::shared_ptr<const SealedGraph> graph;
  std::shared_ptr<const Program> program;
  std::variant<std::monostate, Kernel> kernel;  // monostate: interpret
  std::uint8_t level = 0;                       // optimisation level of a held kernel
  jit::Options options;                         // the options it was built under
};

}  // namespace vor::rt
