// sweep(): picks the level and the path, and hands the kernel the calling
// thread's work arrays.
//
// Work arrays. Each thread owns one register file per path, created on its
// first sweep and kept for the thread's life. They only grow: a sweep enlarges
// them when a program needs more registers than any earlier one on this
// thread, so repeated sweeps allocate nothing. They are sized from the
// program, never from the arena, which other threads may be growing. The
// scalar file also holds, after the registers, the columns the program's
// largest repeating run needs (lower/runs.hpp).
#include <algorithm>
#include <cassert>
#include <limits>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "eval/interpret.hpp"
#include "eval/sweep_paths.hpp"

namespace vor::rt {
namespace {

// Starts every array on a cache line, as the lane registers expect.
template <class T>
struct CacheLineAllocator {
  using value_type = T;
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) {
    return static_cast<T*>(::operator new(count * sizeof(T), std::align_val_t{cache_line}));
  }
  void deallocate(T* data, std::size_t count) noexcept {
    ::operator delete(data, count * sizeof(T), std::align_val_t{cache_line});
  }
  friend bool operator==(CacheLineAllocator, CacheLineAllocator) noexcept { return true; }
};

struct WorkArrays {
  std::vector<double> scalar;
  std::vector<double, CacheLineAllocator<double>> lanes;
};

WorkArrays& this_thread_work_arrays() {
  thread_local WorkArrays arrays;
  return arrays;
}

template <class Vector>
double* at_least(Vector& registers, std::size_t count) {
  if (registers.size() < count) registers.resize(count);
  return registers.data();
}

bool runs_here(std::size_t level) {
#if VOR_SWEEP_X86_LEVELS
  __builtin_cpu_init();
  switch (level) {
    case 0: return __builtin_cpu_supports("x86-64-v4");
    case 1: return __builtin_cpu_supports("x86-64-v3");
    default: return true;
  }
#else
  return level + 1 == sweep_level_names.size();
#endif
}

const SweepLevel& best_level() {
  // Chosen once; thread-safe as a function-local static.
  static const SweepLevel& best = *std::ranges::find_if(
      sweep_levels(), [](const SweepLevel& level) { return level.runs_here; });
  return best;
}

}  // namespace

std::span<const SweepLevel> sweep_levels() {
  static const auto levels = [] {
    std::array<SweepLevel, sweep_level_names.size()> table;
    SweepKernels scalar = scalar_kernels(), lanes = lane_kernels();
    const auto point = point_kernels();
    for (std::size_t i = 0; i < table.size(); ++i) {
      table[i] = {sweep_level_names[i], runs_here(i), scalar[i], lanes[i], point[i]};
    }
    return table;
  }();
  return levels;
}

void sweep_at(const SweepLevel& level,
              const Program& program,
              std::span<const double* const> inputs,
              OutputSpans outputs,
              std::size_t n) {
  assert(level.runs_here && "a level this processor cannot run");
  assert(inputs.size() == program.input_count() && "the caller checks the input columns");
  assert(outputs.value.size() == program.group_sizes()[0] &&
         outputs.first.size() == program.group_sizes()[1] &&
         outputs.second.size() == program.group_sizes()[2] &&
         "the caller checks the output columns");
  if (n == 0) return;
  WorkArrays& arrays = this_thread_work_arrays();
  // At least one register, so that data() is a valid pointer for any program.
  const std::size_t count = program.register_count() + 1;
  if (n < interpret::lanes) {
    // The scalar path's repeating runs keep their columns after the registers.
    const std::size_t scratch = program.runs().scratch_size();
    level.scalar(program, inputs, outputs, n, at_least(arrays.scalar, count + scratch));
  } else {
    level.lanes(program, inputs, outputs, n, at_least(arrays.lanes, count * interpret::lanes));
  }
}

void sweep(const Program& program,
           std::span<const double* const> inputs,
           OutputSpans outputs,
           std::size_t n) {
  sweep_at(best_level(), program, inputs, outputs, n);
}

PointSweep::PointSweep(std::shared_ptr<const Program> program,
                       std::span<const double* const> inputs,
                       const OutputSpans& outputs)
    : program_(std::move(program)), kernel_(best_level().point) {
  const Program& code = *program_;
  assert(inputs.size() == code.input_count() && "the caller checks the input columns");
  const std::span<const InputLoad> loads = code.loads();
  bool packed = code.loads_in_order() && !loads.empty();
  for (std::size_t i = 0; packed && i < loads.size(); ++i) packed = inputs[i] == inputs[0] + i;
  // The registers, their spare one (data() valid for any program) and the
  // runs' scratch, as the scalar path's work array.
  registers_.assign(code.register_count() + 1 + code.runs().scratch_size(), 0.0);
  std::ranges::copy(code.constants(), registers_.begin() + code.constant_base());
  if (packed) {
    packed_ = inputs[0];
  } else {
    for (const InputLoad& load : loads) loads_.emplace_back(inputs[load.input], load.target);
  }
  for (std::span<double* const> group : {outputs.value, outputs.first, outputs.second})
    columns_.insert(columns_.end(), group.begin(), group.end());
  const auto sizes = code.group_sizes();
  const std::span<double* const> all = columns_;
  outputs_ = {
      all.first(sizes[0]), all.subspan(sizes[0], sizes[1]), all.subspan(sizes[0] + sizes[1])};
  copies_ = plan_output_copies(code, outputs_);
  outputs_.copies = copies_;
  if (code.runs().empty()) {
    code_.assign(code.instructions().begin(), code.instructions().end());
    if constexpr (interpret::pairs_sin_and_cos) pair_sin_and_cos();
    code_.push_back({.kind = interpret::stop});
  }
}

