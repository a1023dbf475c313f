#include "lower/segments.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <optional>
#include <span>
#include <vector>

namespace vor::lower {

OutputColumns columns_of_outputs(const Program& program) {
  OutputColumns columns;
  for (std::size_t g = 0; g < 3; ++g) {
    for (std::uint64_t j = 0; j < program.group_sizes()[g]; ++j) columns.emplace_back(g, j);
  }
  return columns;
}

std::vector<std::uint32_t> sincos_partners(const Program& program) {
  const std::span<const Instruction> code = program.instructions();
  std::vector<std::uint32_t> partner(code.size(), unpaired);
  // Per register: the open sin and cos of its current value.
  std::vector<std::array<std::uint32_t, 2>> open(program.register_count() + 1,
                                                 {unpaired, unpaired});
  for (std::size_t i = 0; i < code.size(); ++i) {
    const Instruction& step = code[i];
    if (step.kind == Kind::sin || step.kind == Kind::cos) {
      const std::size_t mine = step.kind == Kind::sin ? 0 : 1;
      std::array<std::uint32_t, 2>& slots = open[step.x];
      if (slots[1 - mine] != unpaired) {
        partner[slots[1 - mine]] = static_cast<std::uint32_t>(i);
        slots[1 - mine] = unpaired;
      } else {
        slots[mine] = static_cast<std::uint32_t>(i);
      }
    }
    open[step.target] = {unpaired, unpaired};
  }
  return partner;
}

namespace {

// Where operand k of an item reads its value from, before slots are given
// out: an input column, a constant's register, a body item of the same
// repetition (in a loop being checked), or the item that last wrote it.
struct Source {
  enum class Kind : std::uint8_t { input, constant, same, item };
  Kind kind = Kind::constant;
  std::int64_t value = 0;
  bool operator==(const Source&) const = default;
};

// A loop as found, before slots: per body item and operand, the source in
// repetition 0 and its stride per repetition (in columns or items); for a
// carried operand (a value of this loop's, m repetitions back) the source of
// repetition 0 is the item m repetitions before it, ahead of the loop, and
// `fills` says what the program had there: (body item, element -m..-1,
// source).
struct Found {
  std::size_t first = 0, period = 0, repeats = 0;
  std::vector<std::array<Source, 3>> sources;
  std::vector<std::array<std::int64_t, 3>> strides;
  std::vector<std::array<bool, 3>> carried;
  // Per body item and operand: the input columns or constant registers of
  // every repetition, where they follow no stride (else empty).
  std::vector<std::array<std::vector<std::int64_t>, 3>> tables;
  struct Fill {
    std::size_t body;
    std::int64_t element;
    Source source;
  };
  std::vector<Fill> fills;
};

// Finds the loops among a split program's items, first by shape, then by
// where every operand's value comes from.
//
// Shape: from each item, the period p (up to kernel_repeats.max_period items) whose
// run is longest, where item t matches item t - p (the same kind of
// instruction, or a store into the same group; operands of the same
// classes, the same constants) and every register, input column and output
// column differs from item t - p's by what item t - p's differs from item
// t - 2p's.
//
// Sources: registers are reused, so equal shapes need not compute the same
// thing. Each repetition's operands are traced to the item that last wrote
// their register, and the run is cut before the first repetition where a
// source breaks its form (LoopOperand): inputs at columns advancing by a
// constant stride, one constant, one body item of the same repetition, one
// item before the loop, items of one body item of an earlier loop advancing
// by whole repetitions, or the loop's own body item m repetitions back
// (m <= kernel_repeats.max_distance, what was there before the loop in its first m
// repetitions). Loops are found in item order, so the loops a loop reads
// from are final.
//
// Special cases: lower/repeats.hpp, cases 13 to 17 (17 is the emitter's).
class LoopFinder {
 public:
  // `writer[t * 3 + k]`: the item that last wrote the register operand k of
  // item t reads, or none (an input or a constant); `tabled[i]`: whether
  // instruction i's outputs go by the copy table (such items never repeat).
  LoopFinder(const Program& program,
             const SegmentPlan& split,
             const OutputColumns& columns,
             std::span<const std::size_t> writer,
             std::span<const std::uint8_t> tabled)
      : program_(program),
        split_(split),
        columns_(columns),
        writer_(writer),
        tabled_(tabled),
        input_of_(program.register_count() + 1, -1),
        loop_of_(split.items.size(), SegmentPlan::none) {
    for (const InputLoad& load : program.loads()) input_of_[load.target] = load.input;
  }

