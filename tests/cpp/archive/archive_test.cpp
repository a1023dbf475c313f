// Archive files: what is written, the header checks, the label translation,
// and one row per validation rule (numbers as in archive/validate.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "archive/digest.hpp"
#include "archive/validate.hpp"
#include "archive_fixture.hpp"

namespace vor::rt {
namespace {

using test::sample_saved;

// Nullopt means the reader accepted the file; otherwise this is the code it refused with. Tests
// can therefore compare one value for both outcomes.
std::optional<errc> refusal(std::span<const std::byte> file) {
  auto saved = archive_from_bytes(file);
  return saved ? std::nullopt : std::optional{saved.error().code};
}

// Packs the payload anew behind the given header, so a changed header or payload gets past the
// container's checksum and is judged by the checks behind it.
std::vector<std::byte> repacked(const FileHeader& header, std::span<const std::byte> payload) {
  return Container::pack(archive_magic, header, payload);
}

// Encodes the record under the unmodified label table. The header stays separate, so a test can
// pair this payload with one that disagrees with it.
std::vector<std::byte> standard_payload(const SavedEquation& saved) {
  static constexpr auto labels = op_labels();
  return archive_payload(saved, labels);
}

TEST(Archive, RoundTripsAndEvaluatesToTheSameBits) {
  test::Sample sample;
  EvaluationPlan original(sample.arena, sample.roots);
  const auto bytes = archive_bytes(test::saved_of(original, jit::Options{}, sample.model_nodes));

  auto saved = archive_from_bytes(bytes);
  ASSERT_TRUE(saved) << static_cast<int>(saved.error().code);
  // Encoding the record just read must give the same bytes, so nothing stored is lost or reordered
  // on the way in. This and the match below come before the record is moved into the plan.
  EXPECT_EQ(archive_bytes(*saved), bytes);
  EXPECT_TRUE(archive_matches(
      *saved, sample.arena->symbols(), sample.arena->nodes(), sample.model_nodes, sample.roots));
  EvaluationPlan loaded = test::loaded_plan(std::move(*saved));
  EXPECT_TRUE(loaded.arena().is_sealed());
  // The count is taken before the plans are asked for. Deriving a Jacobian or Hessian would add
  // nodes to the arena, so an unchanged count shows that the adopted plans were used.
  const auto node_count = loaded.arena().node_count();
  loaded.jacobian();
  loaded.hessians();
  EXPECT_EQ(loaded.arena().node_count(), node_count);  // plans came from the file
  EXPECT_TRUE(
      test::same_bits(test::evaluate_everything(original), test::evaluate_everything(loaded)));
}

TEST(Archive, WritesTheHeaderValuesAndAPlainPayload) {
  test::Sample sample;
  EvaluationPlan plan(sample.arena, sample.roots);
  jit::Options options;
  options.codegen.contract = false;
  // The two options are set to opposite ends: contract must come back as false, while the device
  // text must come back empty because it is left out of the file.
  options.device = "not stored";
  const SavedEquation saved = test::saved_of(plan, options, sample.model_nodes);
  EXPECT_EQ(saved.nodes.size(), sample.arena->node_count());  // after the plans' nodes
  EXPECT_GT(saved.nodes.size(), sample.model_nodes);
  // One Hessian plan per root, including the constant f2 = 3. The hvp plan was never asked for, so
  // its value is still no_node.
  EXPECT_EQ(saved.hessians.size(), 3u);
  EXPECT_EQ(saved.hvp.value, no_node);

  const auto bytes = archive_bytes(saved);
  // The magic and the header numbers are spelled out here instead of taken from the constants, so
  // a change to any of them fails this test rather than passing unnoticed.
  auto unpacked = Container::unpack(bytes, "vorgraph");
  ASSERT_TRUE(unpacked);
  const auto& [header, payload] = *unpacked;
  EXPECT_EQ(header.format, 4u);
  EXPECT_EQ(header.schema, 0x242108D7u);
  EXPECT_EQ(header.scalar_size, 8u);
  EXPECT_EQ(header.scalar_kind, 1u);
  EXPECT_EQ(header.model_nodes, sample.model_nodes);
  // The digest takes in the first model_nodes nodes only. The arena by now also holds the nodes
  // that the Jacobian and Hessian plans added, and those lie outside it.
  EXPECT_EQ(header.model_digest,
            digest_model(sample.arena->symbols(), sample.arena->nodes(), sample.model_nodes));
  // The label table opens the payload: 35 labels, the first "const".
  EXPECT_EQ(payload[0], std::byte{35});
  // The count occupies bytes 0 to 7 and the first label's length bytes 8 to 15, low byte first.
  // The length of "const" is 5, and its text starts at byte 16.
  EXPECT_EQ(payload[8], std::byte{5});
  EXPECT_EQ(static_cast<char>(payload[16]), 'c');

  auto back = archive_from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->options.codegen.contract);
  EXPECT_TRUE(back->options.device.empty());
}

TEST(Archive, RefusesAnotherFormatSchemaOrScalarBeforeReadingThePayload) {
  const auto saved = sample_saved();
  // Bytes that are no record at all. Behind a refused header they must still give bad_archive, not
  // archive_corrupt, which shows that the header is judged before the payload is parsed.
  const std::vector<std::byte> garbage(40, std::byte{0xEE});
  const std::vector<std::function<void(FileHeader&)>> changes{
      [](auto& h) { h.format = 2; },
      [](auto& h) { h.format = 5; },
      [](auto& h) { h.format = 3; },  // the current schema under the old format
      [](auto& h) { h.schema ^= 1; },
      [](auto& h) { h.scalar_size = 4; },
      [](auto& h) { h.scalar_kind = 0; },
  };
  for (std::size_t row = 0; row < changes.size(); ++row) {
    FileHeader header = archive_header(saved);
    changes[row](header);
    EXPECT_EQ(refusal(repacked(header, standard_payload(saved))), errc::bad_archive) << row;
    EXPECT_EQ(refusal(repacked(header, garbage)), errc::bad_archive) << row;
  }
  // The magic differs in its last letter alone, while header and payload are those of a valid
  // file, so the magic must be the cause of the refusal.
  auto other_magic = Container::pack("vorgrapf", archive_header(saved), standard_payload(saved));
  EXPECT_EQ(refusal(other_magic), errc::bad_archive);
  EXPECT_EQ(refusal({}), errc::archive_corrupt);  // too short for any container
}

TEST(Archive, RefusesBytesAfterTheRecordAndEveryCutPayload) {
  const auto saved = sample_saved();
  const auto header = archive_header(saved);
  auto payload = standard_payload(saved);
  // The untouched payload has to load first; otherwise the refusals below could come from
  // something other than the changed length.
  EXPECT_EQ(refusal(repacked(header, payload)), std::nullopt);
  payload.push_back(std::byte{0});
  EXPECT_EQ(refusal(repacked(header, payload)), errc::archive_corrupt);
  payload.pop_back();
  // Tries each proper prefix, from the empty payload to one byte short. The header and container
  // are valid every time, so the record reader itself has to notice the missing bytes.
  for (std::size_t length = 0; length < payload.size(); ++length) {
    ASSERT_EQ(refusal(repacked(header, std::span(payload).first(length))), errc::archive_corrupt)
        << length;
  }
}

// A payload with its label table's first two labels swapped, and every node
// stored under that order.
std::vector<std::byte> swapped_payload(SavedEquation saved, std::string_view rename_unused = {}) {
  // The record is taken by value, so the caller's copy keeps its operations. With the first two
  // labels exchanged, a constant is stored as index 1, and entry 1 of the table now reads "const":
  // index and label still agree, only the numbering differs from this build's.
  auto labels = op_labels();
  std::swap(labels[0], labels[1]);
  if (!rename_unused.empty()) labels[static_cast<std::size_t>(Op::erf)] = rename_unused;
  for (Node& node : saved.nodes) {
    if (node.op == Op::constant)
      node.op = Op::var;
    else if (node.op == Op::var)
      node.op = Op::constant;
  }
  return archive_payload(saved, labels);
}

TEST(Archive, TranslatesStoredOperationsByTheirLabels) {
  const auto saved = sample_saved();
  const auto header = archive_header(saved);  // the digest covers codes, not stored indices
  auto swapped = archive_from_bytes(repacked(header, swapped_payload(saved)));
  ASSERT_TRUE(swapped);
  // Encoding again under the standard table gives the standard bytes, so reading must have mapped
  // each stored index through its label and not taken it as an operation code.
  EXPECT_EQ(archive_bytes(*swapped), archive_bytes(saved));

  // A label no operation has is harmless while no node uses it...
  ASSERT_TRUE(archive_from_bytes(repacked(header, swapped_payload(saved, "erf2"))));
  // ...and corrupt once one does.
  SavedEquation uses_erf = saved;
  // The extra node goes after all the others and reads node 0, so its operand precedes it. No root
  // or plan refers to it, yet its label still has to be known.
  uses_erf.nodes.push_back(Node{Op::erf, 0, no_node, no_node, 0.0, 0});
  EXPECT_EQ(refusal(repacked(archive_header(uses_erf), swapped_payload(uses_erf, "erf2"))),
            errc::archive_corrupt);
  // The same node under its proper label loads, which pins the refusal above on the unknown label
  // and not on the added node.
  EXPECT_TRUE(archive_from_bytes(repacked(archive_header(uses_erf), swapped_payload(uses_erf))));
}

// ---------------------------------------------------------------------------
// Validation: each row breaks one rule of a valid record.

NodeId first_of(const SavedEquation& saved, Op op) {
  // Gives nodes.size() when no node has the operation, which is not a valid index. Callers must
  // ask only for operations the sample contains.
  auto at = std::ranges::find(saved.nodes, op, &Node::op);
  return static_cast<NodeId>(at - saved.nodes.begin());
}

// Returns the new node's id. As the node goes last, every existing node may serve as its operand
// without breaking the operand order of rule 3.
NodeId append(SavedEquation& saved, Node node) {
  saved.nodes.push_back(node);
  return static_cast<NodeId>(saved.nodes.size() - 1);
}

// The first used cell of output 0's colouring.
std::size_t used_entry(const Coloring& coloring, std::size_t skip = 0) {
  // Entries equal to no_entry are passed over without using up skip, because the && stops before
  // the decrement. So skip = 0 gives the first used entry and skip = 1 the second. With too few
  // used entries the result falls back to 0.
  for (std::size_t e = 0; e < coloring.scatter.size(); ++e) {
    if (coloring.scatter[e] != no_entry && skip-- == 0) return e;
  }
  return 0;
}

// One broken record and the rule number that broken_rule must report for it. The header is derived
// after change has run, so a changed record still has a matching digest; change_header then runs
// last, for faults that lie in the header itself.
struct Row {
  std::string name;
  int rule;
  std::function<void(SavedEquation&)> change;
  std::function<void(FileHeader&)> change_header = [](FileHeader&) {};
};

// Each change must leave the record such that its own rule is the one reported, which is why some
// rows adjust several fields together. Limits are probed at the first bad value where possible:
// the sample has 2 symbols and 3 roots, so slot 5 is the first that a seed may not have.
std::vector<Row> broken_rows() {
  using S = SavedEquation&;
  // A seed without operands and with slot 0 is valid as a node, so the rows for rule 12 break
  // nothing merely by appending it.
  const Node seed{Op::seed, no_node, no_node, no_node, 0.0, 0};
  return {
      {"rule_1 model_nodes beyond the nodes", 1, [](S s) { s.model_nodes = s.nodes.size() + 1; }},
      {"rule_1 header digest", 1, [](S) {}, [](auto& h) { ++h.model_digest; }},
      {"rule_1 header model_nodes", 1, [](S) {}, [](auto& h) { --h.model_nodes; }},
      {"rule_2 descending symbols", 2, [](S s) { s.symbols = {"y", "x"}; }},
      {"rule_2 duplicate symbols", 2, [](S s) { s.symbols = {"x", "x"}; }},
      {"rule_2 prefix after its extension", 2, [](S s) { s.symbols = {"xa", "x"}; }},
      {"rule_3 operand not before its user",
       3,
       [](S s) { s.nodes[first_of(s, Op::sin)].a = first_of(s, Op::sin); }},
      {"rule_3 add with a greater than b",
       3,
       [](S s) { std::swap(s.nodes[first_of(s, Op::add)].a, s.nodes[first_of(s, Op::add)].b); }},
      {"rule_3 operand beyond the arity", 3, [](S s) { s.nodes[first_of(s, Op::sin)].b = 0; }},
      {"rule_3 missing operand", 3, [](S s) { s.nodes[first_of(s, Op::div)].b = no_node; }},
      {"rule_3 var slot beyond the symbols",
       3,
       [](S s) { s.nodes[first_of(s, Op::var)].slot = 2; }},
      {"rule_3 seed slot beyond symbols and roots",
       3,
       [](S s) { append(s, {Op::seed, no_node, no_node, no_node, 0.0, 5}); }},
      {"rule_4 second var node of a symbol",
       4,
       [](S s) { append(s, {Op::var, no_node, no_node, no_node, 0.0, 1}); }},
      {"rule_4 symbol without a var node", 4, [](S s) { s.symbols.push_back("z"); }},
      {"rule_5 no roots",
       5,
       [](S s) {
         s.roots.clear();
         // Seed slots are bounded by the root count too (rule 3): keep them valid.
         for (Node& node : s.nodes) node.slot = node.op == Op::seed ? 0 : node.slot;
       }},
      {"rule_5 root beyond the nodes", 5, [](S s) { s.roots[1] = s.nodes.size(); }},
      {"rule_6 value is not the roots", 6, [](S s) { s.jacobian.value[0] = s.roots[1]; }},
      {"rule_6 partial beyond the nodes", 6, [](S s) { s.jacobian.partial[0] = s.nodes.size(); }},
      {"rule_6 zero beyond the nodes", 6, [](S s) { s.jacobian.zero = s.nodes.size(); }},
      {"rule_6 rowptr too short", 6, [](S s) { s.jacobian.pattern.rowptr.pop_back(); }},
      {"rule_6 rowptr decreasing", 6, [](S s) { s.jacobian.pattern.rowptr[1] = 1000; }},
      {"rule_6 columns", 6, [](S s) { ++s.jacobian.pattern.columns; }},
      {"rule_6 col beyond the symbols", 6, [](S s) { s.jacobian.pattern.col[1] = 2; }},
      {"rule_6 col not ascending",
       6,
       [](S s) { std::swap(s.jacobian.pattern.col[0], s.jacobian.pattern.col[1]); }},
      {"rule_7 one plan short", 7, [](S s) { s.hessians.pop_back(); }},
      {"rule_7 value is not the root", 7, [](S s) { s.hessians[0].value = s.roots[1]; }},
      {"rule_7 partial of the wrong length", 7, [](S s) { s.hessians[0].partial.push_back(0); }},
      {"rule_7 support beyond the symbols", 7, [](S s) { s.hessians[0].support.back() = 2; }},
      {"rule_7 support not ascending",
       7,
       [](S s) { std::swap(s.hessians[0].support.front(), s.hessians[0].support.back()); }},
      {"rule_7 compressed beyond the nodes",
       7,
       [](S s) { s.hessians[0].compressed[0] = s.nodes.size(); }},
      {"rule_7 compressed without its cell", 7, [](S s) { s.hessians[0].compressed.push_back(0); }},
      {"rule_7 colour beyond the colours",
       7,
       [](S s) { s.hessians[0].coloring.color[0] = s.hessians[0].coloring.scatter.size(); }},
      {"rule_7 scatter not a multiple of the symbols",
       7,
       [](S s) {
         // Both arrays grow together, so their lengths still agree. Five entries are not a
         // multiple of the two symbols.
         s.hessians[0].coloring.scatter.push_back(no_entry);
         s.hessians[0].coloring.cell.push_back(no_entry);
       }},
      {"rule_7 cell none where scatter is not",
       7,
       [](S s) {
         auto& c = s.hessians[0].coloring;
         c.cell[used_entry(c)] = no_entry;
       }},
      {"rule_7 cell used twice",
       7,
       [](S s) {
         auto& c = s.hessians[0].coloring;
         c.cell[used_entry(c, 1)] = c.cell[used_entry(c)];
       }},
      {"rule_7 scatter names a column of another colour",
       7,
       [](S s) {
         auto& c = s.hessians[0].coloring;
         const std::size_t e = used_entry(c);
         // With two symbols this turns column 0 into 1 or 1 into 0. The index stays in range, but
         // the named column belongs to the other colour.
         c.scatter[e] = 1 - c.scatter[e];
       }},
      {"rule_8 hvp value without entries", 8, [](S s) { s.hvp.value = 0; }},
      {"rule_9 vjp without products", 9, [](S s) { s.vjp.value = s.roots; }},
      {"rule_10 jvp with one product",
       10,
       [](S s) {
         s.jvp.value = s.roots;
         // One product stands against three roots; node 0 exists, so the id itself is in range.
         s.jvp.product = {0};
       }},
      {"rule_11 kernel object of no want",
       11,
       [](S s) { s.objects.push_back({static_cast<Want>(7), "k", "h", 0, {}, {}}); }},
      {"rule_12 root that reads a seed",
       12,
       [=](S s) {
         const NodeId id = append(s, seed);
         // The Jacobian's value and the Hessian's value must equal the root (rules 6 and 7), so
         // all three move to the seed together and only rule 12 is left broken.
         s.roots[2] = s.jacobian.value[2] = s.hessians[2].value = id;
       }},
      {"rule_12 partial that reads a seed",
       12,
       [=](S s) {
         const NodeId id = append(s, seed);
         // The seed is reached through an add, so the check has to follow operands. The partial's
         // id is below the new seed's, which keeps the operands of add in the order rule 3 wants.
         s.jacobian.partial[0] = append(s, {Op::add, s.jacobian.partial[0], id, no_node, 0.0, 0});
       }},
      {"rule_13 backend of no member",
       13,
       [](S s) { s.options.backend = static_cast<jit::Backend>(4); }},
      {"rule_13 veclib of no member",
       13,
       [](S s) { s.options.codegen.veclib = static_cast<jit::VecLib>(3); }},
  };
}

TEST(ArchiveValidation, EachBrokenRuleMakesTheFileCorrupt) {
  const SavedEquation valid = sample_saved();
  ASSERT_EQ(broken_rule(archive_header(valid), valid), 0);
  // Several rows rely on this shape: two colours by two symbols give 4 entries, and flipping a
  // column index needs exactly two columns.
  ASSERT_EQ(valid.hessians[0].coloring.scatter.size(), 4u);  // x*y + sin(x): two colours
  for (const Row& row : broken_rows()) {
    SavedEquation saved = valid;
    row.change(saved);
    // The order matters: a header made before the change would carry the old digest and node
    // count, and rows that alter the model would then fail on rule 1.
    FileHeader header = archive_header(saved);
    row.change_header(header);
    EXPECT_EQ(broken_rule(header, saved), row.rule) << row.name;
    EXPECT_EQ(refusal(repacked(header, standard_payload(saved))), errc::archive_corrupt)
        << row.name;
  }
}

TEST(ArchiveValidation, AcceptsAbsentHessiansAndPresentProductPlans) {
  test::Sample sample;
  EvaluationPlan original(sample.arena, sample.roots);
  // The product plans are built before the record is taken, so that the nodes they add to the
  // arena are in saved.nodes and the ids copied below stay in range.
  original.hvp();
  original.vjp();
  original.jvp();           // seeds up to max(symbols, roots) - 1 now among the nodes
  // Its plan is not stored; it is built for its seeds alone. With 2 symbols and 3 roots their
  // slots reach 4, the highest that rule 3 allows.
  original.weighted_hvp();  // and up to symbols + roots - 1
  SavedEquation saved = test::saved_of(original, jit::Options{}, sample.model_nodes);
  saved.hvp = original.hvp();
  saved.vjp = original.vjp();
  saved.jvp = original.jvp();
  saved.objects.push_back({Want::gradient, "k", "h", 7, {}, {std::byte{1}}});
  SavedEquation without_hessians = saved;
  // Hessians may be missing altogether, although a list that is one plan short breaks rule 7.
  without_hessians.hessians.clear();

  for (const SavedEquation* record : {&saved, &without_hessians}) {
    auto back = archive_from_bytes(archive_bytes(*record));
    ASSERT_TRUE(back);
    EXPECT_EQ(archive_bytes(*back), archive_bytes(*record));
    EvaluationPlan loaded = test::loaded_plan(std::move(*back));
    // For the record without Hessians, the loaded plan has to supply them itself and still agree
    // with the original bit for bit.
    EXPECT_TRUE(
        test::same_bits(test::evaluate_everything(original), test::evaluate_everything(loaded)));
  }
}

TEST(ArchiveMatches, NeedsTheSameRootsAndTheSameModel) {
  test::Sample sample;
  // This record comes from a separate Sample with its own arena, so a match rests on content. It
  // also holds plan nodes that the arena compared here never had, so only the model part can
  // count.
  const SavedEquation saved = sample_saved();
  const auto& symbols = sample.arena->symbols();
  const std::span<const Node> nodes = sample.arena->nodes();
  EXPECT_TRUE(archive_matches(saved, symbols, nodes, sample.model_nodes, sample.roots));

  auto reordered = sample.roots;
  std::swap(reordered[0], reordered[1]);
  EXPECT_FALSE(archive_matches(saved, symbols, nodes, sample.model_nodes, reordered));
  EXPECT_FALSE(
      archive_matches(saved, symbols, nodes, sample.model_nodes, std::span(sample.roots).first(2)));
  std::vector<Node> other_constant(nodes.begin(), nodes.end());
  // The third root is the constant 3.0; its value changes while the shape of the graph stays the
  // same.
  other_constant[sample.roots[2]].value = 4.0;
  EXPECT_FALSE(archive_matches(saved, symbols, other_constant, sample.model_nodes, sample.roots));
  const std::vector<std::string> renamed{"x", "z"};
  EXPECT_FALSE(archive_matches(saved, renamed, nodes, sample.model_nodes, sample.roots));
}

// archive_describes compares the whole record: any field changed, in the
// model part or in the plans, makes it false, and so does a plan node's
// constant changed in its sign bit alone.
TEST(Archive, DescribesOnlyTheWholeRecordOfTheEquation) {
  test::Sample sample;
  EvaluationPlan plan(sample.arena, sample.roots);
  const SavedEquation saved = test::saved_of(plan, jit::Options{}, sample.model_nodes);
  auto describes = [&](const SavedEquation& record) {
    return archive_describes(record,
                             plan.arena().symbols(),
                             plan.arena().nodes(),
                             sample.model_nodes,
                             plan.roots(),
                             plan.jacobian(),
                             plan.hessians());
  };
  ASSERT_TRUE(describes(saved));

  SavedEquation changed = saved;
  // The fields are pointers into changed, so its vectors must not be resized while the two loops
  // use them. The appending and clearing come after the last use.
  test::RecordFields fields(changed);
  for (std::size_t i = 0; i < fields.narrow.size(); ++i) {
    // Unsigned arithmetic wraps, so a field that holds its type's largest value is also changed
    // here and restored exactly by the decrement.
    ++*fields.narrow[i];
    EXPECT_FALSE(describes(changed)) << "u32 field " << i;
    --*fields.narrow[i];
  }
  for (std::size_t i = 0; i < fields.wide.size(); ++i) {
    ++*fields.wide[i];
    EXPECT_FALSE(describes(changed)) << "u64 field " << i;
    --*fields.wide[i];
  }
  // Confirms that both loops put everything back; otherwise the checks below would be false for an
  // old reason.
  ASSERT_TRUE(describes(changed));

  // The search starts behind the model's nodes, so the constant found belongs to a derivative plan
  // and is not covered by the model digest.
  auto zero = std::ranges::find_if(changed.nodes.begin() + sample.model_nodes,
                                   changed.nodes.end(),
                                   [](const Node& node) { return node.op == Op::constant; });
  ASSERT_NE(zero, changed.nodes.end());
  // Negating 0.0 gives -0.0, which == treats as equal, so only a comparison of the bits can tell
  // the two apart.
  zero->value = -zero->value;
  EXPECT_FALSE(describes(changed));
  zero->value = -zero->value;
  changed.nodes.push_back(changed.nodes.back());
  EXPECT_FALSE(describes(changed));
  changed.nodes.pop_back();
  // A record without Hessians can be loaded, but it does not describe an equation whose Hessian
  // plans exist. This change is not undone, so it comes last.
  changed.hessians.clear();
  EXPECT_FALSE(describes(changed));
}

}  // namespace
}  // namespace vor::rt
