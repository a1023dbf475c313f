// PyEquation: the unit users evaluate — a fixed list of outputs over a fixed,
// sorted set of named symbols, recorded in one arena. It owns the arena (shared
// with the expressions that refer to it), its symbol table, the output roots,
// its options record and the evaluation plan: derivative plans and one program
// slot per kind of result, built on first need.
//
//   auto eq = std::make_unique<PyEquation>(arena, roots);   // from equation()
//   eq->plan.prepare(Want::value);                          // first evaluation
//
// No lock: every mutation runs with the Python interpreter lock held. Sweeps
// run without it but only read immutable compiled programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "equation/options.hpp"
#include "graph/arena.hpp"

namespace vor::py {

namespace pyb = pybind11;

struct PyEquation {
  PyEquation(rt::ArenaPtr arena, std::vector<NodeId> roots);

  std::size_t symbol_count() const noexcept { return symbol_names.size(); }
  std::size_t output_count() const noexcept { return roots.size(); }

  rt::ArenaPtr arena;
  std::vector<std::string> symbol_names;  // bytewise order: a symbol's index is its rank
  pyb::tuple symbol_strings;              // the same names, interned Python strings
  std::vector<NodeId> roots;              // output nodes, in output order
  std::uint32_t model_nodes = 0;          // arena node count when built
  bool loaded = false;
  bool remember = false;
  jit::Options options;
};

}  // namespace vor::py
