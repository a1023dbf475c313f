// The core services library: the shared vocabulary of the runtime (refusal
// codes and operation codes) and four services the module calls through it:
//
//   text::parse          source text -> parse tree (text::Ast) or a refusal
//   color_columns        column colouring of a symmetric sparsity pattern
//   to_dot               Graphviz DOT text of a compressed-row operand graph
//   detail::Container    checksummed file framing: pack/unpack, read/write
//
// Nothing here includes or knows the rest of the runtime; the runtime builds on
// the vocabulary declared here. Functions that can fail for reasons outside the
// program return std::expected<T, vor::error> and never throw for them.
//
//   auto ast = vor::rt::text::parse("x * y + sin(z)");
//   if (!ast) return std::unexpected(ast.error());   // bad_syntax, ...
//   auto coloring = vor::rt::color_columns(pattern);  // K = scatter/color
//   auto bytes = vor::rt::detail::Container::pack("vorgraph", header, payload);
//   if (auto ok = vor::rt::detail::Container::write(path, bytes); !ok) ...
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <format>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/dynamic_bitset.hpp>
#include <boost/graph/compressed_sparse_row_graph.hpp>

namespace vor {

// ---------------------------------------------------------------------------
// Refusals. The numbering is part of the Python surface (Error.code) and must
// not change; the message of each code lives only in `errc_messages`.
enum class errc : std::uint8_t {
  short_point,
  wrong_arity,
  wrong_direction,
  unknown_symbol,
  index_out_of_range,
  wrong_column_count,
  no_arena,
  no_graph,
  sealed_arena,
  not_univariate,
  unsupported_scalar,
  archive_io,
  bad_archive,
  archive_corrupt,
  archive_mismatch,
  jit_target,
  jit_module,
  jit_object,
  jit_verify,
  jit_lookup,
  bad_syntax,
  unknown_function,
  wrong_argument_count,
  no_device,
  device_compile,
  device_launch,
};

struct ErrcInfo {
  std::string_view name;
  std::string_view message;
};

// One row per code, in code order.
inline constexpr std::array<ErrcInfo, 26> errc_table{{
    {"short_point", "the point supplies fewer values than the expression has symbols"},
    {"wrong_arity", "the point supplies one value per symbol, and this one does not"},
    {"wrong_direction", "the direction supplies one value per symbol, and this one does not"},
    {"unknown_symbol", "no symbol of that name"},
    {"index_out_of_range", "the index does not name a symbol of this expression"},
    {"wrong_column_count", "wrong number of output columns"},
    {"no_arena", "no arena is current -- name symbols inside vor::rt::equation()"},
    {"no_graph", "the expression has no graph (a bare literal names none)"},
    {"sealed_arena", "the arena already backs an equation, so its symbols are final"},
    {"not_univariate", "needs exactly one symbol"},
    {"unsupported_scalar", "an operation the sweep's scalar type does not define"},
    {"archive_io", "the file could not be read or written"},
    {"bad_archive", "not a vor graph file, or a format this build does not read"},
    {"archive_corrupt", "the file's checksum or its structure does not hold"},
    {"archive_mismatch", "the file loads, but does not describe this equation"},
    {"jit_target", "the JIT could not bring up a target for this host"},
    {"jit_module", "the JIT could not take the emitted module"},
    {"jit_object", "the JIT could not link an object compiled earlier"},
    {"jit_verify", "the emitted module failed verification"},
    {"jit_lookup", "the compiled kernel has no such symbol"},
    {"bad_syntax", "not an expression this grammar accepts"},
    {"unknown_function", "no function of that name"},
    {"wrong_argument_count", "the function takes a different number of arguments"},
    {"no_device", "no OpenCL device with double precision answers the selector"},
    {"device_compile", "the device's compiler refused the emitted kernel"},
    {"device_launch", "the device could not run the kernel or move its columns"},
}};

// The message of a code; "?" for a value outside the table.
constexpr std::string_view message(errc code) noexcept {
  auto index = static_cast<std::size_t>(code);
  return index < errc_table.size() ? errc_table[index].message : std::string_view{"?"};
}

// The one-byte carrier of a refusal: the error alternative of every
// std::expected in the runtime and the base of the module's exception.
struct error {
  errc code;
  constexpr error() noexcept : code(errc::short_point) {}
  constexpr error(errc c) noexcept : code(c) {}  // NOLINT: implicit by design
  friend constexpr bool operator==(error, error) = default;
};
static_assert(sizeof(error) == 1);

// ---------------------------------------------------------------------------
// Operations. The codes are stored in node records and archives and index
// `ops`; never reorder them.
enum class Op : std::uint8_t {
  constant, var, seed,
  neg, abs, sign, sin, cos, exp, tan, log, log10, sqrt, cbrt, asin, acos, atan,
  sinh, cosh, tanh, asinh, acosh, atanh, erf,
  add, mul, div, pow, atan2, hypot, max, min, lt, le,
  select,
};

struct OpInfo {
  std::string_view name;   // module function name, parser function name
  std::string_view label;  // display label; archives store codes under it
  std::uint64_t arity;     // operand count, 0 to 3
};

inline constexpr std::size_t op_count = 35;

inline constexpr std::array<OpInfo, op_count> ops{{
    {"constant", "const", 0}, {"var", "var", 0},       {"seed", "seed", 0},
    {"neg", "-", 1},          {"abs", "abs", 1},       {"sign", "sign", 1},
    {"sin", "sin", 1},        {"cos", "cos", 1},       {"exp", "exp", 1},
    {"tan", "tan", 1},        {"log", "log", 1},       {"log10", "log10", 1},
    {"sqrt", "sqrt", 1},      {"cbrt", "cbrt", 1},     {"asin", "asin", 1},
    {"acos", "acos", 1},      {"atan", "atan", 1},     {"sinh", "sinh", 1},
    {"cosh", "cosh", 1},      {"tanh", "tanh", 1},     {"asinh", "asinh", 1},
    {"acosh", "acosh", 1},    {"atanh", "atanh", 1},   {"erf", "erf", 1},
    {"add", "+", 2},          {"mul", "*", 2},         {"div", "/", 2},
    {"pow", "pow", 2},        {"atan2", "atan2", 2},   {"hypot", "hypot", 2},
    {"max", "max", 2},        {"min", "min", 2},       {"lt", "<", 2},
    {"le", "<=", 2},          {"select", "select", 3},
}};

constexpr const OpInfo& info(Op op) noexcept { return ops[static_cast<std::size_t>(op)]; }
constexpr std::uint64_t arity(Op op) noexcept { return info(op).arity; }

}  // namespace vor

