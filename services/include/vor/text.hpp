// The text parser: source text -> parse tree, or a refusal code.
//
//   auto ast = vor::rt::text::parse("x * y + sin(z)");
//   if (!ast) return std::unexpected(ast.error());   // bad_syntax, ...
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/errc.hpp"
#include "base/ops.hpp"

namespace vor::rt {

namespace text {

struct SymbolRef {
  std::uint32_t index;  // into Ast::names
};
struct NumberRef {
  std::uint32_t index;  // into Ast::numbers
};

// One node of a parse tree. Operands name earlier nodes only.
struct AstNode {
  Op op = Op::constant;
  std::uint32_t a = 0, b = 0, c = 0;                        // the first arity(op) are operands
  std::variant<std::monostate, SymbolRef, NumberRef> leaf;  // read for arity 0
};

struct Ast {
  std::vector<AstNode> nodes;
  std::vector<std::string> names;    // distinct symbol names, first use first
  std::vector<std::string> numbers;  // literal texts, for std::from_chars
  std::uint32_t root = 0;
};

// Parses one source with the grammar of docs/text-grammar.md. Nodes come in
// the order Python evaluates the equivalent model (operands before their
// user, left before right), each operator spelled through the lowering table
// the Python Expression operators use (base/lowering.hpp): a - b is
// add(a, neg(b)), a > b is lt(b, a), a == b is mul(le(a, b), le(b, a)).
// Symbol leaves have op var, number leaves op constant; every symbol
// occurrence is its own leaf. Refuses with bad_syntax, unknown_function or
// wrong_argument_count; never throws for any input other than by running out
// of memory, or with Interrupted when the interrupt source asks a long parse
// to stop (base/interrupt.hpp). It does not recurse, so its stack use is the same for any text,
// and it refuses nesting deeper than 256 levels.
//
// On a refusal, `refused_at` (when given) receives the byte offset in
// `source` of what the parser blames: the token it could not place, the name
// of an unknown function or of a call with the wrong number of arguments, the
// innermost "(" or call never closed, or the text's length when it ended
// early for another reason.
//
//   std::size_t at = 0;
//   auto ast = vor::rt::text::parse("x + * y", &at);   // bad_syntax, at == 4
std::expected<Ast, vor::error> parse(std::string_view source, std::size_t* refused_at = nullptr);

}  // namespace text
}  // namespace vor::rt
