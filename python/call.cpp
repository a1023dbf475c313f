#include "python/call.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <format>
#include <span>
#include <string>
#include <vector>

#include "base/refusal.hpp"
#include "python/errors.hpp"
#include "python/points.hpp"
#include "python/pybind_internals.hpp"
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

// numpy's float64 descriptor (a process-wide singleton).
PyObject* float64_descr() {
  static PyObject* const descr = pyb::dtype::of<double>().release().ptr();
  return descr;
}

// Whether `held` still has the layout and dtype it was bound with (numpy's
// fields read directly: this runs on every call). A dtype set in place
// (x.dtype = np.int64) views the same bytes as another type.
bool same_layout(PyObject* held,
                 const void* data,
                 pyb::ssize_t ndim,
                 const std::array<pyb::ssize_t, 2>& shape,
                 const std::array<pyb::ssize_t, 2>& strides) {
  const auto& array = internals::array_fields(held);
  if (array.data != data || array.nd != ndim) return false;
  if (array.descr != float64_descr() &&
      !internals::equivalent_dtypes(array.descr, float64_descr())) {
    return false;
  }
  for (int axis = 0; axis < array.nd; ++axis) {
    const auto k = static_cast<std::size_t>(axis);
    if (array.dimensions[k] != shape[k] || array.strides[k] != strides[k]) return false;
  }
  return true;
}

// A weak reference to the array owning the memory `array` views: `array`
// itself, or the last array of its chain of bases. numpy refuses to resize
// an array that has weak references.
pyb::object pin_memory(pyb::handle array) {
  PyObject* owner = array.ptr();
  for (;;) {
    const auto& fields = internals::array_fields(owner);
    if ((fields.flags & internals::array_owndata) != 0 || fields.base == nullptr ||
        !internals::is_array(fields.base)) {
      break;
    }
    owner = fields.base;
  }
  auto pin = pyb::reinterpret_steal<pyb::object>(PyWeakref_NewRef(owner, nullptr));
  if (!pin) throw pyb::error_already_set();
  return pin;
}

bool same_layout(const PyCall& call) {
  if (!same_layout(
          call.x.ptr(), call.bound_data, call.bound_ndim, call.bound_shape, call.bound_strides)) {
    return false;
  }
  if (call.want == Want::weighted_hessian && !same_layout(call.weights.ptr(),
                                                          call.weights_data,
                                                          call.weights_ndim,
                                                          call.weights_shape,
                                                          call.weights_strides)) {
    return false;
  }
  return call.p_data == nullptr ||
         same_layout(call.p.ptr(), call.p_data, call.p_ndim, call.p_shape, call.p_strides);
}

// The layout of a held array, as same_layout compares it.
void record_layout(const pyb::array& array,
                   const void*& data,
                   pyb::ssize_t& ndim,
                   std::array<pyb::ssize_t, 2>& shape,
                   std::array<pyb::ssize_t, 2>& strides) {
  data = array.data();
  ndim = array.ndim();
  for (pyb::ssize_t axis = 0; axis < ndim; ++axis) {
    shape[static_cast<std::size_t>(axis)] = array.shape(axis);
    strides[static_cast<std::size_t>(axis)] = array.strides(axis);
  }
}

}  // namespace

PyCall::PyCall(PyEquation& eq,
               pyb::handle argument,
               Want kind,
               bool sparse,
               pyb::handle values,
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
    bind_weighted(eq, argument, values, weight_argument, sparse);
  } else {
    bind(eq, argument, sparse, values);
  }
  // Until the first call the blocks read as zeros, never as the allocator's
  // leftovers.
  for (auto* block : {&value, &jacobian, &hessian}) {
    if (*block) (*block)->array[pyb::ellipsis()] = 0.0;
  }
  if (sparse_data) sparse_data[pyb::ellipsis()] = 0.0;
}