// sin and cos of one value (the operand's register not written between
// them): the first becomes one sincos call, which leaves the partner's
// result in a register of its own after the program's (the partner's
// target may still hold a live value there), and the partner a copy from it.
void PointSweep::pair_sin_and_cos() {
  constexpr std::uint32_t none = ~std::uint32_t{0};
  // Per register: the open sin and cos of its current value.
  std::vector<std::array<std::uint32_t, 2>> open(program_->register_count() + 1, {none, none});
  for (std::size_t i = 0; i < code_.size(); ++i) {
    Instruction& step = code_[i];
    if (step.kind == Kind::sin || step.kind == Kind::cos) {
      const std::size_t mine = step.kind == Kind::sin ? 0 : 1;
      std::array<std::uint32_t, 2>& slots = open[step.x];
      if (slots[1 - mine] != none) {
        Instruction& first = code_[slots[1 - mine]];
        const auto kept = static_cast<Register>(registers_.size());
        registers_.push_back(0.0);
        first = {.kind = mine == 1 ? interpret::sin_cos : interpret::cos_sin,
                 .target = first.target,
                 .x = first.x,
                 .y = kept};
        step = {.kind = interpret::copy, .target = step.target, .x = kept};
        slots[1 - mine] = none;
      } else {
        slots[mine] = static_cast<std::uint32_t>(i);
      }
    }
    open[step.target] = {none, none};
  }
}

void PointSweep::operator()() {
  double* registers = registers_.data();
  if (packed_ != nullptr) {
    std::copy_n(packed_, program_->loads().size(), registers);
  } else {
    for (const auto& [cell, target] : loads_) registers[target] = *cell;
  }
  kernel_(*program_, code_.empty() ? nullptr : code_.data(), registers, outputs_);
}

namespace {

struct Store {
  double* to;
  Register from;
  bool taken = false;
};

// How many doubles `to` lies after `from` (negative: before), or `apart`
// where the two are not a whole number of doubles apart. Computed on the
// addresses: the two may be cells of separate arrays.
constexpr std::int64_t apart = std::numeric_limits<std::int64_t>::min();
std::int64_t doubles_between(const double* from, const double* to) {
  const auto bytes = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(to) -
                                               reinterpret_cast<std::uintptr_t>(from));
  return bytes % static_cast<std::int64_t>(sizeof(double)) == 0
             ? bytes / static_cast<std::int64_t>(sizeof(double))
             : apart;
}

// The copies from runs (special case 11 of lower/runs.hpp), taking their
// stores: for each write-back piece only outputs read, in the schedule's
// order (runs, then first repetitions), from each untaken store of each of
// its registers, the next registers' first untaken stores while their
// destinations keep one step. `reading` lists per register the stores that
// read it (from `first[register + 1]` on), in store order.
void plan_run_copies(const Program& program,
                     std::vector<Store>& stores,
                     std::vector<OutputCopy>& copies) {
  const std::size_t registers = program.register_count() + 1;
  // A counting sort without a second table: first[r + 1] counts register
  // r's stores, then ends its list, then, its list filled from the back,
  // starts it; the list ends where the next register's starts, the last
  // at the sentinel first[registers + 1].
  std::vector<std::uint32_t> first(registers + 2, 0), reading(stores.size());
  for (const Store& store : stores) ++first[store.from + 1];
  for (std::size_t r = 1; r <= registers; ++r) first[r] += first[r - 1];
  first[registers + 1] = static_cast<std::uint32_t>(stores.size());
  for (std::size_t i = stores.size(); i-- > 0;) {
    reading[--first[stores[i].from + 1]] = static_cast<std::uint32_t>(i);
  }
  // The first untaken store reading register `target`, whose destination
  // lies `step` after `after` (any, when `after` is null), or null.
  const auto untaken =
      [&](std::int64_t target, const double* after, std::ptrdiff_t step) -> Store* {
    const auto r = static_cast<std::size_t>(target);
    for (std::uint32_t k = first[r + 1]; k < first[r + 2]; ++k) {
      Store& store = stores[reading[k]];
      if (!store.taken && (after == nullptr || doubles_between(after, store.to) == step))
        return &store;
    }
    return nullptr;
  };
  const RunSchedule& schedule = program.runs();
  for (std::size_t i = 0; i < schedule.runs().size(); ++i) {
    for (const RunWrite& write : schedule.writes(schedule.runs()[i])) {
      if (!write.outputs_only) continue;
      const auto target = [&](std::uint32_t e) {
        return static_cast<std::int64_t>(write.target) + std::int64_t{e} * write.stride;
      };
      for (std::uint32_t e = 0; e < write.count; ++e) {
        for (Store* start = untaken(target(e), nullptr, 0); start != nullptr;
             start = untaken(target(e), nullptr, 0)) {
          start->taken = true;
          OutputCopy copy{.to = start->to,
                          .from = write.column,
                          .stride = 1,
                          .count = 1,
                          .step = 0,
                          .run = static_cast<std::uint32_t>(i),
                          .repeat = write.repeat + e};
          const double* last = start->to;
          for (std::uint32_t more = e + 1; more < write.count; ++more) {
            Store* next = nullptr;
            if (copy.count > 1) {
              next = untaken(target(more), last, copy.step);
            } else if ((next = untaken(target(more), nullptr, 0)) != nullptr) {
              const std::int64_t step = doubles_between(last, next->to);
              if (step != static_cast<std::int32_t>(step)) next = nullptr;  // apart too
              if (next != nullptr) copy.step = static_cast<std::int32_t>(step);
            }
            if (next == nullptr) break;
            next->taken = true;
            last = next->to;
            ++copy.count;
          }
          copies.push_back(copy);
        }
      }
    }
  }
}

}  // namespace