  std::vector<Found> find(std::size_t min_items) {
    std::vector<Found> loops;
    const std::size_t count = split_.items.size();
    for (bool loose : {false, true}) {
      loose_ = loose;
      std::vector<Shape>& shapes = shapes_[loose ? 1 : 0];
      std::vector<std::uint64_t>& keys = keys_[loose ? 1 : 0];
      shapes.reserve(count);
      keys.reserve(count);
      for (std::size_t t = 0; t < count; ++t) {
        shapes.push_back(shape(t));
        keys.push_back(key(shapes.back()));
      }
    }
    std::size_t t = 0;
    while (t < count) {
      std::optional<Found> loop;
      // Columns and constants that advance by strides first, then any
      // (tables).
      for (bool loose : {false, true}) {
        if (loop) break;
        loose_ = loose;
        const auto [shortest, run] = longest_run(t);
        // A multiple of the shortest period may trace where it does not:
        // registers that rotate, or sources in a loop of a longer period.
        for (std::size_t period = shortest;
             period != 0 && period <= kernel_repeats.max_period && !loop;
             period += shortest) {
          loop = checked(t, period, run * shortest / period, min_items);
        }
      }
      if (!loop) {
        ++t;
        continue;
      }
      for (std::size_t u = t; u < t + loop->repeats * loop->period; ++u) {
        loop_of_[u] = static_cast<std::uint32_t>(loops.size());
      }
      periods_.push_back(loop->period);
      t += loop->repeats * loop->period;
      loops.push_back(std::move(*loop));
    }
    return loops;
  }

  // Per item: the loop it is in, or none.
  std::span<const std::uint32_t> loop_of() const { return loop_of_; }

 private:
  static constexpr std::size_t none = ~std::size_t{0};

  // The matching fields of an item: exact ones must be equal, strided ones
  // advance by strides.
  // Loose matching (below) leaves store columns, input columns and
  // constants free: they come from tables where they follow no stride.
  enum Class : std::uint8_t { exact, strided, free_column, free_input, free_constant };
  struct Shape {
    std::array<Class, 5> classes{};
    std::array<std::int64_t, 5> values{};
  };
  Shape shape(std::size_t t) const {
    Shape s;
    const SegmentPlan::Item item = split_.items[t];
    auto operand = [&](std::size_t f, Register r) {
      const bool constant = r >= program_.constant_base() &&
                            r - program_.constant_base() < program_.constants().size();
      s.classes[f] = constant                                 ? (loose_ ? free_constant : exact)
                     : r < program_.constant_base() && loose_ ? free_input
                                                              : strided;
      // Inputs by column, far apart from registers.
      s.values[f] = r < program_.constant_base() ? input_of_[r] - (std::int64_t{1} << 40) : r;
    };
    s.classes[0] = exact;
    s.classes[1] = strided;
    if (item.store) {
      s.classes[1] = loose_ ? free_column : strided;
      s.values[0] = -1 - static_cast<std::int64_t>(columns_[item.index].first);
      s.values[1] = static_cast<std::int64_t>(columns_[item.index].second);
      operand(2, program_.outputs()[item.index]);
      return s;
    }
    const Instruction& step = program_.instructions()[item.index];
    s.values[0] = tabled_[item.index] != 0 ? -4 - static_cast<std::int64_t>(t)
                                           : static_cast<std::int64_t>(step.kind);
    s.values[1] = step.target;
    const Register registers[] = {step.x, step.y, step.z};
    for (std::size_t k = 0; k < lower::operand_count(step.kind); ++k) operand(2 + k, registers[k]);
    return s;
  }

  const Shape& shape_at(std::size_t t) const { return shapes_[loose_ ? 1 : 0][t]; }

  // A hash of the fields two alike items share exactly (the classes and
  // the exact values): items whose keys differ are not alike, so most
  // comparisons end at the keys.
  static std::uint64_t key(const Shape& s) {
    std::uint64_t h = 14695981039346656037ULL;
    auto mix = [&](std::uint64_t v) { h = (h ^ v) * 1099511628211ULL; };
    for (std::size_t f = 0; f < s.classes.size(); ++f) {
      mix(s.classes[f]);
      if (s.classes[f] == exact) mix(static_cast<std::uint64_t>(s.values[f]));
    }
    return h;
  }

