#include "archive/digest.hpp"

#include <algorithm>
#include <bit>

namespace vor::rt {
namespace {

class Fnv64 {
 public:
  void bytes(std::string_view text) {
    for (char c : text) byte(static_cast<std::uint8_t>(c));
  }
  template <class U>
  void le(U value) {
    for (std::size_t i = 0; i < sizeof(U); ++i) byte(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  std::uint64_t value() const { return hash_; }

 private:
  void byte(std::uint8_t b) { hash_ = (hash_ ^ b) * 0x00000100000001B3ull; }
  std::uint64_t hash_ = 0xCBF29CE484222325ull;
};

}  // namespace

std::uint64_t digest_model(std::span<const std::string> symbols, std::span<const Node> nodes,
                           std::uint32_t model_nodes) {
  Fnv64 hash;
  for (const std::string& name : symbols) {
    hash.bytes(name);
    hash.le(static_cast<std::uint32_t>(name.size()));
  }
  hash.le(static_cast<std::uint32_t>(symbols.size()));
  hash.le(static_cast<std::uint64_t>(model_nodes));
  for (const Node& node : nodes.first(std::min<std::size_t>(model_nodes, nodes.size()))) {
    hash.le(static_cast<std::uint8_t>(node.op));
    hash.le(node.a);
    hash.le(node.b);
    hash.le(node.c);
    hash.le(std::bit_cast<std::uint64_t>(node.value));
    hash.le(node.slot);
  }
  return hash.value();
}

}  // namespace vor::rt
