// The first-order product plans and the seed-weighted sum they rest on. A
// direction is not known when a plan is built: its components are seed nodes,
// which read the inputs after the symbol columns, so one plan serves every
// direction.
#include "derive/derive.hpp"
#include "derive/derive_internal.hpp"

namespace vor::rt {

using namespace rules;

NodeId seed_node(Arena& arena, std::uint32_t slot) {
  return arena.intern(Node{Op::seed, no_node, no_node, no_node, 0.0, slot});
}

Expr weighted_sum(Arena& arena, std::span<const NodeId> nodes) {
  arena.seal();
  Expr sum = lit(0.0);
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const Expr seed = handle(arena, seed_node(arena, static_cast<std::uint32_t>(k)));
    const Expr node = handle(arena, nodes[k]);
    // The first term is written seed * node, the others node * seed; the
    // arena orders the operands of mul either way.
    const Expr term = k == 0 ? mul(seed, node) : mul(node, seed);
    sum = add(sum, term);
  }
  return sum;
}

ProductPlan vjp_plan(Arena& arena, std::span<const NodeId> roots) {
  arena.seal();
  ProductPlan plan{{roots.begin(), roots.end()}, {}};
  const NodeId weighted = node_of(weighted_sum(arena, roots), arena);
  plan.product = adjoints(arena, weighted).by_symbol;
  release_reverse_workspace();
  return plan;
}

ProductPlan jvp_plan(Arena& arena, std::span<const NodeId> roots) {
  arena.seal();
  std::vector<NodeId> seeds(arena.symbol_count());
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    seeds[i] = seed_node(arena, static_cast<std::uint32_t>(i));
  }
  return ProductPlan{{roots.begin(), roots.end()}, tangents(arena, roots, seeds)};
}

}  // namespace vor::rt
