// Recursive-descent parser for the text grammar of docs/text-grammar.md.
//
// Nodes are appended in the order Python evaluates the equivalent model:
// operands first, left before right, then the operation, with each operator
// spelled by the operation the Python Expression operator uses (a - b is
// add(a, neg(b)), a > b is lt(b, a), ...). A text and its Python model then
// build the same arena nodes in the same order.
//
// Recursion happens only where the grammar nests: parentheses, call argument
// lists and the right operand of **. Each of those counts one level and the
// parser refuses beyond max_nesting, so the stack stays bounded for any
// input. Chains that do not nest (a + b + ..., - - - x) are loops.
#include <array>
#include <limits>
#include <optional>
#include <unordered_map>

#include "text_lexer.hpp"
#include "base/errc.hpp"
#include "base/ops.hpp"
#include "vor/text.hpp"

namespace vor::rt::text {
namespace {

// Levels of parentheses, calls and power right operands. Deep enough for any
// hand-written or generated formula; shallow enough that the few frames each
// level costs stay far below the smallest thread stack.
constexpr int max_nesting = 256;

struct Comparison {
  Token token;
  Op op;
  bool swapped;  // a > b is lt(b, a), as Python's __gt__ spells it
};

constexpr std::array<Comparison, 4> comparisons{{
    {Token::less, Op::lt, false},
    {Token::less_equal, Op::le, false},
    {Token::greater, Op::lt, true},
    {Token::greater_equal, Op::le, true},
}};

constexpr bool is_comparison(Token token) {
  return token == Token::equal || token == Token::not_equal || token == Token::less ||
         token == Token::less_equal || token == Token::greater || token == Token::greater_equal;
}

// True when `text` is `word` (given in lower case) in any letter case, the
// way std::from_chars reads the number words.
bool equals_ignoring_case(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

bool is_number_word(std::string_view name) {
  return equals_ignoring_case(name, "inf") || equals_ignoring_case(name, "nan");
}

// The operation a call names: any operation with operands, by its table name.
std::optional<Op> function_named(std::string_view name) {
  for (std::size_t code = 0; code < ops.size(); ++code) {
    if (ops[code].arity >= 1 && ops[code].name == name) return static_cast<Op>(code);
  }
  return std::nullopt;
}

using Result = std::expected<std::uint32_t, vor::error>;

[[gnu::cold]] std::unexpected<vor::error> refuse(errc code) {
  return std::unexpected(vor::error{code});
}

class Parser {
 public:
  explicit Parser(std::string_view source) : lexer_(source) { advance(); }

  std::expected<Ast, vor::error> run() {
    auto root = comparison();
    if (!root) return std::unexpected(root.error());
    if (lexeme_.kind != Token::end) return refuse(errc::bad_syntax);
    ast_.root = *root;
    return std::move(ast_);
  }

 private:
  // Counts one level of nesting for as long as it lives.
  class Nested {
   public:
    explicit Nested(int& depth) : depth_(depth) { ++depth_; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;
    ~Nested() { --depth_; }
    bool too_deep() const { return depth_ > max_nesting; }

   private:
    int& depth_;
  };

  void advance() { lexeme_ = lexer_.next(); }

  Result comparison();
  Result sum();
  Result product();
  Result unary();
  Result power();
  Result primary();
  Result call(Op function);
  Result equal(std::uint32_t left, std::uint32_t right);
  Result not_equal(std::uint32_t left, std::uint32_t right);
  Result symbol(std::string_view name);
  Result number(std::string_view text);
  Result emit(AstNode node);
  Result emit(Op op, std::uint32_t a, std::uint32_t b = 0, std::uint32_t c = 0) {
    return emit(AstNode{op, a, b, c, {}});
  }

  Lexer lexer_;
  Lexeme lexeme_;
  Ast ast_;
  std::unordered_map<std::string_view, std::uint32_t> name_index_;
  int depth_ = 0;
};

Result Parser::emit(AstNode node) {
  // Node indices are 32-bit; a source that would need more is refused.
  if (ast_.nodes.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return refuse(errc::bad_syntax);
  }
  ast_.nodes.push_back(std::move(node));
  return static_cast<std::uint32_t>(ast_.nodes.size() - 1);
}

// comparison = sum [compare_op sum]; a second comparison operator is refused,
// since Python would chain it through a truth value an Expression lacks.
Result Parser::comparison() {
  auto left = sum();
  if (!left || !is_comparison(lexeme_.kind)) return left;
  Token token = lexeme_.kind;
  advance();
  auto right = sum();
  if (!right) return right;
  if (is_comparison(lexeme_.kind)) return refuse(errc::bad_syntax);
  if (token == Token::equal) return equal(*left, *right);
  if (token == Token::not_equal) return not_equal(*left, *right);
  for (const auto& row : comparisons) {
    if (row.token == token) {
      return row.swapped ? emit(row.op, *right, *left) : emit(row.op, *left, *right);
    }
  }
  return refuse(errc::bad_syntax);  // unreachable: every comparison token has a row
}

// a == b is mul(le(a, b), le(b, a)), the two le built in that order.
Result Parser::equal(std::uint32_t left, std::uint32_t right) {
  auto forward = emit(Op::le, left, right);
  if (!forward) return forward;
  auto backward = emit(Op::le, right, left);
  if (!backward) return backward;
  return emit(Op::mul, *forward, *backward);
}

// a != b is add(1, neg(a == b)) with 1 a number literal.
Result Parser::not_equal(std::uint32_t left, std::uint32_t right) {
  auto same = equal(left, right);
  if (!same) return same;
  auto negated = emit(Op::neg, *same);
  if (!negated) return negated;
  auto one = number("1");
  if (!one) return one;
  return emit(Op::add, *one, *negated);
}

// sum = product {("+" | "-") product}, left-associative; a - b is add(a, neg(b)).
Result Parser::sum() {
  auto left = product();
  while (left && (lexeme_.kind == Token::plus || lexeme_.kind == Token::minus)) {
    bool subtract = lexeme_.kind == Token::minus;
    advance();
    auto right = product();
    if (!right) return right;
    if (subtract) {
      right = emit(Op::neg, *right);
      if (!right) return right;
    }
    left = emit(Op::add, *left, *right);
  }
  return left;
}

// product = unary {("*" | "/") unary}, left-associative.
Result Parser::product() {
  auto left = unary();
  while (left && (lexeme_.kind == Token::star || lexeme_.kind == Token::slash)) {
    Op op = lexeme_.kind == Token::star ? Op::mul : Op::div;
    advance();
    auto right = unary();
    if (!right) return right;
    left = emit(op, *left, *right);
  }
  return left;
}

// unary = {"-" | "+"} power. The signs are counted, not nested: each minus
// wraps one neg around the power (innermost first, as Python evaluates
// - - x), and a plus adds nothing.
Result Parser::unary() {
  std::size_t minus_count = 0;
  while (lexeme_.kind == Token::minus || lexeme_.kind == Token::plus) {
    if (lexeme_.kind == Token::minus) ++minus_count;
    advance();
  }
  auto value = power();
  for (std::size_t i = 0; value && i < minus_count; ++i) value = emit(Op::neg, *value);
  return value;
}

// power = primary ["**" unary]: right-associative, and tighter than a minus
// on its left (-x**2 is -(x**2)) but not on its right (2**-x).
Result Parser::power() {
  auto base = primary();
  if (!base || lexeme_.kind != Token::power) return base;
  advance();
  Nested level(depth_);
  if (level.too_deep()) return refuse(errc::bad_syntax);
  auto exponent = unary();
  if (!exponent) return exponent;
  return emit(Op::pow, *base, *exponent);
}

// primary = number | name | name "(" arguments ")" | "(" comparison ")"
Result Parser::primary() {
  Lexeme lexeme = lexeme_;
  advance();
  switch (lexeme.kind) {
    case Token::number:
      return number(lexeme.text);
    case Token::name: {
      if (lexeme_.kind == Token::open) {
        auto function = function_named(lexeme.text);
        if (!function) return refuse(errc::unknown_function);
        return call(*function);
      }
      return is_number_word(lexeme.text) ? number(lexeme.text) : symbol(lexeme.text);
    }
    case Token::open: {
      Nested level(depth_);
      if (level.too_deep()) return refuse(errc::bad_syntax);
      auto inner = comparison();
      if (!inner) return inner;
      if (lexeme_.kind != Token::close) return refuse(errc::bad_syntax);
      advance();
      return inner;
    }
    default:
      return refuse(errc::bad_syntax);
  }
}

// arguments = [comparison {"," comparison}]; the current lexeme is the "(".
// Syntax is checked to the closing parenthesis before the count.
Result Parser::call(Op function) {
  advance();
  Nested level(depth_);
  if (level.too_deep()) return refuse(errc::bad_syntax);
  std::array<std::uint32_t, 3> operands{};
  std::size_t count = 0;
  if (lexeme_.kind != Token::close) {
    for (;;) {
      auto argument = comparison();
      if (!argument) return argument;
      if (count < operands.size()) operands[count] = *argument;
      ++count;
      if (lexeme_.kind != Token::comma) break;
      advance();
    }
  }
  if (lexeme_.kind != Token::close) return refuse(errc::bad_syntax);
  advance();
  if (count != arity(function)) return refuse(errc::wrong_argument_count);
  return emit(function, operands[0], operands[1], operands[2]);
}

Result Parser::symbol(std::string_view name) {
  auto [entry, added] =
      name_index_.try_emplace(name, static_cast<std::uint32_t>(ast_.names.size()));
  if (added) ast_.names.emplace_back(name);
  return emit(AstNode{Op::var, 0, 0, 0, SymbolRef{entry->second}});
}

Result Parser::number(std::string_view text) {
  if (ast_.numbers.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return refuse(errc::bad_syntax);
  }
  ast_.numbers.emplace_back(text);
  auto index = static_cast<std::uint32_t>(ast_.numbers.size() - 1);
  return emit(AstNode{Op::constant, 0, 0, 0, NumberRef{index}});
}

}  // namespace

std::expected<Ast, vor::error> parse(std::string_view source) { return Parser(source).run(); }

}  // namespace vor::rt::text
