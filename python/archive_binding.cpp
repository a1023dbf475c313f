// Equation.save, Equation.verify, Equation.to_bytes, load(), from_bytes(),
// pickling, and equation()'s cache flow.
//
// Every reader and writer goes through the same archive bytes: a path is read
// or written whole, a binary file object gets them through one read() or one
// write() call, and pickling carries them inside the pickle. So the checks
// that guard load() guard every other way in, and nothing is written unless
// the whole archive was built first.
#include "python/archive_binding.hpp"

#include <pybind11/stl/filesystem.h>

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "archive/archive.hpp"
#include "base/refusal.hpp"
#include "python/registration.hpp"

namespace vor::py {
namespace {

namespace fs = std::filesystem;

// Reads, checks and decodes a file with the interpreter lock released: the
// file may be large or slow, and nothing here touches a Python object.
std::expected<rt::SavedEquation, vor::error> read_unlocked(const fs::path& path) {
  pyb::gil_scoped_release unlocked;
  return rt::read_archive(path);
}

// The equation of a validated record: its arena sealed, its Jacobian plan
// present and its Hessian plans when the file holds them; the others (the
// Hessian plans of a file without them, hvp, vjp, jvp, the weighted plans)
// are built again on demand, meeting the same nodes.
std::unique_ptr<PyEquation> rebuild(rt::SavedEquation saved, bool remember) {
  auto equation = std::make_unique<PyEquation>(rt::adopt_arena(saved), std::move(saved.roots));
  equation->plan.adopt_plans(std::move(saved.jacobian), std::move(saved.hessians));
  equation->model_nodes = saved.model_nodes;
  equation->options = std::move(saved.options);
  equation->objects = std::move(saved.objects);
  equation->loaded = true;
  if (remember) equation->remember_runs();
  return equation;
}

pyb::object equation_of(rt::SavedEquation saved, bool remember) {
  return pyb::cast(rebuild(std::move(saved), remember));
}

// The record of `equation`, after building its Jacobian plan if it is missing
// (which appends nodes to the arena the record copies). The Hessian plans are
// written when they exist and left to be built on demand otherwise: one plan
// per output is work and memory no Jacobian or weighted Hessian needs.
rt::SavedEquation saved_of(PyEquation& equation) {
  const rt::JacobianPlan& jacobian = equation.plan.jacobian();
  const std::span<const rt::HessianPlan> hessians = equation.plan.built_hessians();
  return rt::saved_equation(equation.plan.arena(),
                            equation.plan.roots(),
                            jacobian,
                            hessians,
                            equation.options,
                            equation.model_nodes);
}

// The complete archive of `equation`; builds its Jacobian plan.
std::vector<std::byte> archive_of(PyEquation& equation) {
  return rt::archive_bytes(saved_of(equation));
}

pyb::bytes to_bytes(PyEquation& equation) {
  const std::vector<std::byte> bytes = archive_of(equation);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A validated record from any bytes-like object (bytes, bytearray,
// memoryview, a contiguous numpy byte array); anything else is a TypeError.
rt::SavedEquation saved_from_buffer(pyb::handle data) {
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw pyb::error_already_set();
  auto saved = rt::archive_from_bytes(
      std::span(static_cast<const std::byte*>(view.buf), static_cast<std::size_t>(view.len)));
  PyBuffer_Release(&view);
  if (!saved) throw Refusal(saved.error());
  return std::move(*saved);
}

// The bytes of a binary file object's read(): all of it, from where it stands.
rt::SavedEquation saved_from_file(const pyb::object& file) {
  if (!pyb::hasattr(file, "read")) {
    throw pyb::type_error("expected a path (str, bytes, os.PathLike) or a binary file object");
  }
  pyb::object data = file.attr("read")();
  if (!PyObject_CheckBuffer(data.ptr())) {
    throw pyb::type_error("the file object's read() returned " +
                          std::string(pyb::str(pyb::type::handle_of(data).attr("__name__"))) +
                          ", not bytes: open the file in binary mode ('rb')");
  }
  return saved_from_buffer(data);
}

void refuse_unless_matches(const PyEquation& equation, const rt::SavedEquation& saved) {
  const rt::Arena& arena = equation.plan.arena();
  if (!rt::archive_matches(saved,
                           arena.symbols(),
                           arena.nodes(),
                           equation.model_nodes,
                           equation.plan.roots(),
                           arena.parameters())) {
    refuse(errc::archive_mismatch);
  }
}

void save(PyEquation& equation, const fs::path& path) {
  auto written = rt::save_archive(saved_of(equation), path);
  if (!written) throw Refusal(written.error());
}

// The whole archive is built before the file object sees a byte, so a refusal
// never leaves half an archive behind.
void save_to_file(PyEquation& equation, const pyb::object& file) {
  if (!pyb::hasattr(file, "write")) {
    throw pyb::type_error("expected a path (str, bytes, os.PathLike) or a binary file object");
  }
  file.attr("write")(to_bytes(equation));
}

void verify(const PyEquation& equation, const fs::path& path) {
  auto saved = read_unlocked(path);
  if (!saved) throw Refusal(saved.error());
  refuse_unless_matches(equation, *saved);
}

pyb::object load(const fs::path& path, bool remember) {
  auto saved = read_unlocked(path);
  if (!saved) throw Refusal(saved.error());
  return equation_of(std::move(*saved), remember);
}

// Pickling: the state is the archive bytes, whether runs are remembered, the
// instance attributes (the model's __name__, __doc__, ... and the user's own)
// and the options fields archives leave out (a state without `threads`,
// pickled before it existed, keeps its default). Unpickling rebuilds the
// equation as from_bytes() does, so damaged state is refused like a damaged
// file.
pyb::tuple get_state(const pyb::object& self) {
  PyEquation& equation = self.cast<PyEquation&>();
  pyb::dict attributes =
      pyb::hasattr(self, "__dict__") ? pyb::dict(self.attr("__dict__")) : pyb::dict();
  return pyb::make_tuple(to_bytes(equation),
                         equation.remembered != nullptr,
                         attributes,
                         equation.options.cache_dir,
                         equation.options.device,
                         equation.options.threads);
}

std::pair<std::unique_ptr<PyEquation>, pyb::dict> set_state(const pyb::tuple& state) {
  if (state.size() != 5 && state.size() != 6) {
    throw pyb::value_error("Equation: pickled state of another layout");
  }
  auto remember = state[1].cast<bool>();
  auto attributes = state[2].cast<pyb::dict>();
  auto cache_dir = state[3].cast<std::string>();
  auto device = state[4].cast<std::string>();
  jit::Options unarchived;
  if (state.size() == 6) unarchived.threads = state[5].cast<std::uint32_t>();
  if (unarchived.threads > jit::max_threads) {
    throw pyb::value_error("Equation: pickled state of another layout");
  }
  auto equation = rebuild(saved_from_buffer(state[0]), remember);
  equation->options.cache_dir = std::move(cache_dir);
  equation->options.device = std::move(device);
  equation->options.threads = unarchived.threads;
  return {std::move(equation), std::move(attributes)};
}

constexpr const char* save_doc =
    R"(Write the equation to an archive, with its Jacobian and Hessian plans.

path: a file name (str, bytes or os.PathLike), written atomically, or a binary
file object, which gets the whole archive through one write() call. Builds the
Jacobian plan first if it is missing; the Hessian plans are written when
results have built them. Refuses with archive_io
when the file cannot be written; a refused save leaves an earlier file intact.)";

constexpr const char* verify_doc = R"(Check that an archive describes this equation.

path: a file name or a binary file object (read from its current position to
the end). Returns None when the archive holds this equation's symbols, model
nodes and outputs. Refuses with archive_io, bad_archive or archive_corrupt like
load(), and with archive_mismatch for a valid archive of another equation.)";

constexpr const char* to_bytes_doc =
    R"(The equation's archive as bytes, the same bytes save() writes.

Builds the Jacobian plan first if it is missing (the Hessian plans are those
results have built). from_bytes()
rebuilds the equation; pickle and copy.deepcopy go through these bytes.)";

constexpr const char* load_doc = R"(The equation stored in an archive, rebuilt without its model.

path: a file name (str, bytes or os.PathLike) or a binary file object (read
from its current position to the end). remember: remember single-point runs,
as equation(..., remember=True). The result has loaded == True and evaluates to
the same bits as the equation that was saved. Refuses with archive_io (the
file cannot be read), bad_archive (not an archive, or a format this build does
not read) or archive_corrupt (a wrong checksum, a cut or damaged archive).)";

