// The operation table (base/ops.hpp) where the compiler cannot check it: the
// pinned labels and codes archives store, the emit column against the value
// rules (a back end that calls the emitted C library function, or the libm
// function an intrinsic stands for, must get the interpreter's bits), the
// form column against glibc's libmvec, and the lists kept outside C++ (the
// stub, the text grammar's doc, the text fuzzer's dictionary) against the
// table.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "graph/scalar.hpp"

namespace vor::rt {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Same bits, or both NaN.
bool same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) ||
         std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

TEST(Ops, TableHasFixedLabelsAndArities) {
  EXPECT_EQ(ops.size(), 36u);
  EXPECT_EQ(info(Op::param).label, "param");
  EXPECT_EQ(arity(Op::param), 0u);
  EXPECT_EQ(op_count_without_parameters, 35u);
  EXPECT_EQ(info(Op::constant).label, "const");
  EXPECT_EQ(info(Op::neg).label, "-");
  EXPECT_EQ(info(Op::add).label, "+");
  EXPECT_EQ(info(Op::mul).label, "*");
  EXPECT_EQ(info(Op::div).label, "/");
  EXPECT_EQ(info(Op::lt).label, "<");
  EXPECT_EQ(info(Op::le).label, "<=");
  EXPECT_EQ(arity(Op::select), 3u);
  EXPECT_EQ(static_cast<int>(Op::select), 34);
  for (std::size_t code = 0; code < op_count; ++code) {
    const auto& row = ops[code];
    bool symbolic = row.label == "-" || row.label == "+" || row.label == "*" || row.label == "/" ||
                    row.label == "<" || row.label == "<=" || row.label == "const";
    if (!symbolic) {
      EXPECT_EQ(row.label, row.name);
    }
  }
}

TEST(Ops, EmittedFunctionsGiveTheValueRulesBits) {
  constexpr std::array samples{
      -inf, -3.5, -1.0, -0.75, -0.0, 0.0, 1e-300, 0.25, 0.5, 1.0, 2.0, 3.5, 100., inf, nan};
  for (std::size_t code = 0; code < op_count; ++code) {
    const Op op = static_cast<Op>(code);
    if (emits_custom(op)) continue;
    std::string name(info(op).emit);
    if (emits_intrinsic(op)) name = name.substr(5);  // llvm.sqrt stands for sqrt's bits
    SCOPED_TRACE(std::string(info(op).name) + " emits " + std::string(info(op).emit));
    void* symbol = dlsym(RTLD_DEFAULT, name.c_str());
    ASSERT_NE(symbol, nullptr);
    const scalar::ValueRule& rule = scalar::value_rules[code];
    for (double x : samples) {
      if (arity(op) == 1) {
        auto emitted = reinterpret_cast<double (*)(double)>(symbol);
        EXPECT_PRED2(same, emitted(x), rule.unary(x)) << "x = " << x;
        continue;
      }
      ASSERT_EQ(arity(op), 2u);
      auto emitted = reinterpret_cast<double (*)(double, double)>(symbol);
      for (double y : samples) {
        EXPECT_PRED2(same, emitted(x, y), rule.binary(x, y)) << "x = " << x << ", y = " << y;
      }
    }
  }
}

// glibc's vector variants at two lanes (the SSE ones every x86-64 libmvec
// has): every libmvec row has them, so a LIBMVEC kernel always links.
TEST(Ops, LibmvecRowsHaveVectorVariants) {
  void* mvec = dlopen("libmvec.so.1", RTLD_NOW | RTLD_LOCAL);
  if (mvec == nullptr) GTEST_SKIP() << "no libmvec";
  for (const OpInfo& row : ops) {
    if (row.form != EmitForm::libmvec) continue;
    const std::string variant =
        "_ZGVbN2" + std::string(row.arity, 'v') + "_" + std::string(row.emit);
    EXPECT_NE(dlsym(mvec, variant.c_str()), nullptr) << row.name << " (" << variant << ")";
  }
  dlclose(mvec);
}

// The source tree (ctest passes the tests folder as VOR_TEST_DATA).
std::filesystem::path source_file(const char* relative) {
  const char* tests = std::getenv("VOR_TEST_DATA");
  return tests == nullptr ? std::filesystem::path{}
                          : std::filesystem::path(tests).parent_path() / relative;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every match of group 1 of `pattern` in `text`, in order.
std::vector<std::string> matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  const std::regex re(pattern, std::regex::multiline);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    found.push_back((*it)[1]);
  }
  return found;
}

