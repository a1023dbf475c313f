// Reading format 3 archives (archive/format3.hpp).
#include "archive/format3.hpp"

#include <algorithm>

#include "archive/codec.hpp"
#include "archive/validate.hpp"

namespace vor::rt {
namespace {

// Format 3's rule 7: no plans, or one per root over every symbol.
bool plans_hold(const SavedEquation3& saved) {
  const std::size_t nodes = saved.nodes.size(), symbols = saved.symbols.size();
  if (saved.hessians.empty()) return true;
  if (saved.hessians.size() != saved.roots.size()) return false;
  auto below = [nodes](std::span<const NodeId> ids) {
    return std::ranges::all_of(ids, [nodes](NodeId id) { return id < nodes; });
  };
  for (std::size_t output = 0; output < saved.roots.size(); ++output) {
    const HessianPlan3& plan = saved.hessians[output];
    if (plan.value != saved.roots[output] || plan.zero >= nodes) return false;
    if (plan.partial.size() != symbols || !below(plan.partial) || !below(plan.compressed)) {
      return false;
    }
    if (!coloring_holds(plan.coloring, symbols, plan.compressed.size())) return false;
  }
  return true;
}

}  // namespace

HessianPlan from_format3(HessianPlan3 old) {
  const std::size_t n = old.coloring.color.size(), colors = color_count(old.coloring);
  HessianPlan plan;
  plan.value = old.value;
  plan.zero = old.zero;
  plan.compressed = std::move(old.compressed);
  // The support: every symbol with a partial that is not zero, or with an
  // entry in its row or its column.
  std::vector<bool> used(n, false);
  for (std::size_t k = 0; k < n; ++k) used[k] = old.partial[k] != old.zero;
  for (std::size_t entry = 0; entry < colors * n; ++entry) {
    const std::uint64_t column = old.coloring.scatter[entry];
    if (column == no_entry) continue;
    used[entry % n] = true;
    used[column] = true;
  }
  std::vector<std::uint32_t> local(n, 0);
  for (std::size_t k = 0; k < n; ++k) {
    if (!used[k]) continue;
    local[k] = static_cast<std::uint32_t>(plan.support.size());
    plan.support.push_back(static_cast<std::uint32_t>(k));
    plan.partial.push_back(old.partial[k]);
    plan.coloring.color.push_back(old.coloring.color[k]);
  }
  // Rows outside the support hold no entry, so dropping them keeps every
  // cell and the row-major order of the used ones.
  const std::size_t s = plan.support.size();
  plan.coloring.scatter.assign(colors * s, no_entry);
  plan.coloring.cell.assign(colors * s, no_entry);
  for (std::size_t c = 0; c < colors; ++c) {
    for (std::size_t t = 0; t < s; ++t) {
      const std::size_t entry = c * n + plan.support[t];
      const std::uint64_t column = old.coloring.scatter[entry];
      if (column == no_entry) continue;
      plan.coloring.scatter[c * s + t] = local[column];
      plan.coloring.cell[c * s + t] = old.coloring.cell[entry];
    }
  }
  // A colour whose columns all left the support keeps its number: K stays.
  return plan;
}

std::expected<SavedEquation, error> read_format3(const FileHeader& header, PayloadReader& in) {
  SavedEquation3 old;
  schema::decode(in, old);
  if (in.failed() || in.left() != 0) return std::unexpected(errc::archive_corrupt);
  if (!plans_hold(old)) return std::unexpected(errc::archive_corrupt);
  SavedEquation saved;
  saved.symbols = std::move(old.symbols);
  saved.nodes = std::move(old.nodes);
  saved.roots = std::move(old.roots);
  saved.jacobian = std::move(old.jacobian);
  saved.hessians.reserve(old.hessians.size());
  for (HessianPlan3& plan : old.hessians) saved.hessians.push_back(from_format3(std::move(plan)));
  saved.hvp = std::move(old.hvp);
  saved.vjp = std::move(old.vjp);
  saved.jvp = std::move(old.jvp);
  saved.options = std::move(old.options);
  saved.model_nodes = old.model_nodes;
  saved.objects = std::move(old.objects);
  if (broken_rule(header, saved) != 0) return std::unexpected(errc::archive_corrupt);
  return saved;
}

}  // namespace vor::rt
