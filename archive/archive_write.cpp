// Writing archives: the record of an equation, its header, its payload and
// the file.
#include <cassert>

#include "archive/archive.hpp"
#include "archive/codec.hpp"
#include "archive/digest.hpp"

namespace vor::rt {

SavedEquation saved_equation(const Arena& arena,
                             std::span<const NodeId> roots,
                             const JacobianPlan& jacobian,
                             std::span<const HessianPlan> hessians,
                             const jit::Options& options,
                             std::uint32_t model_nodes) {
  SavedEquation saved;
  saved.jacobian = jacobian;
  saved.hessians.assign(hessians.begin(), hessians.end());
  saved.symbols = arena.symbols();
  saved.parameters = arena.parameters();
  // Takes all of the arena's nodes, not just the first model_nodes, because the plans refer by id
  // to derivative nodes appended after the model's own.
  saved.nodes.assign(arena.nodes().begin(), arena.nodes().end());
  saved.roots.assign(roots.begin(), roots.end());
  saved.options = options;
  saved.model_nodes = model_nodes;
  return saved;
}

FileHeader archive_header(const SavedEquation& saved) {
  FileHeader header;
  header.magic = archive_magic;
  header.format = archive_format;
  header.schema = schema_hash();
  header.scalar_size = archive_scalar_size;
  header.scalar_kind = archive_scalar_kind;
  header.model_nodes = saved.model_nodes;
  // Computed from the record itself, over its first model_nodes nodes only, so the derivative
  // nodes stored behind them leave it unchanged.
  header.model_digest =
      digest_model(saved.symbols, saved.nodes, saved.model_nodes, saved.parameters);
  header.payload_crc = 0;
  return header;
}

std::vector<std::byte> archive_payload(const SavedEquation& saved,
                                       std::span<const std::string_view> labels) {
  // Eight bytes for the label count, then eight for each length plus the label's bytes: labels of
  // 3 and 4 characters give 8 + 11 + 12 = 31 before the record.
  std::size_t size = 8;
  for (std::string_view label : labels) size += 8 + label.size();
  size += schema::encoded_size(saved);

  std::vector<std::byte> payload;
  payload.reserve(size);
  // The order must mirror read_op_labels: count, then length and bytes per label. The record
  // follows directly, since reading refuses leftover bytes.
  schema::encode(payload, static_cast<std::uint64_t>(labels.size()));
  for (std::string_view label : labels) {
    schema::encode(payload, static_cast<std::uint64_t>(label.size()));
    const auto* first = reinterpret_cast<const std::byte*>(label.data());
    payload.insert(payload.end(), first, first + label.size());
  }
  schema::encode(payload, saved);
  // A wrong size would not corrupt the bytes, as the vector still grows; it would only break the
  // single allocation.
  assert(payload.size() == size && "encoded_size is exact");
  return payload;
}

std::vector<std::byte> archive_bytes(const SavedEquation& saved) {
  static constexpr auto labels = op_labels();
  return Container::pack(archive_magic, archive_header(saved), archive_payload(saved, labels));
}

std::expected<void, error> save_archive(const SavedEquation& saved,
                                        const std::filesystem::path& path) {
  // The whole file is built in memory before the write starts.
  return Container::write(path, archive_bytes(saved));
}

}  // namespace vor::rt