void PyCall::bind(PyEquation& eq, pyb::handle argument, bool sparse, pyb::handle values) {
  if (sparse) {
    if (want != Want::jacobian && want != Want::hessian) refuse_sparse_want();
    import_scipy();
  }
  x = checked_array(argument, eq.symbol_count(), &eq.symbol_strings);
  convert_array(point, x, eq.symbol_count(), &eq.symbol_strings);
  record_layout(x, bound_data, bound_ndim, bound_shape, bound_strides);
  pin = pin_memory(x);
  if (eq.parameter_count() > 0 || !values.is_none()) bind_parameters(eq, values);
  if (want == Want::hessian && eq.output_count() != 1) refuse(errc::wrong_column_count);
  const auto program = eq.prepare(want, point.count);
  const auto& sizes = program->program->group_sizes();
  const std::size_t symbols = eq.symbol_count(), count = point.count;
  if (want != Want::gradient) {
    value.emplace(shape_of(eq, {}, point), eq.output_count(), count, Block::unowned);
  }
  if (sparse && want == Want::jacobian) {
    bind_sparse(eq.plan.jacobian().pattern, nullptr);
    return;
  }
  if (want != Want::value) {
    jacobian.emplace(shape_of(eq, {symbols}, point), 0, count, Block::unowned);
    bind_first(eq.plan.jacobian().pattern, sizes[1]);
  }
  if (want != Want::hessian) return;
  if (sparse) {
    const rt::HessianLayout& layout = eq.plan.hessian_layout();
    bind_sparse(layout.pattern, &layout);
    return;
  }
  second.emplace(sizes[2], count);
  hessian.emplace(shape_of(eq, {symbols, symbols}, point), 0, count, Block::unowned);
}

void PyCall::bind_parameters(PyEquation& eq, pyb::handle values) {
  const pyb::tuple& names = eq.parameter_strings;
  const std::size_t rows = eq.parameter_count();
  if (values.is_none()) {
    refuse_with(errc::wrong_arity,
                {{"expected", rows}, {"supplied", std::size_t{0}}},
                "p is missing: " + parameters_note(names));
  }
  pyb::array held;
  try {
    held = checked_array(values, rows, &names);
    convert_array(parameter_point, held, rows, &names, "parameter");
  } catch (DetailedRefusal& refusal) {
    refusal.note += "\nin p: " + parameters_note(names);
    throw;
  }
  // join_parameters spreads a single point over the other's points; every
  // call repeats that from the held arrays, which may have been written.
  std::vector<const double*> sources(point.inputs.begin(), point.inputs.end());
  sources.insert(sources.end(), parameter_point.inputs.begin(), parameter_point.inputs.end());
  join_parameters(point, parameter_point);
  for (std::size_t i = 0; i < point.inputs.size(); ++i) {
    if (point.inputs[i] != sources[i]) {
      spread_columns.emplace_back(sources[i], const_cast<double*>(point.inputs[i]));
    }
  }
  p = held;
  record_layout(held, p_data, p_ndim, p_shape, p_strides);
  p_pin = pin_memory(held);
}

void PyCall::spread_single_points() {
  const std::size_t count = point.count;
  for (const auto& [source, column] : spread_columns) std::fill_n(column, count, *source);
}

