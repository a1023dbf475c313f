/*
 * Folds a model into one 64-bit FNV-1a value, field by field at fixed widths, so struct padding
 * never enters it.
 */
#include "archive/digest.hpp"

#include <algorithm>
#include <bit>

#include "base/fnv.hpp"

namespace vor::rt {
std::uint64_t digest_model(std::span<const std::string> symbols,
                           std::span<const Node> nodes,
                           std::uint32_t model_nodes,
                           std::span<const std::string> parameters) {
  Fnv1a<std::uint64_t> hash;
  for (const std::string& name : symbols) {
    hash.bytes(name);
    // Hashing the length keeps name boundaries distinct: "ab", "c" and "a", "bc" would otherwise
    // feed the same bytes.
    hash.le(static_cast<std::uint32_t>(name.size()));
  }
  hash.le(static_cast<std::uint32_t>(symbols.size()));
  hash.le(static_cast<std::uint64_t>(model_nodes));
  // The clamp keeps first() within the span; the unclamped model_nodes was already hashed above.
  for (const Node& node : nodes.first(std::min<std::size_t>(model_nodes, nodes.size()))) {
    hash.le(static_cast<std::uint8_t>(node.op));
    hash.le(node.a);
    hash.le(node.b);
    hash.le(node.c);
    hash.le(std::bit_cast<std::uint64_t>(node.value));
    hash.le(node.slot);
  }
  if (!parameters.empty()) {
    for (const std::string& name : parameters) {
      hash.bytes(name);
      hash.le(static_cast<std::uint32_t>(name.size()));
    }
    hash.le(static_cast<std::uint32_t>(parameters.size()));
  }
  return hash.value();
}

}  // namespace vor::rt
