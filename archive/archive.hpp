// Graph archives: an equation written to a file and rebuilt from it without
// its model and without building its Jacobian and Hessian plans again.
//
// A file is a container of the services library (services/include/vor/container.hpp) with the
// magic "vorgraph": a FileHeader and a payload. The payload is the operation
// label table (a u64 count, then per operation in code order a u64 length and
// its label), followed by one SavedEquation encoded by its description
// (archive/saved_equation.hpp), nothing between or after. Nodes store their
// operation as an index into that table and the reader maps labels back, so
// files stay readable when operation codes are renumbered. This build writes
// format 4 (Hessian plans over their outputs' supports, the parameter names
// in the record) and still reads format 3 (archive/format3.hpp).
//
// A file is untrusted input. Reading stops at the first failure and returns
// its code: archive_io (the file cannot be read), bad_archive (another magic,
// format, schema or scalar), archive_corrupt (checksum, truncation, a
// decoding failure, bytes left over, or any validation rule of
// archive/validate.hpp). A record it returns is safe to rebuild an arena and
// an evaluation plan from.
//
//   const JacobianPlan& jacobian = plan.jacobian();   // built first: it appends nodes
//   const auto hessians = plan.built_hessians();      // those that exist, maybe none
//   auto saved = saved_equation(arena, roots, jacobian, hessians, options, model_nodes);
//   auto ok = save_archive(saved, "f.vorgraph");
//   auto saved = read_archive("f.vorgraph");
//   if (!saved) return std::unexpected(saved.error());
//   if (archive_matches(*saved, arena.symbols(), arena.nodes(), model_nodes, roots,
//                       arena.parameters())) ...
//   if (archive_describes(*saved, symbols, nodes, model_nodes, roots, jacobian, hessians,
//                         parameters)) ...
//   ArenaPtr arena = adopt_arena(*saved);                              // sealed
//
// The caller holds the interpreter lock: the record copies the arena.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/saved_equation.hpp"

namespace vor::rt {

inline constexpr std::string_view archive_magic = "vorgraph";
// Format 4: Hessian plans sized by their outputs' supports. Format 3 files
// (a partial and colouring column per symbol) are still read and converted
// (archive/format3.hpp).
inline constexpr std::uint32_t archive_format = 4;
inline constexpr std::uint8_t archive_scalar_size = sizeof(double);
inline constexpr std::uint8_t archive_scalar_kind = 1;  // binary64

// This build's operation labels, in code order: the label table it writes.
constexpr std::array<std::string_view, op_count> op_labels() {
  std::array<std::string_view, op_count> labels;
  for (std::size_t code = 0; code < op_count; ++code) labels[code] = ops[code].label;
  return labels;
}

// ---------------------------------------------------------------------------
// Writing.

// The record of an equation with outputs `roots` and the Jacobian and Hessian
// plans built for them, whose nodes `arena` holds (build the plans first:
// building appends nodes). hvp, vjp, jvp and objects are left absent.
SavedEquation saved_equation(const Arena& arena,
                             std::span<const NodeId> roots,
                             const JacobianPlan& jacobian,
                             std::span<const HessianPlan> hessians,
                             const jit::Options& options,
                             std::uint32_t model_nodes);

// The header a file of `saved` carries (payload_crc 0: packing fills it).
FileHeader archive_header(const SavedEquation& saved);

// Label table then record, allocated once at its final size. Each node's op
// byte is written as its operation code, so `labels` must list the label of
// code i at position i for the file to mean what `saved` says.
std::vector<std::byte> archive_payload(const SavedEquation& saved,
                                       std::span<const std::string_view> labels);

// The complete file: the container around header and payload.
std::vector<std::byte> archive_bytes(const SavedEquation& saved);

// An atomic write of archive_bytes; archive_io when the file cannot be
// written (an earlier file at `path` is then left untouched).
std::expected<void, error> save_archive(const SavedEquation& saved,
                                        const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Reading.

// Unpack, check the header, decode and validate the bytes of a whole file.
std::expected<SavedEquation, error> archive_from_bytes(std::span<const std::byte> file);

// The record a payload (label table and SavedEquation) decodes to, before any
// validation rule is applied: archive_corrupt when decoding fails or bytes
// are left over. Only for tools that must see a record the rules may refuse
// (a fuzzer repairing the digest of a mutated file); readers take
// archive_from_bytes, whose records alone are safe to rebuild from.
// `header` says which layout the payload holds (a format 3 payload is
// converted, which checks its plans on the way).
std::expected<SavedEquation, error> decode_payload(std::span<const std::byte> payload,
                                                   const FileHeader& header);

// archive_from_bytes of the file at `path`.
std::expected<SavedEquation, error> read_archive(const std::filesystem::path& path);

// Whether `saved` describes the equation with these outputs over this model:
// equal roots, element by element, and equal model digests. The digests
// decide; the symbols and model nodes themselves are then compared as well,
// so that two models whose digests happen to collide are never confused.
bool archive_matches(const SavedEquation& saved,
                     std::span<const std::string> symbols,
                     std::span<const Node> nodes,
                     std::uint32_t model_nodes,
                     std::span<const NodeId> roots,
                     std::span<const std::string> parameters = {});

// Whether `saved` is the whole record of this equation: archive_matches,
// and also every node the plans appended and the Jacobian and Hessian plans
// themselves, equal field by field (doubles by their bits) to `jacobian`
// and `hessians` as built over `nodes`. Plans are a function of the model
// (the Jacobian first, each other plan apart from the rest), so a file that passes archive_matches
// but not this was damaged behind a repaired checksum or made by another build.
bool archive_describes(const SavedEquation& saved,
                       std::span<const std::string> symbols,
                       std::span<const Node> nodes,
                       std::uint32_t model_nodes,
                       std::span<const NodeId> roots,
                       const JacobianPlan& jacobian,
                       std::span<const HessianPlan> hessians,
                       std::span<const std::string> parameters = {});

// A sealed arena holding the saved symbols, parameters and nodes, taken out of `saved`
// (its node list is released once the arena has its copy).
ArenaPtr adopt_arena(SavedEquation& saved);

}  // namespace vor::rt
