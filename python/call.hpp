// PyCall: an evaluation set up once and run many times. Binding converts the
// point, prepares the program of one kind of result and allocates its result
// blocks; each call re-runs the program into the same blocks, reading the
// point from the array the call holds, so it converts and allocates nothing.
//
//   c = eq.buffer(points)          # (S,) or (S, n) float64 array, held as is
//   points[:] = new_values; c()    # c.value, c.jacobian refreshed in place
//
// A sparse call (JACOBIAN or HESSIAN) makes its Jacobian or Hessian once, at
// binding: a csr_array at one point, the (entries, P) data for a batch. The
// sweep writes the stored entries straight into that data, so every call
// refreshes the same objects in place.
// A call refuses to run (wrong_arity) once its array no longer has the data,
// shape, strides and dtype it was bound with. While the call lives, the array
// that owns the point's memory (the held array, or the array at the end of
// its chain of bases) is pinned by a weak reference, which makes numpy refuse
// to resize it (even with refcheck=False): the memory every run reads, with
// the interpreter lock released or not, is never freed under it. The blocks
// are arrays that do not own their memory, which numpy refuses to resize.
// One call runs at a time: a thread calling while another thread's call runs
// waits for it with the interpreter lock released.
//
// The per-call path is short: the Call type's vectorcall entry (its call
// slot for the first call) goes straight to operator() (no argument
// dispatch), which reuses the program it ran last time while that is still
// the one in the equation's slot under the equation's current options, and
// keeps the interpreter lock for small work. At one point an interpreted
// program runs through the call's own rt::PointSweep (constants written
// once, loads and stores planned), made again only for another program. A
// program replaced in its slot (new options, a record changed in place, a
// kernel installed by the adaptive back end) is picked up by the next call;
// the adaptive back end prepares on every call, as its counts and installs
// need.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "python/blocks.hpp"
#include "python/weighted.hpp"

namespace vor::py {

struct PyCall {
  PyCall(PyEquation& equation,
         pyb::handle x,
         Want want,
         bool sparse,
         pyb::handle p,
         pyb::handle weights = pyb::none(),
         rt::Triangle triangle = rt::Triangle::both);
  void operator()();
  void bind(PyEquation& equation, pyb::handle x, bool sparse, pyb::handle p);
  void bind_weighted(
      PyEquation& equation, pyb::handle x, pyb::handle p, pyb::handle weights, bool sparse);
  // After a weighted Hessian's run: its blocks from the lower cells.
  void spread_weighted();
  // Binds the parameters' array p (an equation with parameters, or a p
  // given) after the point's columns.
  void bind_parameters(PyEquation& equation, pyb::handle p);
  // Refreshes the columns spread from a single point of x or p over every
  // point of the other (the held arrays may have been written since).
  void spread_single_points();
  void bind_first(const rt::SparsePattern& pattern, std::size_t entries);
  void bind_sparse(const rt::SparsePattern& pattern, const rt::HessianLayout* layout);
  // Whether the program run last time is still the one to run: the one in
  // the equation's slot under the equation's current options (never under
  // the adaptive back end, which prepares on every call). The options are
  // compared only when options_write_count moved since they last were.
  bool current();
  // Prepares the program to run and caches what a run needs: its checked
  // column spans, its kernel's entry, whether to release the lock.
  void take_program();

