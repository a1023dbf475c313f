// Refusals that say what was wrong. The exception's text stays the code's
// fixed message; the specifics travel beside it: attributes of the Error
// instance (`expected`, `supplied`, `name`, `output`) and one note
// (BaseException.add_note), both set by the translator in python/errors.cpp.
//
//   if (found != symbols) refuse_count(errc::wrong_arity, symbols, found, "symbol");
//   except Error as e: e.code, e.expected, e.supplied, e.__notes__
//
// The builders are cold and out of line: only a refusal pays for formatting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/refusal.hpp"

namespace vor::py {

struct Detail {
  std::string_view attribute;  // a static name
  std::variant<std::size_t, std::string> value;
};

class DetailedRefusal : public Refusal {
 public:
  DetailedRefusal(errc code, std::vector<Detail> details, std::string note)
      : Refusal(code), details(std::move(details)), note(std::move(note)) {}
  std::vector<Detail> details;
  std::string note;
};

// `code` with attributes `expected` and `supplied` and the note
// "expected N values (one per WHAT), got M".
[[noreturn, gnu::cold]] void refuse_count(errc code,
                                          std::size_t expected,
                                          std::size_t supplied,
                                          std::string_view per);

// `code` with attributes and a note of the caller's making.
[[noreturn, gnu::cold]] void refuse_with(errc code, std::vector<Detail> details, std::string note);

}  // namespace vor::py
