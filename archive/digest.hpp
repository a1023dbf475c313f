// digest_model: the stable 64-bit name of a model, written in every archive
// header and compared by the equation cache and Equation.verify. It covers
// the symbols and the first `model_nodes` nodes only, so derivative plans
// built later (which append nodes) never change it.
//
// FNV-1a, 64 bits (offset basis 0xCBF29CE484222325, prime 0x100000001B3),
// fed in this order, every integer little-endian:
//   1. for each symbol: its bytes, then its byte length as 4 bytes;
//   2. the number of symbols as 4 bytes;
//   3. model_nodes as 8 bytes;
//   4. for each of the first min(model_nodes, nodes.size()) nodes: op (1 byte,
//      the operation code, not a file's label index), a, b, c (4 bytes each),
//      the 8 bytes of value, slot (4 bytes);
//   5. only when there are parameters: for each, its bytes, then its byte
//      length as 4 bytes; then their number as 4 bytes. (So the digest of a
//      model without parameters is the one it had before they existed.)
// A fixed algorithm over fixed-order bytes: never std::hash, never a pointer.
//
//   std::uint64_t digest = digest_model(arena.symbols(), arena.nodes(), model_nodes);
//   bool same_model = digest == header.model_digest;
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/node.hpp"

namespace vor::rt {

std::uint64_t digest_model(std::span<const std::string> symbols,
                           std::span<const Node> nodes,
                           std::uint32_t model_nodes,
                           std::span<const std::string> parameters = {});

}  // namespace vor::rt
