// The validation rules of archive/validate.hpp, one function per rule.
#include "archive/validate.hpp"

#include <algorithm>
#include <limits>

#include "archive/digest.hpp"

namespace vor::rt {
namespace {

// The sizes that ids, slots and columns are held against. broken_rule takes them once from the
// record, so every rule measures against the same bounds.
struct Counts {
  std::size_t nodes, symbols, roots;
};

bool all_below(std::span<const NodeId> ids, std::size_t bound) {
  return std::ranges::all_of(ids, [bound](NodeId id) { return id < bound; });
}

// The bound on model_nodes is tested before the digest, so digest_model is never asked for more
// nodes than the record holds.
bool header_matches(const FileHeader& header, const SavedEquation& saved) {  // rule 1
  return header.model_nodes == saved.model_nodes && saved.model_nodes <= saved.nodes.size() &&
         header.model_digest == digest_model(saved.symbols, saved.nodes, saved.model_nodes);
}

// Searches for a neighbour pair whose first is not smaller than its second, so a duplicate fails
// just as an inversion does. An empty or one-symbol table passes.
bool symbols_ascend(const SavedEquation& saved) {  // rule 2
  // std::string compares as unsigned bytes, a proper prefix first.
  return std::ranges::adjacent_find(saved.symbols, std::ranges::greater_equal{}) ==
         saved.symbols.end();
}

bool nodes_hold(const SavedEquation& saved, const Counts& n) {  // rule 3
  // Keeps every real index different from no_node, which marks an absent operand.
  if (n.nodes >= no_node) return false;
  // Seeds: the weights of the outputs, then a direction over the symbols.
  const std::size_t seeds = n.symbols + n.roots;
  for (std::size_t id = 0; id < n.nodes; ++id) {
    const Node& node = saved.nodes[id];
    if (static_cast<std::size_t>(node.op) >= op_count) return false;
    const std::uint64_t operands = arity(node.op);
    const NodeId fields[] = {node.a, node.b, node.c};
    for (std::uint64_t k = 0; k < 3; ++k) {
      const bool used = k < operands;
      // A used operand must lie strictly below its user, which rules out cycles and makes one
      // forward pass enough for later walks. An unused one must be exactly no_node. For node 5
      // with arity 2, a=3, b=4, c=no_node passes, while a=5 fails.
      if (used ? fields[k] >= id : fields[k] != no_node) return false;
    }
    if (node.op == Op::var && node.slot >= n.symbols) return false;
    // With 3 symbols and 2 roots, seed slots 0 to 4 pass: weights first, then the direction.
    if (node.op == Op::seed && node.slot >= seeds) return false;
    // One operand order per commutative node; equal operands, as in x * x, pass.
    if (is_commutative(node.op) && node.a > node.b) return false;
  }
  return true;
}

bool one_var_per_symbol(const SavedEquation& saved, const Counts& n) {  // rule 4
  std::vector<std::uint32_t> var_nodes(n.symbols, 0);
  for (const Node& node : saved.nodes) {
    if (node.op == Op::var) ++var_nodes[node.slot];  // slot < S by rule 3
  }
  // A count of 0 is a symbol without a var node, 2 or more a symbol with rival nodes; both fail.
  return std::ranges::all_of(var_nodes, [](std::uint32_t count) { return count == 1; });
}

bool roots_hold(const SavedEquation& saved, const Counts& n) {  // rule 5
  return n.roots > 0 && all_below(saved.roots, n.nodes);
}

bool jacobian_holds(const SavedEquation& saved, const Counts& n) {  // rule 6
  const JacobianPlan& plan = saved.jacobian;
  const SparsePattern& pattern = plan.pattern;
  // The values need no range check of their own: they equal the roots, which rule 5 has already
  // bounded.
  if (plan.value != saved.roots || !all_below(plan.partial, n.nodes) || plan.zero >= n.nodes) {
    return false;
  }
  if (pattern.rowptr.size() != n.roots + 1 || pattern.columns != n.symbols ||
      pattern.col.size() != plan.partial.size()) {
    return false;
  }
  // The size check above guarantees at least one entry, so front and back exist.
  if (pattern.rowptr.front() != 0 || pattern.rowptr.back() != pattern.col.size() ||
      !std::ranges::is_sorted(pattern.rowptr)) {
    return false;
  }
  for (std::size_t row = 0; row < n.roots; ++row) {
    // Every rowptr entry is at most |col| now: it never decreases up to |col|.
    const std::uint64_t first = pattern.rowptr[row], last = pattern.rowptr[row + 1];
    for (std::uint64_t k = first; k < last; ++k) {
      if (pattern.col[k] >= n.symbols) return false;
      // The comparison restarts at each row. With rowptr {0, 2, 3} and col {0, 2, 1}, row 0 holds
      // columns 0 and 2 and row 1 holds column 1, which passes although 1 follows 2.
      if (k > first && pattern.col[k] <= pattern.col[k - 1]) return false;
    }
  }
  return true;
}

}  // namespace

// The contract of vor/coloring.hpp's Coloring, for n columns and m cells.
bool coloring_holds(const Coloring& coloring, std::size_t n, std::size_t m) {
  const std::size_t entries = coloring.scatter.size();
  if (coloring.color.size() != n || coloring.cell.size() != entries) return false;
  // The scatter table is a whole number of rows of n entries, one row per colour. Zero columns are
  // handled apart because the remainder by 0 is undefined.
  if (n == 0 ? entries != 0 : entries % n != 0) return false;
  const std::size_t colors = n == 0 ? 0 : entries / n;
  // If there are columns but no entries, colors is 0 and every colour fails here.
  if (!std::ranges::all_of(coloring.color, [colors](std::uint64_t c) { return c < colors; })) {
    return false;
  }
  std::vector<bool> cell_seen(m, false);
  std::size_t used = 0;
  for (std::size_t entry = 0; entry < entries; ++entry) {
    const std::uint64_t column = coloring.scatter[entry], cell = coloring.cell[entry];
    if (column == no_entry || cell == no_entry) {
      if (column != cell) return false;  // none exactly where the other is none
      continue;
    }
    // The range test comes first because column indexes color. The row an entry sits in is its
    // colour: with n = 3, entry 4 is in row 1, so its column must have colour 1.
    if (column >= n || coloring.color[column] != entry / n) return false;
    if (cell >= m || cell_seen[cell]) return false;
    cell_seen[cell] = true;
    ++used;
  }
  // The counted cells are distinct and below m, so a count of m means none was missed.
  return used == m;
}

namespace {

bool hessians_hold(const SavedEquation& saved, const Counts& n) {  // rule 7
  // Hessians are optional as a whole; a list covering only some outputs is refused below.
  if (saved.hessians.empty()) return true;
  if (saved.hessians.size() != n.roots) return false;
  for (std::size_t output = 0; output < n.roots; ++output) {
    const HessianPlan& plan = saved.hessians[output];
    if (plan.value != saved.roots[output] || plan.zero >= n.nodes) return false;
    const auto& support = plan.support;
    if (!std::ranges::all_of(support, [&](std::uint32_t s) { return s < n.symbols; }) ||
        std::ranges::adjacent_find(support, std::ranges::greater_equal{}) != support.end()) {
      return false;
    }
    if (plan.partial.size() != support.size() || !all_below(plan.partial, n.nodes) ||
        !all_below(plan.compressed, n.nodes)) {
      return false;
    }
    // The colouring's columns are positions in the support, not symbols, so its width is the
    // support's size.
    if (!coloring_holds(plan.coloring, support.size(), plan.compressed.size())) return false;
  }
  return true;
}

bool hvp_holds(const HvpPlan& plan, const Counts& n) {  // rule 8
  // A half-absent plan fails: no_node with entries left over falls through to the next test, where
  // no_node is not below the node count.
  if (plan.value == no_node && plan.partial.empty() && plan.product.empty()) return true;
  return plan.value < n.nodes && plan.partial.size() == n.symbols &&
         plan.product.size() == n.symbols && all_below(plan.partial, n.nodes) &&
         all_below(plan.product, n.nodes);
}

// rules 9 and 10: absent, or `values` and `products` entries, all below N.
bool product_holds(const ProductPlan& plan,
                   std::size_t values,
                   std::size_t products,
                   const Counts& n) {
  if (plan.value.empty() && plan.product.empty()) return true;
  return plan.value.size() == values && plan.product.size() == products &&
         all_below(plan.value, n.nodes) && all_below(plan.product, n.nodes);
}

bool objects_hold(const SavedEquation& saved) {  // rule 11
  return std::ranges::all_of(saved.objects, [](const KernelObject& object) {
    return static_cast<std::size_t>(object.want) < want_count;
  });
}

// The hvp, vjp and jvp plans are not tested, so their nodes may depend on seeds.
bool no_seed_reached(const SavedEquation& saved, const Counts& n) {  // rule 12
  // Operands precede their users (rule 3), so one forward pass suffices.
  std::vector<bool> reaches_seed(n.nodes, false);
  for (std::size_t id = 0; id < n.nodes; ++id) {
    const Node& node = saved.nodes[id];
    bool seeded = node.op == Op::seed;
    for (NodeId operand : {node.a, node.b, node.c}) {
      // no_node must be ruled out before indexing, since it lies past the end of reaches_seed.
      seeded = seeded || (operand != no_node && reaches_seed[operand]);
    }
    reaches_seed[id] = seeded;
  }
  auto clear = [&](std::span<const NodeId> ids) {
    return std::ranges::none_of(ids, [&](NodeId id) { return reaches_seed[id]; });
  };
  const JacobianPlan& jacobian = saved.jacobian;
  // Plan values are not tested separately, because rules 6 and 7 made them equal to the roots.
  if (!clear(saved.roots) || !clear(jacobian.partial) || reaches_seed[jacobian.zero]) return false;
  return std::ranges::all_of(saved.hessians, [&](const HessianPlan& plan) {
    return clear(plan.partial) && clear(plan.compressed) && !reaches_seed[plan.zero];
  });
}

bool options_hold(const jit::Options& options) {  // rule 13
  // An upper bound suffices because the archived enums have unsigned underlying types.
  auto at_most = [](auto member, decltype(member) last) { return member <= last; };
  const jit::Codegen& codegen = options.codegen;
  return at_most(options.backend, jit::Backend::DEVICE) &&
         at_most(codegen.opt_level, jit::Level::O3) &&
         at_most(codegen.codegen_level, jit::Level::O3) &&
         at_most(codegen.veclib, jit::VecLib::LIBMVEC);
}

}  // namespace

// The order matters: later rules index by ids, slots and operands that earlier ones have bounded.
// Rule 4 counts by slots from rule 3, and rule 12 indexes by ids checked in rules 3, 5, 6 and 7.
int broken_rule(const FileHeader& header, const SavedEquation& saved) {
  const Counts n{saved.nodes.size(), saved.symbols.size(), saved.roots.size()};
  if (!header_matches(header, saved)) return 1;
  if (!symbols_ascend(saved)) return 2;
  if (!nodes_hold(saved, n)) return 3;
  if (!one_var_per_symbol(saved, n)) return 4;
  if (!roots_hold(saved, n)) return 5;
  if (!jacobian_holds(saved, n)) return 6;
  if (!hessians_hold(saved, n)) return 7;
  if (!hvp_holds(saved.hvp, n)) return 8;
  if (!product_holds(saved.vjp, n.roots, n.symbols, n)) return 9;
  if (!product_holds(saved.jvp, n.roots, n.roots, n)) return 10;
  if (!objects_hold(saved)) return 11;
  if (!no_seed_reached(saved, n)) return 12;
  if (!options_hold(saved.options)) return 13;
  return 0;
}

}  // namespace vor::rt
