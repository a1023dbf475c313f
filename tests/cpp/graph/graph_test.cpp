// The sealed graph: output groups, liveness, and which nodes
// get which step with and without contraction.
#include "graph/graph.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vor::rt {
namespace {

// The (target, position) pairs of vertex `id`'s out-edges, in row order.
std::vector<std::pair<NodeId, unsigned>> row(const OperandGraph& graph, NodeId id) {
  std::vector<std::pair<NodeId, unsigned>> edges;
  // The structured binding holds a copy of the iterator pair, so advancing edge walks the row
  // itself until it meets end. A vertex without operands yields an empty range and so an empty
  // vector. The bundled edge property is the operand position.
  for (auto [edge, end] = boost::out_edges(std::uint64_t{id}, graph); edge != end; ++edge) {
    edges.emplace_back(static_cast<NodeId>(boost::target(*edge, graph)), graph[*edge]);
  }
  return edges;
}

// The live nodes, ascending.
std::vector<NodeId> live_list(const SealedGraph& graph) {
  std::vector<NodeId> live;
  // find_next returns npos once no higher bit is set, and so does find_first on an empty set, so a
  // graph with nothing live gives an empty list.
  for (auto i = graph.live.find_first(); i != graph.live.npos; i = graph.live.find_next(i)) {
    live.push_back(static_cast<NodeId>(i));
  }
  return live;
}

// Keeps the order of the steps but drops their operands, so comparing the result with live_list
// checks that each live node has one step, in ascending id order. That equality holds when nothing
// is fused, since a fused product is live without a step.
std::vector<NodeId> step_targets(const Arena& arena, const SealedGraph& graph) {
  std::vector<NodeId> targets;
  for (const Step& step : graph_steps(arena, graph)) targets.push_back(step.target);
  return targets;
}

TEST(Graph, ConstantOutputIsOneLiveNodeWithOneStep) {
  Arena arena;
  NodeId x = arena.symbol("x");
  arena.make(Op::sin, x);
  NodeId three = arena.constant_node(3.0);
  arena.seal();
  std::vector<NodeId> roots{three};
  auto graph = build_graph(arena, {roots, {}, {}}, true, 0);
  // The ids are x = 0, sin(x) = 1 and three = 2. Nothing is reachable from the constant but
  // itself, so just bit 2 is set.
  EXPECT_EQ(graph->live.count(), 1u);
  EXPECT_EQ(live_list(*graph), roots);
  EXPECT_TRUE(row(operand_edges(graph_nodes(arena, *graph)), three).empty());
  EXPECT_EQ(graph->step_count, 1u);
  EXPECT_EQ(graph_steps(arena, *graph), std::vector{Step{.target = three}});
  // A graph for values alone carries no derivative groups.
  EXPECT_EQ(graph->group_sizes, (std::array<std::uint64_t, 3>{1, 0, 0}));
  // Symbols and nodes are counted over the whole arena, not over the live part: x is dead here and
  // still counts.
  EXPECT_EQ(graph->symbols, 1u);
  EXPECT_EQ(graph->node_count, arena.node_count());
}

TEST(Graph, RepeatedOutputCountsTwiceInItsGroupAndOnceInLive) {
  Arena arena;
  NodeId x = arena.symbol("x"), y = arena.symbol("y");
  NodeId sum = arena.make(Op::add, x, y);
  NodeId product = arena.make(Op::mul, x, y);
  arena.seal();
  std::vector<NodeId> values{sum, sum}, first{product}, second{sum, product, sum};
  auto graph = build_graph(arena, {values, first, second}, false, 2);
  // Outputs are the three groups laid end to end with duplicates kept. With x = 0, y = 1, sum = 2
  // and product = 3 that is 2, 2, 3, 2, 3, 2, and the group sizes 2, 1, 3 are what tells where
  // each group starts.
  EXPECT_EQ(graph->outputs, (std::vector<NodeId>{sum, sum, product, sum, product, sum}));
  EXPECT_EQ(graph->group_sizes, (std::array<std::uint64_t, 3>{2, 1, 3}));
  EXPECT_EQ(live_list(*graph), (std::vector<NodeId>{x, y, sum, product}));
  // Six outputs name two distinct nodes, so with their operands four nodes are live and four steps
  // run.
  EXPECT_EQ(step_targets(arena, *graph), live_list(*graph));
  EXPECT_EQ(graph->seeds, 2u);
}

TEST(Graph, UnreachableNodesAreCoveredButNotLiveAndGetNoStep) {
  Arena arena;
  NodeId x = arena.symbol("x"), y = arena.symbol("y");
  NodeId unused = arena.make(Op::cos, y);
  NodeId root = arena.make(Op::exp, x);
  NodeId later = arena.make(Op::add, root, unused);
  arena.seal();
  std::vector<NodeId> roots{root};
  auto graph = build_graph(arena, {roots, {}, {}}, true, 0);
  arena.make(Op::sin, later);  // appended after the build: not part of the graph
  ASSERT_EQ(graph->node_count, arena.node_count() - 1);
  // graph_nodes stops at the node count recorded by the build, which keeps the later sin node out:
  // five vertices, although the arena now holds six nodes.
  const OperandGraph edges = operand_edges(graph_nodes(arena, *graph));
  EXPECT_EQ(boost::num_vertices(edges), graph->node_count);
  EXPECT_EQ(row(edges, unused), (std::vector<std::pair<NodeId, unsigned>>{{y, 0}}));
  EXPECT_EQ(row(edges, later).size(), 2u);
  // Liveness runs from a root down to its operands, not up to readers. That is why later is dead
  // although it reads the live root, and y is dead because its one path to an output would go
  // through unused.
  for (NodeId dead : {y, unused, later}) EXPECT_FALSE(graph->live.test(dead));
  EXPECT_EQ(live_list(*graph), (std::vector<NodeId>{x, root}));
  EXPECT_EQ(step_targets(arena, *graph), (std::vector<NodeId>{x, root}));
}

TEST(Graph, RowsListOperandsInOrderWithTheirPositions) {
  Arena arena;
  NodeId x = arena.symbol("x"), y = arena.symbol("y");
  NodeId half = arena.constant_node(0.5);
  // The operands are given against id order (y = 1, x = 0). A division keeps its operands in
  // place, so the row must list y first; a row sorted by target would fail here.
  NodeId ratio = arena.make(Op::div, y, x);
  NodeId test = arena.make(Op::lt, x, half);
  // make() would shortcut select(c, r, r) to r; the record itself must still
  // show three edges.
  NodeId same = arena.intern(Node{Op::select, test, ratio, ratio});
  NodeId power = arena.make(Op::pow, half, same);
  arena.seal();
  const OperandGraph graph = operand_edges(arena.nodes());
  using Row = std::vector<std::pair<NodeId, unsigned>>;
  EXPECT_EQ(row(graph, same), (Row{{test, 0}, {ratio, 1}, {ratio, 2}}));
  EXPECT_EQ(row(graph, ratio), (Row{{y, 0}, {x, 1}}));
  EXPECT_EQ(row(graph, power), (Row{{half, 0}, {same, 1}}));
  EXPECT_TRUE(row(graph, x).empty() && row(graph, half).empty());
  // Two edges each for ratio, test and power and three for same make 9. The repeated ratio operand
  // counts twice, so parallel edges are not merged.
  EXPECT_EQ(boost::num_edges(graph), 9u);
}

// Contraction, by case. Each case lists the expected steps; `p` is the
// product x*y, `z` the addend.
struct Contraction {
  const char* name;
  bool contract;
  std::vector<NodeId> (*roots)(Arena&);
  // Runs on the same arena after the roots were built. Interning makes each repeated make() return
  // the existing id, so the expected steps can be written as expressions instead of literal ids.
  std::vector<Step> (*expected)(Arena&);
};

NodeId sym(Arena& arena, const char* name) { return arena.symbol(name); }
NodeId product(Arena& arena) { return arena.make(Op::mul, sym(arena, "x"), sym(arena, "y")); }
// With x, y and z interned beforehand, z has the smaller id and becomes operand 0 of the add, so
// the product is found as operand 1.
NodeId fma_node(Arena& arena) { return arena.make(Op::add, product(arena), sym(arena, "z")); }
// The named local fixes the order in which the nodes are appended, which function arguments would
// leave open. The expected list without contraction depends on it, as it puts the product before
// the neg.
NodeId product_minus_z(Arena& arena) {
  NodeId p = product(arena);  // before the neg: operand 0 of the add
  return arena.make(Op::add, p, arena.make(Op::neg, sym(arena, "z")));
}

// Leaves every field but the target at its default, so it compares unequal to a fused step for the
// same node.
Step plain(NodeId id) { return Step{.target = id}; }

// Expected steps are listed by ascending target id. In a fused step the two factors follow the
// target, then the addend, then 1 if the product is negated and 0 if not.
const Contraction contraction_cases[] = {
    {"x*y+z fuses; the product gets no step",
     true,
     [](Arena& a) { return std::vector{fma_node(a)}; },
     [](Arena& a) {
       NodeId x = sym(a, "x"), y = sym(a, "y"), z = sym(a, "z");
       // The ids are x = 0, y = 1, z = 2, product = 3 and add = 4, so the last step is {4, 0, 1,
       // 2, 0} and target 3 is absent.
       return std::vector{plain(x), plain(y), plain(z), Step{fma_node(a), x, y, z, 0}};
     }},
    {"without contraction both are plain",
     false,
     [](Arena& a) { return std::vector{fma_node(a)}; },
     [](Arena& a) {
       return std::vector{plain(sym(a, "x")),
                          plain(sym(a, "y")),
                          plain(sym(a, "z")),
                          plain(product(a)),
                          plain(fma_node(a))};
     }},
    {"a product also read elsewhere keeps its step",
     true,
     [](Arena& a) { return std::vector{fma_node(a), a.make(Op::sin, product(a))}; },
     [](Arena& a) {
       NodeId x = sym(a, "x"), y = sym(a, "y"), z = sym(a, "z");
       // The add still fuses from x and y directly; the product's own step remains because sin
       // needs its value.
       return std::vector{plain(x),
                          plain(y),
                          plain(z),
                          plain(product(a)),
                          Step{fma_node(a), x, y, z, 0},
                          plain(a.make(Op::sin, product(a)))};
     }},
    {"a product that is itself an output keeps its step",
     true,
     [](Arena& a) { return std::vector{product(a), fma_node(a)}; },
     [](Arena& a) {
       NodeId x = sym(a, "x"), y = sym(a, "y"), z = sym(a, "z");
       // No other node reads the product here. Being a root is enough to keep its step, since its
       // value has to be delivered.
       return std::vector{
           plain(x), plain(y), plain(z), plain(product(a)), Step{fma_node(a), x, y, z, 0}};
     }},
    {"z - x*y strips one neg and negates; neg and product get no step",
     true,
     [](Arena& a) {
       return std::vector{a.make(Op::add, sym(a, "z"), a.make(Op::neg, product(a)))};
     },
     [](Arena& a) {
       NodeId x = sym(a, "x"), y = sym(a, "y"), z = sym(a, "z");
       NodeId sum = a.make(Op::add, z, a.make(Op::neg, product(a)));
       // Six nodes are live but four steps remain: the neg (4) and the product (3) are both
       // absorbed into the add (5), whose last field 1 carries the sign.
       return std::vector{plain(x), plain(y), plain(z), Step{sum, x, y, z, 1}};
     }},
    {"operand 0 is tried first when both are products",
     true,
     [](Arena& a) {
       NodeId first = product(a);  // the smaller id: operand 0 of the add
       NodeId square = a.make(Op::mul, sym(a, "z"), sym(a, "z"));
       return std::vector{a.make(Op::add, first, square)};
     },
     [](Arena& a) {
       NodeId x = sym(a, "x"), y = sym(a, "y"), z = sym(a, "z");
       NodeId square = a.make(Op::mul, z, z);
       NodeId sum = a.make(Op::add, product(a), square);
       // Both operands could be fused, but one step takes in one product. The other, z*z, becomes
       // the addend and therefore keeps a plain step.
       return std::vector{plain(x), plain(y), plain(z), plain(square), Step{sum, x, y, square, 0}};
     }},
    {"a neg of a non-product does not block operand 1",
     true,
     [](Arena& a) {
       return std::vector{a.make(Op::add, a.make(Op::neg, sym(a, "z")), product(a))};
     },
     [](Arena& a) {
       NodeId x = sym(a, "x"), y = sym(a, "y"), z = sym(a, "z");
       NodeId minus_z = a.make(Op::neg, z);
       NodeId sum = a.make(Op::add, minus_z, product(a));
       // Stripping the neg uncovers z, which is not a product, so the neg stays whole as the
       // addend with its own step and x*y is the operand that fuses.
       return std::vector{
           plain(x), plain(y), plain(z), plain(minus_z), Step{sum, x, y, minus_z, 0}};
     }},
    {"x*y + -z without contraction: one plain step per node, the neg's included",
     false,
     [](Arena& a) { return std::vector{product_minus_z(a)}; },
     [](Arena& a) {
       return std::vector{plain(sym(a, "x")),
                          plain(sym(a, "y")),
                          plain(sym(a, "z")),
                          plain(product(a)),
                          plain(a.make(Op::neg, sym(a, "z"))),
                          plain(product_minus_z(a))};
     }},
    {"x*y + -z with contraction: a negated addend keeps its step",
     true,
     [](Arena& a) { return std::vector{product_minus_z(a)}; },
     [](Arena& a) {
       NodeId x = sym(a, "x"), y = sym(a, "y"), z = sym(a, "z");
       NodeId minus_z = a.make(Op::neg, z);
       // The sign of the addend is not folded into the fused step: its third operand is the neg
       // node itself and its last field stays 0.
       return std::vector{plain(x),
                          plain(y),
                          plain(z),
                          plain(minus_z),
                          Step{product_minus_z(a), x, y, minus_z, 0}};
     }},
    {"only adds fuse",
     true,
     [](Arena& a) { return std::vector{a.make(Op::max, product(a), sym(a, "z"))}; },
     [](Arena& a) {
       return std::vector{plain(sym(a, "x")),
                          plain(sym(a, "y")),
                          plain(sym(a, "z")),
                          plain(product(a)),
                          plain(a.make(Op::max, product(a), sym(a, "z")))};
     }},
};

TEST(Graph, ContractionFusesAddsOfProducts) {
  for (const Contraction& c : contraction_cases) {
    SCOPED_TRACE(c.name);
    Arena arena;
    // Interning the symbols first pins x = 0, y = 1, z = 2. The helpers call sym() inside argument
    // lists, whose evaluation order is unspecified, so without this the ids and the expected step
    // order could vary.
    for (const char* name : {"x", "y", "z"}) arena.symbol(name);
    // Must come before seal() to match the order of use, and before expected(), which relies on
    // every node it names being there already.
    std::vector<NodeId> roots = c.roots(arena);
    arena.seal();
    auto graph = build_graph(arena, {roots, {}, {}}, c.contract, 0);
    EXPECT_EQ(graph_steps(arena, *graph), c.expected(arena));
    // The same steps must come from the bare node list and roots, without going through a sealed
    // graph.
    EXPECT_EQ(build_steps(arena.nodes(), roots, c.contract), c.expected(arena));
    EXPECT_EQ(graph->step_count, c.expected(arena).size());
    // Liveness is the plain closure: the product is live even without a step.
    EXPECT_TRUE(graph->live.test(product(arena)));
  }
}

}  // namespace
}  // namespace vor::rt