// Formats the message of the code with the usual string format spec; "?" above 25.
template <>
struct std::formatter<vor::error, char> : std::formatter<std::string_view, char> {
  auto format(vor::error e, std::format_context& ctx) const {
    return std::formatter<std::string_view, char>::format(vor::message(e.code), ctx);
  }
};

namespace vor::rt {

// ---------------------------------------------------------------------------
// Text sources.
namespace text {

struct SymbolRef {
  std::uint32_t index;  // into Ast::names
};
struct NumberRef {
  std::uint32_t index;  // into Ast::numbers
};

// One node of a parse tree. Operands name earlier nodes only.
struct AstNode {
  Op op = Op::constant;
  std::uint32_t a = 0, b = 0, c = 0;  // the first arity(op) are operands
  std::variant<std::monostate, SymbolRef, NumberRef> leaf;  // read for arity 0
};

struct Ast {
  std::vector<AstNode> nodes;
  std::vector<std::string> names;    // distinct symbol names, first use first
  std::vector<std::string> numbers;  // literal texts, for std::from_chars
  std::uint32_t root = 0;
};

// Parses one source with the grammar of docs/text-grammar.md. Nodes come in
// the order Python evaluates the equivalent model (operands before their
// user, left before right), each operator spelled with the operations the
// Python Expression operators use: a - b is add(a, neg(b)), a > b is
// lt(b, a), a == b is mul(le(a, b), le(b, a)). Symbol leaves have op var,
// number leaves op constant; every symbol occurrence is its own leaf.
// Refuses with bad_syntax, unknown_function or wrong_argument_count; never
// throws for any input other than by running out of memory, and nests at
// most 256 levels deep, so hostile text cannot exhaust the stack.
std::expected<Ast, vor::error> parse(std::string_view source);

}  // namespace text

// ---------------------------------------------------------------------------
// Column colouring. With n columns and K colours: color[j] < K; scatter and
// cell hold K*n entries, row-major by colour; scatter[c*n+k] is the column of
// colour c with an entry in row k or SIZE_MAX; cell is SIZE_MAX exactly where
// scatter is, otherwise a distinct index 0..m-1 in row-major order.
struct Coloring {
  std::vector<std::uint64_t> color;
  std::vector<std::uint64_t> scatter;
  std::vector<std::uint64_t> cell;
};

// Colours the columns of a symmetric pattern (one bitset per column, bit k =
// row k) so that two columns of one colour never share a row. Greedy
// colouring in a few orderings, keeping the fewest colours and stopping at
// the lower bound (the most entries in one row), which banded and
// block-diagonal patterns reach. Bits at rows >= n are outside the pattern and
// ignored; a column without entries gets colour 0.
Coloring color_columns(const std::vector<boost::dynamic_bitset<unsigned long>>& columns);

// ---------------------------------------------------------------------------
// DOT rendering.
using OperandGraph =
    boost::compressed_sparse_row_graph<boost::directedS, boost::no_property, unsigned,
                                       boost::no_property, std::uint64_t, std::uint64_t>;

struct DotNode {
  std::string label;       // caption, user data: escaped by to_dot
  std::string_view shape;  // "doubleoctagon", "box" or "ellipse"
  bool live = false;
  bool ordered = false;  // operands not interchangeable: edges carry their position
};

enum class Scope : std::uint8_t { live = 0, all = 1 };

// DOT text of `graph`, vertex i described by nodes[i]; Scope::live keeps only
// live vertices and the edges between them. Vertex ids are node numbers;
// captions are quoted so that any bytes give valid DOT showing the same text
// (malformed UTF-8 shows as U+FFFD); edges of `ordered` nodes are labelled
// with the operand position. Vertices without a description are drawn
// captioned with their number and count as not live.
std::string to_dot(const OperandGraph& graph, std::span<const DotNode> nodes, Scope scope);

// ---------------------------------------------------------------------------
// File framing.
//
// Byte layout of a container, every integer little-endian whatever the host:
//
//   offset     size  field
//   0          M     magic, the bytes of the magic string (M = its length)
//   M          4     format
//   M+4        4     schema
//   M+8        1     scalar_size
//   M+9        1     scalar_kind
//   M+10       4     model_nodes
//   M+14       8     model_digest
//   M+22       4     payload_crc: CRC-32 (the zip/PNG polynomial, reflected,
//                    initial and final value 0xFFFFFFFF) of the payload bytes
//   M+26       8     payload length L
//   M+34       L     payload
//
// The file ends exactly after the payload. unpack refuses with bad_archive
// when the bytes present differ from the magic, and with archive_corrupt when
// the file is shorter than M+34 bytes (an empty file included), when L does
// not equal the number of bytes after the header, or when the checksum of the
// payload differs from payload_crc. The header's own fields are not checked
// here: their values are the caller's to judge.
namespace detail {

struct FileHeader {
  std::string_view magic;
  std::uint32_t format = 0;
  std::uint32_t schema = 0;
  std::uint8_t scalar_size = 0;
  std::uint8_t scalar_kind = 0;
  std::uint32_t model_nodes = 0;
  std::uint64_t model_digest = 0;
  std::uint32_t payload_crc = 0;
};

struct Container {
  // magic + header + payload, with payload_crc set to the payload's checksum.
  static std::vector<std::byte> pack(std::string_view magic, const FileHeader& header,
                                     std::span<const std::byte> payload);
  // The header (its magic a view into `bytes`) and a view of the payload.
  // bad_archive: wrong magic; archive_corrupt: short, inconsistent or bad checksum.
  static std::expected<std::pair<FileHeader, std::span<const std::byte>>, vor::error> unpack(
      std::span<const std::byte> bytes, std::string_view magic);
  // The whole file; archive_io when it cannot be read.
  static std::expected<std::vector<std::byte>, vor::error> read(const std::filesystem::path& path);
  // Replaces the file atomically (temporary file in the same folder, synced,
  // then renamed over the target); archive_io on failure, leaving any earlier
  // file untouched and no temporary behind. A replaced file keeps its
  // permissions; a symbolic link at `path` is replaced, not followed.
  // read refuses anything but a regular file (folders, FIFOs, devices).
  static std::expected<void, vor::error> write(const std::filesystem::path& path,
                                               std::span<const std::byte> bytes);
};

}  // namespace detail
}  // namespace vor::rt
