// Little-endian integers, the byte order of every file and hash input of the
// project. Files are read on hosts of either byte order, so each value is
// written and read one byte at a time with shifts, never by copying a native
// integer.
//
//   std::vector<std::byte> out;
//   append_le(out, std::uint32_t{7});                      // 07 00 00 00
//   auto seven = load_le<std::uint32_t>(std::span(out));   // 7
//   for_each_le_byte(std::uint16_t{0x0102}, feed);         // feed(0x02), feed(0x01)
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vor {

// Calls `byte(b)` with the bytes of `value`, least significant first.
template <std::unsigned_integral U, class ByteFn>
constexpr void for_each_le_byte(U value, ByteFn&& byte) {
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    byte(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
  }
}

// Appends the bytes of `value`, least significant first.
template <std::unsigned_integral U>
void append_le(std::vector<std::byte>& out, U value) {
  for_each_le_byte(value, [&out](std::uint8_t b) { out.push_back(static_cast<std::byte>(b)); });
}

// Reads a U from the first sizeof(U) bytes, least significant first. The
// caller has checked that `bytes` holds that many.
template <std::unsigned_integral U>
U load_le(std::span<const std::byte> bytes) {
  U value = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    value |= static_cast<U>(std::to_integer<std::uint64_t>(bytes[i]) << (8 * i));
  }
  return value;
}

}  // namespace vor
