/*
 * Tests to_dot, which writes an operand graph and its node descriptions as Graphviz DOT text. Most
 * tests reduce the text to its vertex and edge lines and compare these as a set, so the order of
 * lines does not matter. A small sample graph with one dead node serves several of them. The last
 * test runs the real dot program on awkward captions and looks into the SVG, and is skipped where
 * dot is not installed.
 */
#include "vor/dot.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vor::rt {
namespace {

// vertex -> (operand, position) in operand order, as a sealed graph stores them.
OperandGraph graph_of(std::size_t vertices,
                      const std::vector<std::pair<std::uint64_t, std::uint64_t>>& edges,
                      const std::vector<unsigned>& positions) {
  // The tag requires edges grouped by ascending source vertex. Positions run parallel to the
  // edges, so both lists must have the same order and length.
  return OperandGraph(
      boost::edges_are_sorted, edges.begin(), edges.end(), positions.begin(), vertices);
}

// x, y, 2: x / y, 3: sin, 4: 3 + x (output), 5: x * y (dead).
struct Sample {
  OperandGraph graph =
      graph_of(6, {{2, 0}, {2, 1}, {3, 2}, {4, 3}, {4, 0}, {5, 0}, {5, 1}}, {0, 1, 0, 0, 1, 0, 1});
  // After caption and shape come two flags: the first says whether the node is live, the second
  // whether its edges show operand positions.
  std::vector<DotNode> nodes{
      {"0: x", "box", true, false},
      {"1: y", "box", true, false},
      {"2: /", "ellipse", true, true},
      {"3: sin", "ellipse", true, false},
      {"4: +", "doubleoctagon", true, false},
      {"5: *", "ellipse", false, false},
  };
};

// The statement lines that start with a vertex id: "N[..." or "N->M ...".
std::set<std::string> statements(const std::string& dot) {
  std::set<std::string> lines;
  std::istringstream in(dot);
  for (std::string line; std::getline(in, line);) {
    // The cast is needed because isdigit is undefined for negative char values. Lines of the graph
    // frame do not start with a digit and drop out.
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) lines.insert(line);
  }
  return lines;
}

TEST(ToDot, WritesCaptionsShapesAndPositionsOfOrderedOperands) {
  Sample sample;
  auto lines = statements(to_dot(sample.graph, sample.nodes, Scope::all));
  const std::set<std::string> expected{
      "0[label=\"0: x\", shape=\"box\"];",
      "1[label=\"1: y\", shape=\"box\"];",
      "2[label=\"2: /\", shape=\"ellipse\"];",
      "3[label=\"3: sin\", shape=\"ellipse\"];",
      "4[label=\"4: +\", shape=\"doubleoctagon\"];",
      "5[label=\"5: *\", shape=\"ellipse\"];",
      "2->0 [label=\"0\"];",
      "2->1 [label=\"1\"];",
      "3->2 ;",
      "4->3 ;",
      "4->0 ;",
      "5->0 ;",
      "5->1 ;",
  };
  // Only node 2 has the position flag, so only its two edges carry labels. For the others a swap
  // of operands is not visible in the drawing.
  EXPECT_EQ(lines, expected);
}

TEST(ToDot, LiveScopeShowsOnlyLiveNodesAndTheirEdges) {
  Sample sample;
  auto all = statements(to_dot(sample.graph, sample.nodes, Scope::all));
  auto live = statements(to_dot(sample.graph, sample.nodes, Scope::live));
  for (const auto& line : all) {
    // No edge leads into vertex 5, so the lines to disappear all begin with its number.
    bool touches_dead = line.starts_with("5[") || line.starts_with("5->");
    EXPECT_EQ(live.contains(line), !touches_dead) << line;
  }
  // Vertex 5 itself and its two edges make three. The size also rules out extra lines that the
  // loop would not notice.
  EXPECT_EQ(live.size(), all.size() - 3);
}

