/*
 * Hands out views into the payload, not copies, so they are valid only while its bytes live.
 */
#include "archive/payload_reader.hpp"

namespace vor::rt {

PayloadReader::PayloadReader(std::span<const std::byte> payload) noexcept : rest_(payload) {
  // Entries from op_count on stay empty, so op finds no operation there.
  for (std::size_t code = 0; code < op_count; ++code) translation_[code] = static_cast<Op>(code);
}

std::optional<std::span<const std::byte>> PayloadReader::take(std::size_t count) noexcept {
  if (failed_ || count > rest_.size()) {
    failed_ = true;
    return std::nullopt;
  }
  const auto bytes = rest_.first(count);
  rest_ = rest_.subspan(count);
  return bytes;
}

}  // namespace vor::rt
