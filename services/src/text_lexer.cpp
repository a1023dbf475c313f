/*
 * Splits source text into tokens, one per call, choosing by the first byte after any white space.
 * That byte leads to the number scan, the name scan or the punctuation table. The scans measure a
 * length with a local index, and take then cuts that many bytes as a view and moves at_ past them.
 */
#include "text_lexer.hpp"

#include <array>

namespace vor::rt::text {
namespace {

// ASCII classes only: the locale never enters, and every byte of 0x80 and
// above (any non-ASCII letter, any invalid UTF-8) falls in no class.
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
constexpr bool is_name_part(char c) { return is_name_start(c) || is_digit(c); }
constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Punctuation {
  std::string_view spelling;
  Token kind;
};

// Longest spellings first, so "**" wins over "*" and "<=" over "<".
constexpr std::array<Punctuation, 14> punctuation{{
    {"**", Token::power},
    {"<=", Token::less_equal},
    {">=", Token::greater_equal},
    {"==", Token::equal},
    {"!=", Token::not_equal},
    {"(", Token::open},
    {")", Token::close},
    {",", Token::comma},
    {"+", Token::plus},
    {"-", Token::minus},
    {"*", Token::star},
    {"/", Token::slash},
    {"<", Token::less},
    {">", Token::greater},
}};

}  // namespace

Lexeme Lexer::take(Token kind, std::size_t length) {
  Lexeme lexeme{kind, source_.substr(at_, length)};
  at_ += length;
  return lexeme;
}

Lexeme Lexer::next() {
  while (at_ < source_.size() && is_space(source_[at_])) ++at_;
  // at_ stays at the end, so further calls keep returning end with empty text.
  if (at_ == source_.size()) return {Token::end, {}};
  char c = source_[at_];
  if (is_digit(c) || c == '.') return number();
  if (is_name_start(c)) return name();
  std::string_view rest = source_.substr(at_);
  for (const auto& [spelling, kind] : punctuation) {
    if (rest.starts_with(spelling)) return take(kind, spelling.size());
  }
  // Consuming one byte guarantees progress; a two-byte UTF-8 letter therefore yields two invalid
  // tokens.
  return take(Token::invalid, 1);
}

// digits ["." digits?] exponent? | "." digits exponent?
// exponent = ("e" | "E") ["+" | "-"] digits
Lexeme Lexer::number() {
  std::size_t end = at_;
  auto digits = [&] {
    std::size_t start = end;
    while (end < source_.size() && is_digit(source_[end])) ++end;
    return end - start;
  };
  std::size_t mantissa = digits();
  if (end < source_.size() && source_[end] == '.') {
    ++end;
    mantissa += digits();
  }
  // Digits on both sides of the point are summed, so "5." and ".5" pass with 1 while a lone "."
  // has 0.
  if (mantissa == 0) return take(Token::invalid, end - at_);
  if (end < source_.size() && (source_[end] == 'e' || source_[end] == 'E')) {
    ++end;
    if (end < source_.size() && (source_[end] == '+' || source_[end] == '-')) ++end;
    // "1e+" becomes one invalid token of three bytes, not the number 1 followed by a name.
    if (digits() == 0) return take(Token::invalid, end - at_);
  }
  // The literal stops at the first byte that cannot extend it: "1.2.3" gives 1.2, then .3.
  return take(Token::number, end - at_);
}

Lexeme Lexer::name() {
  // next has already checked the first byte, so the scan starts at the second.
  std::size_t end = at_ + 1;
  while (end < source_.size() && is_name_part(source_[end])) ++end;
  return take(Token::name, end - at_);
}

}  // namespace vor::rt::text
