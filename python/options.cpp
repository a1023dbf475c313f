// The Python class _Options: the fields of the options record, the `lanes`
// rules, and field-wise equality. Instances take no attributes beyond these.
#include "eval/options.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>

#include "python/equation.hpp"
#include "python/registration.hpp"

namespace vor::py {

// Builds the Python class by attaching one getter and setter pair per field to `cls`. Most pairs
// come from `field` or `codegen_field`, which differ only in the record they select and both end
// in `field_of`. `lanes` is bound by hand, because its stored number and its Python value differ.
// Each setter stores first and then counts the write.
void register_options(pyb::module_& m) {
  using jit::Options;
  pyb::class_<Options> cls(m, "_Options");
  m.attr("Options") = cls;  // the same class under its public name
  cls.def(pyb::init<>(), "A record with the default options.");
  // A field of the record `part` picks (the options, or their nested
  // code-generation settings) as a property. Every setter counts its write
  // (count_options_write), so that a bound call notices a record changed in
  // place.
  auto field_of = [&cls](auto part, const char* name, auto member, const char* doc) {
    using Field = std::remove_cvref_t<decltype(part(std::declval<Options&>()).*member)>;
    // Both accessors copy `part` and `member`, since Python calls them long after this function
    // has returned. pybind11 converts the argument to `Field` before the setter body runs, so a
    // value of the wrong type raises TypeError with nothing stored or counted.
    cls.def_property(
        name,
        [part, member](const Options& o) { return part(o).*member; },
        [part, member](Options& o, Field value) {
          part(o).*member = std::move(value);
          // Nothing is compared, so assigning the value a field already holds counts as a write
          // too.
          count_options_write();
        },
        doc);
  };
  // The `auto&` return type is needed: it yields the record itself, const for the getter and
  // mutable for the setter. Plain `auto` would yield a copy, which a write could not get past.
  auto field = [&](const char* name, auto member, const char* doc) {
    field_of([](auto& o) -> auto& { return o; }, name, member, doc);
  };
  auto codegen_field = [&](const char* name, auto member, const char* doc) {
    field_of([](auto& o) -> auto& { return o.codegen; }, name, member, doc);
  };
  field("backend", &Options::backend, "How programs run (a Backend member; INTERPRET by default).");
  field("points",
        &Options::points,
        "Points expected per evaluation, for a compiling back end (an int >= 0; 1).");
  cls.def_property(
      "lanes",
      [](const Options& o) -> std::optional<std::uint32_t> {
        if (o.codegen.lanes.width_ == 0) return std::nullopt;
        return o.codegen.lanes.width_;
      },
      [](Options& o, std::optional<std::uint32_t> width) {
        // Zero is the stored form of None, so a stated 0 would read back as None. Setting 4 stores
        // 4, None stores 0, and 0 raises before the record or the write count changes.
        if (width && *width == 0) throw pyb::value_error("lanes: a stated width is at least 1");
        o.codegen.lanes.width_ = width.value_or(0);
        count_options_write();
      },
      "Lane width of a compiled kernel: None (not stated) or an int >= 1; 0 raises ValueError.");
  field("warm_points",
        &Options::warm_points,
        "Batch size (points) at which ADAPT starts compiling (an int; 65536).");
  field("hot_points",
        &Options::hot_points,
        "Batch size (points) at which ADAPT waits for its kernel (an int; 1048576).");
  field("time_passes",
        &Options::time_passes,
        "Compiler setting: time the optimisation passes (a bool; False).");
  field("retain_object",
        &Options::retain_object,
        "Compiler setting: keep compiled object code (a bool; True).");
  field("cache_dir",
        &Options::cache_dir,
        "Compiler setting: a directory for compiled code (a str; empty). Not archived.");
  field("device", &Options::device, "OpenCL device selector (a str; empty). Not archived.");
  // pybind11 sets `__hash__` to None on a class given `__eq__` alone, so instances cannot be dict
  // keys or set members.
  cls.def(
      "__eq__",
      [](const Options& self, const Options& other) { return self == other; },
      "Field-wise equality.");
  // Member pointers of jit::Codegen need `codegen_field`, though Python sees these properties
  // directly on the options object.
  codegen_field("opt_level",
                &jit::Codegen::opt_level,
                "Optimisation level of the IR pipeline (a Level member; O2).");
  codegen_field("codegen_level",
                &jit::Codegen::codegen_level,
                "Optimisation level of code generation (a Level member; O1).");
  codegen_field("slp", &jit::Codegen::slp, "Compiler vectorisation switch (a bool; False).");
  codegen_field("loop_vectorize",
                &jit::Codegen::loop_vectorize,
                "Compiler vectorisation switch (a bool; False).");
  codegen_field("veclib",
                &jit::Codegen::veclib,
                "Vector math library a lane may call (a VecLib member; NONE).");
  codegen_field("contract",
                &jit::Codegen::contract,
                "Fuse a multiplication into the addition that uses it (a bool; True).");
}

}  // namespace vor::py
