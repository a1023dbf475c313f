// Repeating runs run transposed (lower/runs.hpp). Row models
// (lower/row_models.hpp) and seeded random rows, value, Jacobian and Hessian
// programs, contraction on and off, are checked three ways:
//   * the schedule, simulated on value identities: every operand of every
//     repetition reads, in the transposed order, exactly the value it reads
//     one instruction at a time, and the register file ends the same;
//   * run_program against run_instructions over the whole register file,
//     bit for bit, on random inputs;
//   * sweep() at one point, at every instruction-set level, against the lane
//     path (which runs instructions one by one) at the same point.
#include <gtest/gtest.h>

#include <format>
#include <map>
#include <numeric>
#include <random>
#include <string>

#include "eval/plan.hpp"
#include "eval/sweep_fixture.hpp"
#include "lower/row_models.hpp"

namespace vor::rt {
namespace {

using testing::Columns;
using testing::row_model;
using testing::same;

// Rows from a seed: a body of 3 to 8 operations per row, each reading
// symbols near the row, constants, earlier values of the row, values of the
// last two rows, or a value made before the rows; every so often a row
// swaps one operation (a broken row). Ops whose domain is the whole line,
// so that values stay finite.
std::pair<std::shared_ptr<Arena>, std::vector<NodeId>> random_rows(std::uint64_t seed,
                                                                   std::size_t rows) {
  std::mt19937_64 rng(seed);
  auto arena = std::make_shared<Arena>();
  std::vector<NodeId> u, roots;
  for (std::size_t i = 0; i < rows + 4; ++i) u.push_back(arena->symbol(std::format("u{:04}", i)));
  const Op ops[] = {Op::add, Op::mul, Op::sin, Op::tanh, Op::atan, Op::max, Op::neg, Op::hypot};
  const std::size_t body = 3 + rng() % 6;
  struct Item {
    Op op;
    std::array<std::uint64_t, 2> from;  // per operand: a coded source
  };
  std::vector<Item> items;
  for (std::size_t j = 0; j < body; ++j)
    items.push_back({ops[rng() % std::size(ops)], {rng(), rng()}});
  const NodeId before = arena->make(Op::sin, arena->make(Op::mul, u[0], u[1]));
  const std::size_t break_every = 5 + rng() % 40;
  std::vector<std::vector<NodeId>> made;
  for (std::size_t i = 0; i < rows; ++i) {
    std::vector<NodeId> row;
    for (std::size_t j = 0; j < body; ++j) {
      auto source = [&](std::uint64_t code) {
        switch (code % 6) {
          case 0: return u[i + code / 6 % 4];
          case 1: return arena->constant_node(0.25 + static_cast<double>(code / 6 % 3));
          case 2: return row.empty() ? u[i] : row[code / 6 % row.size()];
          case 3: return i > 0 ? made[i - 1][code / 6 % body] : before;
          case 4: return i > 1 ? made[i - 2][code / 6 % body] : u[i];
          default: return before;
        }
      };
      Op op = items[j].op;
      if (i % break_every == break_every - 1 && j == body / 2) op = Op::cos;
      row.push_back(arena->make(
          op, source(items[j].from[0]), arity(op) > 1 ? source(items[j].from[1]) : no_node));
    }
    roots.push_back(row.back());
    if (rng() % 4 == 0) roots.push_back(row[rng() % body]);
    made.push_back(std::move(row));
  }
  return {arena, roots};
}

std::array<Register, 3> operands_of(const Instruction& instruction) {
  return {instruction.x, instruction.y, instruction.z};
}

// Simulates the schedule on identities: a value is the instruction that made
// it (or -1 - r for register r as it was before the program). The file goes
// on past the registers and their spare one into the scratch, where kept
// runs leave their columns. Every write-back is read from its register
// before the register is written again, or an output reads it.
void expect_schedule_reads_the_same(const Program& program, const std::string& name) {
  const std::span<const Instruction> code = program.instructions();
  const RunSchedule& schedule = program.runs();
  const std::size_t scratch = program.register_count() + 1;
  std::vector<std::int64_t> file(scratch + schedule.scratch_size());
  for (std::size_t r = 0; r < file.size(); ++r) file[r] = -1 - static_cast<std::int64_t>(r);
  // One instruction at a time: what every operand reads, and the final file.
  std::vector<std::array<std::int64_t, 3>> reads(code.size());
  std::vector<std::int64_t> plain = file;
  for (std::size_t t = 0; t < code.size(); ++t) {
    for (std::size_t k = 0; k < operand_count(code[t].kind); ++k) {
      reads[t][k] = plain[operands_of(code[t])[k]];
    }
    plain[code[t].target] = static_cast<std::int64_t>(t);
  }
  // Per register: a write-back not read yet; a write-back only outputs
  // read, which no instruction reads or writes again.
  std::vector<bool> unread(program.register_count() + 1), outputs_only(unread.size());
  const auto read = [&](std::size_t at) {
    if (at < unread.size()) {
      EXPECT_FALSE(outputs_only[at]) << name << ": register " << at << " read, not only by outputs";
      unread[at] = false;
    }
    return file[at];
  };
  const auto store = [&](std::size_t at, std::int64_t value, bool write_back) {
    ASSERT_FALSE(unread[at]) << name << ": register " << at << " written back, never read";
    EXPECT_FALSE(outputs_only[at]) << name << ": register " << at << " written again";
    unread[at] = write_back;
    file[at] = value;
  };
  // An instruction between runs, one by one, reading what it reads alone.
  const auto plain_step = [&](std::size_t t) {
    for (std::size_t k = 0; k < operand_count(code[t].kind); ++k) {
      ASSERT_EQ(read(operands_of(code[t])[k]), reads[t][k])
          << name << ": operand " << k << " at " << t;
    }
    store(code[t].target, static_cast<std::int64_t>(t), false);
  };
  std::size_t next = 0;
  for (const Run& run : schedule.runs()) {
    ASSERT_GE(run.begin, next) << name;
    for (; next < run.begin; ++next) plain_step(next);
    // column, element -> value; absent: not made yet
    std::map<std::pair<std::uint32_t, std::int64_t>, std::int64_t> columns;
    for (const RunFill& fill : schedule.fills(run)) {
      columns[{fill.column, -static_cast<std::int64_t>(fill.back)}] = read(fill.source);
    }
    const auto step = [&](const RunStep& planned, std::size_t r) {
      const std::size_t t = run.begin + r * run.period + planned.column;
      ASSERT_EQ(code[t].kind, planned.kind) << name << " at " << t;
      for (std::size_t k = 0; k < operand_count(planned.kind); ++k) {
        const RunOperand& operand = planned.operands[k];
        std::int64_t value = 0;
        if (operand.source == RunSource::column) {
          auto found =
              columns.find({operand.column, static_cast<std::int64_t>(r) - operand.distance});
          ASSERT_NE(found, columns.end()) << name << ": read before made, at " << t;
          value = found->second;
        } else {
          value = read(schedule.read(operand, r));
        }
        ASSERT_EQ(value, reads[t][k]) << name << ": operand " << k << " at " << t;
      }
      columns[{planned.column, static_cast<std::int64_t>(r)}] = static_cast<std::int64_t>(t);
      const std::uint32_t kept = schedule.kept_columns(run)[planned.column];
      if (kept != not_kept) {  // the element stays where later runs read it
        file[scratch + kept + run.depth + r] = static_cast<std::int64_t>(t);
      }
    };
    const std::span<const RunStep> steps = schedule.steps(run);
    std::size_t written = 0;
    const std::span<const RunWrite> writes = schedule.writes(run);
    for (std::size_t first = 0; first < run.repeats; first += run_block) {
      const std::size_t end = std::min<std::size_t>(first + run_block, run.repeats);
      for (const RunUnit& unit : schedule.units(run)) {
        if (unit.count == 1) {
          for (std::size_t r = first; r < end; ++r) step(steps[unit.first], r);
          continue;
        }
        for (std::size_t r = first; r < end; ++r) {
          for (std::size_t m = 0; m < unit.count; ++m) step(steps[unit.first + m], r);
        }
      }
      for (; written < writes.size() && writes[written].repeat < end; ++written) {
        const RunWrite& write = writes[written];
        ASSERT_LE(write.repeat + write.count, end) << name << ": a write-back beyond its block";
        for (std::size_t e = 0; e < write.count; ++e) {
          const std::size_t at = write.target + static_cast<std::int64_t>(e) * write.stride;
          store(at, columns.at({write.column, write.repeat + e}), !write.outputs_only);
          outputs_only[at] = write.outputs_only;
        }
      }
    }
    next = run.end();
  }
  for (; next < code.size(); ++next) plain_step(next);
  for (const Register output : program.outputs()) {
    EXPECT_EQ(file[output], plain[output]) << name << ": output register " << output;
    unread[output] = outputs_only[output] = false;
  }
  for (std::size_t at = 0; at < unread.size(); ++at) {
    EXPECT_FALSE(unread[at] || outputs_only[at])
        << name << ": register " << at << " written back, never read";
  }
}

Columns random_point(std::mt19937_64& rng, std::size_t inputs) {
  std::uniform_real_distribution<double> value(-1.5, 1.5);
  Columns columns(inputs);
  for (auto& column : columns) column.assign(interpret::lanes, value(rng));
  return columns;
}

// The output registers after run_program equal the ones after
// run_instructions; sweep() at one point and a PointSweep (whose stores
// are planned copies, some from the runs) equal the lane path.
void expect_same_values(const std::shared_ptr<const Program>& shared,
                        const Columns& point,
                        const std::string& name) {
  const Program& program = *shared;
  const std::size_t size = program.register_count() + 1;
  std::vector<double> plain(size + program.runs().scratch_size(), 0.5);
  for (std::size_t i = 0; i < program.constants().size(); ++i) {
    plain[program.constant_base() + i] = program.constants()[i];
  }
  for (const InputLoad& load : program.loads()) plain[load.target] = point[load.input][0];
  std::vector<double> transposed = plain;
  interpret::run_instructions<1>(program.instructions(), plain.data());
  interpret::run_program(program, transposed.data(), transposed.data() + size);
  for (const Register r : program.outputs()) {
    ASSERT_TRUE(same(plain[r], transposed[r])) << name << ": register " << r;
  }
  const testing::Run lanes = testing::run(program, point, interpret::lanes);
  std::vector<testing::Run> ones;
  for (const SweepLevel* level : testing::levels_here())
    ones.push_back(testing::run(program, point, 1, 0, level));
  ones.push_back(testing::point_sweep_run(shared, point, 0, true));
  for (const testing::Run& one : ones) {
    const Columns* groups[3][2] = {
        {&one.values, &lanes.values}, {&one.first, &lanes.first}, {&one.second, &lanes.second}};
    for (const auto& [ours, theirs] : groups) {
      for (std::size_t c = 0; c < ours->size(); ++c) {
        ASSERT_TRUE(same((*ours)[c][0], (*theirs)[c][0]))
            << name << " run " << (&one - ones.data()) << " of " << ones.size();
      }
    }
  }
}

void check_model(const std::string& kind,
                 const std::shared_ptr<Arena>& arena,
                 const std::vector<NodeId>& roots,
                 std::span<const Want> wants,
                 std::mt19937_64& rng,
                 std::size_t& covered,
                 std::size_t& total,
                 JacobianMode jacobian_mode = JacobianMode::automatic) {
  EvaluationPlan plan(arena, roots, jacobian_mode);
  for (Want want : wants) {
    for (bool contract : {true, false}) {
      const auto shared = plan.prepare(want, contract)->program;
      const Program& program = *shared;
      const std::string name =
          std::format("{} want {} contract {}", kind, static_cast<int>(want), contract);
      expect_schedule_reads_the_same(program, name);
      expect_same_values(shared, random_point(rng, program.input_count()), name);
      covered += program.runs().covered();
      total += program.instructions().size();
    }
  }
}

constexpr Want all_wants[] = {Want::value, Want::jacobian, Want::hessian};

TEST(Runs, TransposedRunsEqualPlainSweeps) {
  std::mt19937_64 rng(44);
  for (std::string_view kind : {"residual", "sum", "broken", "pair", "shared"}) {
    // 700 rows: runs longer than two blocks of repetitions. The derivatives
    // of the recurrences are dense triangles, without rows that repeat.
    auto [arena, roots] = row_model(kind, 700);
    std::size_t covered = 0, total = 0;
    const bool dense = kind == "pair" || kind == "shared";
    check_model(std::string(kind),
                arena,
                roots,
                dense ? std::span(all_wants).first(1) : all_wants,
                rng,
                covered,
                total);
    EXPECT_GT(covered, total / 2) << kind;
  }
}

// The coverage is of reverse-mode Jacobians, one pass per output, whose
// rows repeat row for row. Where forward passes need fewer steps (most of
// these tall triangles) the plan takes them, and their programs are a
// fraction of the size; those are checked too (schedule and values), in
// equations of their own.
TEST(Runs, SeededRandomRows) {
  std::mt19937_64 rng(45);
  std::size_t covered = 0, total = 0, forward_covered = 0, forward_total = 0;
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    // Rows reading the rows before make dense derivatives: no Hessians.
    auto [arena, roots] = random_rows(0x5eed'0044 + seed, 30 + seed * 3);
    check_model(std::format("seed {}", seed),
                arena,
                roots,
                std::span(all_wants).first(2),
                rng,
                covered,
                total,
                JacobianMode::reverse);
    auto [again, same_roots] = random_rows(0x5eed'0044 + seed, 30 + seed * 3);
    check_model(std::format("seed {}, forward", seed),
                again,
                same_roots,
                std::span(all_wants).subspan(1, 1),
                rng,
                forward_covered,
                forward_total,
                JacobianMode::forward);
  }
  EXPECT_GT(covered, total / 2);
  EXPECT_GT(forward_covered, 0u);
}

// The one-point programs of the residual's Jacobian and of the sum's Hessian
// are mostly runs (the residual's last rows, its Jacobian's diagonal
// entries, read the exp values with a stride and a constant, and pay; the
// sum's Hessian rows that read an earlier run's values in the reverse order
// of their making, each row a different distance back, are runs too); a
// small model has none and sweeps as before.
TEST(Runs, CoverTheRepeatingRows) {
  auto [arena, roots] = row_model("residual", 2000);
  EvaluationPlan residual(arena, roots);
  const Program& jacobian = *residual.prepare(Want::jacobian, true)->program;
  EXPECT_GT(jacobian.runs().covered(), jacobian.instructions().size() * 99 / 100);

  auto [sum_arena, sum_roots] = row_model("sum", 1000);
  EvaluationPlan sum(sum_arena, sum_roots);
  const Program& hessian = *sum.prepare(Want::hessian, true)->program;
  EXPECT_GT(hessian.runs().covered(), hessian.instructions().size() * 99 / 100);

  auto small = std::make_shared<Arena>();
  const NodeId x = small->symbol("x"), y = small->symbol("y");
  EvaluationPlan none(small, {small->make(Op::mul, small->make(Op::sin, x), y)});
  for (Want want : {Want::value, Want::jacobian, Want::hessian}) {
    EXPECT_TRUE(none.prepare(want, true)->program->runs().empty());
  }
}

// Later runs read the values of earlier runs from their columns (the sum's
// Hessian rows read its gradient rows; the residual's Jacobian rows read
// its value rows); the kept columns together stay under lower::max_kept_scratch
// doubles, values beyond going through the registers (the residual of
// 30,000 rows). The schedule simulation checks every read, and that no
// write-back is left that nothing reads from its register.
TEST(Runs, LaterRunsReadKeptColumns) {
  struct Case {
    std::string_view kind;
    std::size_t rows;
    Want want;
  };
  for (const Case c : {Case{"sum", 1000, Want::hessian},
                       Case{"residual", 2000, Want::jacobian},
                       Case{"residual", 30000, Want::jacobian}}) {
    auto [arena, roots] = row_model(c.kind, c.rows);
    EvaluationPlan plan(arena, roots);
    const Program& program = *plan.prepare(c.want, true)->program;
    const RunSchedule& schedule = program.runs();
    std::size_t kept = 0, reads = 0;
    for (const lower::Run& run : schedule.runs()) {
      for (const std::uint32_t at : schedule.kept_columns(run)) {
        kept += at != not_kept ? run.depth + run.repeats : 0;
      }
      for (const RunStep& step : schedule.steps(run)) {
        for (std::size_t k = 0; k < operand_count(step.kind); ++k) {
          const RunOperand& operand = step.operands[k];
          if (operand.source == RunSource::column) continue;
          for (std::size_t r = 0; r < run.repeats; ++r) {
            reads += schedule.read(operand, r) > program.register_count() ? 1 : 0;
          }
        }
      }
    }
    const std::string name = std::format("{} {}", c.kind, c.rows);
    EXPECT_GT(kept, 0u) << name;
    EXPECT_LE(kept, lower::max_kept_scratch) << name;
    EXPECT_GE(reads, std::min(c.rows - 2, lower::max_kept_scratch / 8)) << name;
    expect_schedule_reads_the_same(program, name);
  }
}

// Rows sin(u[p(i)]) * u[q(i)] + u[i] over seeded shuffles p and q: registers
// that follow no stride, read through tables.
std::pair<std::shared_ptr<Arena>, std::vector<NodeId>> shuffled_rows(std::size_t rows) {
  auto arena = std::make_shared<Arena>();
  std::vector<NodeId> u, roots;
  for (std::size_t i = 0; i < rows; ++i) u.push_back(arena->symbol(std::format("u{:04}", i)));
  std::vector<std::size_t> p(rows), q(rows);
  std::iota(p.begin(), p.end(), 0);
  std::iota(q.begin(), q.end(), 0);
  std::mt19937_64 rng(0x5eed'0046);
  std::ranges::shuffle(p, rng);
  std::ranges::shuffle(q, rng);
  for (std::size_t i = 0; i < rows; ++i) {
    NodeId product = arena->make(Op::mul, arena->make(Op::sin, u[p[i]]), u[q[i]]);
    roots.push_back(arena->make(Op::add, product, u[i]));
  }
  return {arena, roots};
}

// Where the registers a run reads follow a stride, in place, from one
// register or in a few pieces of strides (the sum's Hessian rows, whose
// last rows read registers the allocator placed elsewhere; the residual's
// diagonal entries, whose first row does), no table is kept; registers
// that follow no stride are gathered. The values are checked as above; the
// table checks the forms are taken.
TEST(Runs, OperandsReadRegistersWithoutTablesWhereTheyFollowAStride) {
  struct Case {
    std::string_view kind;
    Want want;
    std::array<bool, 5> has;  // per RunSource: some operand reads this way
  };
  //                                      column gathered in_place strided broadcast
  const Case cases[] = {{"residual", Want::jacobian, {true, false, true, true, true}},
                        {"sum", Want::hessian, {true, false, true, true, true}},
                        {"scattered", Want::value, {true, false, true, true, false}},
                        {"shuffled", Want::value, {true, true, true, false, false}}};
  std::mt19937_64 rng(46);
  for (const Case& c : cases) {
    auto [arena, roots] = c.kind == "shuffled" ? shuffled_rows(700) : row_model(c.kind, 700);
    EvaluationPlan plan(arena, roots);
    const auto shared = plan.prepare(c.want, true)->program;
    const Program& program = *shared;
    std::array<bool, 5> has{};
    for (const lower::Run& run : program.runs().runs()) {
      for (const RunStep& step : program.runs().steps(run)) {
        for (std::size_t k = 0; k < operand_count(step.kind); ++k) {
          has[static_cast<std::size_t>(step.operands[k].source)] = true;
        }
      }
    }
    EXPECT_EQ(has, c.has) << c.kind;
    const std::string name(c.kind);
    expect_schedule_reads_the_same(program, name);
    expect_same_values(shared, random_point(rng, program.input_count()), name);
  }
}

// The output copies a bound call or a kept result set plans store what
// sweeping column by column stores, bit for bit, into every column, at two
// points in turn (a set reused between calls): columns in the program's
// order, in a sparse Hessian's data order (steps of 3 and 9 between a
// compressed column's cells), and shuffled (pieces of one); outputs copied
// from the runs' columns (special case 11 of lower/runs.hpp), among them
// several outputs reading one register, next to outputs that are inputs or
// constants. Two outputs sharing a column get no copies.
TEST(Runs, OutputCopiesStoreWhatTheColumnsWould) {
  std::mt19937_64 rng(46);
  auto [sum_arena, sum_roots] = row_model("sum", 300);
  auto [residual_arena, residual_roots] = row_model("residual", 300);
  // The residual's rows with a row twice, a symbol and a constant among them.
  std::vector<NodeId> mixed_roots = residual_roots;
  mixed_roots.push_back(residual_roots[150]);
  mixed_roots.push_back(residual_roots[3]);
  mixed_roots.push_back(residual_arena->symbol("u004"));
  mixed_roots.push_back(residual_arena->constant_node(2.5));
  EvaluationPlan sum(sum_arena, sum_roots), residual(residual_arena, residual_roots),
      mixed(residual_arena, mixed_roots);
  // apart: program order, each group in a stretch of its own far from the
  // others, as a bound call's blocks are separate arrays.
  enum class Order { program, layout, shuffled, apart };
  const struct {
    EvaluationPlan& plan;
    Want want;
    Order order;
  } cases[] = {
      {sum, Want::hessian, Order::program},
      {sum, Want::hessian, Order::layout},
      {sum, Want::hessian, Order::shuffled},
      {sum, Want::hessian, Order::apart},
      {residual, Want::jacobian, Order::program},
      {residual, Want::jacobian, Order::shuffled},
      {residual, Want::jacobian, Order::apart},
      {mixed, Want::value, Order::program},
      {mixed, Want::jacobian, Order::program},
      {mixed, Want::jacobian, Order::shuffled},
  };
  std::size_t from_runs = 0;
  for (const auto& [plan, want, order] : cases) {
    const Program& program = *plan.prepare(want, true)->program;
    const std::string name = std::format("want {} order {}", static_cast<int>(want), int(order));
    const auto sizes = program.group_sizes();
    const std::size_t total = sizes[0] + sizes[1] + sizes[2];
    std::vector<std::size_t> cell(total);
    std::iota(cell.begin(), cell.end(), 0);
    if (order == Order::layout) {
      const std::vector<std::uint64_t>& layout = plan.hessian_layout().cell;
      for (std::size_t k = 0; k < layout.size(); ++k) {
        cell[sizes[0] + sizes[1] + layout[k]] = sizes[0] + sizes[1] + k;
      }
    }
    if (order == Order::shuffled) std::ranges::shuffle(cell, rng);
    if (order == Order::apart) {
      constexpr std::size_t far = std::size_t{1} << 20;
      for (std::size_t k = sizes[0]; k < total; ++k)
        cell[k] += (k < sizes[0] + sizes[1] ? 1 : 2) * far;
    }
    const std::size_t extent = std::ranges::max(cell) + 1;
    // Cells no output owns keep `untouched`: a store planned to a wrong
    // address shows there.
    constexpr double untouched = -1.25e300;
    std::vector<double> by_columns(extent, -1.0), by_copies(extent, untouched);
    std::vector<double*> columns(total), copy_columns(total);
    for (std::size_t k = 0; k < total; ++k) {
      columns[k] = by_columns.data() + cell[k];
      copy_columns[k] = by_copies.data() + cell[k];
    }
    const auto spans = [&](const std::vector<double*>& all) {
      return OutputSpans{std::span(all).first(sizes[0]),
                         std::span(all).subspan(sizes[0], sizes[1]),
                         std::span(all).subspan(sizes[0] + sizes[1])};
    };
    OutputSpans with_copies = spans(copy_columns);
    const std::vector<OutputCopy> copies = plan_output_copies(program, with_copies);
    with_copies.copies = copies;
    std::size_t stored = 0;
    for (const OutputCopy& copy : copies) {
      stored += copy.count;
      if (copy.run != from_registers) from_runs += copy.count;
    }
    EXPECT_EQ(stored, total) << name;
    if (order != Order::shuffled) {
      EXPECT_LT(copies.size() * 20, total) << name;
    }

    for (int call = 0; call < 2; ++call) {
      const Columns point = random_point(rng, program.input_count());
      std::vector<const double*> inputs;
      for (const auto& column : point) inputs.push_back(column.data());
      for (const SweepLevel* level : testing::levels_here()) {
        sweep_at(*level, program, inputs, spans(columns), 1);
        sweep_at(*level, program, inputs, with_copies, 1);
        for (std::size_t k = 0; k < total; ++k) {
          ASSERT_TRUE(same(by_columns[cell[k]], by_copies[cell[k]])) << name << " " << level->name;
        }
        ASSERT_EQ(std::ranges::count(by_copies, untouched), extent - total) << name;
      }
    }
  }
  EXPECT_GT(from_runs, 1000u);
  const Program& program = *sum.prepare(Want::hessian, true)->program;
  const auto sizes = program.group_sizes();
  std::vector<double> cells(sizes[0] + sizes[1] + sizes[2]);
  std::vector<double*> columns(cells.size());
  for (std::size_t k = 0; k < cells.size(); ++k) columns[k] = cells.data() + k;
  columns.back() = columns.front();
  EXPECT_TRUE(plan_output_copies(program,
                                 {std::span(columns).first(sizes[0]),
                                  std::span(columns).subspan(sizes[0], sizes[1]),
                                  std::span(columns).subspan(sizes[0] + sizes[1])})
                  .empty());
}

}  // namespace

}  // namespace vor::rt
