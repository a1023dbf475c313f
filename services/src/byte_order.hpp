// Little-endian fixed-width fields for the container framing. Files are read
// on hosts of either byte order, so every field is written and read one byte
// at a time with shifts, never by copying a native integer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vor::rt::detail {

// Appends the low `width` bytes of `value`, least significant first.
inline void put_le(std::vector<std::byte>& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
  }
}

// Reads `width` bytes at `at`, least significant first. The caller has checked
// that at + width lies inside `bytes`.
inline std::uint64_t get_le(std::span<const std::byte> bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= std::to_integer<std::uint64_t>(bytes[at + i]) << (8 * i);
  }
  return value;
}

}  // namespace vor::rt::detail
