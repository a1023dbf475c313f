// The option and program enumerations, as native IntEnum classes.
#include <pybind11/native_enum.h>
#include <pybind11/pybind11.h>

#include <cctype>
#include <string>

#include "eval/options.hpp"
#include "eval/want.hpp"
#include "python/registration.hpp"

namespace vor::py {

void register_enums(pyb::module_& m) {
  using jit::Backend, jit::Level, jit::VecLib;
  pyb::native_enum<Backend>(m, "Backend", "enum.IntEnum", "Whether an equation compiles its graph.")
      .value("INTERPRET", Backend::INTERPRET)
      .value("COMPILE", Backend::COMPILE)
      .value("ADAPT", Backend::ADAPT)
      .value("DEVICE", Backend::DEVICE)
      .finalize();
  pyb::native_enum<VecLib>(
      m, "VecLib", "enum.IntEnum", "Which vector math library a lane may call.")
      .value("NONE", VecLib::NONE)
      .value("AUTO", VecLib::AUTO)
      .value("LIBMVEC", VecLib::LIBMVEC)
      .finalize();
  pyb::native_enum<Level>(
      m, "Level", "enum.IntEnum", "LLVM's -O0 to -O3, for the IR pipeline and for codegen.")
      .value("O0", Level::O0)
      .value("O1", Level::O1)
      .value("O2", Level::O2)
      .value("O3", Level::O3)
      .finalize();

  // Member names are the mixed-case want names in upper case; the enum keeps
  // pointers to them, so they live as long as the process.
  static const auto upper_names = [] {
    std::array<std::string, want_count> names;
    for (std::size_t i = 0; i < want_count; ++i) {
      for (char ch : want_names[i]) names[i] += static_cast<char>(std::toupper(ch));
    }
    return names;
  }();
  pyb::native_enum<Want> wants(m, "Want", "enum.IntEnum", "Which blocks a bound call fills.");
  for (std::size_t i = 0; i < want_count; ++i) {
    wants.value(upper_names[i].c_str(), static_cast<Want>(i));
  }
  wants.finalize();
}

}  // namespace vor::py
