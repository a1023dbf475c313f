// Operator-precedence parser for the text grammar of docs/text-grammar.md.
//
// Nodes are appended in the order Python evaluates the equivalent model:
// operands first, left before right, then the operation, with each operator
// spelled through the lowering table of base/lowering.hpp, the one the Python
// Expression operators use. A text and its Python model then build the same
// arena nodes in the same order.
//
// No recursion: pending operators, prefix minuses, parentheses and calls wait
// on a heap stack, and operands on another, so the thread's stack use is the
// same for any input whatever its nesting. Nesting is still bounded (256
// levels of parentheses, calls and ** right operands) so that a text stays
// something a person could read back; chains that do not nest
// (a + b + ..., - - - x) are unbounded.
//
// The scan alternates between two states: expecting an operand (a number, a
// name, a call, "(", or a prefix sign) and expecting an operator (a binary
// operator, ",", ")" or the end). An operator arriving reduces every waiting
// operator that binds at least as tightly (more tightly, for the
// right-associative **), which is the order Python builds them in.
#include <array>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/errc.hpp"
#include "base/interrupt.hpp"
#include "base/lowering.hpp"
#include "base/ops.hpp"
#include "text_lexer.hpp"
#include "vor/text.hpp"

namespace vor::rt::text {
namespace {

constexpr int max_nesting = 256;

// Binding strength, loosest first, as in Python.
enum Precedence : std::uint8_t { compare = 1, sum = 2, product = 3, prefix = 4, power = 5 };

struct Infix {
  Token token;
  Operator op;
  Precedence precedence;
};

constexpr std::array<Infix, 11> infixes{{
    {Token::plus, Operator::add, sum},
    {Token::minus, Operator::subtract, sum},
    {Token::star, Operator::multiply, product},
    {Token::slash, Operator::divide, product},
    {Token::power, Operator::power, power},
    {Token::less, Operator::less, compare},
    {Token::less_equal, Operator::less_equal, compare},
    {Token::greater, Operator::greater, compare},
    {Token::greater_equal, Operator::greater_equal, compare},
    {Token::equal, Operator::equal, compare},
    {Token::not_equal, Operator::not_equal, compare},
}};

const Infix* infix_of(Token token) {
  for (const Infix& row : infixes) {
    if (row.token == token) return &row;
  }
  return nullptr;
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

// Each step of the scan: nothing (go on) or the code that refuses the text.
using Status = std::optional<errc>;
constexpr Status ok{};

// What waits on the operator stack.
struct Pending {
  enum class Kind : std::uint8_t { infix, minus, group, call } kind;
  Operator op = Operator::negate;  // infix and minus
  Precedence precedence = prefix;  // infix and minus
  Op function = Op::constant;      // call
  std::size_t operand_base = 0;    // group and call: operands below it are outside
  bool compared = false;           // group and call: holds a comparison already
  std::size_t where = 0;           // group and call: offset of its "(" or name

  bool is_level() const { return kind == Kind::group || kind == Kind::call; }
};

class Parser {
 public:
  explicit Parser(std::string_view source) : source_(source), lexer_(source) { advance(); }

  std::expected<Ast, vor::error> run();
  // After a refusal: the offset of what it blames (see parse).
  std::size_t refused_at() const { return refused_at_; }

  // The lowering builder (base/lowering.hpp): values are node indices.
  std::uint32_t one() { return number("1"); }
  std::uint32_t unary(Op op, std::uint32_t x) { return emit(AstNode{op, x, 0, 0, {}}); }
  std::uint32_t binary(Op op, std::uint32_t x, std::uint32_t y) {
    return emit(AstNode{op, x, y, 0, {}});
  }

 private:
  void advance() { lexeme_ = lexer_.next(); }
  // A lexeme's offset in the source; the end token has no text and sits at
  // the end.
  std::size_t offset(const Lexeme& lexeme) const {
    return lexeme.text.data() == nullptr
               ? source_.size()
               : static_cast<std::size_t>(lexeme.text.data() - source_.data());
  }
  Status operand();
  Status after_operand();
  Status infix(const Infix& row);
  Status open_level(Pending level);
  Status finish_call();
  void reduce_while(Precedence weakest, bool including_equal);
  void reduce_top();
  bool& compared_flag();

  std::uint32_t symbol(std::string_view name);
  std::uint32_t number(std::string_view text);
  std::uint32_t emit(AstNode node);
  std::uint32_t pop_operand() {
    const std::uint32_t top = operands_.back();
    operands_.pop_back();
    return top;
  }

  std::string_view source_;
  Lexer lexer_;
  Lexeme lexeme_;
  Ast ast_;
  std::unordered_map<std::string_view, std::uint32_t> name_index_;
  std::vector<std::uint32_t> operands_;
  std::vector<Pending> pending_;
  bool expect_operand_ = true;
  bool compared_outside_ = false;  // a comparison outside every parenthesis
  int depth_ = 0;
  bool overflow_ = false;  // more nodes or numbers than 32-bit indices can name
  std::size_t refused_at_ = 0;
  std::optional<std::size_t> blamed_call_;  // set by finish_call on a wrong count
};

std::expected<Ast, vor::error> Parser::run() {
  InterruptPoll poll;  // a long text answers an interrupt (Interrupted)
  while (expect_operand_ || lexeme_.kind != Token::end) {
    poll();
    const std::size_t at = offset(lexeme_);  // the token this step examines
    const Status status = expect_operand_ ? operand() : after_operand();
    if (status) {
      refused_at_ = blamed_call_.value_or(at);
      return std::unexpected(vor::error{*status});
    }
  }
  reduce_while(compare, true);
  // Anything left is a parenthesis or call never closed.
  if (!pending_.empty() || overflow_) {
    refused_at_ = pending_.empty() ? source_.size() : pending_.back().where;
    return std::unexpected(vor::error{errc::bad_syntax});
  }
  ast_.root = operands_.back();
  return std::move(ast_);
}

// Expecting an operand: a number, a name or call, "(", a prefix sign, or the
// ")" of an empty argument list.
Status Parser::operand() {
  const Lexeme lexeme = lexeme_;
  advance();
  switch (lexeme.kind) {
    case Token::number:
      operands_.push_back(number(lexeme.text));
      expect_operand_ = false;
      return ok;
    case Token::name:
      if (lexeme_.kind == Token::open) {
        auto function = function_named(lexeme.text);
        if (!function) return errc::unknown_function;
        advance();
        return open_level({Pending::Kind::call,
                           Operator::negate,
                           prefix,
                           *function,
                           operands_.size(),
                           false,
                           offset(lexeme)});
      }
      operands_.push_back(is_number_word(lexeme.text) ? number(lexeme.text) : symbol(lexeme.text));
      expect_operand_ = false;
      return ok;
    case Token::open:
      return open_level({Pending::Kind::group,
                         Operator::negate,
                         prefix,
                         Op::constant,
                         operands_.size(),
                         false,
                         offset(lexeme)});
    case Token::minus:
      pending_.push_back(
          {Pending::Kind::minus, Operator::negate, prefix, Op::constant, 0, false, 0});
      return ok;
    case Token::plus: return ok;  // a unary plus builds nothing
    case Token::close:
      if (pending_.empty() || pending_.back().kind != Pending::Kind::call ||
          pending_.back().operand_base != operands_.size()) {
        return errc::bad_syntax;
      }
      return finish_call();
    default: return errc::bad_syntax;
  }
}

// Expecting an operator: a binary operator, "," between arguments, or ")".
Status Parser::after_operand() {
  if (const Infix* row = infix_of(lexeme_.kind)) {
    advance();
    return infix(*row);
  }
  const Token token = lexeme_.kind;
  advance();
  if (token != Token::comma && token != Token::close) return errc::bad_syntax;
  reduce_while(compare, true);
  if (pending_.empty()) return errc::bad_syntax;
  Pending& level = pending_.back();
  if (token == Token::comma) {
    if (level.kind != Pending::Kind::call) return errc::bad_syntax;
    level.compared = false;  // each argument may hold one comparison
    expect_operand_ = true;
    return ok;
  }
  if (level.kind == Pending::Kind::call) return finish_call();
  pending_.pop_back();
  --depth_;
  return ok;
}

// A binary operator: reduce what binds at least as tightly (more tightly for
// the right-associative **), then wait for the right operand. A second
// comparison in one group is refused, since Python would chain it through a
// truth value an Expression lacks.
Status Parser::infix(const Infix& row) {
  expect_operand_ = true;
  const Pending waiting{Pending::Kind::infix, row.op, row.precedence, Op::constant, 0, false, 0};
  if (row.precedence == power) {
    reduce_while(power, false);
    if (++depth_ > max_nesting) return errc::bad_syntax;
    pending_.push_back(waiting);
    return ok;
  }
  reduce_while(row.precedence, true);
  if (row.precedence == compare) {
    bool& compared = compared_flag();
    if (compared) return errc::bad_syntax;
    compared = true;
  }
  pending_.push_back(waiting);
  return ok;
}

Status Parser::open_level(Pending level) {
  if (++depth_ > max_nesting) return errc::bad_syntax;
  pending_.push_back(level);
  return ok;
}

// The call on top of the stack, its arguments the operands above its base.
// Syntax is checked to the closing parenthesis before the count.
Status Parser::finish_call() {
  const Pending call = pending_.back();
  pending_.pop_back();
  --depth_;
  const std::size_t count = operands_.size() - call.operand_base;
  if (count != arity(call.function)) {
    blamed_call_ = call.where;
    return errc::wrong_argument_count;
  }
  std::array<std::uint32_t, 3> arguments{};
  for (std::size_t k = 0; k < count; ++k) arguments[k] = operands_[call.operand_base + k];
  operands_.resize(call.operand_base);
  operands_.push_back(emit(AstNode{call.function, arguments[0], arguments[1], arguments[2], {}}));
  expect_operand_ = false;
  return ok;
}

// Reduces the waiting operators that bind more tightly than `weakest` (or as
// tightly, when `including_equal`), down to the innermost group or call.
void Parser::reduce_while(Precedence weakest, bool including_equal) {
  while (!pending_.empty() && !pending_.back().is_level()) {
    const Precedence top = pending_.back().precedence;
    if (top < weakest || (top == weakest && !including_equal)) return;
    reduce_top();
  }
}

// Builds the operator on top of the stack from the operands on top of theirs.
void Parser::reduce_top() {
  const Pending top = pending_.back();
  pending_.pop_back();
  if (top.kind == Pending::Kind::minus) {
    const std::uint32_t x = pop_operand();
    operands_.push_back(lower(Operator::negate, x, x, *this));
    return;
  }
  if (top.op == Operator::power) --depth_;
  const std::uint32_t right = pop_operand();
  const std::uint32_t left = pop_operand();
  operands_.push_back(lower(top.op, left, right, *this));
}

// Whether the innermost group (or argument, or the whole text) holds a
// comparison already.
bool& Parser::compared_flag() {
  for (auto level = pending_.rbegin(); level != pending_.rend(); ++level) {
    if (level->is_level()) return level->compared;
  }
  return compared_outside_;
}

std::uint32_t Parser::emit(AstNode node) {
  // Node indices are 32-bit; a source that would need more is refused.
  if (ast_.nodes.size() >= std::numeric_limits<std::uint32_t>::max()) {
    overflow_ = true;
    return 0;
  }
  ast_.nodes.push_back(std::move(node));
  return static_cast<std::uint32_t>(ast_.nodes.size() - 1);
}

std::uint32_t Parser::symbol(std::string_view name) {
  auto [entry, added] =
      name_index_.try_emplace(name, static_cast<std::uint32_t>(ast_.names.size()));
  if (added) ast_.names.emplace_back(name);
  return emit(AstNode{Op::var, 0, 0, 0, SymbolRef{entry->second}});
}

std::uint32_t Parser::number(std::string_view text) {
  if (ast_.numbers.size() >= std::numeric_limits<std::uint32_t>::max()) {
    overflow_ = true;
    return 0;
  }
  ast_.numbers.emplace_back(text);
  auto index = static_cast<std::uint32_t>(ast_.numbers.size() - 1);
  return emit(AstNode{Op::constant, 0, 0, 0, NumberRef{index}});
}

}  // namespace

std::expected<Ast, vor::error> parse(std::string_view source, std::size_t* refused_at) {
  Parser parser(source);
  auto ast = parser.run();
  if (!ast && refused_at != nullptr) *refused_at = parser.refused_at();
  return ast;
}

}  // namespace vor::rt::text