  // The period whose run from item t covers most items, and its repeats.
  std::pair<std::size_t, std::size_t> longest_run(std::size_t t) {
    const std::size_t count = split_.items.size();
    std::size_t best_period = 0, best_repeats = 0;
    for (std::size_t p = 1; p <= kernel_repeats.max_period && t + 2 * p <= count; ++p) {
      // Whether item u matches depends on the start only below t + 2p (no
      // stride to compare yet), so a run that an earlier start followed
      // past t + 2p ends where it ended then.
      std::size_t& end = run_ends_[loose_ ? 1 : 0][p];
      if (end >= t + 2 * p) {
        const std::size_t repeats = (end - t) / p;
        if (repeats >= kernel_repeats.min_repeats && repeats * p > best_repeats * best_period) {
          best_period = p;
          best_repeats = repeats;
        }
        continue;
      }
      std::size_t u = t + p;
      const std::vector<std::uint64_t>& keys = keys_[loose_ ? 1 : 0];
      for (; u < count; ++u) {
        if (keys[u] != keys[u - p]) break;
        const Shape& now = shape_at(u);
        const Shape& before = shape_at(u - p);
        bool alike = now.classes == before.classes;
        for (std::size_t f = 0; f < 5 && alike; ++f) {
          if (now.classes[f] == exact) {
            alike = now.values[f] == before.values[f];
          } else if (now.classes[f] == strided && u >= t + 2 * p) {
            alike = now.values[f] - before.values[f] ==
                    before.values[f] - shape_at(u - 2 * p).values[f];
          }
        }
        if (!alike) break;
      }
      end = u;
      const std::size_t repeats = (u - t) / p;
      if (repeats >= kernel_repeats.min_repeats && repeats * p > best_repeats * best_period) {
        best_period = p;
        best_repeats = repeats;
      }
    }
    return {best_period, best_repeats};
  }

  Register operand_register(std::size_t t, std::size_t k) const {
    const SegmentPlan::Item item = split_.items[t];
    if (item.store) return program_.outputs()[item.index];
    const Instruction& step = program_.instructions()[item.index];
    return k == 0 ? step.x : k == 1 ? step.y : step.z;
  }

  std::size_t operand_count(std::size_t t) const {
    const SegmentPlan::Item item = split_.items[t];
    return item.store ? 1 : lower::operand_count(program_.instructions()[item.index].kind);
  }

  // Operand k of item t, in the repetition that starts at item `start`.
  Source source(std::size_t t, std::size_t k, std::size_t start) const {
    const std::size_t w = writer_[t * 3 + k];
    if (w == none) {
      const Register r = operand_register(t, k);
      if (r < program_.constant_base()) return {Source::Kind::input, input_of_[r]};
      return {Source::Kind::constant, r};
    }
    if (w >= start) return {Source::Kind::same, static_cast<std::int64_t>(w - start)};
    return {Source::Kind::item, static_cast<std::int64_t>(w)};
  }

  // The loop of `repeats` repetitions of `period` items from item `first`,
  // cut where its sources break their forms, if it is still long enough.
  std::optional<Found> checked(std::size_t first,
                               std::size_t period,
                               std::size_t repeats,
                               std::size_t min_items) {
    Found loop;
    loop.first = first;
    loop.period = period;
    loop.repeats = repeats;
    auto long_enough = [&] {
      return loop.repeats >= kernel_repeats.min_repeats && loop.repeats * period >= min_items;
    };
    if (!long_enough()) return std::nullopt;
    // A run whose first repetitions already break is given up cheaply (the
    // search goes on from the next item).
    Found probe = loop;
    probe.repeats = std::min(loop.repeats, kernel_repeats.max_distance + 2);
    if (check(probe, probe.repeats) < probe.repeats) return std::nullopt;
    while (long_enough()) {
      const std::size_t good = check(loop);
      if (good == loop.repeats) return loop;
      loop.repeats = good;
    }
    return std::nullopt;
  }

