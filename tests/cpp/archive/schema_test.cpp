// The description-driven serializer: the schema hash, exact sizes, the
// encoding of each member kind and the decoder's refusals of short or
// oversized input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "archive/codec.hpp"
#include "archive/format3.hpp"
#include "archive/saved_equation.hpp"

namespace vor::rt {

// Small records whose descriptions differ from Sample's in one respect each.
struct Sample {
  std::uint32_t count = 0;
  std::uint32_t limit = 0;
  std::vector<std::uint32_t> items;
};
// Renamed and Reordered add no members, so the member pointers into Sample also work on them. Each
// still needs its own Description, because a template specialization for a base class does not
// apply to a derived one.
struct Renamed : Sample {};
struct Reordered : Sample {};
struct Unnested : Sample {};
// Repeats the members instead of deriving, because the type of count has to change from 32 to 64
// bits while the names and order stay the same.
struct Wider {
  std::uint64_t count = 0;
  std::uint32_t limit = 0;
  std::vector<std::uint32_t> items;
};
// Holds the same three fields as Sample, one level down, so its hash differs only if the nesting
// itself is hashed.
struct Nested {
  Sample inner;
};

template <>
struct schema::Description<Sample> {
  static constexpr std::tuple fields{Field{"count", &Sample::count},
                                     Field{"limit", &Sample::limit},
                                     Field{"items", &Sample::items}};
};
template <>
struct schema::Description<Renamed> {
  static constexpr std::tuple fields{Field{"counts", &Sample::count},
                                     Field{"limit", &Sample::limit},
                                     Field{"items", &Sample::items}};
};
template <>
struct schema::Description<Reordered> {
  // The swapped members are both 32 bits wide, so the encoded size equals Sample's and only the
  // order tells the two layouts apart.
  static constexpr std::tuple fields{Field{"limit", &Sample::limit},
                                     Field{"count", &Sample::count},
                                     Field{"items", &Sample::items}};
};
template <>
struct schema::Description<Wider> {
  static constexpr std::tuple fields{
      Field{"count", &Wider::count}, Field{"limit", &Wider::limit}, Field{"items", &Wider::items}};
};
template <>
struct schema::Description<Nested> {
  static constexpr std::tuple fields{Field{"inner", &Nested::inner}};
};

namespace {

using schema::decode;
using schema::encode;
using schema::encoded_size;

// Reserving does not change size(), so tests can still compare the length of the result with
// encoded_size as two separate computations.
std::vector<std::byte> encoded(const auto& record) {
  std::vector<std::byte> bytes;
  bytes.reserve(encoded_size(record));
  encode(bytes, record);
  return bytes;
}

// Builds the eight-byte count that precedes a vector's or string's contents, so tests can forge
// counts that no real object would have.
std::vector<std::byte> le64(std::uint64_t value) {
  std::vector<std::byte> bytes;
  encode(bytes, value);
  return bytes;
}

// A record with every member kind filled, nested vectors of records included.
SavedEquation populated() {
  SavedEquation saved;
  // An empty name and bytes that are not valid UTF-8 show that strings are carried as counted raw
  // bytes.
  saved.symbols = {"", "x", "\xff\x01"};
  saved.nodes = {Node{Op::var, no_node, no_node, no_node, 0.0, 1},
                 Node{Op::constant, no_node, no_node, no_node, -0.0, 0},
                 Node{Op::select, 0, 1, 0, 0.0, 0}};
  saved.roots = {2, 2};
  saved.jacobian = {{2, 2}, {0}, {{0, 1, 1}, {1}, 3}, 1};
  saved.hessians.push_back(
      {2, {0, 1, 2}, {1, 0, 1}, {0, 1}, {{0, 0, 0}, {1, 2, no_node}, {0, 1, ~0ull}}, 1});
  saved.hvp = {2, {0, 1, 1}, {1, 1, 0}};
  saved.vjp = {{2}, {0, 1}};
  saved.options.backend = jit::Backend::ADAPT;
  // Needs more than 32 bits, so a narrowed field would lose it.
  saved.options.points = 1ull << 40;
  saved.options.codegen.lanes.width_ = 8;
  saved.options.codegen.veclib = jit::VecLib::LIBMVEC;
  saved.options.codegen.contract = false;
  saved.options.retain_object = false;
  saved.model_nodes = 2;
  saved.objects.push_back(
      {Want::hessian, "kernel", "host", 0x1234, {}, {std::byte{0}, std::byte{7}}});
  return saved;
}

TEST(SchemaHash, IsThePinnedValueOfThisBuildsDescriptions) {
  EXPECT_EQ(schema_hash(), 0x242108D7u);
  EXPECT_EQ(schema_hash3(), 0x888E6453u);  // the format 3 layout, still read
}

TEST(SchemaHash, ChangesWithANameAnOrderAWidthOrANesting) {
  // The set drops duplicates, so six entries remain only if all six hashes differ. The last one
  // hashes a list of two records against the same record alone.
  const std::set<std::uint32_t> hashes{schema::schema_hash_of<Sample>(),
                                       schema::schema_hash_of<Renamed>(),
                                       schema::schema_hash_of<Reordered>(),
                                       schema::schema_hash_of<Wider>(),
                                       schema::schema_hash_of<Nested>(),
                                       schema::schema_hash_of<Sample, Sample>()};
  EXPECT_EQ(hashes.size(), 6u);
}

TEST(Codec, EncodedSizeOfAnEmptySavedEquationIs177Bytes) {
  const SavedEquation empty;
  EXPECT_EQ(encoded_size(empty), 177u);
  EXPECT_EQ(encoded(empty).size(), 177u);
  // One operation byte, three 4-byte node ids, an 8-byte value and a last 4-byte field: 1 + 12 + 8
  // + 4 = 25, with none of the padding the struct has in memory.
  EXPECT_EQ(encoded_size(Node{}), 25u);
  EXPECT_EQ(encoded_size(jit::Options{}), 37u);
}

TEST(Codec, RoundTripsEveryMemberKindExactly) {
  const SavedEquation saved = populated();
  const auto bytes = encoded(saved);
  EXPECT_EQ(bytes.size(), encoded_size(saved));

  PayloadReader in(bytes);
  SavedEquation back;
  decode(in, back);
  // Stops here on failure, since the checks below index into vectors that a failed decode may have
  // left empty.
  ASSERT_FALSE(in.failed());
  EXPECT_EQ(in.left(), 0u);
  // Comparing the re-encoded bytes covers all described members at once, including those without
  // an operator== check below.
  EXPECT_EQ(encoded(back), bytes);
  EXPECT_EQ(back.symbols, saved.symbols);
  // -0.0 == 0.0 holds, so an ordinary comparison would miss a lost sign.
  EXPECT_TRUE(std::signbit(back.nodes[1].value));
  EXPECT_EQ(back.hessians[0].coloring.cell[2], ~0ull);
  EXPECT_EQ(back.options, saved.options);
  EXPECT_EQ(back.objects[0].code, saved.objects[0].code);
}

TEST(Codec, AnEmptyStringIsEightZeroBytes) {
  EXPECT_EQ(encoded(std::string{}), std::vector<std::byte>(8, std::byte{0}));
  const auto bytes = encoded(std::string{});
  PayloadReader in(bytes);
  // Starts non-empty so that the decoder has to clear the target, not merely leave it alone.
  std::string back = "not empty";
  decode(in, back);
  EXPECT_FALSE(in.failed());
  EXPECT_TRUE(back.empty());
}

TEST(Codec, ABoolReadsAnyNonZeroByteAsTrueAndAnEnumByteUnchecked) {
  const std::vector<std::byte> bytes{std::byte{2}, std::byte{200}};
  PayloadReader in(bytes);
  bool flag = false;
  jit::Backend backend{};
  decode(in, flag);
  // 200 arrives as it was stored, so code that switches on a decoded enum has to check its range
  // first.
  decode(in, backend);
  EXPECT_FALSE(in.failed());
  EXPECT_TRUE(flag);
  EXPECT_EQ(static_cast<int>(backend), 200);
}

TEST(Codec, RefusesACountTheBytesLeftCannotHoldBeforeAllocating) {
  struct Row {
    std::uint64_t count;
    std::size_t bytes_after;
  };
  // u4 vectors: count > left / 4. Record vectors: count > left / 8 (Nodes
  // need 25 bytes each, so even left / 8 of them cannot fit).
  for (const Row row : {Row{5, 16}, Row{1ull << 62, 16}, Row{~0ull, 0}}) {
    auto bytes = le64(row.count);
    bytes.resize(8 + row.bytes_after);
    PayloadReader in(bytes);
    std::vector<NodeId> ids;
    decode(in, ids);
    EXPECT_TRUE(in.failed()) << row.count;
    // A capacity of zero shows that the refusal came before any reserve or resize.
    EXPECT_EQ(ids.capacity(), 0u) << row.count;
  }
  // 16 / 8 = 2, so 3 is the smallest count refused here, and 1 << 61 is the one that wraps to 0
  // when multiplied by 8.
  for (const std::uint64_t count : {3ull, 1ull << 61, ~0ull}) {
    auto bytes = le64(count);
    bytes.resize(8 + 16);
    PayloadReader in(bytes);
    std::vector<Node> nodes;
    std::vector<std::string> names;
    decode(in, nodes);
    EXPECT_TRUE(in.failed()) << count;
    EXPECT_EQ(nodes.capacity(), 0u) << count;
    // A new reader is needed because the first has already failed on these bytes.
    PayloadReader again(bytes);
    decode(again, names);
    EXPECT_TRUE(again.failed()) << count;
    EXPECT_EQ(names.capacity(), 0u) << count;
  }
  auto text = le64(~0ull);
  text.resize(8 + 16);
  PayloadReader in(text);
  std::string name;
  decode(in, name);
  EXPECT_TRUE(in.failed());
  // Compared with a fresh string's capacity, not zero, because a string may have a built-in small
  // buffer.
  EXPECT_EQ(name.capacity(), std::string{}.capacity());
}

TEST(Codec, EveryTruncationFailsAndLeavesTheRestAtItsDefaults) {
  const SavedEquation saved = populated();
  const auto bytes = encoded(saved);
  // model_nodes and objects come last; objects[0].code is the final field.
  const std::size_t model_nodes_end = bytes.size() - encoded_size(saved.objects);
  // Tries each proper prefix, from no bytes at all to all but the last one.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    PayloadReader in{std::span(bytes).first(length)};
    SavedEquation back;
    decode(in, back);
    ASSERT_TRUE(in.failed()) << length;
    // A failed reader reports nothing left, even when unread bytes remained at the point of
    // failure.
    EXPECT_EQ(in.left(), 0u);
    // At model_nodes_end - 1 only the last byte of model_nodes is missing, and the field must
    // still be 0, not a partly read 2.
    if (length < model_nodes_end) {
      EXPECT_EQ(back.model_nodes, 0u) << length;
    }
    // The code bytes end the encoding, so every prefix cuts them short, and they must then be
    // absent as a whole. The empty() test comes first to guard the index.
    EXPECT_TRUE(back.objects.empty() || back.objects[0].code.empty()) << length;
  }
}

TEST(Codec, AnOperationByteGoesThroughTheReadersTranslation) {
  const auto bytes = encoded(Node{Op::constant, no_node, no_node, no_node, 1.5, 0});
  PayloadReader::OpTranslation swapped{};
  // The table is indexed by the stored byte and gives the Op to use. Constant is stored as 0, so
  // this entry makes it read back as var.
  swapped[0] = Op::var;
  PayloadReader in(bytes);
  in.set_translation(swapped);
  Node node;
  decode(in, node);
  EXPECT_FALSE(in.failed());
  EXPECT_EQ(node.op, Op::var);

  PayloadReader unknown(bytes);
  // An empty table has no operation for the stored byte, and the reader fails instead of passing
  // the byte through.
  unknown.set_translation({});
  decode(unknown, node);
  EXPECT_TRUE(unknown.failed());
}

}  // namespace
}  // namespace vor::rt
