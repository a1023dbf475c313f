// Refusal codes: why the runtime declines a request. Every layer shares them:
// the services return them inside std::expected, the core throws them as
// vor::Refusal (base/refusal.hpp), and the module turns them into Error with
// `code` set to the errc member. The numbering is part of the Python surface.
//
//   if (!parsed) return std::unexpected(vor::error{errc::bad_syntax});
//   std::string_view why = vor::message(errc::bad_syntax);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <format>
#include <string_view>

namespace vor {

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
}  // namespace vor

// Formats the message of the code with the usual string format spec; "?" above 25.
template <>
struct std::formatter<vor::error, char> : std::formatter<std::string_view, char> {
  auto format(vor::error e, std::format_context& ctx) const {
    return std::formatter<std::string_view, char>::format(vor::message(e.code), ctx);
  }
};
