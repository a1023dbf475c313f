// DOT text of an operand graph through Boost.Graph's write_graphviz. The
// live scope is a filtered view of the same graph, so both scopes share one
// writer; vertex ids stay the node numbers in either. Captions and shapes go
// through our own quoting (dot_escape.hpp), never Boost's.
//
// The graph attribute ordering=out keeps each node's operands left to right
// in operand order, and edges of nodes whose operands are not interchangeable
// are labelled with the operand position, so div(a, b) and div(b, a) differ
// on the page as well.
#include "vor/dot.hpp"

#include <boost/graph/filtered_graph.hpp>
#include <boost/graph/graphviz.hpp>
#include <sstream>

#include "dot_escape.hpp"

namespace vor::rt {
namespace {

using Vertex = boost::graph_traits<OperandGraph>::vertex_descriptor;
using Edge = boost::graph_traits<OperandGraph>::edge_descriptor;

// The description of a vertex. A graph with more vertices than descriptions
// is a caller's slip; the extra vertices are drawn as plain, non-live nodes
// captioned with their number rather than read out of bounds.
class Describe {
 public:
  explicit Describe(std::span<const DotNode> nodes) : nodes_(nodes) {}
  bool has(Vertex v) const { return v < nodes_.size(); }
  const DotNode& operator()(Vertex v) const { return has(v) ? nodes_[v] : missing_; }

 private:
  std::span<const DotNode> nodes_;
  DotNode missing_{"", "ellipse", false, false};
};

struct ShownVertex {
  const Describe* describe;
  Scope scope;
  bool operator()(Vertex v) const { return scope == Scope::all || (*describe)(v).live; }
};

struct VertexWriter {
  const Describe* describe;
  std::span<const std::string> notes;
  void operator()(std::ostream& out, Vertex v) const {
    const DotNode& node = (*describe)(v);
    std::string caption = describe->has(v) ? node.label : std::to_string(v);
    out << "[label=" << dot::quoted(caption) << ", shape=" << dot::quoted(node.shape);
    if (v < notes.size() && !notes[v].empty()) out << ", xlabel=" << dot::quoted(notes[v]);
    out << "]";
  }
};

struct EdgeWriter {
  const OperandGraph* graph;
  const Describe* describe;
  void operator()(std::ostream& out, Edge e) const {
    if ((*describe)(boost::source(e, *graph)).ordered) {
      out << "[label=\"" << (*graph)[e] << "\"]";
    }
  }
};

struct GraphWriter {
  void operator()(std::ostream& out) const { out << "ordering=out;\n"; }
};

}  // namespace

std::string to_dot(const OperandGraph& graph,
                   std::span<const DotNode> nodes,
                   Scope scope,
                   std::span<const std::string> notes) {
  Describe describe(nodes);
  boost::filtered_graph<OperandGraph, boost::keep_all, ShownVertex> shown(
      graph, boost::keep_all{}, ShownVertex{&describe, scope});
  std::ostringstream out;
  boost::write_graphviz(
      out, shown, VertexWriter{&describe, notes}, EdgeWriter{&graph, &describe}, GraphWriter{});
  return std::move(out).str();
}

}  // namespace vor::rt
