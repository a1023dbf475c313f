// One-point columns: the output columns one kind of result needs at a single
// point, kept by the equation between evaluations. A one-shot evaluation at
// one point runs its program into a set of these columns, then returns
// arrays that view the cells in place where a result is a group's cells as
// they stand (values, products, a sparse result's data, a Jacobian whose
// pattern stores every entry), copies of them while the set must stay free
// (invariant 5), and spreads the rest from them. So it builds no
// column-pointer table and no scratch of its own: the tables are made once,
// and the sweep or kernel writes the same warm memory on every call, as a
// bound call's does.
//
// Layout: the cells of the three groups back to back (value, first, second),
// one double each, in a buffer owned by a Python object (`owner`), and one
// pointer per column into them. Column j of a group is cell j of that group,
// except the second group of a one-output Hessian program, whose columns
// follow the equation's sparse Hessian layout: column layout.cell[k] is cell
// k, so the cells are the data of the sparse Hessian, in order. The input
// columns point into the packed point read last (no copy).
//
// Invariants:
//   1. A set is valid for exactly one Program (`program`, held so its address
//      cannot be reused). Another program (new options, a program built anew)
//      makes it anew when it is next lent; a kernel installed beside the same
//      program keeps it, its groups being the same.
//   2. A set is lent only while nothing but the set refers to its owner (it
//      is free): an array viewing the cells holds the owner, so the cells of
//      a live result are never written again. A kind of result keeps up to
//      `kept_one_point_sets` sets: one for a loop that drops each result
//      before the next call, more for one that keeps the previous results
//      (`r = eq.hessian(x, sparse=True)` holds the last result while the next
//      is computed). When every kept set is in use the evaluation gets a set
//      of its own, made for it and not kept.
//   3. Only one evaluation uses a set at a time. Lending moves the set out of
//      its slot (the interpreter lock is held), so an evaluation on another
//      thread, while the first runs with the lock released, finds the slot
//      empty and makes a set there; the first set given back fills the slot
//      again, a later one is dropped.
//   4. Every run writes every output column (the programs store each output
//      on every run), so the cells a set is lent with never show through.
//   5. Results view the cells of a kept set only while another kept slot
//      stays free or empty (OnePointLease::shares); otherwise they are copies
//      and the set is free again once the evaluation ends. So results kept
//      alive (a list of gradients) pin at most kept_one_point_sets - 1 sets,
//      and the last one keeps serving every later call, where making a set
//      per call would cost far more than the copies (the plan of the sweep's
//      output stores is made with it).
//
//   OnePointLease lease(eq.one_point[want_index], *program->program, layout);
//   run_prepared(eq, *program, want, lease.place(point.packed), 1, lease.outputs());
//   pyb::array data = lease.view(shape, 2);   // the Hessian data, in place
//                                             // (when lease.shares(), else a copy)
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "derive/hessian_plan.hpp"
#include "eval/sweep.hpp"
#include "lower/program.hpp"
#include "python/recycled.hpp"

namespace vor::py {

namespace pyb = pybind11;

inline constexpr std::size_t kept_one_point_sets = 3;

struct OnePointColumns {
  std::shared_ptr<const lower::Program> program;  // the program the set was made for
  pyb::object owner;                              // owns `cells`; views of them hold it
  double* cells = nullptr;                        // value, first and second cells, in that order
  std::vector<double*> columns;                   // one per column, into `cells`
  std::vector<rt::OutputCopy> copies;             // the sweep's stores into `columns`
  std::vector<const double*> inputs;              // one per input, into the point at `read_from`
  const double* read_from = nullptr;              // the packed point `inputs` point into
  std::array<std::size_t, 3> sizes{};             // columns per group

  rt::OutputSpans spans() const {
    return {{columns.data(), sizes[0]},
            {columns.data() + sizes[0], sizes[1]},
            {columns.data() + sizes[0] + sizes[1], sizes[2]},
            copies};
  }

  // Whether the set may be lent: no result views its cells (invariant 2).
  bool is_free() const noexcept { return !owner || Py_REFCNT(owner.ptr()) == 1; }

