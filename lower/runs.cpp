// find_runs: the repeating runs of a program (lower/runs.hpp).
//
// Two passes. First the last writer of every operand's register. Then,
// scanning from each instruction not yet in a run, instructions p apart are
// compared: the same kind and, per operand, a writer as many instructions
// back (or further back than any run reaches, or an input or a constant), or
// registers written before the scan's start in both, however far back (rows
// that read an earlier run's values in the reverse order of their making:
// each row's writers are a different distance back). The next few
// instructions that match the first give the periods to try, and the period
// covering the most instructions wins. Then the candidate is checked operand
// by operand (check_run), which may shorten it, and planned. Instructions
// inside runs are not scanned again, so programs made of runs cost time
// linear in their size.
#include "lower/runs.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <limits>

#include "lower/program.hpp"

namespace vor::lower {
namespace {

constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t max_period = max_run_period;
constexpr std::size_t candidate_periods = 4;
// A run must be worth its setup (lower/repeats.hpp).
constexpr std::size_t min_repeats = interpreter_repeats.min_repeats;
constexpr std::size_t min_covered = interpreter_repeats.min_items;
// Longer stretches are taken as several runs; it bounds the work of a
// candidate that check_run turns down.
constexpr std::size_t max_run_length = std::size_t{1} << 14;
// Operand classes when comparing rows: a writer this many instructions back
// or fewer is told apart by its distance; anything else is outside.
constexpr std::uint64_t row_window = max_period * (max_run_distance + 1);
constexpr std::uint64_t outside = (1u << 18) - 1;
static_assert(row_window < outside);

Register operand_register(const Instruction& instruction, std::size_t k) {
  return k == 0 ? instruction.x : k == 1 ? instruction.y : instruction.z;
}

// A strided operand pays for its pieces' loops where they average this
// many repetitions or more; otherwise it is gathered through a table.
constexpr std::size_t min_piece_length = 8;

// The pieces of constant stride an operand's registers over `count`
// repetitions make, longest first from repetition 0 (the rows of a run read
// their registers with one stride but for a few rows at its ends).
std::vector<RunPiece> stride_pieces(const Register* registers, std::size_t count) {
  std::vector<RunPiece> pieces;
  for (std::size_t r = 0; r < count;) {
    const std::int64_t stride =
        r + 1 < count ? static_cast<std::int64_t>(registers[r + 1]) - registers[r] : 0;
    std::size_t end = r + 1;
    while (end < count && static_cast<std::int64_t>(registers[end]) - registers[end - 1] == stride)
      ++end;
    pieces.push_back(
        {static_cast<std::uint32_t>(r), registers[r], static_cast<std::int32_t>(stride)});
    r = end;
  }
  return pieces;
}

// How an operand reads its registers over `count` repetitions (lower/runs.hpp,
// RunSource), and its pieces when strided.
RunSource register_source(const std::vector<RunPiece>& pieces, std::size_t count) {
  if (pieces.size() == 1 && pieces[0].stride == 1) return RunSource::in_place;
  if (pieces.size() == 1 && pieces[0].stride == 0) return RunSource::broadcast;
  return pieces.size() * min_piece_length <= count ? RunSource::strided : RunSource::gathered;
}

// Elements a transposed run moves for an operand read this way, in halves:
// a gathered element two (a table entry, a register and a store), a strided
// one one (none in a piece that reads one register), an in-place or
// broadcast one none.
std::size_t moved_halves(const std::vector<RunPiece>& pieces, std::size_t count) {
  switch (register_source(pieces, count)) {
    case RunSource::in_place:
    case RunSource::broadcast:
    case RunSource::column: return 0;
    case RunSource::gathered: return 2 * count;
    case RunSource::strided: break;
  }
  std::size_t halves = 0;
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const std::size_t end = p + 1 < pieces.size() ? pieces[p + 1].repeat : count;
    if (pieces[p].stride != 0) halves += end - pieces[p].repeat;
  }
  return halves;
}

}  // namespace