  // How many repetitions of `loop` from the first keep the forms of their
  // sources; when all do, records them in `loop`. With `enough` set, stops
  // as soon as fewer than that many do (a failed probe), returning a count
  // below it.
  std::size_t check(Found& loop, std::size_t enough = 0) {
    const std::size_t p = loop.period, first = loop.first;
    const auto signed_first = static_cast<std::int64_t>(first);
    const auto signed_p = static_cast<std::int64_t>(p);
    std::size_t good = loop.repeats;
    loop.sources.assign(p, {});
    loop.strides.assign(p, {});
    loop.tables.assign(p, {});
    loop.carried.assign(p, {});
    loop.fills.clear();
    std::vector<Source> seen(good);
    for (std::size_t b = 0; b < p; ++b) {
      for (std::size_t k = 0; k < operand_count(first + b); ++k) {
        for (std::size_t j = 0; j < good; ++j)
          seen[j] = source(first + j * p + b, k, first + j * p);
        // The first repetition that reads a value of this loop's own.
        std::size_t m = 0;
        while (m < good && !(seen[m].kind == Source::Kind::item && seen[m].value >= signed_first)) {
          ++m;
        }
        std::size_t ok = good;
        if (m < good) {
          // Repetition j >= m reads body item `from` of repetition j - m.
          const std::int64_t from = seen[m].value - signed_first;
          if (from >= signed_p || m > kernel_repeats.max_distance) ok = m;
          for (std::size_t j = m + 1; j < ok; ++j) {
            if (!(seen[j] == Source{Source::Kind::item, seen[j - 1].value + signed_p})) ok = j;
          }
          for (std::size_t j = 0; j < std::min(m, ok); ++j) {
            const Found::Fill fill{static_cast<std::size_t>(from),
                                   static_cast<std::int64_t>(j) - static_cast<std::int64_t>(m),
                                   seen[j]};
            bool clash = seen[j].kind == Source::Kind::same;
            for (const Found::Fill& other : loop.fills) {
              clash = clash || (other.body == fill.body && other.element == fill.element &&
                                !(other.source == fill.source));
            }
            if (clash) ok = j;
            loop.fills.push_back(fill);
          }
          loop.sources[b][k] = {Source::Kind::item,
                                seen[m].value - static_cast<std::int64_t>(m) * signed_p};
          loop.strides[b][k] = signed_p;
          loop.carried[b][k] = true;
        } else {
          const Source at0 = seen[0];
          std::int64_t stride = 0;
          if ((at0.kind == Source::Kind::input || at0.kind == Source::Kind::item) && good > 1 &&
              seen[1].kind == at0.kind) {
            stride = seen[1].value - at0.value;
          }
          bool tabled = false;
          for (std::size_t j = 1; j < ok; ++j) {
            if (seen[j] == Source{at0.kind, at0.value + static_cast<std::int64_t>(j) * stride}) {
              continue;
            }
            // Inputs and constants that follow no stride come from a table.
            const bool table_kind =
                at0.kind == Source::Kind::input || at0.kind == Source::Kind::constant;
            if (table_kind && seen[j].kind == at0.kind) {
              tabled = true;
            } else {
              ok = j;
            }
          }
          loop.tables[b][k].clear();
          if (tabled) {
            for (std::size_t j = 0; j < ok; ++j) loop.tables[b][k].push_back(seen[j].value);
          }
          // Items that advance must be one body item of one earlier loop.
          if (at0.kind == Source::Kind::item && stride != 0) {
            const std::uint32_t other = loop_of_[at0.value];
            if (other == SegmentPlan::none ||
                stride % static_cast<std::int64_t>(periods_[other]) != 0) {
              ok = std::min<std::size_t>(ok, 1);
            }
            for (std::size_t j = 1; j < ok; ++j) {
              if (loop_of_[seen[j].value] != other) ok = j;
            }
          }
          loop.sources[b][k] = at0;
          loop.strides[b][k] = stride;
        }
        good = std::min(good, ok);
        if (good < enough) return good;
      }
      // A store stays in one group (its columns advance by a stride, or
      // are read from a table).
      const SegmentPlan::Item item = split_.items[first + b];
      if (item.store) {
        const std::size_t group = columns_[item.index].first;
        for (std::size_t j = 1; j < good; ++j) {
          if (columns_[split_.items[first + j * p + b].index].first != group) good = j;
        }
      }
    }
    return good;
  }

