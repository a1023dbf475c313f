// The exception that refuses a request with a code. It carries nothing but the
// code; its what() is the code's message. The module translates it in one
// place into the Python exception Error with `code` set to the errc member.
//
//   if (points.count != direction.count) vor::refuse(errc::wrong_direction);
//
// Where failure is expected rather than a refusal of the caller's request
// (parsing, archive files), functions return std::expected<T, vor::error> and
// the caller that cannot go on throws the carried code as a Refusal.
#pragma once

#include <stdexcept>
#include <string>

#include "base/errc.hpp"

namespace vor {

class Refusal : public std::runtime_error, public vor::error {
 public:
  explicit Refusal(vor::error e)
      : std::runtime_error(std::string(message(e.code))), vor::error(e) {}
  explicit Refusal(errc code) : Refusal(vor::error{code}) {}
  errc code() const noexcept { return vor::error::code; }
};

// Throws Refusal(code). Out of line and cold, so callers stay small.
[[noreturn, gnu::cold]] void refuse(errc code);

}  // namespace vor