  PyEquation* equation;  // kept alive by `owner`
  pyb::object owner;     // the Python Equation object
  Want want;
  pyb::array x;  // the held point array
  // The layout `point` was converted from. The array may have been resized
  // or reshaped in place since (numpy allows it without a reference check),
  // which would leave the columns pointing into freed or rearranged memory,
  // so every run checks it first.
  const void* bound_data = nullptr;
  std::array<pyb::ssize_t, 2> bound_shape{}, bound_strides{};
  pyb::ssize_t bound_ndim = 0;
  pyb::object pin;  // a weak reference to the array owning the point's memory
  // One call() at a time. Both counts are read and written with the
  // interpreter lock held, which orders them; a call that finds `running`
  // set sleeps on `turn` (await_turn) with the interpreter lock released.
  bool running = false;     // a call() is under way
  std::size_t waiting = 0;  // calls sleeping until it ends
  std::mutex handoff;       // guards the sleep on `turn`
  std::condition_variable turn;
  [[gnu::cold]] void await_turn();
  // The held parameter array (call.p; None without parameters) and its
  // layout when bound, checked on every run like x's.
  pyb::object p = pyb::none();
  const void* p_data = nullptr;
  std::array<pyb::ssize_t, 2> p_shape{}, p_strides{};
  pyb::ssize_t p_ndim = 0;
  pyb::object p_pin;  // as `pin`, for the array owning p's memory
  // Where a single point of x or p is spread over every point of the other:
  // the source of each spread column, and the column (its count values).
  std::vector<std::pair<const double*, double*>> spread_columns;
  PointSet parameter_point;  // p's columns (into `p`), read by `point`
  PointSet point;
  std::optional<Block> value;
  Columns first_columns;                // into `jacobian` (bind_first)
  std::vector<double*> unstored_cells;  // cells of `jacobian` outside the pattern
  std::vector<double> first_scratch;    // directional products only (bind_first)
  std::optional<Block> jacobian;
  std::optional<CompressedColumns> second;
  std::optional<Block> hessian;
  // Sparse calls only: the result object Python sees, and the sweep's columns
  // into its data (the first-order group for JACOBIAN, the second for HESSIAN).
  // `sparse_data` keeps the data alive even if Python swaps the matrix's.
  pyb::object sparse_result, sparse_data;
  Columns sparse_columns;
  // The program the last call ran and what take_program cached for it: the
  // spans of the point's columns and of the blocks' columns (made here,
  // where the call no longer moves: the column lists keep small ones
  // inline) and whether running it releases the interpreter lock
  // (rt::worth_unlocking).
  std::shared_ptr<const rt::PreparedProgram> program;
  std::span<const double* const> inputs;
  rt::OutputSpans outputs;
  // `outputs`' stores at one point; shared, so that a run with the
  // interpreter lock released keeps the plan it started with.
  std::shared_ptr<const std::vector<rt::OutputCopy>> output_copies;
  std::shared_ptr<const lower::Program> copies_for;  // the program they were planned for
  bool unlock = false;

  // Weighted Hessians (want weighted_hessian, bound as Want.HESSIAN with
  // weights): the held weight array (`weights`, refreshable in place like
  // `x`, checked the same way), its columns after the point's in `inputs`,
  // the lower cells when the result is not the lower triangle itself, and
  // the triangle of a sparse result. The weights' columns come after the
  // parameters' in `weighted_inputs`, as the weights are seeds.
  pyb::array weights;
  const void* weights_data = nullptr;
  std::array<pyb::ssize_t, 2> weights_shape{}, weights_strides{};
  pyb::ssize_t weights_ndim = 0;
  pyb::object weights_pin;  // as `pin`, for the array owning the weights' memory
  WeightColumns weight_columns;
  Inputs weighted_inputs;
  std::optional<CompressedColumns> lower_cells;
  pyb::object sparse_jacobian;  // sparse with several outputs: J as a csr_array (or data)
  rt::Triangle triangle = rt::Triangle::both;
  // At one point, interpreted: the sweep set up for the call's columns
  // (rt::PointSweep: its own register file, constants written once, stores
  // planned), which every call runs straight away. Made again only for
  // another program; `point_sweep_runs` says whether the program taken
  // runs it (not when a kernel runs it, the point is a batch or the
  // equation remembers its runs).
  std::optional<rt::PointSweep> point_sweep;
  bool point_sweep_runs = false;
  // options_write_count when `program`'s options last compared equal to the
  // equation's; unchecked after take_program.
  static constexpr std::uint64_t unchecked = ~std::uint64_t{0};
  std::uint64_t options_checked = unchecked;
};

// Binds Equation.buffer.
void bind_buffer(pyb::class_<PyEquation>& cls);

}  // namespace vor::py

VOR_REFUSE_UNCONSTRUCTED(vor::py::PyCall, "bind a Call with Equation.buffer()")
