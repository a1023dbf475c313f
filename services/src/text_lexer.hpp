// Tokens of the text grammar (docs/text-grammar.md). The lexer hands out one
// token at a time and never looks back, so lexing a source is linear in its
// length. Anything it cannot place (a non-ASCII byte, a NUL, a lone '.', '=',
// '!' or '^', an exponent without digits) becomes an `invalid` token, which
// the parser refuses with bad_syntax.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vor::rt::text {

enum class Token : std::uint8_t {
  end,
  invalid,
  number,  // decimal or exponent literal; the words inf and nan are names
  name,
  open,   // (
  close,  // )
  comma,
  plus,
  minus,
  star,
  slash,
  power,  // **
  less,
  less_equal,
  greater,
  greater_equal,
  equal,      // ==
  not_equal,  // !=
};

struct Lexeme {
  Token kind = Token::end;
  std::string_view text;  // a view into the source
};

class Lexer {
 public:
  explicit Lexer(std::string_view source) : source_(source) {}
  Lexeme next();

 private:
  Lexeme number();
  Lexeme name();
  Lexeme take(Token kind, std::size_t length);

  std::string_view source_;
  std::size_t at_ = 0;
};

}  // namespace vor::rt::text