Register RunSchedule::read(const RunOperand& operand, std::size_t r) const noexcept {
  switch (operand.source) {
    case RunSource::gathered: return table(operand)[r];
    case RunSource::in_place: return operand.first + static_cast<Register>(r);
    case RunSource::broadcast: return operand.first;
    case RunSource::strided: break;
    case RunSource::column: return 0;
  }
  const std::span<const RunPiece> all = pieces(operand);
  const RunPiece& piece = *std::prev(std::ranges::upper_bound(
      all, static_cast<std::uint32_t>(r), {}, [](const RunPiece& p) { return p.repeat; }));
  return static_cast<Register>(piece.first +
                               static_cast<std::int64_t>(r - piece.repeat) * piece.stride);
}

std::size_t RunSchedule::covered() const noexcept {
  std::size_t count = 0;
  for (const Run& run : runs_) count += std::size_t{run.period} * run.repeats;
  return count;
}

class RunFinder {
 public:
  RunFinder(std::span<const Instruction> code,
            Register first_computed,
            std::size_t register_count,
            std::span<const Register> outputs)
      : code_(code),
        source_(3 * code.size(), none),
        last_(register_count, none),
        lives_until_(code.size(), 0),
        unread_(code.size(), 0),
        run_of_(code.size(), none),
        output_(register_count, false),
        scratch_base_(register_count + 1) {
    std::vector<std::uint32_t> writer(register_count, none);
    for (std::size_t t = 0; t < code.size(); ++t) {
      const Instruction& step = code[t];
      for (std::size_t k = 0; k < operand_count(step.kind); ++k) {
        const Register read = operand_register(step, k);
        source_[3 * t + k] = read < first_computed ? none : writer[read];
        if (source_[3 * t + k] != none) {
          lives_until_[source_[3 * t + k]] = static_cast<std::uint32_t>(t);
          ++unread_[source_[3 * t + k]];
        }
      }
      if (writer[step.target] != none) lives_until_[writer[step.target]] = none;
      writer[step.target] = static_cast<std::uint32_t>(t);
    }
    for (const Register output : outputs) output_[output] = true;
  }

  RunSchedule find() {
    const std::size_t n = code_.size();
    std::size_t begin = 0;
    while (begin + min_covered <= n) {
      const auto [period, repeats] = best_candidate(begin);
      const std::size_t taken = repeats == 0 ? 0 : check_run(begin, period, repeats);
      begin += taken == 0 ? 1 : taken * period;
    }
    place_regions();
    drop_unread_writes();
    return std::move(schedule_);
  }

 private:
  struct Candidate {
    std::size_t period = 0, repeats = 0;
  };

  // How far back the writer of operand k of instruction t is, or `outside`.
  std::uint64_t back(std::size_t t, std::size_t k) const {
    const std::uint32_t from = source_[3 * t + k];
    return from == none || t - from > row_window ? outside : t - from;
  }
  // Whether instruction t repeats instruction u of a run from `begin`: the
  // same kind and, per operand, a writer as far back, or registers as they
  // were before the run in both (which check_run reads from the registers).
  bool repeats_row(std::size_t t, std::size_t u, std::size_t begin) const {
    const Instruction& step = code_[t];
    if (step.kind != code_[u].kind) return false;
    for (std::size_t k = 0; k < operand_count(step.kind); ++k) {
      if (back(t, k) == back(u, k)) continue;
      const std::uint32_t from_t = source_[3 * t + k], from_u = source_[3 * u + k];
      if ((from_t == none || from_t < begin) && (from_u == none || from_u < begin)) continue;
      return false;
    }
    return true;
  }

  // The period whose run of repeating rows from `begin` covers the most.
  Candidate best_candidate(std::size_t begin) const {
    const std::size_t n = code_.size();
    Candidate best;
    std::size_t tried = 0;
    for (std::size_t p = 1; p <= max_period && begin + p < n && tried < candidate_periods; ++p) {
      if (!repeats_row(begin + p, begin, begin)) continue;
      ++tried;
      std::size_t end = begin + p;
      const std::size_t limit = std::min(n, begin + max_run_length);
      while (end < limit && repeats_row(end, end - p, begin)) ++end;
      const std::size_t repeats = (end - begin) / p;
      if (repeats * p > best.repeats * best.period) best = {p, repeats};
    }
    if (best.repeats < min_repeats || best.repeats * best.period < min_covered) return {};
    return best;
  }

