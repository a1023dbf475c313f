// PayloadReader: the cursor the decoder walks over a payload read from disk,
// which is untrusted input. Every read asks for a number of bytes first; when
// fewer are left the reader sets its failure flag, which is sticky: from then
// on no byte is consumed and every read fails. Decoding never throws on bad
// data, it ends with the flag set.
//
// The reader also carries the operation-label translation of the file: the
// archive stores each node's operation as an index into the label table at
// the head of the payload, and `op` maps such an index back to this build's
// operation (or to none, which fails the decoding of that node).
//
//   PayloadReader in(payload);
//   std::uint64_t count = 0;
//   decode(in, count);                       // archive/codec.hpp
//   if (count > in.left() / 4) in.fail();    // before any allocation
//   if (in.failed()) return std::unexpected(errc::archive_corrupt);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/errc.hpp"
#include "base/ops.hpp"

namespace vor::rt {

class PayloadReader {
 public:
  // Reads with the identity translation: stored index = this build's code.
  explicit PayloadReader(std::span<const std::byte> payload) noexcept;

  std::size_t left() const noexcept { return failed_ ? 0 : rest_.size(); }
  bool failed() const noexcept { return failed_; }
  void fail() noexcept { failed_ = true; }

  // The next `count` bytes, consumed; nothing (and the flag set) when fewer
  // are left or the flag is already set.
  std::optional<std::span<const std::byte>> take(std::size_t count) noexcept;

  // Stored operation index -> operation. Indices from 256 on cannot occur in
  // a one-byte field, so the table stops there.
  using OpTranslation = std::array<std::optional<Op>, 256>;
  void set_translation(const OpTranslation& translation) noexcept { translation_ = translation; }
  std::optional<Op> op(std::uint8_t stored) const noexcept { return translation_[stored]; }

 private:
  std::span<const std::byte> rest_;
  bool failed_ = false;
  OpTranslation translation_{};
};

}  // namespace vor::rt
