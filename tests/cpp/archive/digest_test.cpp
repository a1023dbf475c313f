// The model digest: its fixed value on known input and what it covers.
#include "archive/digest.hpp"

#include <gtest/gtest.h>

namespace vor::rt {
namespace {

std::vector<Node> x_times_two() {
  return {Node{Op::var, no_node, no_node, no_node, 0.0, 0},
          Node{Op::constant, no_node, no_node, no_node, 2.0, 0},
          Node{Op::mul, 0, 1, no_node, 0.0, 0}};
}

TEST(Digest, IsFnv1a64OverTheDocumentedBytes) {
  // Twelve zero bytes: the symbol count (4) and model_nodes (8).
  EXPECT_EQ(digest_model({}, {}, 0), 0x5467B0DA1D106495ull);
  // Computed independently from the byte order of archive/digest.hpp.
  const std::vector<std::string> symbols{"x"};
  EXPECT_EQ(digest_model(symbols, x_times_two(), 3), 0xB8EA58A4AA0DF5C9ull);
}

TEST(Digest, CoversTheModelNodesOnly) {
  const std::vector<std::string> symbols{"x"};
  auto nodes = x_times_two();
  const std::uint64_t model = digest_model(symbols, nodes, 3);
  nodes.push_back(Node{Op::add, 0, 2, no_node, 0.0, 0});  // a derivative node
  EXPECT_EQ(digest_model(symbols, nodes, 3), model);
  EXPECT_NE(digest_model(symbols, nodes, 4), model);
  EXPECT_NE(digest_model(symbols, nodes, 2), model);

  auto negative_zero = x_times_two();
  negative_zero[1].value = -0.0;
  auto zero = x_times_two();
  zero[1].value = 0.0;
  EXPECT_NE(digest_model(symbols, negative_zero, 3), digest_model(symbols, zero, 3));
  EXPECT_NE(digest_model(std::vector<std::string>{"y"}, x_times_two(), 3), model);
}

}  // namespace
}  // namespace vor::rt