  // Per operand of the body while checking: where its values come from.
  struct Form {
    bool in_column = false;
    std::uint32_t column = 0, distance = 0;
    std::uint32_t since = 0;  // the repetition that first read the column
  };

  std::size_t check_run(std::size_t begin, std::size_t period, std::size_t repeats);
  bool pays(const std::vector<Form>& forms,
            const std::vector<std::vector<RunPiece>>& pieces,
            std::size_t begin,
            std::size_t period,
            std::size_t kept);
  void plan_order(Run& run, const std::vector<Form>& forms, std::size_t period);
  // last_ for the instructions [begin, end): what pays counts and plan_writes
  // writes back.
  void mark_last_writes(std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t)
      last_[code_[t].target] = static_cast<std::uint32_t>(t);
  }
  void plan_writes(Run& run);
  // Where an operand reading `reg`, whose value instruction `from` made (or
  // none), reads it: in the column of a run that made it, kept whole
  // (special case 12), where the kept regions allow, else `reg`.
  Register read_index(std::uint32_t from, Register reg);
  // Whether instruction t's write-back may be left out: every reader reads
  // the value from a column, and no output reads it.
  bool unneeded(std::size_t t) const {
    return unread_[t] == 0 && (lives_until_[t] == none || !output_[code_[t].target]);
  }
  void place_regions();
  void drop_unread_writes();
  // A candidate turned down keeps no column for its reads: the columns kept
  // since the last run was planned go back, and `taken` is returned.
  std::size_t forget_kept(std::size_t taken) {
    for (const std::uint32_t slot : newly_kept_) schedule_.kept_[slot] = not_kept;
    kept_size_ -= newly_kept_size_;
    newly_kept_.clear();
    newly_kept_size_ = 0;
    return taken;
  }

  std::span<const Instruction> code_;
  std::vector<std::uint32_t> source_;  // per operand: its register's last writer, or none
  std::vector<std::uint32_t> last_;    // per register: its last writer in the run being checked
  // Per instruction: its last reader, or none when a later instruction
  // writes its register again (0: never read).
  std::vector<std::uint32_t> lives_until_;
  // Per instruction: the reads of its value from its register (not from a
  // column, special case 12), and the run it belongs to, or none.
  std::vector<std::uint32_t> unread_;
  std::vector<std::uint32_t> run_of_;
  std::vector<bool> output_;   // per register: an output reads it at the end
  Register scratch_base_;      // the index of the scratch's first double
  std::size_t kept_size_ = 0;  // doubles the kept columns take
  // The columns the candidate being checked keeps (slots of
  // schedule_.kept_), and their doubles.
  std::vector<std::uint32_t> newly_kept_;
  std::size_t newly_kept_size_ = 0;
  RunSchedule schedule_;
};

