#include "python/call.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <format>
#include <span>
#include <string>
#include <vector>

#include "base/refusal.hpp"
#include "python/registration.hpp"
#include "python/sparse.hpp"

namespace vor::py {
namespace {

std::string repr(const PyCall& call) {
  auto index = static_cast<std::size_t>(call.want);
  if (call.want == Want::weighted_hessian) index = static_cast<std::size_t>(Want::hessian);
  std::string name = index < want_count ? std::string(want_names[index]) : "?";
  std::ranges::transform(name, name.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return std::format(
      "<vor.Call {} at {} point{}>", name, call.point.count, call.point.count == 1 ? "" : "s");
}

[[gnu::cold]] [[noreturn]] void refuse_sparse_want() {
  throw pyb::value_error("sparse bound calls are made for Want.JACOBIAN and Want.HESSIAN");
}

const Block& present(const std::optional<Block>& block) {
  if (!block) refuse(errc::wrong_column_count);
  return *block;
}

// Whether `array` still has the layout a call was bound with (numpy's
// fields read directly: this runs on every call).
bool same_layout(const PyCall& call) {
  if (call.want == Want::weighted_hessian) {
    const auto* held = pyb::detail::array_proxy(call.weights.ptr());
    if (held->data != call.weights_data || held->nd < 1 || held->nd > 2 ||
        held->dimensions[0] != call.weights_shape[0] ||
        (held->nd == 2 ? held->dimensions[1] : 0) != call.weights_shape[1]) {
      return false;
    }
  }
  const auto* array = pyb::detail::array_proxy(call.x.ptr());
  if (array->data != call.bound_data || array->nd != call.bound_ndim) return false;
  for (int axis = 0; axis < array->nd; ++axis) {
    const auto k = static_cast<std::size_t>(axis);
    if (array->dimensions[k] != call.bound_shape[k] || array->strides[k] != call.bound_strides[k]) {
      return false;
    }
  }
  return true;
}

}  // namespace

PyCall::PyCall(PyEquation& eq,
               pyb::handle argument,
               Want kind,
               bool sparse,
               pyb::handle weight_argument,
               rt::Triangle triangle_argument)
    : equation(&eq),
      owner(pyb::cast(&eq, pyb::return_value_policy::reference)),
      want(kind),
      triangle(triangle_argument) {
  if (triangle != rt::Triangle::both && !(sparse && want == Want::hessian)) {
    throw pyb::value_error("triangle applies to sparse Hessians (Want.HESSIAN, sparse=True)");
  }
  if (!weight_argument.is_none()) {
    if (want != Want::hessian) {
      throw pyb::value_error("weights are bound for Want.HESSIAN alone");
    }
    want = Want::weighted_hessian;
    bind_weighted(eq, argument, weight_argument, sparse);
  } else {
    bind(eq, argument, sparse);
  }
  // Until the first call the blocks read as zeros, never as the allocator's
  // leftovers.
  for (auto* block : {&value, &jacobian, &hessian}) {
    if (*block) (*block)->array[pyb::ellipsis()] = 0.0;
  }
  if (sparse_data) sparse_data[pyb::ellipsis()] = 0.0;
}

void PyCall::bind(PyEquation& eq, pyb::handle argument, bool sparse) {
  if (sparse) {
    if (want != Want::jacobian && want != Want::hessian) refuse_sparse_want();
    import_scipy();
  }
  x = checked_array(argument, eq.symbol_count(), &eq.symbol_strings);
  convert_array(point, x, eq.symbol_count(), &eq.symbol_strings);
  const auto& array = x;
  bound_data = array.data();
  bound_ndim = array.ndim();
  for (pyb::ssize_t axis = 0; axis < bound_ndim; ++axis) {
    bound_shape[static_cast<std::size_t>(axis)] = array.shape(axis);
    bound_strides[static_cast<std::size_t>(axis)] = array.strides(axis);
  }
  if (want == Want::hessian && eq.output_count() != 1) refuse(errc::wrong_column_count);
  const auto program = eq.prepare(want);
  const auto& sizes = program->program->group_sizes();
  const std::size_t symbols = eq.symbol_count(), count = point.count;
  if (want != Want::gradient) value.emplace(shape_of(eq, {}, point), eq.output_count(), count);
  if (sparse && want == Want::jacobian) {
    bind_sparse(eq.plan.jacobian().pattern, nullptr);
    return;
  }
  if (want != Want::value) {
    jacobian.emplace(shape_of(eq, {symbols}, point), 0, count);
    bind_first(eq.plan.jacobian().pattern, sizes[1]);
  }
  if (want != Want::hessian) return;
  if (sparse) {
    const rt::HessianLayout& layout = eq.plan.hessian_layout();
    bind_sparse(layout.pattern, &layout);
    return;
  }
  second.emplace(sizes[2], count);
  hessian.emplace(shape_of(eq, {symbols, symbols}, point), 0, count);
}

// The weighted Hessian's point, weights and blocks: value, the Jacobian
// (written by the sweep: into the dense block as for Want.JACOBIAN, or into
// the data of a csr_array when sparse with several outputs), and H, dense or
// sparse. The sweep writes the lower cells straight into the data of a
// sparse lower triangle; any other H is spread from them after each run.
// Point and weights are converted (and refused) before anything is built.
void PyCall::bind_weighted(PyEquation& eq,
                           pyb::handle argument,
                           pyb::handle weight_argument,
                           bool sparse) {
  if (sparse) import_scipy();
  x = checked_array(argument, eq.symbol_count(), &eq.symbol_strings);
  convert_array(point, x, eq.symbol_count(), &eq.symbol_strings);
  bound_data = x.data();
  bound_ndim = x.ndim();
  for (pyb::ssize_t axis = 0; axis < bound_ndim; ++axis) {
    bound_shape[static_cast<std::size_t>(axis)] = x.shape(axis);
    bound_strides[static_cast<std::size_t>(axis)] = x.strides(axis);
  }
  // The weights as a held array, converted once like the point.
  weights = checked_array(weight_argument, eq.output_count(), nullptr);
  weight_columns.convert(eq, weights, point.count);
  weights_data = weights.data();
  weights_shape = {weights.shape(0), weights.ndim() == 2 ? weights.shape(1) : 0};
  weighted_inputs.assign(point.inputs.begin(), point.inputs.end());
  weighted_inputs.insert(
      weighted_inputs.end(), weight_columns.columns.begin(), weight_columns.columns.end());
  const auto program = eq.prepare(want);
  const auto& sizes = program->program->group_sizes();
  const std::size_t symbols = eq.symbol_count(), count = point.count;
  value.emplace(shape_of(eq, {}, point), eq.output_count(), count);
  const rt::SparsePattern& pattern = eq.plan.jacobian().pattern;
  if (sparse && eq.output_count() != 1) {
    // The Jacobian's entries straight into the data of a csr_array.
    Block data(data_shape(sizes[1], point), sizes[1], count);
    data.array[pyb::ellipsis()] = 0.0;
    first_columns = std::move(data.columns);
    sparse_jacobian = point.batched ? pyb::object(data.array) : csr(pattern, data.array);
  } else {
    jacobian.emplace(shape_of(eq, {symbols}, point), 0, count);
    bind_first(pattern, sizes[1]);
  }
  const rt::TriangleLayout& layout = eq.plan.weighted_layout(triangle);
  if (!sparse || triangle != rt::Triangle::lower) lower_cells.emplace(sizes[2], count);
  if (sparse) {
    const std::size_t entries = layout.from.size();
    Block data(data_shape(entries, point), entries, count);
    sparse_columns = std::move(data.columns);
    sparse_data = data.array;
    sparse_result = point.batched ? sparse_data : csr(layout.pattern, data.array);
    return;
  }
  hessian.emplace(shape_of(eq, {symbols, symbols}, point, false), 0, count);
}

void PyCall::spread_weighted() {
  PyEquation& eq = *equation;
  if (!lower_cells) return;
  if (hessian) {
    scatter_symmetric(eq.plan.weighted_hessian().lower,
                      span(lower_cells->columns),
                      hessian->array.mutable_data(),
                      point.count);
  } else {
    gather_triangle(eq.plan.weighted_layout(triangle),
                    span(lower_cells->columns),
                    reinterpret_cast<double*>(pyb::detail::array_proxy(sparse_data.ptr())->data),
                    point.count);
  }
}

// The first-order columns straight into the dense Jacobian block: stored
// entry k is cell (row, col[k]), so the sweep writes the block itself and
// nothing is spread afterwards. The cells outside the pattern are zeroed
// after every run (as a spread would), so the whole block is the result.
// A directional product's first group is not the Jacobian's entries: such a
// call only binds (it refuses to run, its direction not being held), so its
// columns get a scratch buffer of the program's size.
void PyCall::bind_first(const rt::SparsePattern& pattern, std::size_t entries) {
  const std::size_t count = point.count, columns = pattern.columns;
  if (pattern.col.size() != entries) {
    first_scratch.assign(entries * count, 0.0);
    for (std::size_t j = 0; j < entries; ++j)
      first_columns.push_back(first_scratch.data() + j * count);
    return;
  }
  double* dense = jacobian->array.mutable_data();
  std::vector<bool> stored((pattern.rowptr.size() - 1) * columns, false);
  for (std::size_t row = 0; row + 1 < pattern.rowptr.size(); ++row) {
    for (std::size_t k = pattern.rowptr[row]; k < pattern.rowptr[row + 1]; ++k) {
      const std::size_t cell = row * columns + pattern.col[k];
      first_columns.push_back(dense + cell * count);
      stored[cell] = true;
    }
  }
  for (std::size_t cell = 0; cell < stored.size(); ++cell) {
    if (!stored[cell]) unstored_cells.push_back(dense + cell * count);
  }
}

// The sparse result and the columns into its data: entry k is column k of
// the Jacobian, or compressed cell layout->cell[k] of the Hessian.
void PyCall::bind_sparse(const rt::SparsePattern& pattern, const rt::HessianLayout* layout) {
  const std::size_t entries = pattern.col.size();
  Block data(data_shape(entries, point), layout ? 0 : entries, point.count);
  sparse_columns = layout ? hessian_columns(*layout, data.array.mutable_data(), point.count)
                          : std::move(data.columns);
  sparse_data = data.array;
  sparse_result = point.batched ? sparse_data : csr(pattern, data.array);
}

bool PyCall::current() {
  const PyEquation& eq = *equation;
  if (!program || eq.options.backend == jit::Backend::ADAPT ||
      eq.plan.slot(want).program != program) {
    return false;
  }
  const std::uint64_t writes = options_write_count.load(std::memory_order_relaxed);
  if (writes == options_checked) return true;
  if (!(program->options == eq.options)) return false;
  options_checked = writes;
  return true;
}

void PyCall::take_program() {
  PyEquation& eq = *equation;
  auto columns = [](const auto& block) {
    return block ? span(block->columns) : std::span<double* const>{};
  };
  outputs = {columns(value), span(first_columns), columns(second)};
  if (sparse_result) {
    (want == Want::jacobian ? outputs.first : outputs.second) = span(sparse_columns);
  }
  inputs = point.columns();
  if (want == Want::weighted_hessian) {
    if (lower_cells) outputs.second = span(lower_cells->columns);
    inputs = {weighted_inputs.data(), weighted_inputs.size()};
  }
  options_checked = unchecked;
  program = eq.prepare(want);
  rt::check_columns(*program, inputs.size(), outputs);
  if (point.count == 1) {
    // The plan depends on the program and the call's columns alone, and the
    // columns stay: planned again only for another program (the adaptive
    // back end takes a program on every call, mostly the same one).
    if (copies_for != program->program) {
      output_copies = std::make_shared<const std::vector<rt::OutputCopy>>(
          rt::plan_output_copies(*program->program, outputs));
      copies_for = program->program;
    }
    outputs.copies = *output_copies;
  }
  const rt::Kernel* kernel = rt::kernel_of(*program);
  entry = kernel != nullptr && point.count > 0 ? kernel->entry : nullptr;
  unlock = worth_unlocking(*program, point.count);
}

void PyCall::operator()() {
  if (!same_layout(*this)) refuse(errc::wrong_arity);
  if (!current()) take_program();
  PyEquation& eq = *equation;
  const std::size_t count = point.count;
  if (want == Want::weighted_hessian && !weight_columns.repeated.empty()) {
    weight_columns.refresh(count);  // one weight vector for every point, copied again
  }
  if (count == 1 && eq.remembered) {
    // Copies: another thread may take a program (rewriting the members)
    // while this run has the interpreter lock released.
    const auto held = program;
    const auto copies = output_copies;
    const rt::OutputSpans spans = outputs;
    run_program(eq, *held, want, inputs, count, spans);
  } else {
    if (entry != nullptr && !unlock) {
      entry(
          inputs.data(), outputs.value.data(), outputs.first.data(), outputs.second.data(), count);
    } else if (unlock) {
      const auto held = program;  // copies, as above
      const auto copies = output_copies;
      const rt::OutputSpans spans = outputs;
      pyb::gil_scoped_release unlocked;
      rt::execute(*held, inputs, spans, count);
    } else {
      rt::execute(*program, inputs, outputs, count);
    }
    eq.plan.count_points(want, count);
  }
  for (double* cell : unstored_cells) std::fill_n(cell, count, 0.0);
  if (want == Want::weighted_hessian) {
    spread_weighted();
  } else if (hessian) {
    rt::scatter_hessian(eq.plan.hessians().front(),
                        eq.symbol_count(),
                        span(second->columns),
                        hessian->array.mutable_data(),
                        count);
  }
}

namespace {

// A Call's blocks and held point are views into this process's memory, tied
// to one equation object: a copy could not stay live. Pickle the equation and
// bind again instead.
[[noreturn]] void refuse_copy(const PyCall&) {
  throw pyb::type_error(
      "cannot pickle or copy a Call: its blocks are live arrays of this process; "
      "pickle the Equation and bind a new Call with Equation.buffer()");
}

constexpr const char* call_doc = R"(Evaluate at the held point, overwriting the blocks in place.

Returns None; read the results from value, jacobian and hessian. Allocates
nothing. Refuses with wrong_column_count for a call bound with Want.HVP, VJP
or JVP (their direction is not held).)";

constexpr const char* live_note = R"(

The array is the call's own and live: every call() overwrites it. Copy it
(np.array(call.jacobian)) to keep a result beyond the next call.)";

constexpr const char* buffer_doc = R"(Bind a point for repeated evaluation: a Call.

x: an array of shape (S,) (one point) or (S, n) (n points), S = arity. A
C-contiguous float64 numpy array is held as is, so writing into it (or into
call.x) moves the point; anything else is converted to a new array once. want:
which program runs and which blocks exist (Want.VALUE: value; JACOBIAN: value,
jacobian; HESSIAN: value, jacobian (the gradient), hessian; GRADIENT: jacobian).
Blocks have the shapes of the evaluation methods and read as zeros until the
first call(). The blocks are live arrays, overwritten by every call(): copy
one before handing it to code that keeps it (an optimiser's history).
sparse=True (JACOBIAN and HESSIAN only; a bool) makes call.jacobian or
call.hessian a scipy csr_array built once, whose data every call() refreshes
in place (for a batch, a data array of shape (nnz, n)).
Refuses with wrong_arity for a point of the wrong shape and with
wrong_column_count for want=HESSIAN on an equation with several outputs.
weights=w (Want.HESSIAN only; an array (outputs,) or (outputs, n)) binds the
weighted Hessian of any number of outputs: call.value, call.jacobian (the
Jacobian; with sparse=True and several outputs a csr_array whose data every
call refreshes) and call.hessian (H = sum_k w_k times the Hessian of output k, dense
(S, S) or with sparse=True a csr_array over hessian_sparsity(None, triangle));
the weight array is held like x (call.weights), so writing into it changes
the weights of the next call(). triangle="lower" or "upper" (sparse Hessians
only) stores one triangle.
The Call keeps the equation alive.)";

// The bound `__call__` method, for the calls the entries below hand over.
PyObject* dispatched_call = nullptr;

// Where a Call instance keeps its vectorcall entry and its PyCall: fields
// appended to pybind11's instance layout when the type is registered
// (before any instance exists). Instances start with them null, which makes
// Python use the call slot; the slot's first run of a Call that binds
// something sets both.
struct Direct {
  vectorcallfunc entry = nullptr;
  PyCall* call = nullptr;
};
Py_ssize_t direct_offset = 0;

Direct& direct(PyObject* self) {
  return *reinterpret_cast<Direct*>(reinterpret_cast<char*>(self) + direct_offset);
}

PyObject* vector_entry(PyObject* self, PyObject* const* args, std::size_t flags, PyObject* names);

// The PyCall of a Call instance, or null for one made by `Call.__new__`
// (no holder: nothing is bound).
PyCall* held(PyObject* self) {
  const auto holder = reinterpret_cast<pyb::detail::instance*>(self)->get_value_and_holder();
  return holder.holder_constructed() ? holder.value_ptr<PyCall>() : nullptr;
}

[[gnu::cold]] [[noreturn]] void refuse_unbound() {
  throw pyb::type_error("this Call binds nothing: make one with Equation.buffer()");
}

// Runs `call` (null: an instance that binds nothing), translating C++
// exceptions as a pybind11 method would.
PyObject* run(PyCall* call) {
  try {
    if (call == nullptr) refuse_unbound();
    (*call)();
  } catch (...) {
    pyb::detail::try_translate_exceptions();
    return nullptr;
  }
  Py_RETURN_NONE;
}

// The Call type's call slot: `call()` with no arguments runs it directly,
// skipping the argument dispatch of the bound `__call__` method, and
// installs the vectorcall entry for the next calls (on a Call that binds
// something); a call with arguments goes through that method, so it
// refuses exactly as the method does.
PyObject* call_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) == 0 && (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0)) {
    PyCall* call = held(self);
    if (call != nullptr) direct(self) = {&vector_entry, call};
    return run(call);
  }
  const Py_ssize_t count = PyTuple_GET_SIZE(args);
  PyObject* all = PyTuple_New(count + 1);
  if (all == nullptr) return nullptr;
  PyTuple_SET_ITEM(all, 0, Py_NewRef(self));
  for (Py_ssize_t k = 0; k < count; ++k) {
    PyTuple_SET_ITEM(all, k + 1, Py_NewRef(PyTuple_GET_ITEM(args, k)));
  }
  PyObject* result = PyObject_Call(dispatched_call, all, kwargs);
  Py_DECREF(all);
  return result;
}

