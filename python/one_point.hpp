// One-point columns: the output columns one kind of result needs at a single
// point, kept by the equation between evaluations. A one-shot evaluation at
// one point runs its program into these columns and then copies each group
// into the result arrays it returns, so it builds no column-pointer table and
// no scratch of its own: the tables are made once, and the sweep or kernel
// writes the same warm memory on every call, as a bound call's does.
//
// Layout: the cells of the three groups back to back (value, first, second),
// one double each, and one pointer per column into them. Column j of a group
// is cell j of that group, except the second group of a one-output Hessian
// program, whose columns follow the equation's sparse Hessian layout: column
// layout.cell[k] is cell k, so the cells are the data of the sparse Hessian,
// in order.
//
// Invariants:
//   1. The columns are valid for exactly one Program (`program`, held so its
//      address cannot be reused). Another program (new options, a program
//      built anew) rebuilds them on the next lend; a kernel installed beside
//      the same program keeps them, its groups being the same.
//   2. Only one evaluation uses a set of columns at a time. Lending moves the
//      equation's set out (the interpreter lock is held), so an evaluation on
//      another thread, while the first runs with the lock released, finds the
//      slot empty and gets a set of its own; the first set given back fills
//      the slot again, a later one is dropped.
//
//   OnePointLease lease(eq.one_point[want_index], *program->program, layout);
//   run_program(eq, *program, want, inputs, 1, lease.outputs());
//   std::copy_n(lease.group(1), entries, data);
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "derive/hessian_plan.hpp"
#include "eval/program.hpp"
#include "eval/sweep.hpp"

namespace vor::py {

struct OnePointColumns {
  std::shared_ptr<const rt::Program> program;  // the program the columns were made for
  std::vector<double> cells;                   // value, first and second cells, in that order
  std::vector<double*> columns;                // one per column, into `cells`
  std::vector<double> point;                   // a packed point's values, copied
  std::vector<const double*> inputs;           // one per input, into `point`
  std::array<std::size_t, 3> sizes{};          // columns per group

  // The columns of `program`, the second group in `layout`'s order when not
  // null (invariant 1).
  void make(const std::shared_ptr<const rt::Program>& made_for, const rt::HessianLayout* layout) {
    program = made_for;
    point.assign(made_for->input_count(), 0.0);
    inputs.resize(point.size());
    for (std::size_t i = 0; i < point.size(); ++i) inputs[i] = point.data() + i;
    const auto& groups = made_for->group_sizes();
    std::ranges::copy(groups, sizes.begin());
    const std::size_t total = sizes[0] + sizes[1] + sizes[2];
    cells.assign(total, 0.0);
    columns.resize(total);
    for (std::size_t j = 0; j < sizes[0] + sizes[1]; ++j) columns[j] = cells.data() + j;
    double** second = columns.data() + sizes[0] + sizes[1];
    double* second_cells = cells.data() + sizes[0] + sizes[1];
    if (layout != nullptr && layout->cell.size() == sizes[2]) {
      for (std::size_t k = 0; k < sizes[2]; ++k) second[layout->cell[k]] = second_cells + k;
    } else {
      for (std::size_t j = 0; j < sizes[2]; ++j) second[j] = second_cells + j;
    }
  }
};

// Lends a kind of result's one-point columns for one evaluation, made anew
// when missing or made for another program, and gives them back on
// destruction (invariant 2). The interpreter lock is held while it is made
// and destroyed.
class OnePointLease {
 public:
  OnePointLease(std::unique_ptr<OnePointColumns>& slot,
                const std::shared_ptr<const rt::Program>& program,
                const rt::HessianLayout* layout)
      : slot_(slot), held_(std::move(slot)) {
    if (!held_) held_ = std::make_unique<OnePointColumns>();
    if (held_->program != program) held_->make(program, layout);
  }
  ~OnePointLease() {
    if (!slot_) slot_ = std::move(held_);
  }
  OnePointLease(const OnePointLease&) = delete;
  OnePointLease& operator=(const OnePointLease&) = delete;

  rt::OutputSpans outputs() const {
    double* const* columns = held_->columns.data();
    const auto& sizes = held_->sizes;
    return {{columns, sizes[0]},
            {columns + sizes[0], sizes[1]},
            {columns + sizes[0] + sizes[1], sizes[2]}};
  }
  // Input columns holding a copy of the program's input_count() values at
  // `values` (a packed point).
  std::span<const double* const> place(const double* values) const {
    std::copy_n(values, held_->point.size(), held_->point.data());
    return {held_->inputs.data(), held_->inputs.size()};
  }
  // The cells of group `g` (0 value, 1 first, 2 second), in column order
  // (layout order for a Hessian's second group).
  const double* group(std::size_t g) const {
    const auto& sizes = held_->sizes;
    return held_->cells.data() + (g > 0 ? sizes[0] : 0) + (g > 1 ? sizes[1] : 0);
  }
  std::size_t size(std::size_t g) const { return held_->sizes[g]; }

 private:
  std::unique_ptr<OnePointColumns>& slot_;
  std::unique_ptr<OnePointColumns> held_;
};

}  // namespace vor::py