// The weighted Hessian's point, weights and blocks: value, the Jacobian
// (written by the sweep: into the dense block as for Want.JACOBIAN, or into
// the data of a csr_array when sparse with several outputs), and H, dense or
// sparse. The sweep writes the lower cells straight into the data of a
// sparse lower triangle; any other H is spread from them after each run.
// Point and weights are converted (and refused) before anything is built.
void PyCall::bind_weighted(PyEquation& eq,
                           pyb::handle argument,
                           pyb::handle values,
                           pyb::handle weight_argument,
                           bool sparse) {
  if (sparse) import_scipy();
  x = checked_array(argument, eq.symbol_count(), &eq.symbol_strings);
  convert_array(point, x, eq.symbol_count(), &eq.symbol_strings);
  record_layout(x, bound_data, bound_ndim, bound_shape, bound_strides);
  pin = pin_memory(x);
  if (eq.parameter_count() > 0 || !values.is_none()) bind_parameters(eq, values);
  // The weights as a held array, converted once like the point, and pinned
  // like it.
  weights = checked_array(weight_argument, eq.output_count(), nullptr);
  weight_columns.convert(eq.output_count(), weights, point.count);
  record_layout(weights, weights_data, weights_ndim, weights_shape, weights_strides);
  weights_pin = pin_memory(weights);
  // The inputs: symbols, parameters, then the weights (seeds 0 .. R-1).
  weighted_inputs.assign(point.inputs.begin(), point.inputs.end());
  weighted_inputs.insert(
      weighted_inputs.end(), weight_columns.columns.begin(), weight_columns.columns.end());
  const auto program = eq.prepare(want, point.count);
  const auto& sizes = program->program->group_sizes();
  const std::size_t symbols = eq.symbol_count(), count = point.count;
  value.emplace(shape_of(eq, {}, point), eq.output_count(), count, Block::unowned);
  const rt::SparsePattern& pattern = eq.plan.jacobian().pattern;
  if (sparse && eq.output_count() != 1) {
    // The Jacobian's entries straight into the data of a csr_array.
    Block data(data_shape(sizes[1], point), sizes[1], count, Block::unowned);
    data.array[pyb::ellipsis()] = 0.0;
    first_columns = std::move(data.columns);
    sparse_jacobian = point.batched ? pyb::object(data.array) : csr(pattern, data.array);
  } else {
    jacobian.emplace(shape_of(eq, {symbols}, point), 0, count, Block::unowned);
    bind_first(pattern, sizes[1]);
  }
  const rt::TriangleLayout& layout = eq.plan.weighted_layout(triangle);
  if (!sparse || triangle != rt::Triangle::lower) lower_cells.emplace(sizes[2], count);
  if (sparse) {
    const std::size_t entries = layout.from.size();
    Block data(data_shape(entries, point), entries, count, Block::unowned);
    sparse_columns = std::move(data.columns);
    sparse_data = data.array;
    sparse_result = point.batched ? sparse_data : csr(layout.pattern, data.array);
    return;
  }
  hessian.emplace(shape_of(eq, {symbols, symbols}, point, false), 0, count, Block::unowned);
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
                    static_cast<double*>(internals::array_data(sparse_data.ptr())),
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
  Block data(data_shape(entries, point), layout ? 0 : entries, point.count, Block::unowned);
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
  if (!jit::same_programs(program->options, eq.options)) return false;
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
  program = eq.prepare(want, point.count);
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
  const rt::Kernel* kernel = rt::kernel_of(*program, point.count);
  unlock = rt::worth_unlocking(*program, point.count);
  point_sweep_runs = point.count == 1 && kernel == nullptr && !eq.remembered;
  if (point_sweep_runs && (!point_sweep || point_sweep->program() != program->program)) {
    point_sweep.emplace(program->program, inputs, outputs);
  }
}

// Sleeps until the call() under way ends (or spuriously: the caller checks
// again). `handoff` is taken before the interpreter lock is released, and
// the call that ends takes it (holding the interpreter lock) to wake the
// sleepers, so its wake-up cannot fall between the two.
void PyCall::await_turn() {
  ++waiting;
  {
    std::unique_lock lock(handoff);
    PyThreadState* const state = PyEval_SaveThread();
    turn.wait(lock);
    lock.unlock();
    PyEval_RestoreThread(state);
  }
  --waiting;
}