// Checks every operand of every repetition of the candidate run and cuts it
// before the first repetition where a source breaks its form; plans and keeps
// the run if what is left is still worth it. Returns the repetitions taken
// (as a run, or left to run one by one where transposing does not pay), or
// 0 (the next instruction is scanned). Repeating rows already have equal kinds.
std::size_t RunFinder::check_run(std::size_t begin, std::size_t period, std::size_t repeats) {
  const std::size_t slots = 3 * period;
  std::vector<Form> forms(slots);
  std::vector<Register> table(slots * repeats);  // slot-major: R registers per operand
  // Per column and element before 0: the register it is filled from, and
  // the repetition whose operand asked first.
  std::vector<Register> fill(period * max_run_distance, none);
  std::vector<std::uint32_t> fill_since(period * max_run_distance, none);
  std::size_t kept = repeats;
  for (std::size_t r = 0; r < repeats && kept == repeats; ++r) {
    for (std::size_t j = 0; j < period && kept == repeats; ++j) {
      const std::size_t t = begin + r * period + j;
      const Instruction& step = code_[t];
      for (std::size_t k = 0; k < operand_count(step.kind); ++k) {
        Form& form = forms[3 * j + k];
        const std::uint32_t from = source_[3 * t + k];
        if (from == none || from < begin) {  // a register as it was before the run
          if (form.in_column) {
            kept = r;
            break;
          }
          table[(3 * j + k) * repeats + r] = read_index(from, operand_register(step, k));
          continue;
        }
        const std::size_t column = (from - begin) % period;
        const std::size_t distance = r - (from - begin) / period;
        if (form.in_column) {
          if (form.column != column || form.distance != distance) kept = r;
        } else if (distance != r || distance > max_run_distance) {
          // Earlier repetitions read registers, but not the elements this
          // distance puts before the column's start.
          kept = r;
        } else {
          for (std::size_t earlier = 0; earlier < r; ++earlier) {
            const std::size_t at = column * max_run_distance + (distance - earlier - 1);
            const Register read = table[(3 * j + k) * repeats + earlier];
            if (fill[at] != none && fill[at] != read) kept = r;
            if (fill[at] == none) {
              fill[at] = read;
              fill_since[at] = static_cast<std::uint32_t>(r);
            }
          }
          form = {true,
                  static_cast<std::uint32_t>(column),
                  static_cast<std::uint32_t>(distance),
                  static_cast<std::uint32_t>(r)};
        }
        if (kept != repeats) break;
      }
    }
  }
  if (kept < min_repeats || kept * period < min_covered) return forget_kept(0);
  // Forms taken in the repetition that was cut are not part of the run.
  for (Form& form : forms) {
    if (form.in_column && form.since >= kept) form.in_column = false;
  }
  mark_last_writes(begin, begin + period * kept);
  // The stride pieces of each operand read from registers, for the cost
  // check and the plan.
  std::vector<std::vector<RunPiece>> pieces(slots);
  for (std::size_t j = 0; j < period; ++j) {
    for (std::size_t k = 0; k < operand_count(code_[begin + j].kind); ++k) {
      if (!forms[3 * j + k].in_column) {
        pieces[3 * j + k] = stride_pieces(table.data() + (3 * j + k) * repeats, kept);
      }
    }
  }
  if (!pays(forms, pieces, begin, period, kept)) return forget_kept(kept);  // runs one by one

  Run run{.begin = static_cast<std::uint32_t>(begin),
          .period = static_cast<std::uint32_t>(period),
          .repeats = static_cast<std::uint32_t>(kept)};
  run.first_step = static_cast<std::uint32_t>(schedule_.steps_.size());
  const std::size_t first_piece = schedule_.pieces_.size();
  for (std::size_t j = 0; j < period; ++j) {
    const Instruction& step = code_[begin + j];
    RunStep planned{.kind = step.kind, .column = static_cast<std::uint32_t>(j)};
    for (std::size_t k = 0; k < operand_count(step.kind); ++k) {
      const Form& form = forms[3 * j + k];
      RunOperand& operand = planned.operands[k];
      if (form.in_column) {
        operand = {.source = RunSource::column, .column = form.column, .distance = form.distance};
        if (form.column == j && form.distance == 1) planned.carried |= std::uint8_t(1u << k);
        run.depth = std::max(run.depth, form.distance);
        continue;
      }
      const Register* registers = table.data() + (3 * j + k) * repeats;
      const std::vector<RunPiece>& own = pieces[3 * j + k];
      operand = {.source = register_source(own, kept), .temp = static_cast<std::uint32_t>(k)};
      switch (operand.source) {
        case RunSource::in_place:
        case RunSource::broadcast: operand.first = registers[0]; break;
        case RunSource::strided: {
          // Operands reading the same registers share their pieces.
          operand.pieces = static_cast<std::uint32_t>(own.size());
          const auto known = std::span(schedule_.pieces_).subspan(first_piece);
          auto same = std::ranges::search(known, own);
          if (!same.empty()) {
            operand.first =
                static_cast<std::uint32_t>(first_piece + (same.begin() - known.begin()));
          } else {
            operand.first = static_cast<std::uint32_t>(schedule_.pieces_.size());
            schedule_.pieces_.insert(schedule_.pieces_.end(), own.begin(), own.end());
          }
          break;
        }
        case RunSource::gathered:
          operand.first = static_cast<std::uint32_t>(schedule_.registers_.size());
          schedule_.registers_.insert(schedule_.registers_.end(), registers, registers + kept);
          break;
        case RunSource::column: break;
      }
    }
    schedule_.steps_.push_back(planned);
  }
  run.first_fill = static_cast<std::uint32_t>(schedule_.fills_.size());
  for (std::size_t at = 0; at < fill.size(); ++at) {
    if (fill[at] == none || fill_since[at] >= kept) continue;
    schedule_.fills_.push_back({static_cast<std::uint32_t>(at / max_run_distance),
                                static_cast<std::uint32_t>(at % max_run_distance + 1),
                                fill[at]});
  }
  run.fill_count = static_cast<std::uint32_t>(schedule_.fills_.size() - run.first_fill);
  plan_order(run, forms, period);
  plan_writes(run);
  // The run's reads that no longer go through registers: of its own values
  // (columns), and of values read where an earlier run made them.
  for (std::size_t t = begin; t < run.end(); ++t) {
    const std::size_t r = (t - begin) / period, j = (t - begin) % period;
    for (std::size_t k = 0; k < operand_count(code_[t].kind); ++k) {
      const std::uint32_t from = source_[3 * t + k];
      if (from == none) continue;
      if (from >= begin || table[(3 * j + k) * repeats + r] != operand_register(code_[t], k)) {
        --unread_[from];
      }
    }
    run_of_[t] = static_cast<std::uint32_t>(schedule_.runs_.size());
  }
  schedule_.kept_.resize(schedule_.steps_.size(), not_kept);
  schedule_.runs_.push_back(run);
  newly_kept_.clear();
  newly_kept_size_ = 0;
  return kept;
}