constexpr const char* from_bytes_doc =
    R"(The equation stored in archive bytes (Equation.to_bytes()).

data: bytes or any bytes-like object; remember: as for load(). The same checks
and refusals as load(): bad_archive or archive_corrupt for damaged bytes.)";

}  // namespace

void bind_archive(pyb::class_<PyEquation>& cls) {
  cls.def("save", &save, pyb::arg("path"), save_doc);
  cls.def("save", &save_to_file, pyb::arg("path"));
  cls.def("verify", &verify, pyb::arg("path"), verify_doc);
  cls.def(
      "verify",
      [](const PyEquation& equation, const pyb::object& file) {
        refuse_unless_matches(equation, saved_from_file(file));
      },
      pyb::arg("path"));
  cls.def("to_bytes", &to_bytes, to_bytes_doc);
  cls.def(pyb::pickle(&get_state, &set_state));
}

pyb::object finish_with_cache(rt::ArenaPtr arena,
                              std::vector<NodeId> roots,
                              const fs::path& cache,
                              bool remember) {
  auto saved = read_unlocked(cache);
  auto equation = std::make_unique<PyEquation>(std::move(arena), std::move(roots));
  rt::EvaluationPlan& plan = equation->plan;
  // A file is used only when it is the whole record this equation would
  // write at the stage the file was written: its model, its Jacobian plan and,
  // when the file holds them, its Hessian plans, with every node they
  // appended, compared with the plans built here the way its writer built
  // them (a save() made before any Hessian holds the Jacobian plan alone).
  // So a file whose derivative part was changed behind a repaired checksum,
  // or written by a build that made other plans, is rewritten like any
  // stale one, never adopted. A miss writes every plan.
  const rt::JacobianPlan& jacobian = plan.jacobian();
  if (saved && !saved->hessians.empty()) plan.hessians();
  if (saved && rt::archive_describes(*saved,
                                     plan.arena().symbols(),
                                     plan.arena().nodes(),
                                     equation->model_nodes,
                                     plan.roots(),
                                     jacobian,
                                     plan.built_hessians(),
                                     plan.arena().parameters())) {
    return equation_of(std::move(*saved), remember);  // the fresh equation is dropped
  }
  plan.hessians();
  if (remember) equation->remember_runs();
  // The equation keeps the plans it built. A file that cannot be written
  // costs only the next call's reuse: ignored.
  (void)rt::save_archive(saved_of(*equation), cache);
  return pyb::cast(std::move(equation));
}

void register_load(pyb::module_& m) {
  m.def("load", &load, pyb::arg("path"), pyb::arg("remember") = false, load_doc);
  m.def(
      "load",
      [](const pyb::object& file, bool remember) {
        return equation_of(saved_from_file(file), remember);
      },
      pyb::arg("path"),
      pyb::arg("remember") = false);
  m.def(
      "from_bytes",
      [](pyb::handle data, bool remember) {
        return equation_of(saved_from_buffer(data), remember);
      },
      pyb::arg("data"),
      pyb::arg("remember") = false,
      from_bytes_doc);
}

}  // namespace vor::py
