// The Python class _Options: the fields of the options record, the `lanes`
// rules, and field-wise equality. Instances take no attributes beyond these.
#include <optional>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "eval/options.hpp"
#include "python/registration.hpp"

namespace vor::py {

void register_options(pyb::module_& m) {
  using jit::Options;
  pyb::class_<Options> cls(m, "_Options");
  cls.def(pyb::init<>());
  cls.def_readwrite("backend", &Options::backend);
  cls.def_readwrite("points", &Options::points);
  cls.def_property(
      "lanes",
      [](const Options& o) -> std::optional<std::uint32_t> {
        if (o.codegen.lanes.width_ == 0) return std::nullopt;
        return o.codegen.lanes.width_;
      },
      [](Options& o, std::optional<std::uint32_t> width) {
        if (width && *width == 0) throw pyb::value_error("lanes: a stated width is at least 1");
        o.codegen.lanes.width_ = width.value_or(0);
      });
  cls.def_readwrite("warm_points", &Options::warm_points);
  cls.def_readwrite("hot_points", &Options::hot_points);
  cls.def_readwrite("time_passes", &Options::time_passes);
  cls.def_readwrite("retain_object", &Options::retain_object);
  cls.def_readwrite("cache_dir", &Options::cache_dir);
  cls.def_readwrite("device", &Options::device);
  cls.def("__eq__", [](const Options& self, const Options& other) { return self == other; });
  // The code-generation settings live in a nested record; they read and write
  // through properties.
  auto codegen_field = [&cls](const char* name, auto member) {
    using Field = std::remove_cvref_t<decltype(std::declval<jit::Codegen>().*member)>;
    cls.def_property(
        name, [member](const Options& o) { return o.codegen.*member; },
        [member](Options& o, Field value) { o.codegen.*member = value; });
  };
  codegen_field("opt_level", &jit::Codegen::opt_level);
  codegen_field("codegen_level", &jit::Codegen::codegen_level);
  codegen_field("slp", &jit::Codegen::slp);
  codegen_field("loop_vectorize", &jit::Codegen::loop_vectorize);
  codegen_field("veclib", &jit::Codegen::veclib);
  codegen_field("contract", &jit::Codegen::contract);
}

}  // namespace vor::py
