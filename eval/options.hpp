// The per-equation options record: how programs are executed and with which
// code-generation settings. `codegen.contract` (fused multiply-add steps)
// and `backend` always change behaviour; the code-generation fields, the
// thresholds and `cache_dir` matter in builds with the code generator
// (docs/jit.md says what each does); `device` is stored, compared and carried.
//
// Every fact about a field lives in one table, `option_fields` (below): its
// Python name, kind, default, whether archives keep it, its bounds and its
// docstring. The record's defaults, its equality, the Python class
// (python/options_binding.cpp), the archive's validation and its check of the
// record's description (archive/saved_equation.hpp) and the record's table
// in docs/jit.md (checked by tests/py/test_options.py) all read it.
//
//   vor::jit::Options options;                 // the defaults
//   options.codegen.contract = false;          // no fused steps
//   bool same = options == vor::jit::Options{};
//   if (auto bad = out_of_bounds(options); !bad.empty()) ...   // the field's name
//
// Bounds (numbered as the tests in tests/py/test_options.py):
//   1. lanes: None (stored as 0) or 1 to max_lanes. Wider vectors make no
//      faster code on any CPU (the widest holds 8 doubles) and take the code
//      generator ever longer: 64 lanes compile the 30-op model in about 90
//      ms, 128 in 230 ms, and 65,536 abort the process inside LLVM.
//   2. points, warm_points, hot_points: 0 to max_count (2^53), far beyond
//      the points any process evaluates; a bound keeps the record one that
//      a float, and so every reader of it, holds exactly.
//   3. backend, opt_level, codegen_level, veclib: a member of their
//      enumeration (an archive stores the raw byte).
//   4. cache_dir and device: text without NUL characters (a path or a
//      selector would silently end at the first one).
//   5. threads: 0 (every core) to max_threads, more than any machine this
//      runs on has cores; the pool never starts more workers than asked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vor::jit {

enum class Backend : std::uint8_t { INTERPRET, COMPILE, ADAPT, DEVICE };
enum class Level : std::uint8_t { O0, O1, O2, O3 };
enum class VecLib : std::uint8_t { NONE, AUTO, LIBMVEC };

inline constexpr std::uint32_t max_lanes = 64;
inline constexpr std::uint64_t max_count = std::uint64_t{1} << 53;
inline constexpr std::uint32_t max_threads = 4096;

// How a field shows in Python and which bounds apply.
enum class FieldKind : std::uint8_t {
  choice,  // a member of an enumeration: its value from `least` to `most`
  count,   // an int from `least` to `most`
  width,   // None, stored as 0, or an int from `least` to `most`
  flag,    // a bool
  text,    // a str without NUL characters
};

// One row of the table. `of(record)` is the field of a record (const or
// not); `initial` its default (text: the characters); `codegen`: shown in
// Python after __eq__, as a property of the code-generation settings; `doc`
// the first part of its docstring, which the binding completes with the
// type, bounds and default.
template <class T, class Access>
struct OptionField {
  std::string_view name;
  FieldKind kind;
  Access of;
  T initial;
  bool archived;
  bool codegen;
  std::uint64_t least;
  std::uint64_t most;
  std::string_view doc;
};