void PyCall::operator()() {
  // One run at a time: another thread's may be under way with the
  // interpreter lock released, and it is waited for without the lock.
  while (running) await_turn();
  running = true;
  struct Done {
    PyCall& call;
    ~Done() {  // the interpreter lock is held again here
      call.running = false;
      if (call.waiting != 0) {
        const std::lock_guard lock(call.handoff);
        call.turn.notify_all();
      }
    }
  } done{*this};
  if (!same_layout(*this)) refuse(errc::wrong_arity);
  if (!spread_columns.empty()) spread_single_points();
  if (!current()) take_program();
  PyEquation& eq = *equation;
  const std::size_t count = point.count;
  if (want == Want::weighted_hessian && !weight_columns.repeated.empty()) {
    weight_columns.refresh(count);  // one weight vector for every point, copied again
  }
  InterpreterUnlock lock;
  rt::RunWith with = run_with(eq, want, lock);
  // Only this call uses its sweep (one call at a time), and the sweep holds
  // its program.
  if (point_sweep_runs) with.point_sweep = &*point_sweep;
  if (unlock || eq.remembered) {
    // Copies: another thread may take a program (rewriting the members)
    // while this run has the interpreter lock released.
    const auto held = program;
    const auto copies = output_copies;
    const rt::OutputSpans spans = outputs;
    rt::run_prepared(eq.plan, want, *held, inputs, spans, count, with);
  } else {
    rt::run_prepared(eq.plan, want, *program, inputs, outputs, count, with);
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
or JVP (their direction is not held), and with wrong_arity once the point
array was reshaped, or its dtype changed, in place. A call made while another
thread's call of this Call runs waits for it.)";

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
one before handing it to code that keeps it (an optimiser's history). They do
not own their memory, and while the Call lives numpy refuses to resize the
point array (or the array whose memory it views). Calls from several threads
run one at a time, sharing the point and the blocks.
sparse=True (JACOBIAN and HESSIAN only; a bool) makes call.jacobian or
call.hessian a scipy csr_array built once, whose data every call() refreshes
in place (for a batch, a data array of shape (nnz, n)).
p (keyword only; an equation with parameters needs it): the parameters'
values, an array of shape (P,) or (P, m), held as x is (call.p): write into
it to change the parameters, every call() reads it. One point of x serves
every point of p and one point of p every point of x; otherwise the counts
agree.
Refuses with wrong_arity for a point or p of the wrong shape (a missing p
too, with a note naming the parameters) and with wrong_column_count for
want=HESSIAN on an equation with several outputs.
weights=w (Want.HESSIAN only; an array (outputs,) or (outputs, n)) binds the
weighted Hessian of any number of outputs: call.value, call.jacobian (the
Jacobian; with sparse=True and several outputs a csr_array whose data every
call refreshes) and call.hessian (H = sum_k w_k times the Hessian of output k, dense
(S, S) or with sparse=True a csr_array over hessian_sparsity(None, triangle));
the weight array is held like x (call.weights), so writing into it changes
the weights of the next call(). triangle="lower" or "upper" (sparse Hessians
only) stores one triangle.
The Call keeps the equation alive.)";

[[gnu::cold]] [[noreturn]] void refuse_unbound() {
  throw pyb::type_error("this Call binds nothing: make one with Equation.buffer()");
}

void run_bound(PyCall& call) { call(); }

}  // namespace

void register_call(pyb::module_& m) {
  pyb::class_<PyCall> cls(m, "Call");
  cls.def("__repr__", &repr);
  cls.def(
      "__call__",
      [](pyb::handle self) {
        PyCall* call = pyb::isinstance<PyCall>(self)
                           ? internals::constructed_value<PyCall>(self.ptr())
                           : nullptr;
        if (call == nullptr) refuse_unbound();
        (*call)();
      },
      call_doc);
  // `call()` with no arguments skips the argument dispatch of `__call__`.
  internals::DirectCall<PyCall, &run_bound, &refuse_unbound>::install(cls);
  cls.def_property_readonly(
      "x",
      [](const PyCall& call) { return call.x; },
      (std::string("The held point array, (S,) or (S, n); write into it to move the point.") +
       live_note)
          .c_str());
  cls.def_property_readonly(
      "p",
      [](const PyCall& call) { return call.p; },
      (std::string("The held parameter array, (P,) or (P, m), or None for an equation without "
                   "parameters; write into it to change the parameters: every call() reads it.") +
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
         pyb::handle p,
         pyb::handle weights,
         pyb::handle triangle) {
        return std::make_unique<PyCall>(
            eq, x, want, sparse_flag(sparse), p, weights, triangle_of(triangle));
      },
      pyb::arg("x"),
      pyb::arg_v("want", Want::jacobian, "Want.JACOBIAN"),
      pyb::arg("sparse") = false,
      pyb::kw_only(),
      pyb::arg("p") = pyb::none(),
      pyb::arg("weights") = pyb::none(),
      pyb::arg("triangle") = pyb::none(),
      buffer_doc);
}

}  // namespace vor::py