Register RunFinder::read_index(std::uint32_t from, Register reg) {
  if (from == none || run_of_[from] == none) return reg;
  const Run& run = schedule_.runs_[run_of_[from]];
  const std::size_t t = from - run.begin;
  const auto slot = static_cast<std::uint32_t>(run.first_step + t % run.period);
  std::uint32_t& kept = schedule_.kept_[slot];
  if (kept == not_kept) {
    const std::size_t size = run.depth + run.repeats;
    if (kept_size_ + size > max_kept_scratch) return reg;
    kept = static_cast<std::uint32_t>(kept_size_);
    kept_size_ += size;
    newly_kept_.push_back(slot);
    newly_kept_size_ += size;
  }
  const std::size_t at = kept + run.depth + t / run.period;
  assert(scratch_base_ + at <= std::numeric_limits<Register>::max());
  return static_cast<Register>(scratch_base_ + at);
}

// The kept columns first, in the order they were kept; the blocks every
// run's other columns and temporaries share after them.
void RunFinder::place_regions() {
  std::size_t blocks = 0;
  for (const Run& run : schedule_.runs_) blocks = std::max(blocks, run_scratch_size(run));
  schedule_.blocks_offset_ = kept_size_;
  schedule_.scratch_size_ = kept_size_ + blocks;
}

// The write-backs whose values every later reader reads from a column
// (special case 12) and no output reads are left out: each piece keeps the
// stretches of its elements still needed, as pieces of their own, those
// that only outputs read now (special case 11) apart from the others.
void RunFinder::drop_unread_writes() {
  std::vector<RunWrite> writes;
  writes.reserve(schedule_.writes_.size());
  for (Run& run : schedule_.runs_) {
    const std::size_t first = writes.size();
    for (const RunWrite& write : schedule_.writes(run)) {
      RunWrite piece = write;
      piece.count = 0;
      for (std::uint32_t e = 0; e < write.count; ++e) {
        const std::size_t t = run.begin + std::size_t{write.repeat + e} * run.period + write.column;
        // A value no instruction reads from its register any more that is
        // kept is an output's, which only outputs read (special case 11).
        const bool outputs_only = unread_[t] == 0;
        if (piece.count > 0 && (unneeded(t) || piece.outputs_only != outputs_only)) {
          writes.push_back(piece);
          piece.count = 0;
        }
        if (unneeded(t)) continue;
        if (piece.count == 0) {
          piece.repeat = write.repeat + e;
          piece.target = static_cast<Register>(write.target + std::int64_t{e} * write.stride);
          piece.outputs_only = outputs_only;
        }
        ++piece.count;
      }
      if (piece.count > 0) writes.push_back(piece);
    }
    const auto own = std::span(writes).subspan(first);
    std::ranges::stable_sort(own, {}, &RunWrite::repeat);
    run.first_write = static_cast<std::uint32_t>(first);
    run.write_count = static_cast<std::uint32_t>(own.size());
  }
  schedule_.writes_ = std::move(writes);
}

