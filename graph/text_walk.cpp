#include "graph/text_walk.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "base/interrupt.hpp"

namespace vor::rt {
namespace {

// Whether a decimal number text that std::from_chars found out of range is
// below one in magnitude (it underflowed) rather than above (it overflowed):
// the power of ten of its first non-zero digit is negative.
bool is_underflow(std::string_view text) {
  const std::size_t exponent_at = text.find_first_of("eE");
  const std::string_view digits = text.substr(0, exponent_at);
  long long power = 0;
  if (exponent_at != std::string_view::npos) {
    const std::string_view exponent = text.substr(exponent_at + 1);
    // Saturates instead of overflowing: any exponent this large decides alone.
    std::size_t at = exponent.starts_with('+') || exponent.starts_with('-') ? 1 : 0;
    for (; at < exponent.size(); ++at) {
      power = std::min(power * 10 + (exponent[at] - '0'), 1LL << 40);
    }
    if (exponent.starts_with('-')) power = -power;
  }
  const std::size_t point = std::min(digits.find('.'), digits.size());
  const std::size_t first = digits.find_first_of("123456789");
  if (first == std::string_view::npos) return false;  // zero never leaves the range
  power += first < point ? static_cast<long long>(point - first) - 1
                         : -static_cast<long long>(first - point);
  return power < 0;
}

// A number text as std::from_chars reads it, except that a value too small
// for a double becomes zero, as the C library's strtod and Python's float()
// round it; a value too large is refused.
std::expected<Expr, errc> number(const std::string& text) {
  double value = 0.0;
  const char* last = text.data() + text.size();
  auto [end, status] = std::from_chars(text.data(), last, value, std::chars_format::general);
  if (end != last) return std::unexpected(errc::bad_syntax);
  if (status == std::errc::result_out_of_range && is_underflow(text)) {
    return Expr::literal(text.starts_with('-') ? -0.0 : 0.0);
  }
  if (status != std::errc{}) return std::unexpected(errc::bad_syntax);
  return Expr::literal(value);
}

std::expected<Expr, errc> leaf(const text::Ast& ast,
                               std::span<const Expr> symbols,
                               const text::AstNode& node) {
  switch (node.leaf.index()) {
    case 1: {
      const auto index = std::get<text::SymbolRef>(node.leaf).index;
      if (index >= symbols.size()) return std::unexpected(errc::bad_syntax);
      return symbols[index];
    }
    case 2: {
      const auto index = std::get<text::NumberRef>(node.leaf).index;
      if (index >= ast.numbers.size()) return std::unexpected(errc::bad_syntax);
      return number(ast.numbers[index]);
    }
    case 0: return std::unexpected(errc::bad_syntax);
    default: (void)std::get<text::SymbolRef>(node.leaf);  // valueless: bad_variant_access
  }
  return std::unexpected(errc::bad_syntax);
}

}  // namespace

std::expected<Expr, errc> walk_node(const text::Ast& ast,
                                    std::span<const Expr> values,
                                    std::span<const Expr> symbols,
                                    const text::AstNode& node) {
  if (static_cast<std::size_t>(node.op) >= op_count) return std::unexpected(errc::bad_syntax);
  const auto operands = arity(node.op);
  const std::uint32_t refs[] = {node.a, node.b, node.c};
  for (std::uint64_t k = 0; k < operands; ++k) {
    if (refs[k] >= values.size()) return std::unexpected(errc::bad_syntax);
  }
  switch (operands) {
    case 0: return leaf(ast, symbols, node);
    case 1: return unary(node.op, values[node.a]);
    case 2: return binary(node.op, values[node.a], values[node.b]);
    default: return ternary(node.op, values[node.a], values[node.b], values[node.c]);
  }
}

std::expected<Expr, errc> walk(Arena& arena, const text::Ast& ast) {
  // Each new symbol moves the ones after it, so they are polled more often.
  InterruptPoll symbol_poll(64), node_poll;
  std::vector<Expr> symbols;
  symbols.reserve(ast.names.size());
  for (const std::string& name : ast.names) {
    symbol_poll();
    NodeId id = arena.symbol(name);
    symbols.push_back(id == no_node ? Expr::failure(errc::sealed_arena) : Expr::handle(&arena, id));
  }
  std::vector<Expr> values;
  values.reserve(ast.nodes.size());
  for (const text::AstNode& node : ast.nodes) {
    node_poll();
    auto value = walk_node(ast, values, symbols, node);
    if (!value) return value;
    values.push_back(*value);
  }
  if (ast.root >= values.size()) return std::unexpected(errc::bad_syntax);
  return values[ast.root];
}

}  // namespace vor::rt