  const Program& program_;
  const SegmentPlan& split_;
  const OutputColumns& columns_;
  std::span<const std::size_t> writer_;
  std::span<const std::uint8_t> tabled_;
  std::vector<std::int64_t> input_of_;
  std::vector<std::uint32_t> loop_of_;
  std::vector<std::size_t> periods_;  // per loop found
  // Per way of matching (store columns by strides, or any): the shapes of
  // the items and their keys, made before the search, and per period where
  // its last run ended.
  std::array<std::vector<Shape>, 2> shapes_;
  std::array<std::vector<std::uint64_t>, 2> keys_;
  std::array<std::array<std::size_t, kernel_repeats.max_period + 1>, 2> run_ends_{};
  bool loose_ = false;  // whether store columns may follow no stride
};

}  // namespace

// The plan of `program` under `settings`.
SegmentPlan plan_segments(const Program& program, const SegmentSettings& settings) {
  const std::span<const Instruction> code = program.instructions();
  const std::span<const Register> outputs = program.outputs();
  constexpr std::size_t none = ~std::size_t{0};
  SegmentPlan split;
  // The instruction that last writes each register.
  std::vector<std::size_t> writer(program.register_count() + 1, none);
  for (std::size_t i = 0; i < code.size(); ++i) writer[code[i].target] = i;
  std::vector<std::vector<std::uint32_t>> made(code.size() + 1);
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    const std::size_t w = writer[outputs[k]];
    made[w == none ? code.size() : w].push_back(static_cast<std::uint32_t>(k));
  }
  split.split = splits(program, settings.split_items);
  // Whether the outputs of instruction i go by the table rather than by
  // stores of their own.
  auto tabled = [&](std::size_t i) {
    return split.split && i < code.size() && made[i].size() > max_stores_per_value;
  };
  std::vector<std::size_t> item_of(code.size());
  for (std::uint32_t k : made[code.size()]) split.items.push_back({true, k});
  for (std::size_t i = 0; i < code.size(); ++i) {
    item_of[i] = split.items.size();
    split.items.push_back({false, static_cast<std::uint32_t>(i)});
    if (tabled(i)) continue;
    for (std::uint32_t k : made[i]) split.items.push_back({true, k});
  }
  split.operand_slot.assign(split.items.size() * 3, SegmentPlan::none);
  if (!split.split) {
    split.bounds.push_back(split.items.size());
    split.stores.resize(1);
    split.segment_loop.assign(1, SegmentPlan::none);
    split.instruction_segment.assign(code.size(), 0);
    return split;
  }
  const std::size_t count = split.items.size();

  // The registers item t reads.
  auto operands = [&](std::size_t t, auto visit) {
    const SegmentPlan::Item item = split.items[t];
    if (item.store) {
      visit(std::size_t{0}, outputs[item.index]);
      return;
    }
    const Instruction& step = code[item.index];
    const Register registers[] = {step.x, step.y, step.z};
    for (std::size_t k = 0; k < operand_count(step.kind); ++k) visit(k, registers[k]);
  };
  // The item that last wrote each operand's register, or none.
  std::vector<std::size_t> written_by(count * 3, none);
  std::vector<std::size_t> current(program.register_count() + 1, none);
  for (std::size_t t = 0; t < count; ++t) {
    operands(t, [&](std::size_t k, Register r) { written_by[t * 3 + k] = current[r]; });
    if (!split.items[t].store) current[code[split.items[t].index].target] = t;
  }

  // Loops, then segment boundaries: each loop alone, the other items cut.
  const OutputColumns columns = columns_of_outputs(program);
  std::vector<std::uint8_t> tabled_flags(code.size());
  for (std::size_t i = 0; i < code.size(); ++i) tabled_flags[i] = tabled(i) ? 1 : 0;
  LoopFinder finder(program, split, columns, written_by, tabled_flags);
  const std::vector<Found> found =
      settings.loop_items == 0 ? std::vector<Found>{} : finder.find(settings.loop_items);
  const std::span<const std::uint32_t> loop_of = finder.loop_of();
  const std::size_t most_steps = std::max<std::size_t>(settings.segment_steps, 1);
  const std::size_t most_items = std::max<std::size_t>(settings.segment_items, most_steps);
  std::vector<std::size_t> segment_of(count);
  std::size_t steps = 0;
  for (std::size_t t = 0, next = 0; t < count;) {
    if (next < found.size() && found[next].first == t) {
      if (t != split.bounds.back()) split.bounds.push_back(t);
      split.segment_loop.resize(split.bounds.size() - 1, SegmentPlan::none);
      split.segment_loop.push_back(static_cast<std::uint32_t>(next));
      const std::size_t end = t + found[next].period * found[next].repeats;
      std::fill(segment_of.begin() + t, segment_of.begin() + end, split.bounds.size() - 1);
      split.bounds.push_back(end);
      steps = 0;
      t = end;
      ++next;
      continue;
    }
    const bool step = !split.items[t].store;
    if (t != split.bounds.back() &&
        ((step && steps == most_steps) || t - split.bounds.back() == most_items)) {
      split.bounds.push_back(t);
      steps = 0;
    }
    steps += step ? 1 : 0;
    segment_of[t] = split.bounds.size() - 1;
    ++t;
  }
  if (split.bounds.back() != count) split.bounds.push_back(count);
  const std::size_t segments = split.segments();
  split.segment_loop.resize(segments, SegmentPlan::none);
  split.instruction_segment.resize(code.size());
  for (std::size_t i = 0; i < code.size(); ++i) {
    split.instruction_segment[i] = static_cast<std::uint32_t>(segment_of[item_of[i]]);
  }
  split.stores.resize(segments);

