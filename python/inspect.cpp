// Equation.to_dot and Equation.nodes: two views of what an equation evaluates.
#include <pybind11/pybind11.h>

#include "python/inspect.hpp"
#include "graph/dot_nodes.hpp"

namespace vor::py {

void bind_inspection(pyb::class_<PyEquation>& cls) {
  // The graph of the Jacobian program, every node captioned and shaped; only
  // the nodes some output depends on unless `all`.
  cls.def(
      "to_dot",
      [](PyEquation& eq, bool all) {
        auto program = eq.prepare(Want::jacobian);
        const rt::SealedGraph& graph = *program->graph;
        const auto nodes = rt::dot_nodes(graph);
        return rt::to_dot(graph.edges, nodes, all ? rt::Scope::all : rt::Scope::live);
      },
      pyb::arg("all") = false);
  // The number of steps one sweep runs for that kind of result.
  cls.def(
      "nodes", [](PyEquation& eq, Want want) { return eq.prepare(want)->graph->steps.size(); },
      pyb::arg("want") = Want::jacobian);
}

}  // namespace vor::py