// The vectorcall entry (PEP 590): the same as the slot without the
// argument tuple and the interpreter's recursion check. A call with
// arguments goes to the `__call__` method with `self` in front (copying
// the arguments: that call refuses anyway).
PyObject* vector_entry(PyObject* self, PyObject* const* args, std::size_t flags, PyObject* names) {
  const Py_ssize_t count = PyVectorcall_NARGS(flags);
  if (count == 0 && names == nullptr) return run(direct(self).call);
  const Py_ssize_t total = count + (names ? PyTuple_GET_SIZE(names) : 0);
  std::vector<PyObject*> all{self};
  all.insert(all.end(), args, args + total);
  return PyObject_Vectorcall(
      dispatched_call, all.data(), static_cast<std::size_t>(count) + 1, names);
}

}  // namespace

void register_call(pyb::module_& m) {
  pyb::class_<PyCall> cls(m, "Call");
  cls.def("__repr__", &repr);
  cls.def(
      "__call__",
      [](pyb::handle self) {
        PyCall* call = pyb::isinstance<PyCall>(self) ? held(self.ptr()) : nullptr;
        if (call == nullptr) refuse_unbound();
        (*call)();
      },
      call_doc);
  // Defining `__call__` made the type's call slot the generic one that looks
  // the method up and dispatches its arguments; the direct slot replaces it.
  // `Call.__call__` stays the documented method (and a subclass's slot the
  // generic one). The method object lives as long as the type: never freed.
  dispatched_call = pyb::getattr(cls, "__call__").release().ptr();
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_call = &call_slot;
  // The Direct fields, after pybind11's instance (no instance exists yet;
  // subclasses are laid out after them).
  direct_offset = type->tp_basicsize;
  type->tp_basicsize += static_cast<Py_ssize_t>(sizeof(Direct));
  type->tp_vectorcall_offset = direct_offset + offsetof(Direct, entry);
  type->tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
  PyType_Modified(type);
  cls.def_property_readonly(
      "x",
      [](const PyCall& call) { return call.x; },
      (std::string("The held point array, (S,) or (S, n); write into it to move the point.") +
       live_note)
          .c_str());
  cls.def_property_readonly(
      "value",
      [](const PyCall& call) -> pyb::object {
        const Block& block = present(call.value);
        if (block.array.ndim() == 0) return pyb::float_(*block.array.data());
        return block.array;
      },
      (std::string("The value block: a float for one output at one point, else an array of "
                   "shape (outputs,), (n,) or (outputs, n). Refuses with wrong_column_count for "
                   "Want.GRADIENT.") +
       live_note)
          .c_str());
  cls.def_property_readonly(
      "jacobian",
      [](const PyCall& call) -> pyb::object {
        if (call.sparse_result && call.want == Want::jacobian) return call.sparse_result;
        if (call.sparse_jacobian) return call.sparse_jacobian;
        return present(call.jacobian).array;
      },
      (std::string(
           "The Jacobian block: (S,) or (outputs, S), with a trailing points axis for a "
           "batch; bound with sparse=True, a scipy csr_array (outputs, S) whose data "
           "every call refreshes in place. Refuses with wrong_column_count for Want.VALUE.") +
       live_note)
          .c_str());
  cls.def_property_readonly(
      "hessian",
      [](const PyCall& call) -> pyb::object {
        if (call.sparse_result && call.want != Want::jacobian) return call.sparse_result;
        return present(call.hessian).array;
      },
      (std::string("The Hessian block of the one output: (S, S), or (S, S, n) for a batch. "
                   "Bound with sparse=True, a scipy csr_array (S, S) whose data every call "
                   "refreshes in place. Refuses with wrong_column_count unless bound with "
                   "Want.HESSIAN.") +
       live_note)
          .c_str());
  cls.def_property_readonly(
      "weights",
      [](const PyCall& call) -> pyb::object {
        if (call.want != Want::weighted_hessian) return pyb::none();
        return call.weights;
      },
      (std::string("The held weight array of a weighted Hessian, (outputs,) or (outputs, n); "
                   "write into it to change the weights. None for a call bound without "
                   "weights.") +
       live_note)
          .c_str());
  cls.def(
      "__reduce_ex__",
      [](const PyCall& call, int) { refuse_copy(call); },
      pyb::arg("protocol"),
      "Refuses with TypeError: a Call cannot be pickled or copied.");
  cls.def("__copy__", &refuse_copy, "Refuses with TypeError: a Call cannot be copied.");
  cls.def(
      "__deepcopy__",
      [](const PyCall& call, pyb::handle) { refuse_copy(call); },
      pyb::arg("memo"),
      "Refuses with TypeError: a Call cannot be copied.");
}

void bind_buffer(pyb::class_<PyEquation>& cls) {
  cls.def(
      "buffer",
      [](PyEquation& eq,
         pyb::handle x,
         Want want,
         pyb::handle sparse,
         pyb::handle weights,
         pyb::handle triangle) {
        return PyCall(eq, x, want, sparse_flag(sparse), weights, triangle_of(triangle));
      },
      pyb::arg("x"),
      pyb::arg_v("want", Want::jacobian, "Want.JACOBIAN"),
      pyb::arg("sparse") = false,
      pyb::kw_only(),
      pyb::arg("weights") = pyb::none(),
      pyb::arg("triangle") = pyb::none(),
      buffer_doc);
}

}  // namespace vor::py