// Whether running the run transposed pays: a dispatch per instruction
// (about 1.3 ns) against, per element, the operation (0.1 to 0.2 ns for
// arithmetic), a gather per operand read from scattered registers and a
// write-back per value left in a register (about 0.5 ns each, measured on
// the rows of tests/cpp/lower/runs_test.cpp; a strided copy about half that,
// a broadcast next to nothing). Rows that only gather scattered registers
// and leave every value in one (a column of outputs) do not pay; rows
// reading registers with a stride or a constant do (the residual's
// diagonal Jacobian entries). Reads last_ as mark_last_writes left it for
// the run.
bool RunFinder::pays(const std::vector<Form>& forms,
                     const std::vector<std::vector<RunPiece>>& pieces,
                     std::size_t begin,
                     std::size_t period,
                     std::size_t kept) {
  std::size_t halves = 0;  // per run: elements moved, in halves (moved_halves)
  for (std::size_t j = 0; j < period; ++j) {
    for (std::size_t k = 0; k < operand_count(code_[begin + j].kind); ++k) {
      if (forms[3 * j + k].in_column) continue;
      halves += moved_halves(pieces[3 * j + k], kept);
    }
  }
  const std::size_t end = begin + period * kept;
  for (std::size_t t = begin; t < end; ++t) halves += last_[code_[t].target] == t ? 2 : 0;
  return halves <= 5 * period * kept;
}

// Orders the body's steps: the strongly connected groups of its column reads
// in a topological order; a group of one step runs transposed, a larger one
// (a recurrence) repetition by repetition, its steps in body order, with a
// temporary column for each of its gathered operands.
void RunFinder::plan_order(Run& run, const std::vector<Form>& forms, std::size_t period) {
  std::array<std::uint64_t, max_period> reads{}, reach{};
  for (std::size_t j = 0; j < period; ++j) {
    for (std::size_t k = 0; k < 3; ++k) {
      const Form& form = forms[3 * j + k];
      if (form.in_column && form.column != j) reads[j] |= std::uint64_t{1} << form.column;
    }
    reach[j] = reads[j];
  }
  for (std::size_t via = 0; via < period; ++via) {
    for (std::size_t j = 0; j < period; ++j) {
      if (reach[j] >> via & 1) reach[j] |= reach[via];
    }
  }
  std::array<std::uint64_t, max_period> group{};
  for (std::size_t j = 0; j < period; ++j) {
    group[j] = std::uint64_t{1} << j;
    for (std::size_t other = 0; other < period; ++other) {
      if ((reach[j] >> other & 1) && (reach[other] >> j & 1)) group[j] |= std::uint64_t{1} << other;
    }
  }
  std::vector<RunStep> body(schedule_.steps_.begin() + run.first_step, schedule_.steps_.end());
  schedule_.steps_.resize(run.first_step);
  run.first_unit = static_cast<std::uint32_t>(schedule_.units_.size());
  std::uint64_t placed = 0;
  while (std::popcount(placed) < static_cast<int>(period)) {
    for (std::size_t j = 0; j < period; ++j) {
      const std::uint64_t members = group[j];
      if ((placed & members) != 0 || std::countr_zero(members) != static_cast<int>(j)) continue;
      std::uint64_t needs = 0;
      for (std::uint64_t m = members; m != 0; m &= m - 1) needs |= reads[std::countr_zero(m)];
      if ((needs & ~members & ~placed) != 0) continue;
      placed |= members;
      const RunUnit unit{static_cast<std::uint32_t>(schedule_.steps_.size() - run.first_step),
                         static_cast<std::uint32_t>(std::popcount(members))};
      std::uint32_t temp = unit.count == 1 ? 0 : 3;
      for (std::uint64_t m = members; m != 0; m &= m - 1) {
        RunStep step = body[static_cast<std::size_t>(std::countr_zero(m))];
        for (RunOperand& operand : step.operands) {
          if (operand.source == RunSource::gathered && unit.count > 1) operand.temp = temp++;
        }
        schedule_.steps_.push_back(step);
      }
      run.temp_count = std::max(run.temp_count, temp);
      schedule_.units_.push_back(unit);
    }
  }
  run.unit_count = static_cast<std::uint32_t>(schedule_.units_.size() - run.first_unit);
  // Steps beyond the operand count of their kind keep column 0 at distance
  // 0: never read, and never a dependence (reads was built from forms).
  run.temp_count = std::max<std::uint32_t>(run.temp_count, 3);
  // A temporary column per register broadcast and per pieces copied (the
  // copies), after the others.
  std::vector<RunOperand> own;
  run.first_copy = static_cast<std::uint32_t>(schedule_.copies_.size());
  run.first_spread = static_cast<std::uint32_t>(schedule_.spreads_.size());
  for (RunStep& step : std::span(schedule_.steps_).subspan(run.first_step)) {
    for (std::size_t k = 0; k < operand_count(step.kind); ++k) {
      RunOperand& operand = step.operands[k];
      if (operand.source != RunSource::broadcast && operand.source != RunSource::strided) continue;
      auto found = std::ranges::find_if(own, [&](const RunOperand& other) {
        return other.source == operand.source && other.first == operand.first &&
               other.pieces == operand.pieces;
      });
      operand.temp = run.temp_count + static_cast<std::uint32_t>(found - own.begin());
      if (found != own.end()) continue;
      own.push_back(operand);
      (operand.source == RunSource::strided ? schedule_.copies_ : schedule_.spreads_)
          .push_back(operand);
    }
  }
  run.temp_count += static_cast<std::uint32_t>(own.size());
  run.copy_count = static_cast<std::uint32_t>(schedule_.copies_.size() - run.first_copy);
  run.spread_count = static_cast<std::uint32_t>(schedule_.spreads_.size() - run.first_spread);
}

