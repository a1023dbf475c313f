// The per-equation options record: how programs are executed and with which
// code-generation settings. `codegen.contract` (fused multiply-add steps)
// and `backend` always change behaviour; the code-generation fields, the
// thresholds and `cache_dir` matter in builds with the code generator
// (docs/jit.md says what each does); `device` is stored, compared and carried.
//
//   vor::jit::Options options;                 // the defaults
//   options.codegen.contract = false;          // no fused steps
//   bool same = options == vor::jit::Options{};
#pragma once

#include <cstdint>
#include <string>

namespace vor::jit {

enum class Backend : std::uint8_t { INTERPRET, COMPILE, ADAPT, DEVICE };
enum class Level : std::uint8_t { O0, O1, O2, O3 };
enum class VecLib : std::uint8_t { NONE, AUTO, LIBMVEC };

// Lane width of a compiled kernel; 0 means not stated.
struct Lanes {
  std::uint32_t width_ = 0;
  friend bool operator==(const Lanes&, const Lanes&) = default;
};

struct Codegen {
  Lanes lanes;
  Level opt_level = Level::O2;
  Level codegen_level = Level::O1;
  bool slp = false;
  bool loop_vectorize = false;
  VecLib veclib = VecLib::NONE;
  bool contract = true;
  friend bool operator==(const Codegen&, const Codegen&) = default;
};

struct Options {
  Backend backend = Backend::INTERPRET;
  std::uint64_t points = 1;
  Codegen codegen;
  std::uint64_t warm_points = 65536;
  std::uint64_t hot_points = 1048576;
  bool time_passes = false;
  bool retain_object = true;
  std::string cache_dir;
  std::string device;
  friend bool operator==(const Options&, const Options&) = default;
};

}  // namespace vor::jit
