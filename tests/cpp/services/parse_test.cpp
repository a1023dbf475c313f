/*
 * Tests the parser that turns expression text into a flat list of nodes, or into an error code.
 * Two tables pin the exact nodes for accepted text and the code for refused text; listing renders
 * a tree as one line for the comparison, and expect_well_formed checks its indices. Other tests
 * hold nesting to 256 levels, parse on a small thread stack and push through chains of a million
 * operators. Random and extreme inputs go to expect_total, which accepts a well-formed tree or one
 * of three codes, whichever comes.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <charconv>
#include <random>
#include <string>
#include <vector>

#include "base/errc.hpp"
#include "base/ops.hpp"
#include "vor/text.hpp"

namespace vor::rt::text {
namespace {

// One line per tree: each node in order, a symbol by its name, a number as
// #text, an operation as name(operands).
std::string listing(const Ast& ast) {
  std::string out;
  for (const auto& node : ast.nodes) {
    if (!out.empty()) out += ' ';
    // The leaf counts only when the operation takes no operands, so the arity is checked along
    // with the variant. The at() calls throw on a bad index instead of reading past the end.
    if (auto symbol = std::get_if<SymbolRef>(&node.leaf); symbol && arity(node.op) == 0) {
      out += ast.names.at(symbol->index);
    } else if (auto number = std::get_if<NumberRef>(&node.leaf); number && arity(node.op) == 0) {
      out += '#' + ast.numbers.at(number->index);
    } else {
      // A leaf with neither a symbol nor a number also lands here and prints as a name with empty
      // brackets, which shows up as a mismatch.
      out += std::string(info(node.op).name) + '(';
      // Operands are positions in the node list, so in "a neg(0)" the 0 means the first item. Of
      // the three fields, only as many as the arity says are printed.
      const std::uint32_t operands[] = {node.a, node.b, node.c};
      for (std::uint64_t i = 0; i < arity(node.op); ++i) {
        out += (i ? "," : "") + std::to_string(operands[i]);
      }
      out += ')';
    }
  }
  return out;
}

// Every property the walk relies on, for any tree the parser returns.
void expect_well_formed(const Ast& ast, const std::string& source) {
  ASSERT_FALSE(ast.nodes.empty()) << source;
  // The root is an index into the node list, so it is checked against the list's size.
  EXPECT_LT(ast.root, ast.nodes.size()) << source;
  for (std::size_t i = 0; i < ast.nodes.size(); ++i) {
    const auto& node = ast.nodes[i];
    const std::uint32_t operands[] = {node.a, node.b, node.c};
    for (std::uint64_t k = 0; k < arity(node.op); ++k) {
      // An operand must come before its user. That rules out cycles and lets one forward pass over
      // the nodes find each operand ready.
      ASSERT_LT(operands[k], i) << source << " node " << i;
    }
    if (arity(node.op) > 0) continue;
    if (auto symbol = std::get_if<SymbolRef>(&node.leaf)) {
      ASSERT_LT(symbol->index, ast.names.size()) << source;
    } else if (auto number = std::get_if<NumberRef>(&node.leaf)) {
      ASSERT_LT(number->index, ast.numbers.size()) << source;
    } else {
      // An operation without operands has to refer to a name or a number, as it has no other
      // content.
      FAIL() << source << ": leaf without a reference at node " << i;
    }
  }
}

// A source and the listing it must give. Several operators have no node of their own: a - b
// becomes a plus neg(b), and a > b is lt with its operands swapped. a == b multiplies le taken
// both ways, and a != b subtracts that product from 1. For a = 2 and b = 3 the two le give 1 and
// 0, the product is 0, and a != b comes to 1.
struct Accepted {
  std::string_view source;
  std::string_view nodes;
};

// Operator spellings follow the Python Expression operators, nodes in the
// order Python builds them.
const Accepted accepted[] = {
    {"x", "x"},
    {"a - b", "a b neg(1) add(0,2)"},
    {"-a", "a neg(0)"},
    {"+a", "a"},
    {"- + - a", "a neg(0) neg(1)"},
    {"a ** b", "a b pow(0,1)"},
    {"a < b", "a b lt(0,1)"},
    {"a <= b", "a b le(0,1)"},
    {"a > b", "a b lt(1,0)"},
    {"a >= b", "a b le(1,0)"},
    {"a == b", "a b le(0,1) le(1,0) mul(2,3)"},
    {"a != b", "a b le(0,1) le(1,0) mul(2,3) neg(4) #1 add(6,5)"},
    // Precedence and associativity.
    {"a - b - c", "a b neg(1) add(0,2) c neg(4) add(3,5)"},
    {"a / b * c", "a b div(0,1) c mul(2,3)"},
    {"a + b * c", "a b c mul(1,2) add(0,3)"},
    {"(a + b) * c", "a b add(0,1) c mul(2,3)"},
    {"-x**2", "x #2 pow(0,1) neg(2)"},
    {"2**-x", "#2 x neg(1) pow(0,2)"},
    {"2**3**2", "#2 #3 #2 pow(1,2) pow(0,3)"},
    {"x ** -y ** 2", "x y #2 pow(1,2) neg(3) pow(0,4)"},
    {"a * -b", "a b neg(1) mul(0,2)"},
    {"a < b + 1", "a b #1 add(1,2) lt(0,3)"},
    {"(a < b) < c", "a b lt(0,1) c lt(2,3)"},
    // Calls, including comparisons as arguments and operations named like
    // operators.
    {"select(x < 1, a, b)", "x #1 lt(0,1) a b select(2,3,4)"},
    {"atan2(y, x)", "y x atan2(0,1)"},
    {"max(x, pow(y, 2))", "x y #2 pow(1,2) max(0,3)"},
    {"lt(x, y) + le(y, x) + neg(x)", "x y lt(0,1) y x le(3,4) add(2,5) x neg(7) add(6,8)"},
    {"sin (x)", "x sin(0)"},
    {"erf(abs(log10(x)))", "x log10(0) abs(1) erf(2)"},
    // Names: a function name without "(" and a leaf op name are symbols;
    // the number words in any case are numbers.
    {"sin + var", "sin var add(0,1)"},
    {"inf + NaN * Inf", "#inf #NaN #Inf mul(1,2) add(0,3)"},
    {"_x1 * X_", "_x1 X_ mul(0,1)"},
    // Number texts are kept as written; range is the walk's concern.
    {"1 + 2.5 + .5 + 2. + 1e-3 + 1E+4 + 1e400 + 007",
     "#1 #2.5 add(0,1) #.5 add(2,3) #2. add(4,5) #1e-3 add(6,7) #1E+4 add(8,9) #1e400 "
     "add(10,11) #007 add(12,13)"},
    {" \t\r\n x \n", "x"},
};

TEST(Parse, SpellsOperatorsAsPythonDoesInPythonsOrder) {
  for (const auto& [source, nodes] : accepted) {
    auto ast = parse(source);
    ASSERT_TRUE(ast) << source;
    // The exact listing also pins precedence and grouping: in -x**2 the neg is applied to the
    // finished power, and 2**3**2 builds the right-hand power first.
    EXPECT_EQ(listing(*ast), nodes) << source;
    // A node is added after its operands, so the root comes last. A lone operand is its own root:
    // "+a" leaves a single node.
    EXPECT_EQ(ast->root, ast->nodes.size() - 1) << source;
    expect_well_formed(*ast, std::string(source));
  }
}

TEST(Parse, ListsEachSymbolOnceInOrderOfFirstUse) {
  auto ast = parse("b * a + sin(b) - c / a");
  ASSERT_TRUE(ast);
  // The later uses of b and a add no names. Only the names are shared, though; each use still gets
  // a node of its own, as the table above shows.
  EXPECT_EQ(ast->names, (std::vector<std::string>{"b", "a", "c"}));
}

TEST(Parse, NumberTextsConvertCompletelyWithFromChars) {
  auto ast = parse("1 + 2.5 + .5 + 2. + 1e-3 + 1E+4 + 1e400 + 007 + inf + NaN");
  ASSERT_TRUE(ast);
  ASSERT_EQ(ast->numbers.size(), 10u);
  // from_chars skips no spaces and takes no leading plus, so reaching the end shows that the
  // stored text is the bare number and nothing around it.
  for (const auto& text : ast->numbers) {
    double value = 0;
    auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // The end is also reached for a number out of range, since from_chars still consumes the whole
    // matching text.
    EXPECT_EQ(end, text.data() + text.size()) << text;
    // Out of range is the one conversion error, and only for 1e400.
    EXPECT_TRUE(ec == std::errc{} || (ec == std::errc::result_out_of_range && text == "1e400"))
        << text;
  }
}

// A malformed source and its code. The earliest problem decides: "foo(" is an unknown function
// although it also lacks its end. Function names are case-sensitive, so Sin is unknown.
// Comparisons do not chain, so a < b < c is refused while (a < b) < c is accepted above. Sources
// with a zero byte carry their length explicitly, or the text would stop before it.
struct Refused {
  std::string_view source;
  errc code;
};

const Refused refused[] = {
    {"", errc::bad_syntax},
    {" \n\t", errc::bad_syntax},
    {"x +", errc::bad_syntax},
    {"(x", errc::bad_syntax},
    {"x)", errc::bad_syntax},
    {"()", errc::bad_syntax},
    {"x y", errc::bad_syntax},
    {"2x", errc::bad_syntax},
    {"1e", errc::bad_syntax},
    {"1e+", errc::bad_syntax},
    {".", errc::bad_syntax},
    {"1.2.3", errc::bad_syntax},
    {"1_000", errc::bad_syntax},
    {"x = 1", errc::bad_syntax},
    {"x ^ 2", errc::bad_syntax},
    {"x!", errc::bad_syntax},
    {"x * * y", errc::bad_syntax},
    {"**x", errc::bad_syntax},
    {"x**", errc::bad_syntax},
    {"a < b < c", errc::bad_syntax},
    {"a == b != c", errc::bad_syntax},
    {"a < b > c", errc::bad_syntax},
    {"x, y", errc::bad_syntax},
    {"sin x", errc::bad_syntax},
    {"sin(x,)", errc::bad_syntax},
    {"sin(,x)", errc::bad_syntax},
    {"sin(x", errc::bad_syntax},
    {"pow(x, y", errc::bad_syntax},
    {"caf\xC3\xA9", errc::bad_syntax},  // non-ASCII letters are not name characters
    {"\xFF", errc::bad_syntax},
    {std::string_view("x\0y", 3), errc::bad_syntax},
    {std::string_view("x +\0", 4), errc::bad_syntax},
    {"foo(x)", errc::unknown_function},
    {"foo(", errc::unknown_function},  // the name is judged before its arguments
    {"constant(1)", errc::unknown_function},
    {"var(x)", errc::unknown_function},
    {"seed(0)", errc::unknown_function},
    {"inf(1)", errc::unknown_function},
    {"Sin(x)", errc::unknown_function},
    {"sin()", errc::wrong_argument_count},
    {"sin(x, y)", errc::wrong_argument_count},
    {"pow(x)", errc::wrong_argument_count},
    {"select(a, b)", errc::wrong_argument_count},
    {"atan2(1, 2, 3)", errc::wrong_argument_count},
    {"x + max(1, 2, 3, 4, 5)", errc::wrong_argument_count},
};

TEST(Parse, RefusesMalformedTextWithItsCode) {
  for (const auto& [source, code] : refused) {
    auto ast = parse(source);
    // Fatal, because error() on the next line has a meaning only for a refused text.
    ASSERT_FALSE(ast) << source;
    EXPECT_EQ(ast.error().code, code) << source;
  }
}

// Reserving the full size first avoids regrowing the string for the inputs of millions of
// characters below.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(Parse, BoundsNestingAt256Levels) {
  struct Nesting {
    std::string_view open, inner, close;
  };
  // Each repetition of the opening text must count as one level. Powers nest to the right without
  // a closing text, and in "-(" the sign adds no level beside its bracket, or 256 repetitions
  // would already be too many.
  const Nesting kinds[] = {{"(", "x", ")"},
                           {"sin(", "x", ")"},
                           {"x**", "x", ""},
                           {"-(", "x", ")"},
                           {"pow(1, ", "x", ")"}};
  for (const auto& [open, inner, close] : kinds) {
    // The two texts sit on either side of the limit, 256 and 257 repetitions, so an error of one
    // in the count fails one of them.
    std::string deepest = repeat(open, 256) + std::string(inner) + repeat(close, 256);
    std::string too_deep = repeat(open, 257) + std::string(inner) + repeat(close, 257);
    EXPECT_TRUE(parse(deepest)) << open;
    auto refused = parse(too_deep);
    ASSERT_FALSE(refused) << open;
    EXPECT_EQ(refused.error().code, errc::bad_syntax) << open;
  }
}

// The parser keeps its pending work on the heap: the deepest accepted texts
// and a long chain of signs parse on a 64 KiB thread stack, the smallest
// common default, where a recursive parser needs about 200 KiB.
TEST(Parse, DeepTextsParseOnA64KiBThreadStack) {
  // Carries the sources into the thread and the count back out through its single pointer
  // argument. It lives on this function's stack, which holds because the thread is joined before
  // the function returns.
  struct Job {
    std::vector<std::string> sources;
    std::size_t parsed = 0;
  } job;
  for (std::string_view open : {"(", "sin(", "x**", "pow(1, "}) {
    const std::string close = open == "x**" ? "" : ")";
    job.sources.push_back(repeat(open, 256) + "x" + repeat(close, 256));
  }
  // Signs do not count as nesting, so the limit of 256 does not stop this text; a parser that
  // called itself once per sign would run out of stack here.
  job.sources.push_back(repeat("-", 100'000) + "x");
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // The size has to be in the attributes before the thread starts. With a default stack, often
  // several megabytes, deep recursion could go unnoticed.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
  pthread_t thread;
  // The lambda captures nothing, so it converts to the plain function pointer that pthread_create
  // takes.
  auto body = [](void* argument) -> void* {
    auto* work = static_cast<Job*>(argument);
    // Only counts the successes, which leaves the assertions to the main thread after the join.
    for (const std::string& source : work->sources) work->parsed += parse(source).has_value();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, body, &job), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);
  // An overflow would crash the whole process, so what this check catches is a text that was
  // refused.
  EXPECT_EQ(job.parsed, job.sources.size());
}

TEST(Parse, ChainsThatDoNotNestHaveNoDepthLimit) {
  auto sum = parse("x" + repeat(" + x", 500'000));
  ASSERT_TRUE(sum);
  // One node for the first x and two for each further term, a symbol and an add: 1 + 2 * 500,000.
  EXPECT_EQ(sum->nodes.size(), 1'000'001u);
  auto signs = parse(repeat("-", 1'000'000) + "x");
  ASSERT_TRUE(signs);
  // One symbol and a million neg nodes, the last of which is the root at index 1,000,000.
  EXPECT_EQ(signs->nodes.size(), 1'000'001u);
  EXPECT_EQ(signs->root, 1'000'000u);
}

// Never crashes, and either returns a well-formed tree or one of the three
// parser codes. Seeded, so a failure names a reproducible case.
void expect_total(const std::string& source) {
  auto ast = parse(source);
  if (ast) {
    // Acceptance alone is not enough: the indices of a tree from arbitrary text must hold too.
    expect_well_formed(*ast, source);
    return;
  }
  auto code = ast.error().code;
  EXPECT_TRUE(code == errc::bad_syntax || code == errc::unknown_function ||
              code == errc::wrong_argument_count)
      << source;
}

TEST(Parse, IsTotalOnRandomBytesAndTokenSoup) {
  std::mt19937_64 random(20240611);
  // Both brackets appear twice, which makes them likelier and so gives more nested and balanced
  // texts. The zero byte needs its explicit length of 1.
  const std::string_view tokens[] = {"x",
                                     "y",
                                     "z1",
                                     "_",
                                     "inf",
                                     "nan",
                                     "1",
                                     "2.5",
                                     ".5",
                                     "1e-3",
                                     "1e400",
                                     "(",
                                     ")",
                                     "(",
                                     ")",
                                     ",",
                                     "+",
                                     "-",
                                     "*",
                                     "/",
                                     "**",
                                     "<",
                                     "<=",
                                     ">",
                                     ">=",
                                     "==",
                                     "!=",
                                     "sin",
                                     "pow",
                                     "select",
                                     "atan2",
                                     "foo",
                                     "var",
                                     " ",
                                     "\n",
                                     "^",
                                     "=",
                                     "!",
                                     ".",
                                     "e",
                                     std::string_view("\0", 1),
                                     "\xC3\xA9",
                                     "\xFF"};
  for (int round = 0; round < 4000; ++round) {
    std::string source;
    // From 0 to 39 bytes or tokens, so empty text occurs as well.
    std::size_t length = random() % 40;
    // Even rounds use raw bytes, odd rounds whole tokens. Tokens get further into the grammar,
    // since names, numbers and operators arrive intact.
    if (round % 2 == 0) {
      for (std::size_t i = 0; i < length; ++i) source += static_cast<char>(random() & 0xFF);
    } else {
      for (std::size_t i = 0; i < length; ++i) source += tokens[random() % std::size(tokens)];
    }
    // Names the round in a failure message, as the source itself may hold unprintable bytes.
    SCOPED_TRACE("round " + std::to_string(round));
    expect_total(source);
  }
}

TEST(Parse, IsTotalOnPathologicalInputs) {
  // Most of these pass the nesting limit, break off without an operand or contain no valid token
  // at all. The million open calls come with all their closing brackets, so depth is their only
  // fault. The last text fails only at its very end, after 100,000 complete terms.
  const std::string inputs[] = {
      repeat("(", 1'000'000),
      repeat("-", 1'000'000),
      repeat("sin(", 1'000'000) + "x" + repeat(")", 1'000'000),
      repeat("2**", 100'000) + "2",
      repeat(")", 100'000),
      std::string(100'000, '\0'),
      repeat("\xC3", 100'000),
      repeat("x+", 100'000),
  };
  for (const auto& source : inputs) expect_total(source);
}

}  // namespace
}  // namespace vor::rt::text