  // The columns of `program`, the second group in `layout`'s order when not
  // null (invariant 1). `program` is set last: a set whose making failed is
  // made again.
  void make(const std::shared_ptr<const lower::Program>& made_for,
            const rt::HessianLayout* layout) {
    program.reset();
    copies.clear();
    inputs.assign(made_for->input_count(), nullptr);
    read_from = nullptr;
    const auto& groups = made_for->group_sizes();
    std::ranges::copy(groups, sizes.begin());
    const std::size_t total = sizes[0] + sizes[1] + sizes[2];
    void* memory = nullptr;
    owner = recycled_buffer(total * sizeof(double), memory);
    cells = static_cast<double*>(memory);
    std::fill_n(cells, total, 0.0);
    columns.resize(total);
    for (std::size_t j = 0; j < sizes[0] + sizes[1]; ++j) columns[j] = cells + j;
    double** second = columns.data() + sizes[0] + sizes[1];
    double* second_cells = cells + sizes[0] + sizes[1];
    if (layout != nullptr && layout->cell.size() == sizes[2]) {
      for (std::size_t k = 0; k < sizes[2]; ++k) second[layout->cell[k]] = second_cells + k;
    } else {
      for (std::size_t j = 0; j < sizes[2]; ++j) second[j] = second_cells + j;
    }
    copies = rt::plan_output_copies(*made_for, spans());
    program = made_for;
  }
};

using OnePointSets = std::array<std::unique_ptr<OnePointColumns>, kept_one_point_sets>;

// The index arrays of a sparse pattern as one 32-bit image, laid out as a
// csr_array's buffer holds them (python/sparse.cpp): the row pointers, then
// the column indices. An equation keeps one per pattern of its one-shot
// sparse results, made by the first result. `pattern` is the one it was
// made from; an equation's patterns never change once built, so the image
// stays true.
//
// Beside it, up to kept_one_point_sets pairs of index arrays lent to earlier
// results, each pair viewing one buffer (`owner`). A pair goes to a new
// result only once nothing but the image holds the arrays or their buffer
// (a view of either array holds that array) and neither array was
// reshaped, retyped or reflagged in place; its contents are then compared
// with the image and copied from it where they differ (eliminate_zeros
// rewrites them). So a result owns its index arrays while it lives
// (in-place methods touch that matrix alone) and a loop of one-shot calls
// makes no new arrays; a new pair is made, from the pattern, only while
// every kept pair is held.
struct IndexImage {
  struct Lent {
    pyb::object owner, indptr, indices;
  };
  const rt::SparsePattern* pattern = nullptr;
  std::vector<std::int32_t> indices;
  std::array<Lent, kept_one_point_sets> lent;
};

// Lends a free set of a kind of result's one-point columns for one
// evaluation (invariant 2), made anew when missing or made for another
// program, and gives it back on destruction (invariant 3). The interpreter
// lock is held while it is made and destroyed.
class OnePointLease {
 public:
  OnePointLease(OnePointSets& sets,
                const std::shared_ptr<const lower::Program>& program,
                const rt::HessianLayout* layout)
      : slot_(pick(sets, program)), shares_(slot_ == nullptr || spare(sets, slot_)) {
    if (slot_ != nullptr) held_ = std::move(*slot_);
    if (!held_) held_ = std::make_unique<OnePointColumns>();
    if (held_->program != program) held_->make(program, layout);
  }
  ~OnePointLease() {
    if (slot_ != nullptr && !*slot_) *slot_ = std::move(held_);
  }
  OnePointLease(const OnePointLease&) = delete;
  OnePointLease& operator=(const OnePointLease&) = delete;

  rt::OutputSpans outputs() const { return held_->spans(); }
  // Whether results may view the cells (invariant 5): a set of its own
  // always, a kept set while another kept slot is free or empty.
  bool shares() const noexcept { return shares_; }
  // Input columns reading the program's input_count() values at `values` (a
  // packed point, alive during the evaluation) in place. The pointers are
  // set again only when the point lies elsewhere than last time.
  std::span<const double* const> place(const double* values) const {
    OnePointColumns& set = *held_;
    if (set.read_from != values) {
      for (std::size_t i = 0; i < set.inputs.size(); ++i) set.inputs[i] = values + i;
      set.read_from = values;
    }
    return {set.inputs.data(), set.inputs.size()};
  }
  // The cells of group `g` (0 value, 1 first, 2 second), in column order
  // (layout order for a Hessian's second group).
  const double* group(std::size_t g) const {
    const auto& sizes = held_->sizes;
    return held_->cells + (g > 0 ? sizes[0] : 0) + (g > 1 ? sizes[1] : 0);
  }
  std::size_t size(std::size_t g) const { return held_->sizes[g]; }
  // An array of `shape` (as many elements as group `g` has cells) viewing
  // those cells in place: it keeps the set from being lent again while it
  // lives (invariant 2).
  pyb::array view(std::span<const pyb::ssize_t> shape, std::size_t g) const {
    return array_view(pyb::dtype::of<double>(), shape, const_cast<double*>(group(g)), held_->owner);
  }

 private:
  // A free set made for `program`, else a free set made for another program,
  // else an empty slot; null when every kept set is in use (the lease then
  // makes a set of its own, not kept).
  static std::unique_ptr<OnePointColumns>* pick(
      OnePointSets& sets, const std::shared_ptr<const lower::Program>& program) {
    for (auto& set : sets) {
      if (set && set->program == program && set->is_free()) return &set;
    }
    for (auto& set : sets) {
      if (set && set->is_free()) return &set;
    }
    for (auto& set : sets) {
      if (!set) return &set;
    }
    return nullptr;
  }
  // Whether a kept slot other than `taken` is empty or holds a free set.
  static bool spare(const OnePointSets& sets, const std::unique_ptr<OnePointColumns>* taken) {
    return std::ranges::any_of(
        sets, [&](const auto& set) { return &set != taken && (!set || set->is_free()); });
  }

  std::unique_ptr<OnePointColumns>* slot_;
  bool shares_;
  std::unique_ptr<OnePointColumns> held_;
};

}  // namespace vor::py
