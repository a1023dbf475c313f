// Graphviz DOT text of a compressed-row operand graph.
//
//   std::string text = vor::rt::to_dot(graph, nodes, vor::rt::Scope::live);
#pragma once

#include <boost/graph/compressed_sparse_row_graph.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vor::rt {

// DOT rendering.
using OperandGraph = boost::compressed_sparse_row_graph<boost::directedS,
                                                        boost::no_property,
                                                        unsigned,
                                                        boost::no_property,
                                                        std::uint64_t,
                                                        std::uint64_t>;

struct DotNode {
  std::string label;       // caption, user data: escaped by to_dot
  std::string_view shape;  // "doubleoctagon", "box" or "ellipse"
  bool live = false;
  bool ordered = false;  // operands not interchangeable: edges carry their position
};

enum class Scope : std::uint8_t { live = 0, all = 1 };

// DOT text of `graph`, vertex i described by nodes[i]; Scope::live keeps only
// live vertices and the edges between them. Vertex ids are node numbers;
// captions are quoted so that any bytes give valid DOT showing the same text
// (malformed UTF-8 shows as U+FFFD); edges of `ordered` nodes are labelled
// with the operand position. Vertices without a description are drawn
// captioned with their number and count as not live. notes[i], when present
// and not empty, is drawn beside vertex i (its xlabel), quoted like a caption.
std::string to_dot(const OperandGraph& graph,
                   std::span<const DotNode> nodes,
                   Scope scope,
                   std::span<const std::string> notes = {});

}  // namespace vor::rt