// The last write of every register the run writes (mark_last_writes), as
// pieces of one column whose repetitions follow each other within a block
// and whose registers follow a stride, in the order of their first
// repetitions. Which of them only outputs read (special case 11) is known
// once every run is found (drop_unread_writes).
void RunFinder::plan_writes(Run& run) {
  run.first_write = static_cast<std::uint32_t>(schedule_.writes_.size());
  std::vector<RunWrite> open(run.period);  // per column: the piece being extended
  for (std::size_t t = run.begin; t < run.end(); ++t) {
    if (last_[code_[t].target] != t) continue;
    const auto repeat = static_cast<std::uint32_t>((t - run.begin) / run.period);
    const auto column = static_cast<std::uint32_t>((t - run.begin) % run.period);
    const Register target = code_[t].target;
    RunWrite& piece = open[column];
    const std::int64_t step = static_cast<std::int64_t>(target) - piece.target;
    const bool follows = piece.count > 0 && repeat == piece.repeat + piece.count &&
                         repeat % run_block != 0 &&
                         (piece.count == 1 ? step == static_cast<std::int32_t>(step)
                                           : step == std::int64_t{piece.stride} * piece.count);
    if (follows) {
      if (piece.count == 1) piece.stride = static_cast<std::int32_t>(step);
      ++piece.count;
      continue;
    }
    if (piece.count > 0) schedule_.writes_.push_back(piece);
    piece = {.repeat = repeat, .count = 1, .column = column, .target = target};
  }
  for (const RunWrite& piece : open) {
    if (piece.count > 0) schedule_.writes_.push_back(piece);
  }
  const auto pieces = std::span(schedule_.writes_).subspan(run.first_write);
  std::ranges::stable_sort(pieces, {}, &RunWrite::repeat);
  run.write_count = static_cast<std::uint32_t>(pieces.size());
}

RunSchedule find_runs(std::span<const Instruction> code,
                      Register first_computed,
                      std::size_t register_count,
                      std::span<const Register> outputs) {
  if (code.size() < min_covered) return {};
  return RunFinder(code, first_computed, register_count, outputs).find();
}

}  // namespace vor::lower