// The rows in the Python class's order. Records nest the code-generation
// settings in `codegen` (with the lane width in `codegen.lanes.width_`), as
// archives describe them.
inline constexpr std::tuple option_fields{
    OptionField{"backend",
                FieldKind::choice,
                [](auto& o) -> auto& { return o.backend; },
                Backend::INTERPRET,
                true,
                false,
                0,
                std::to_underlying(Backend::DEVICE),
                "How programs run"},
    OptionField{"points",
                FieldKind::count,
                [](auto& o) -> auto& { return o.points; },
                std::uint64_t{1},
                true,
                false,
                0,
                max_count,
                "Points expected per evaluation, a hint for the compiling back ends: with no lanes "
                "stated and fewer than 8, evaluations of fewer than 8 points run scalar kernels"},
    OptionField{"lanes",
                FieldKind::width,
                [](auto& o) -> auto& { return o.codegen.lanes.width_; },
                std::uint32_t{0},
                true,
                false,
                1,
                max_lanes,
                "Lane width of a compiled kernel, the host's vector width when not stated (None)"},
    OptionField{"warm_points",
                FieldKind::count,
                [](auto& o) -> auto& { return o.warm_points; },
                std::uint64_t{65536},
                true,
                false,
                0,
                max_count,
                "Points evaluated after which ADAPT compiles a first, cheap kernel"},
    OptionField{"hot_points",
                FieldKind::count,
                [](auto& o) -> auto& { return o.hot_points; },
                std::uint64_t{1048576},
                true,
                false,
                0,
                max_count,
                "Points evaluated after which ADAPT compiles its kernel at opt_level"},
    OptionField{"time_passes",
                FieldKind::flag,
                [](auto& o) -> auto& { return o.time_passes; },
                false,
                true,
                false,
                0,
                1,
                "Compiler setting: print the time of each compilation's passes and stages"},
    OptionField{"retain_object",
                FieldKind::flag,
                [](auto& o) -> auto& { return o.retain_object; },
                true,
                true,
                false,
                0,
                1,
                "Compiler setting: keep compiled object code"},
    OptionField{
        "cache_dir",
        FieldKind::text,
        [](auto& o) -> auto& { return o.cache_dir; },
        std::string_view{},
        false,
        false,
        0,
        0,
        "Compiler setting: a folder for compiled code, none when empty; a path that exists but "
        "is not a folder of this user that nobody else may write is refused, a missing one "
        "is created (mode 0700) on first use"},
    OptionField{"device",
                FieldKind::text,
                [](auto& o) -> auto& { return o.device; },
                std::string_view{},
                false,
                false,
                0,
                0,
                "OpenCL device selector"},
    OptionField{"threads",
                FieldKind::count,
                [](auto& o) -> auto& { return o.threads; },
                std::uint32_t{1},
                false,
                false,
                0,
                max_threads,
                "Threads a large batch runs on, 0 for every core this process may run on (its CPU "
                "affinity); the results are the same bits whatever the number"},
    OptionField{"opt_level",
                FieldKind::choice,
                [](auto& o) -> auto& { return o.codegen.opt_level; },
                Level::O2,
                true,
                true,
                0,
                std::to_underlying(Level::O3),
                "Optimisation level of the IR pipeline"},
    OptionField{"codegen_level",
                FieldKind::choice,
                [](auto& o) -> auto& { return o.codegen.codegen_level; },
                Level::O1,
                true,
                true,
                0,
                std::to_underlying(Level::O3),
                "Optimisation level of code generation"},
    OptionField{"slp",
                FieldKind::flag,
                [](auto& o) -> auto& { return o.codegen.slp; },
                false,
                true,
                true,
                0,
                1,
                "Compiler vectorisation switch: LLVM's SLP vectoriser"},
    OptionField{"loop_vectorize",
                FieldKind::flag,
                [](auto& o) -> auto& { return o.codegen.loop_vectorize; },
                false,
                true,
                true,
                0,
                1,
                "Compiler vectorisation switch: LLVM's loop vectoriser"},
    OptionField{"veclib",
                FieldKind::choice,
                [](auto& o) -> auto& { return o.codegen.veclib; },
                VecLib::NONE,
                true,
                true,
                0,
                std::to_underlying(VecLib::LIBMVEC),
                "Vector math library a lane may call"},
    OptionField{"contract",
                FieldKind::flag,
                [](auto& o) -> auto& { return o.codegen.contract; },
                true,
                true,
                true,
                0,
                1,
                "Fuse a multiplication into the addition that uses it"},
};

