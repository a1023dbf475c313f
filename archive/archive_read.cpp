// Reading archives: container, header, label table, record, validation; and
// the comparison of a file with an equation.
#include <algorithm>
#include <bit>

#include "archive/archive.hpp"
#include "archive/codec.hpp"
#include "archive/digest.hpp"
#include "archive/format3.hpp"
#include "archive/validate.hpp"

namespace vor::rt {
namespace {

bool is_readable(const FileHeader& header) {
  const bool format = (header.format == archive_format && header.schema == schema_hash()) ||
                      (header.format == archive_format3 && header.schema == schema_hash3());
  return format && header.scalar_size == archive_scalar_size &&
         header.scalar_kind == archive_scalar_kind;
}

// The operation of a stored label: the first of this build's operations, in
// code order, with the same bytes; none when no operation has that label.
std::optional<Op> op_of_label(std::span<const std::byte> label) {
  for (std::size_t code = 0; code < op_count; ++code) {
    const std::string_view known = ops[code].label;
    if (known.size() == label.size() &&
        std::ranges::equal(known, label, {}, [](char c) { return static_cast<std::byte>(c); })) {
      return static_cast<Op>(code);
    }
  }
  return std::nullopt;
}

// Reads the label table and installs its translation in `in`. A label that
// names no operation is refused only when a node uses it (by decoding).
void read_op_labels(PayloadReader& in) {
  std::uint64_t count = 0;
  schema::decode(in, count);
  if (count > in.left() / 8) in.fail();  // each label takes at least its length
  PayloadReader::OpTranslation translation{};
  for (std::uint64_t index = 0; index < count && !in.failed(); ++index) {
    std::uint64_t length = 0;
    schema::decode(in, length);
    if (in.failed()) return;
    const auto label = in.take(length);
    if (label && index < translation.size()) translation[index] = op_of_label(*label);
  }
  in.set_translation(translation);
}

bool same_node(const Node& x, const Node& y) {
  return x.op == y.op && x.a == y.a && x.b == y.b && x.c == y.c && x.slot == y.slot &&
         std::bit_cast<std::uint64_t>(x.value) == std::bit_cast<std::uint64_t>(y.value);
}

}  // namespace

std::expected<SavedEquation, error> archive_from_bytes(std::span<const std::byte> file) {
  auto unpacked = Container::unpack(file, archive_magic);
  if (!unpacked) return std::unexpected(unpacked.error());
  const auto& [header, payload] = *unpacked;
  if (!is_readable(header)) return std::unexpected(errc::bad_archive);

  PayloadReader in(payload);
  read_op_labels(in);
  if (header.format == archive_format3) return read_format3(header, in);
  SavedEquation saved;
  schema::decode(in, saved);
  if (in.failed() || in.left() != 0) return std::unexpected(errc::archive_corrupt);
  if (broken_rule(header, saved) != 0) return std::unexpected(errc::archive_corrupt);
  return saved;
}

std::expected<SavedEquation, error> read_archive(const std::filesystem::path& path) {
  auto file = Container::read(path, archive_magic);
  if (!file) return std::unexpected(file.error());
  return archive_from_bytes(*file);
}

bool archive_matches(const SavedEquation& saved,
                     std::span<const std::string> symbols,
                     std::span<const Node> nodes,
                     std::uint32_t model_nodes,
                     std::span<const NodeId> roots) {
  if (!std::ranges::equal(saved.roots, roots)) return false;
  if (digest_model(saved.symbols, saved.nodes, saved.model_nodes) !=
      digest_model(symbols, nodes, model_nodes)) {
    return false;
  }
  if (saved.model_nodes != model_nodes || model_nodes > nodes.size() ||
      model_nodes > saved.nodes.size()) {
    return false;
  }
  return std::ranges::equal(saved.symbols, symbols) &&
         std::ranges::equal(
             std::span(saved.nodes).first(model_nodes), nodes.first(model_nodes), same_node);
}

bool archive_describes(const SavedEquation& saved,
                       std::span<const std::string> symbols,
                       std::span<const Node> nodes,
                       std::uint32_t model_nodes,
                       std::span<const NodeId> roots,
                       const JacobianPlan& jacobian,
                       std::span<const HessianPlan> hessians) {
  return archive_matches(saved, symbols, nodes, model_nodes, roots) &&
         std::ranges::equal(saved.nodes, nodes, same_node) &&
         schema::same(saved.jacobian, jacobian) &&
         std::ranges::equal(saved.hessians, hessians, [](const auto& a, const auto& b) {
           return schema::same(a, b);
         });
}

ArenaPtr adopt_arena(SavedEquation& saved) {
  auto arena = std::make_shared<Arena>();
  arena->adopt(saved.nodes, std::move(saved.symbols));
  saved.nodes = std::vector<Node>();  // the arena holds its own copy (`= {}` would keep the block)
  return arena;
}

}  // namespace vor::rt