TEST(ToDot, SurvivesMoreVerticesThanDescriptions) {
  Sample sample;
  // Vertices 3 to 5 lose their descriptions. The full scope falls back to the number as caption in
  // an ellipse, and the live scope leaves them out.
  sample.nodes.resize(3);
  auto all = statements(to_dot(sample.graph, sample.nodes, Scope::all));
  EXPECT_TRUE(all.contains("5[label=\"5\", shape=\"ellipse\"];"));
  auto live = statements(to_dot(sample.graph, sample.nodes, Scope::live));
  EXPECT_EQ(live.size(), 5u);  // vertices 0..2 and the edges 2->0, 2->1
}

TEST(ToDot, QuotesBackslashesAndLineBreaksInCaptions) {
  OperandGraph graph = graph_of(1, {}, {});
  std::vector<DotNode> nodes{{"0: a\"b\\c\nd\\N\\", "box", true, false}};
  auto lines = statements(to_dot(graph, nodes, Scope::all));
  // The line break must become an escape, or the statement would be split over two lines. The last
  // backslash must be doubled, or it would escape the closing quote.
  EXPECT_TRUE(lines.contains("0[label=\"0: a\\\"b\\\\c\\nd\\\\N\\\\\", shape=\"box\"];"))
      << *lines.begin();
}

bool has_dot() { return std::system("command -v dot > /dev/null 2>&1") == 0; }

// A file that cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Captions that break naive quoting: quotes, backslashes (one closing the
// string), Graphviz escapes, DOT keywords and punctuation, control bytes,
// malformed UTF-8 and valid multi-byte text.
TEST(ToDot, HostileCaptionsGiveDotThatGraphvizAcceptsVerbatim) {
  if (!has_dot()) GTEST_SKIP() << "Graphviz dot is not installed";
  // The caption with a zero byte needs its length of 8 spelled out, or it would end after "nul".
  const std::string captions[] = {
      "\"",
      "\\",
      "a\\",
      "\\\"",
      "\"\\\"\"",
      "\\N \\G \\l",
      "line\nbreak",
      "\n#define x",
      "cr\rlf\r\n",
      "tab\tbed",
      "<b>bold</b>",
      "{a|b}",
      "node",
      "graph",
      "]; 0->1 [",
      std::string("nul\0byte", 8),
      "\x01\x1f\x7f",
      "\xFF\xFE",
      "\xC3",
      "\xC0\x80",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "caf\xC3\xA9 \xF0\x9D\x94\x81",
      "",
      std::string(5000, '\\'),
  };
  const std::size_t n = std::size(captions);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
  std::vector<unsigned> positions;
  // A chain in which each vertex uses the one before it, which also gives the edges in the sorted
  // order graph_of needs.
  for (std::size_t i = 1; i < n; ++i) {
    edges.emplace_back(i, i - 1);
    positions.push_back(0);
  }
  std::vector<DotNode> nodes;
  for (std::size_t i = 0; i < n; ++i) {
    // Each third node shows positions, so labelled and plain edges both occur.
    nodes.push_back({captions[i], i % 2 ? "box" : "ellipse", true, i % 3 == 0});
  }
  auto folder =
      std::filesystem::temp_directory_path() / ("vor_dot_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  {
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before dot reads it.
    std::ofstream(folder / "graph.dot", std::ios::binary)
        << to_dot(graph_of(n, edges, positions), nodes, Scope::all);
  }
  std::string command =
      "cd '" + folder.string() + "' && dot -Tsvg graph.dot > graph.svg 2> errors.txt";
  EXPECT_EQ(std::system(command.c_str()), 0) << slurp(folder / "errors.txt");
  EXPECT_EQ(slurp(folder / "errors.txt"), "");  // no warnings either
  // Backslashes and Graphviz escapes reach the page as typed.
  std::string svg = slurp(folder / "graph.svg");
  // The angle brackets belong to the surrounding tags, so the match covers the end and start of
  // the text and not just a part of it.
  EXPECT_NE(svg.find(">\\N \\G \\l<"), std::string::npos);
  EXPECT_NE(svg.find(">a\\<"), std::string::npos);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vor::rt