// Calls f(row) for every row, in order.
template <class F>
constexpr void for_each_option_field(F&& f) {
  std::apply([&](const auto&... row) { (f(row), ...); }, option_fields);
}

// The default of the field `name`, whose table type is T.
template <class T>
consteval T option_default(std::string_view name) {
  T found{};
  int matches = 0;
  for_each_option_field([&](const auto& row) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(row.initial)>, T>) {
      if (row.name == name) {
        found = row.initial;
        ++matches;
      }
    }
  });
  if (matches != 1) throw "option_default: no field of that name and type";
  return found;
}

// Lane width of a compiled kernel; 0 means not stated.
struct Lanes {
  std::uint32_t width_ = option_default<std::uint32_t>("lanes");
  friend bool operator==(const Lanes&, const Lanes&) = default;
};

struct Codegen {
  Lanes lanes;
  Level opt_level = option_default<Level>("opt_level");
  Level codegen_level = option_default<Level>("codegen_level");
  bool slp = option_default<bool>("slp");
  bool loop_vectorize = option_default<bool>("loop_vectorize");
  VecLib veclib = option_default<VecLib>("veclib");
  bool contract = option_default<bool>("contract");
  // Member-wise, as kernel objects compare their settings; records compare
  // through the table (below).
  friend bool operator==(const Codegen&, const Codegen&) = default;
};

struct Options {
  Backend backend = option_default<Backend>("backend");
  std::uint64_t points = option_default<std::uint64_t>("points");
  Codegen codegen;
  std::uint64_t warm_points = option_default<std::uint64_t>("warm_points");
  std::uint64_t hot_points = option_default<std::uint64_t>("hot_points");
  bool time_passes = option_default<bool>("time_passes");
  bool retain_object = option_default<bool>("retain_object");
  std::string cache_dir = std::string(option_default<std::string_view>("cache_dir"));
  std::string device = std::string(option_default<std::string_view>("device"));
  std::uint32_t threads = option_default<std::uint32_t>("threads");
};

// Whether `value` may be held by the field of `row`.
template <class Row, class T>
constexpr bool option_in_bounds(const Row& row, const T& value) {
  switch (row.kind) {
    case FieldKind::choice:
      if constexpr (std::is_enum_v<T>) {
        const auto raw = static_cast<std::uint64_t>(std::to_underlying(value));
        return row.least <= raw && raw <= row.most;
      }
      return false;
    case FieldKind::count:
    case FieldKind::width:
      if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        if (row.kind == FieldKind::width && value == 0) return true;
        return row.least <= value && value <= row.most;
      }
      return false;
    case FieldKind::flag: return true;
    case FieldKind::text:
      if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string_view(value).find('\0') == std::string_view::npos;
      }
      return false;
  }
  return false;
}

// The name of the first field of `options` out of its bounds (of the
// archived fields only, with `archived_only`), or empty when none is.
constexpr std::string_view out_of_bounds(const Options& options, bool archived_only = false) {
  std::string_view bad;
  for_each_option_field([&](const auto& row) {
    if (!bad.empty() || (archived_only && !row.archived)) return;
    if (!option_in_bounds(row, row.of(options))) bad = row.name;
  });
  return bad;
}

// Field-wise: every row of the table.
inline bool operator==(const Options& a, const Options& b) noexcept {
  bool same = true;
  for_each_option_field([&](const auto& row) { same = same && row.of(a) == row.of(b); });
  return same;
}

// Whether programs built under `a` serve `b`: every row but `threads`,
// which decides how many threads run a batch, never what a program or a
// kernel computes (eval/dispatch.hpp), so changing it keeps every program.
inline bool same_programs(const Options& a, const Options& b) noexcept {
  bool same = true;
  for_each_option_field(
      [&](const auto& row) { same = same && (row.name == "threads" || row.of(a) == row.of(b)); });
  return same;
}

}  // namespace vor::jit