  // Per value made by item t outside loops: the last later segment that
  // reads it, or none. Per loop body item: the last later segment that
  // reads its values (from its array), or none.
  std::vector<std::size_t> last_reader(count, none);
  std::vector<std::vector<std::size_t>> array_reader(found.size());
  // Per loop body item: the earliest repetition a later segment reads; when
  // that is the last, the array is one slot that every repetition rewrites.
  std::vector<std::vector<std::size_t>> earliest_read(found.size());
  for (std::size_t l = 0; l < found.size(); ++l) {
    array_reader[l].assign(found[l].period, none);
    earliest_read[l].assign(found[l].period, none);
  }
  for (std::size_t t = 0; t < count; ++t) {
    operands(t, [&](std::size_t k, Register) {
      const std::size_t w = written_by[t * 3 + k];
      if (w == none) return;
      if (loop_of[w] != SegmentPlan::none) {
        if (loop_of[t] == loop_of[w]) return;  // the same repetition, or carried
        const Found& loop = found[loop_of[w]];
        const std::size_t body = (w - loop.first) % loop.period;
        std::size_t& reader = array_reader[loop_of[w]][body];
        reader = reader == none ? segment_of[t] : std::max(reader, segment_of[t]);
        std::size_t& earliest = earliest_read[loop_of[w]][body];
        earliest = std::min(earliest, (w - loop.first) / loop.period);
        return;
      }
      if (segment_of[w] != segment_of[t]) last_reader[w] = segment_of[t];
    });
  }
  // Values whose outputs go by the table are read by the copy after their
  // own segment.
  for (std::size_t i = 0; i < code.size(); ++i) {
    const std::size_t t = item_of[i];
    if (tabled(i) && !made[i].empty() && last_reader[t] == none) last_reader[t] = segment_of[t];
  }
  // Slots: a value holds one from the end of its segment until its last
  // reader is done; that segment's loads come before its own stores, so the
  // slot is free for the values it makes (a slot read by the copy after
  // segment s is free from segment s + 1). A loop's arrays are fresh slots,
  // held until their last reader is done.
  std::vector<std::uint32_t> slot_of(count, SegmentPlan::none);
  std::vector<std::vector<std::uint32_t>> array_of(found.size());
  auto whole_array = [&](std::size_t l, std::size_t body) {
    return earliest_read[l][body] + 1 < found[l].repeats;
  };
  auto slot_of_item = [&](std::int64_t w) -> std::uint32_t {
    const std::uint32_t l = w >= 0 && static_cast<std::size_t>(w) < count
                                ? loop_of[static_cast<std::size_t>(w)]
                                : SegmentPlan::none;
    if (l == SegmentPlan::none) return slot_of[static_cast<std::size_t>(w)];
    const Found& loop = found[l];
    const auto offset = static_cast<std::size_t>(w) - loop.first;
    const std::size_t body = offset % loop.period;
    return static_cast<std::uint32_t>(array_of[l][body] +
                                      (whole_array(l, body) ? offset / loop.period : 0));
  };
  std::vector<std::vector<std::uint32_t>> released(segments + 1);
  std::vector<std::uint32_t> free_slots;
  for (std::size_t s = 0; s < segments; ++s) {
    free_slots.insert(free_slots.end(), released[s].begin(), released[s].end());
    if (const std::uint32_t l = split.segment_loop[s]; l != SegmentPlan::none) {
      const Found& loop = found[l];
      array_of[l].assign(loop.period, SegmentPlan::none);
      for (std::size_t b = 0; b < loop.period; ++b) {
        if (array_reader[l][b] == none) continue;
        const std::size_t first_slot = split.slots;
        split.slots += whole_array(l, b) ? loop.repeats : 1;
        array_of[l][b] = static_cast<std::uint32_t>(first_slot);
        for (std::size_t slot = first_slot; slot < split.slots; ++slot) {
          released[std::max(array_reader[l][b], s + 1)].push_back(static_cast<std::uint32_t>(slot));
        }
      }
      continue;
    }
    for (std::size_t t = split.begin(s); t < split.end(s); ++t) {
      operands(t, [&](std::size_t k, Register) {
        const std::size_t w = written_by[t * 3 + k];
        if (w != none && segment_of[w] != s) {
          split.operand_slot[t * 3 + k] = slot_of_item(static_cast<std::int64_t>(w));
        }
      });
    }
    for (std::size_t t = split.begin(s); t < split.end(s); ++t) {
      if (last_reader[t] == none) continue;
      if (free_slots.empty()) free_slots.push_back(static_cast<std::uint32_t>(split.slots++));
      slot_of[t] = free_slots.back();
      free_slots.pop_back();
      split.stores[s].emplace_back(code[split.items[t].index].target, slot_of[t]);
      released[std::max(last_reader[t], s + 1)].push_back(slot_of[t]);
    }
  }
  // The loops' operands in slots.
  const std::vector<std::uint32_t> partners = sincos_partners(program);
  for (std::size_t l = 0; l < found.size(); ++l) {
    const Found& f = found[l];
    Loop loop;
    loop.first = f.first;
    loop.period = f.period;
    loop.repeats = f.repeats;
    loop.operands.resize(f.period);
    loop.group.assign(f.period, 0);
    loop.column.assign(f.period, 0);
    loop.column_stride.assign(f.period, 0);
    loop.column_table.assign(f.period, {});
    loop.array = array_of[l];
    loop.array_stride.assign(f.period, 0);
    for (std::size_t b = 0; b < f.period; ++b) loop.array_stride[b] = whole_array(l, b) ? 1 : 0;
    loop.partner.assign(f.period, SegmentPlan::none);
    loop.carry.assign(f.period, 0);
    auto in_slots = [&](const Source& source, std::int64_t stride, bool carried) {
      using Form = LoopOperand::Form;
      switch (source.kind) {
        case Source::Kind::input: return LoopOperand{Form::input, source.value, stride, {}};
        case Source::Kind::constant: return LoopOperand{Form::constant, source.value, 0, {}};
        case Source::Kind::same: return LoopOperand{Form::same, source.value, 0, {}};
        case Source::Kind::item: break;
      }
      if (carried) {
        // The item `back` repetitions before repetition 0's.
        const auto p = static_cast<std::int64_t>(f.period);
        const std::int64_t offset = source.value - static_cast<std::int64_t>(f.first);
        const std::int64_t body = ((offset % p) + p) % p;
        const std::int64_t back = (body - offset) / p;
        std::uint32_t& carry = loop.carry[static_cast<std::size_t>(body)];
        carry = std::max(carry, static_cast<std::uint32_t>(back));
        return LoopOperand{Form::carried, body, back, {}};
      }
      const std::uint32_t other =
          stride == 0 ? SegmentPlan::none : loop_of[static_cast<std::size_t>(source.value)];
      const std::int64_t step =
          other == SegmentPlan::none ? 0 : stride / static_cast<std::int64_t>(found[other].period);
      return LoopOperand{Form::slot, slot_of_item(source.value), step, {}};
    };
    for (std::size_t b = 0; b < f.period; ++b) {
      const SegmentPlan::Item item = split.items[f.first + b];
      for (std::size_t k = 0; k < 3; ++k) {
        loop.operands[b][k] = in_slots(f.sources[b][k], f.strides[b][k], f.carried[b][k]);
        for (std::int64_t entry : f.tables[b][k]) {
          const bool constant = f.sources[b][k].kind == Source::Kind::constant;
          loop.operands[b][k].table.push_back(
              constant
                  ? program.constants()[static_cast<std::size_t>(entry) - program.constant_base()]
                  : static_cast<double>(entry));
        }
      }
      if (item.store) {
        const auto column = [&](std::size_t j) {
          return static_cast<std::int64_t>(
              columns[split.items[f.first + j * f.period + b].index].second);
        };
        loop.group[b] = static_cast<std::uint32_t>(columns[item.index].first);
        loop.column[b] = column(0);
        loop.column_stride[b] = column(1) - column(0);
        bool strided = true;
        for (std::size_t j = 2; j < f.repeats && strided; ++j) {
          strided = column(j) == column(0) + static_cast<std::int64_t>(j) * loop.column_stride[b];
        }
        if (!strided) {
          for (std::size_t j = 0; j < f.repeats; ++j) {
            loop.column_table[b].push_back(static_cast<std::uint32_t>(column(j)));
          }
        }
        continue;
      }
      // sin and cos of one value in every repetition: one sincos call.
      std::size_t partner = none;
      for (std::size_t j = 0; j < f.repeats; ++j) {
        const std::size_t t = f.first + j * f.period + b;
        const std::uint32_t other = partners[split.items[t].index];
        std::size_t body = none;
        if (other != unpaired) {
          const std::size_t u = item_of[other];
          if (u > t && u < f.first + (j + 1) * f.period) body = u - (f.first + j * f.period);
        }
        if (j == 0) partner = body;
        if (body != partner) {
          partner = none;
          break;
        }
      }
      if (partner != none) loop.partner[b] = static_cast<std::uint32_t>(partner);
    }
    for (const Found::Fill& fill : f.fills) {
      const Loop::Fill made{static_cast<std::uint32_t>(fill.body),
                            static_cast<std::uint32_t>(-fill.element),
                            in_slots(fill.source, 0, false)};
      if (std::ranges::none_of(loop.fills, [&](const Loop::Fill& done) {
            return done.body == made.body && done.back == made.back;
          })) {
        loop.fills.push_back(made);
      }
    }
    split.loops.push_back(std::move(loop));
  }
  // The table entries, by segment.
  std::vector<std::vector<SegmentPlan::Scatter>> entries(segments);
  std::size_t k = 0;
  for (std::uint32_t g = 0; g < 3; ++g) {
    for (std::uint32_t j = 0; j < program.group_sizes()[g]; ++j, ++k) {
      const std::size_t w = writer[outputs[k]];
      if (w == none || !tabled(w)) continue;
      entries[segment_of[item_of[w]]].push_back({slot_of[item_of[w]], g, j});
    }
  }
  for (const auto& segment : entries) {
    split.scatter_begin.push_back(split.scatter.size());
    split.scatter.insert(split.scatter.end(), segment.begin(), segment.end());
  }
  split.scatter_begin.push_back(split.scatter.size());
  return split;
}