template <class Keep, class Name>
std::vector<std::string> rows_where(Keep keep, Name name) {
  std::vector<std::string> names;
  for (const OpInfo& row : ops) {
    if (keep(row)) names.emplace_back(name(row));
  }
  return names;
}

class OpLists : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VOR_TEST_DATA") == nullptr) GTEST_SKIP() << "VOR_TEST_DATA not set";
  }
};

TEST_F(OpLists, StubHasTheModuleFunctionsNumpyMethodsAndOperators) {
  const std::string stub = read_text(source_file("python/_vor.pyi"));
  ASSERT_FALSE(stub.empty());
  // Module functions: every parameter an operand, one per operand.
  std::vector<std::string> functions;
  for (const std::string& line : matches(stub, R"(^(def \w+\([^)]*\) -> Expression: \.\.\.)$)")) {
    const std::smatch parts = [&] {
      std::smatch m;
      std::regex_match(line, m, std::regex(R"(def (\w+)\(([^)]*)\) -> Expression: \.\.\.)"));
      return m;
    }();
    const std::string params = parts[2];
    const auto operands = matches(params, R"(\w+: (_Operand))").size();
    if (operands == 0 ||
        operands != static_cast<std::size_t>(std::count(params.begin(), params.end(), ',')) + 1) {
      continue;
    }
    functions.push_back(std::string(parts[1]) + "/" + std::to_string(operands));
  }
  EXPECT_EQ(functions,
            rows_where([](const OpInfo& row) { return row.module; },
                       [](const OpInfo& row) {
                         return std::string(row.name) + "/" + std::to_string(row.arity);
                       }));
  // The Expression class: numpy's methods after their comment, and the
  // operator methods.
  const std::string expression = stub.substr(stub.find("class Expression:"));
  const std::string numpy_part =
      expression.substr(expression.find("# The methods numpy's object loops call"));
  const std::string methods = numpy_part.substr(0, numpy_part.find("\n\n"));
  EXPECT_EQ(matches(methods, R"(^    def (\w+\(self(?:, y: _Operand)?\)))"),
            rows_where([](const OpInfo& row) { return !row.numpy.empty(); },
                       [](const OpInfo& row) {
                         return std::string(row.numpy) +
                                (row.arity == 1 ? "(self)" : "(self, y: _Operand)");
                       }));
  for (const OpInfo& row : ops) {
    if (row.pyop.empty()) continue;
    EXPECT_NE(expression.find("    def " + std::string(row.pyop) + "(self"), std::string::npos)
        << row.name << " builds through " << row.pyop;
  }
}

TEST_F(OpLists, GrammarDocNamesEveryOperationThatTakesOperands) {
  const std::string doc = read_text(source_file("docs/text-grammar.md"));
  ASSERT_FALSE(doc.empty());
  const std::string text = doc.substr(doc.find("- Calls name every operation that takes operands"));
  // "`neg abs ...` (one argument), `add ... le` (two) and `select` (three".
  const auto lists =
      matches(text.substr(0, text.find("Names are case-sensitive")), R"(`([a-z0-9_ \n]+)`)");
  ASSERT_EQ(lists.size(), 3u);
  for (std::uint64_t operands = 1; operands <= 3; ++operands) {
    const auto named = matches(lists[operands - 1], R"(([a-z0-9_]+))");
    EXPECT_EQ(named,
              rows_where([&](const OpInfo& row) { return row.arity == operands; },
                         [](const OpInfo& row) { return std::string(row.name); }))
        << operands << " operands";
  }
}

TEST_F(OpLists, FuzzDictionaryCallsEveryOperation) {
  // Every name, the leaves too (calling one is unknown_function), in any order.
  const std::string dictionary = read_text(source_file("fuzz/text.dict"));
  ASSERT_FALSE(dictionary.empty());
  auto calls = matches(dictionary, R"(^"(\w+)\("$)");
  auto names = rows_where([](const OpInfo&) { return true; },
                          [](const OpInfo& row) { return std::string(row.name); });
  std::ranges::sort(calls);
  std::ranges::sort(names);
  EXPECT_EQ(calls, names);
}

}  // namespace
}  // namespace vor::rt
