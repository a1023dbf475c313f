/*
 * Checks that an error formats as its message, with "?" for codes that have none, and that a
 * thrown Refusal keeps both code and text when copied.
 */
#include "base/refusal.hpp"

#include <gtest/gtest.h>

#include <format>

namespace vor {
namespace {

TEST(Error, FormatsItsMessageWithStringSpecs) {
  EXPECT_EQ(std::format("{}", error{errc::no_graph}),
            "the expression has no graph (a bare literal names none)");
  // Precision 4 cuts the message to "no a", then width 8 right-aligns it behind four spaces.
  EXPECT_EQ(std::format("[{:>8.4}]", error{errc::no_arena}), "[    no a]");
  EXPECT_EQ(std::format("{}", error{static_cast<errc>(26)}), "?");
  EXPECT_EQ(std::format("{}", error{static_cast<errc>(255)}), "?");
}

TEST(Error, PyErrorCarriesTheCodeAndItsMessage) {
  Refusal e(errc::wrong_arity);
  EXPECT_EQ(e.code(), errc::wrong_arity);
  EXPECT_STREQ(e.what(), "the point supplies one value per symbol, and this one does not");
  Refusal copy = e;
  EXPECT_EQ(static_cast<const error&>(copy).code, errc::wrong_arity);
  EXPECT_THROW(refuse(errc::bad_syntax), Refusal);
}

}  // namespace
}  // namespace vor