bool splits(const Program& program, std::size_t split_items) {
  return split_items != 0 && program.instructions().size() + program.outputs().size() > split_items;
}

std::vector<std::size_t> step_order(const Loop& loop, std::uint32_t repetitions) {
  for (std::uint32_t carry : loop.carry) {
    if (carry > repetitions) return {};
  }
  // Kahn's order over the reads within a step.
  std::vector<std::vector<std::size_t>> readers(loop.period);
  std::vector<std::size_t> waiting(loop.period, 0);
  for (std::size_t item = 0; item < loop.period; ++item) {
    for (const LoopOperand& operand : loop.operands[item]) {
      const bool carried = operand.form == LoopOperand::Form::carried &&
                           static_cast<std::uint64_t>(operand.stride) < repetitions;
      if (operand.form != LoopOperand::Form::same && !carried) continue;
      readers[static_cast<std::size_t>(operand.base)].push_back(item);
      ++waiting[item];
    }
  }
  std::vector<std::size_t> order;
  for (std::size_t item = 0; item < loop.period; ++item) {
    if (waiting[item] == 0) order.push_back(item);
  }
  for (std::size_t next = 0; next < order.size(); ++next) {
    for (std::size_t reader : readers[order[next]]) {
      if (--waiting[reader] == 0) order.push_back(reader);
    }
  }
  if (order.size() != loop.period) order.clear();
  return order;
}

std::vector<LoopRun> loop_runs(const Program& program, const SegmentSettings& settings) {
  std::vector<LoopRun> runs;
  for (const Loop& loop : plan_segments(program, settings).loops) {
    runs.push_back({loop.first, loop.period, loop.repeats});
  }
  return runs;
}

}  // namespace vor::lower
