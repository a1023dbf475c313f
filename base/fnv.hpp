// FNV-1a, the fixed hash of the archive's schema (32 bits) and model digest
// (64 bits): the same on every host and build, never std::hash. Integers are
// fed little-endian.
//
//   Fnv1a<std::uint64_t> hash;
//   hash.bytes("x");
//   hash.le(std::uint32_t{1});
//   std::uint64_t digest = hash.value();
#pragma once

#include <concepts>
#include <cstdint>
#include <string_view>

#include "base/byte_order.hpp"

namespace vor {

template <class H>
  requires std::same_as<H, std::uint32_t> || std::same_as<H, std::uint64_t>
class Fnv1a {
 public:
  constexpr void byte(std::uint8_t b) { hash_ = static_cast<H>((hash_ ^ b) * prime); }
  constexpr void bytes(std::string_view text) {
    for (char c : text) byte(static_cast<std::uint8_t>(c));
  }
  template <std::unsigned_integral U>
  constexpr void le(U value) {
    for_each_le_byte(value, [this](std::uint8_t b) { byte(b); });
  }
  constexpr H value() const { return hash_; }

 private:
  static constexpr bool wide = sizeof(H) == 8;
  static constexpr H prime = wide ? H(0x00000100000001B3ull) : H(0x01000193u);
  H hash_ = wide ? H(0xCBF29CE484222325ull) : H(0x811C9DC5u);
};

}  // namespace vor
