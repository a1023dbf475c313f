// The operation table (base/ops.hpp) where the compiler cannot check it: the
// pinned labels and codes archives store, and the emit column against the
// value rules. A back end that calls the emitted C library function (or the
// libm function an intrinsic stands for) must get the interpreter's bits.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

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

}  // namespace
}  // namespace vor::rt
