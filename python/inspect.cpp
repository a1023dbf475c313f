// Equation.to_dot, Equation.nodes and the notebook view: views of what an
// equation evaluates.
#include "python/inspect.hpp"

#include <pybind11/pybind11.h>

#include <format>
#include <string>
#include <vector>

#include "graph/dot_nodes.hpp"

namespace vor::py {
namespace {

// Notebooks draw equations whose model has at most this many nodes and whose
// Jacobian graph keeps at most `svg_live_nodes` live ones; larger graphs are
// unreadable as a picture and slow to lay out, so they show as text.
constexpr std::size_t svg_model_nodes = 200;
constexpr std::size_t svg_live_nodes = 400;
constexpr double svg_timeout_seconds = 10.0;

void add_note(std::string& note, const std::string& role) {
  note += note.empty() ? role : ", " + role;
}

// The DOT text of the Jacobian program's graph. Output nodes carry what they
// are beside their caption: "value" / "out1" for an output's value, "d/d x" /
// "d out1/d x" for a stored Jacobian entry.
std::string dot_text(PyEquation& eq, bool all) {
  auto program = eq.prepare(Want::jacobian);
  const rt::SealedGraph& graph = *program->graph;
  const rt::Arena& arena = eq.plan.arena();
  const auto nodes = rt::dot_nodes(arena, graph);
  std::vector<std::string> notes(nodes.size());
  const rt::JacobianPlan& jacobian = eq.plan.jacobian();
  const bool several = eq.output_count() != 1;
  for (std::size_t o = 0; o < jacobian.value.size(); ++o) {
    add_note(notes[jacobian.value[o]], several ? std::format("out{}", o) : "value");
    for (std::size_t k = jacobian.pattern.rowptr[o]; k < jacobian.pattern.rowptr[o + 1]; ++k) {
      const std::string& symbol = eq.symbol_names()[jacobian.pattern.col[k]];
      add_note(notes[jacobian.partial[k]],
               several ? std::format("d out{}/d {}", o, symbol) : std::format("d/d {}", symbol));
    }
  }
  return rt::to_dot(rt::operand_edges(rt::graph_nodes(arena, graph)),
                    nodes,
                    all ? rt::Scope::all : rt::Scope::live,
                    notes);
}

// SVG of the live graph through Graphviz's dot, or None: no dot on the PATH,
// a graph too large to be worth drawing, or dot failing or timing out all
// fall back silently to the text repr.
pyb::object svg(PyEquation& eq) {
  if (eq.model_nodes > svg_model_nodes) return pyb::none();
  auto program = eq.prepare(Want::jacobian);
  if (program->graph->live.count() > svg_live_nodes) return pyb::none();
  try {
    pyb::object dot = pyb::module_::import("shutil").attr("which")("dot");
    if (dot.is_none()) return pyb::none();
    pyb::module_ subprocess = pyb::module_::import("subprocess");
    pyb::object done = subprocess.attr("run")(pyb::make_tuple(dot, "-Tsvg"),
                                              pyb::arg("input") = pyb::bytes(dot_text(eq, false)),
                                              pyb::arg("capture_output") = true,
                                              pyb::arg("timeout") = svg_timeout_seconds);
    if (done.attr("returncode").cast<int>() != 0) return pyb::none();
    return done.attr("stdout").attr("decode")("utf-8", "replace");
  } catch (pyb::error_already_set&) {
    return pyb::none();  // dot missing, unrunnable or too slow: the text repr stands
  }
}

constexpr const char* to_dot_doc = R"(Graphviz DOT text of the graph the Jacobian is evaluated from.

Each node is captioned "id: operation" (or its symbol, parameter or
constant); symbols and constants are boxes, parameters houses (drawn apart:
no derivative runs along them), outputs double octagons, labelled beside the node with what they are ("value" or
"outN" for an output's value, "d/d x" or "d outN/d x" for a Jacobian entry).
all: False draws only the nodes some output depends on; True draws every node
of the arena (derivative nodes no result uses included). Builds the Jacobian
program if needed.)";

constexpr const char* nodes_doc =
    R"(The number of steps one sweep runs for that kind of result (an int).

want: a Want member, Want.JACOBIAN by default. Builds that program if needed.)";

}  // namespace

void bind_inspection(pyb::class_<PyEquation>& cls) {
  cls.def("to_dot", &dot_text, pyb::arg("all") = false, to_dot_doc);
  cls.def(
      "nodes",
      [](PyEquation& eq, Want want) { return eq.prepare(want)->graph->step_count; },
      pyb::arg_v("want", Want::jacobian, "Want.JACOBIAN"),
      nodes_doc);
  cls.def("_repr_svg_",
          &svg,
          "The graph as SVG for notebooks, or None (no Graphviz dot, or a large graph).");
}

}  // namespace vor::py