std::vector<OutputCopy> plan_output_copies(const Program& program, const OutputSpans& outputs) {
  std::vector<Store> stores;
  stores.reserve(program.outputs().size());
  for_each_output(program, outputs, [&](double* column, Register source) {
    stores.push_back({column, source});
  });
  if (stores.empty()) return {};
  std::ranges::sort(stores, std::less<>{}, &Store::to);
  if (std::ranges::adjacent_find(stores, {}, &Store::to) != stores.end()) return {};
  // Each store's position on a line of doubles: two stores in address order
  // keep their distance where it is at most max_output_step doubles, and
  // lie `gap` apart where they are further apart, or not a whole number of
  // doubles apart (cells of separate arrays). A piece's destinations are at
  // most max_output_step doubles apart, so no piece spans a gap, and within
  // a stretch without gaps, positions differ as the addresses do. The line
  // is at most `gap` doubles a store long, whatever the arrays' addresses.
  constexpr std::int64_t gap = max_output_step + 2;
  if (stores.size() > std::numeric_limits<std::uint32_t>::max() / gap)
    return {};  // stored one by one
  std::vector<std::uint32_t> position(stores.size(), 0);
  for (std::size_t i = 1; i < stores.size(); ++i) {
    const std::int64_t distance = doubles_between(stores[i - 1].to, stores[i].to);
    position[i] = position[i - 1] +
                  static_cast<std::uint32_t>(distance != apart && distance <= gap ? distance : gap);
  }
  const std::size_t span = position.back() + 1;
  constexpr std::uint32_t none = ~std::uint32_t{0};
  std::vector<std::uint32_t> index(span, none);
  for (std::size_t i = 0; i < stores.size(); ++i)
    index[position[i]] = static_cast<std::uint32_t>(i);
  std::vector<OutputCopy> copies;
  if (!program.runs().empty()) plan_run_copies(program, stores, copies);
  // The store at `offset` on the line, if not yet in a piece, or none.
  const auto at = [&](std::size_t offset) -> const Store* {
    const std::uint32_t i = offset < span ? index[offset] : none;
    return i != none && !stores[i].taken ? &stores[i] : nullptr;
  };
  for (std::size_t s = 0; s < stores.size(); ++s) {
    const Store& start = stores[s];
    if (start.taken) continue;
    const std::size_t first = position[s];
    // The destination step (a sparse result's rows interleave the
    // compressed columns) whose piece from here is longest.
    OutputCopy best{start.to, start.from, 0, 1};
    std::size_t best_step = 1;
    for (std::size_t step = 1; step <= max_output_step; ++step) {
      const Store* next = at(first + step);
      if (next == nullptr) continue;
      const std::int64_t stride = static_cast<std::int64_t>(next->from) - start.from;
      if (stride != static_cast<std::int32_t>(stride)) continue;
      std::uint32_t count = 2;
      for (const Store* more = at(first + 2 * step);
           more != nullptr && static_cast<std::int64_t>(more->from) - start.from == stride * count;
           more = at(first + ++count * step)) {
      }
      if (count > best.count) {
        best = {start.to, start.from, static_cast<std::int32_t>(stride), count};
        best_step = step;
      }
    }
    best.step = static_cast<std::int32_t>(best_step);
    for (std::uint32_t i = 0; i < best.count; ++i)
      stores[index[first + i * best_step]].taken = true;
    copies.push_back(best);
  }
  return copies;
}

}  // namespace vor::rt
