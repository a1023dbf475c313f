// Compiled kernels against the interpreter, bit for bit (NaN as NaN): seeded
// random graphs over every operation, every kind of result (values,
// Jacobian, Hessian, hvp, vjp, jvp), with and without contraction, at one
// point and at batch sizes that are not multiples of the lane width, for
// the scalar loop and the vectorised loops, and for programs split into
// segments. Then every operation at special values, the vector library's
// error bound, and the object cache.
#if VOR_HAS_JIT
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <format>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>

#include "base/refusal.hpp"
#include "eval/plan.hpp"
#include "jit/cache.hpp"
#include "jit/codegen.hpp"
#include "jit/compiler.hpp"
#include "lower/row_models.hpp"

namespace vor::rt {
namespace {

using jit::Level;
using jit::VecLib;

bool same(double left, double right) {
  if (std::isnan(left) || std::isnan(right)) return std::isnan(left) && std::isnan(right);
  return std::bit_cast<std::uint64_t>(left) == std::bit_cast<std::uint64_t>(right);
}

using Columns = std::vector<std::vector<double>>;
using testing::row_model;

struct Results {
  Columns groups[3];
};

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double specials[] = {
    0.0, -0.0, 1.0, -1.0, 0.5, -2.0, 4.9e-324, -2.2e-308, 1e-310, 1e300, -1e300, inf, -inf, nan};

Columns random_columns(std::mt19937_64& rng, std::size_t count, std::size_t n) {
  std::uniform_real_distribution<double> uniform(-3.0, 3.0);
  Columns columns(count);
  for (auto& column : columns) {
    for (std::size_t i = 0; i < n; ++i) {
      column.push_back(rng() % 6 == 0 ? specials[rng() % std::size(specials)] : uniform(rng));
    }
  }
  return columns;
}

// Runs the program's interpreter (no kernel) or `kernel` over the columns.
Results run(const PreparedProgram& program,
            const Kernel* kernel,
            const Columns& inputs,
            std::size_t n) {
  std::vector<const double*> in;
  for (const auto& column : inputs) in.push_back(column.data());
  Results results;
  std::vector<double*> out[3];
  for (int g = 0; g < 3; ++g) {
    results.groups[g].assign(program.program->group_sizes()[g], std::vector<double>(n + 1, -7.0));
    for (auto& column : results.groups[g]) out[g].push_back(column.data());
  }
  PreparedProgram with = program;
  if (kernel) with.kernel = *kernel;
  execute(with, in, {out[0], out[1], out[2]}, n);
  for (auto& group : results.groups) {
    for (auto& column : group) EXPECT_EQ(column[n], -7.0) << "written past n";
  }
  return results;
}

void expect_same(const Results& expected, const Results& got, const std::string& what) {
  for (int g = 0; g < 3; ++g) {
    for (std::size_t c = 0; c < expected.groups[g].size(); ++c) {
      for (std::size_t i = 0; i < expected.groups[g][c].size(); ++i) {
        double e = expected.groups[g][c][i], k = got.groups[g][c][i];
        if (!same(e, k)) {
          ADD_FAILURE() << what << ": group " << g << " column " << c << " point " << i
                        << ": interpreter " << e << ", kernel " << k;
          return;
        }
      }
    }
  }
}

// A random model over every operation: two outputs over three symbols.
std::shared_ptr<Arena> random_arena(std::mt19937_64& rng, std::vector<NodeId>& roots) {
  auto arena = std::make_shared<Arena>();
  std::vector<NodeId> pool;
  for (const char* name : {"x", "y", "z"}) pool.push_back(arena->symbol(name));
  for (double value : {0.5, -3.0, 2.0}) pool.push_back(arena->constant_node(value));
  auto pick = [&] { return pool[pool.size() - 1 - rng() % std::min<std::size_t>(pool.size(), 8)]; };
  for (std::size_t k = 0; k < 3 * (op_count_without_parameters - 3); ++k) {
    // Every operation at least twice, the rest at random.
    auto op = static_cast<Op>(3 + (k < 2 * (op_count_without_parameters - 3)
                                       ? k % (op_count_without_parameters - 3)
                                       : rng() % (op_count_without_parameters - 3)));
    NodeId a = pick(), b = pick(), c = pick();
    if (rng() % 4 == 0) b = arena->make(Op::mul, a, c);  // shapes contraction fuses
    if (rng() % 4 == 1) b = arena->make(Op::neg, c);     // and x + -c, a sub
    if (rng() % 8 == 2) a = arena->make(Op::mul, arena->make(Op::neg, c), b);  // fnma, fms
    pool.push_back(arena->make(op, a, arity(op) > 1 ? b : no_node, arity(op) > 2 ? c : no_node));
  }
  roots = {pool.back(), pool[pool.size() - 2]};
  return arena;
}

struct Variant {
  const char* name;
  Level level;
  bool loop_vectorize;
  bool slp;
  std::uint32_t lanes;
};
constexpr Variant variants[] = {
    {"O0, the host's width", Level::O0, false, false, 0},
    {"O2, one point at a time", Level::O2, false, false, 1},
    {"O2 loop vectorised, 4 lanes", Level::O2, true, false, 4},
    {"O3 loop vectorised + slp, 8 lanes", Level::O3, true, true, 8},
};

TEST(Kernel, RandomGraphsEqualTheInterpreterForEveryWant) {
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    std::mt19937_64 rng(seed);
    std::vector<NodeId> roots;
    auto arena = random_arena(rng, roots);
    EvaluationPlan plan(arena, roots);
    const bool contract = seed % 2 == 0;
    for (Want want : {Want::value,
                      Want::jacobian,
                      Want::hessian,
                      Want::hvp,
                      Want::vjp,
                      Want::jvp,
                      Want::gradient}) {
      auto program = plan.prepare(want, contract);
      for (std::size_t n : {1, 5, 37}) {
        Columns inputs = random_columns(rng, program->program->input_count(), n);
        Results expected = run(*program, nullptr, inputs, n);
        for (const Variant& variant : variants) {
          jit::Options options;
          options.codegen.contract = contract;
          options.codegen.loop_vectorize = variant.loop_vectorize;
          options.codegen.slp = variant.slp;
          options.codegen.lanes.width_ = variant.lanes;
          Kernel kernel = jit::compile_kernel(*program->program, options, variant.level);
          ASSERT_NE(kernel.entry, nullptr);
          expect_same(
              expected,
              run(*program, &kernel, inputs, n),
              std::format(
                  "seed {} want {} n {} {}", seed, static_cast<int>(want), n, variant.name));
        }
      }
    }
  }
}

// Split programs (jit/codegen.hpp): values crossing segments through
// scratch slots, outputs stored from slots by later segments or copied by
// table (values filling many columns), inputs and constants as outputs, at one point
// and over blocks of points whose last one is short (13 points in blocks
// of 4 or 8). Small random programs split
// into segments of one item (every operand and output read from a slot) and
// a few, and one program over the default threshold; seed 6 and the 8-lane
// wide kernel in the fast tier (EarlyCSE, the code generator's lowest
// level), the others in the full one.
TEST(Kernel, SplitProgramsEqualTheInterpreter) {
  for (std::uint64_t seed = 5; seed <= 6; ++seed) {
    std::mt19937_64 rng(seed);
    std::vector<NodeId> roots;
    auto arena = random_arena(rng, roots);
    // Outputs that are a symbol, a constant, a value stored twice and one
    // filling more columns than a segment stores itself (copied by table).
    roots.push_back(arena->symbol("y"));
    roots.push_back(arena->constant_node(2.5));
    roots.push_back(roots.front());
    for (std::size_t copy = 0; copy <= lower::max_stores_per_value; ++copy) {
      roots.push_back(roots[1]);
    }
    EvaluationPlan plan(arena, roots);
    for (Want want : {Want::value, Want::jacobian, Want::hessian}) {
      auto program = plan.prepare(want, seed % 2 == 0);
      for (std::size_t split : {1, 7, 40}) {
        for (std::uint32_t lanes : {1, 4, 8}) {
          jit::Options options;
          options.codegen.lanes.width_ = lanes;
          const std::size_t fast_items = seed == 6 ? 0 : jit::fast_straight_items;
          Kernel kernel = jit::compile_kernel(
              *program->program, options, Level::O2, split, lower::default_loop_items, fast_items);
          for (std::size_t n : {1, 13}) {
            Columns inputs = random_columns(rng, program->program->input_count(), n);
            expect_same(run(*program, nullptr, inputs, n),
                        run(*program, &kernel, inputs, n),
                        std::format("seed {} want {} split {} lanes {} n {}",
                                    seed,
                                    static_cast<int>(want),
                                    split,
                                    lanes,
                                    n));
          }
        }
      }
    }
  }
  // 150 outputs over 20 symbols: a Jacobian program of more than a
  // thousand instructions and outputs.
  auto arena = std::make_shared<Arena>();
  std::vector<NodeId> symbols, roots;
  for (int i = 0; i < 20; ++i) symbols.push_back(arena->symbol(std::format("s{:02}", i)));
  for (int i = 0; i < 150; ++i) {
    NodeId a = arena->make(Op::sin, symbols[i % 20]);
    NodeId b = arena->make(Op::mul, a, symbols[(i * 7 + 1) % 20]);
    NodeId c = arena->make(Op::mul, symbols[(i * 13 + 2) % 20], arena->constant_node(i + 1.0));
    roots.push_back(arena->make(Op::add, b, arena->make(Op::exp, c)));
  }
  EvaluationPlan plan(arena, roots);
  auto program = plan.prepare(Want::jacobian, true);
  ASSERT_GT(program->program->instructions().size() + program->program->outputs().size(), 1000u);
  for (std::uint32_t lanes : {1, 8}) {
    jit::Options options;
    options.codegen.lanes.width_ = lanes;
    Kernel kernel = jit::compile_kernel(*program->program,
                                        options,
                                        Level::O2,
                                        lower::default_split_items,
                                        lower::default_loop_items,
                                        lanes == 8 ? 0 : jit::fast_straight_items);
    std::mt19937_64 rng(lanes);
    Columns inputs = random_columns(rng, program->program->input_count(), 21);
    expect_same(run(*program, nullptr, inputs, 21),
                run(*program, &kernel, inputs, 21),
                std::format("wide Jacobian, lanes {}", lanes));
  }
}

// Programs made of loops equal the interpreter: every model above, value,
// Jacobian and Hessian, contraction on and off, 1, 4 and 8 lanes (the
// default chunk width of 1 runs whole blocks through vector loops too), and
// 1, 13 and 21 points (blocks that end short). The programs are split at a
// low threshold so that their loops are short, and each must have loops.
TEST(Kernel, LoopsEqualTheInterpreter) {
  constexpr std::size_t split_items = 100, loop_items = 16;
  jit::EmitSettings settings;
  settings.split_items = split_items;
  settings.segment_steps = settings.segment_items = split_items;
  settings.loop_items = loop_items;
  std::mt19937_64 rng(41);
  for (std::string_view kind : {"residual", "sum", "broken", "sincos", "recurrence", "scattered"}) {
    auto [arena, roots] = row_model(kind, kind == "recurrence" ? 80 : 30);
    EvaluationPlan plan(arena, roots);
    for (Want want : {Want::value, Want::jacobian, Want::hessian}) {
      for (bool contract : {true, false}) {
        auto program = plan.prepare(want, contract);
        // The value of `sum` is too small to split; the derivatives of
        // `recurrence` are dense triangles, without rows that repeat; the
        // Hessian of `scattered` has no rows that repeat.
        if (program->program->instructions().size() + program->program->outputs().size() <=
                split_items ||
            (kind == "recurrence" && want != Want::value) ||
            (kind == "scattered" && want == Want::hessian)) {
          continue;
        }
        EXPECT_FALSE(lower::loop_runs(*program->program, settings).empty())
            << kind << " want " << static_cast<int>(want);
        for (std::uint32_t lanes : {1, 4, 8}) {
          jit::Options options;
          options.codegen.contract = contract;
          options.codegen.lanes.width_ = lanes;
          // Without contraction in the fast tier.
          Kernel kernel = jit::compile_kernel(*program->program,
                                              options,
                                              Level::O1,
                                              split_items,
                                              loop_items,
                                              contract ? jit::fast_straight_items : 0);
          for (std::size_t n : {1, 13, 21}) {
            Columns inputs = random_columns(rng, program->program->input_count(), n);
            expect_same(run(*program, nullptr, inputs, n),
                        run(*program, &kernel, inputs, n),
                        std::format("{} want {} contract {} lanes {} n {}",
                                    kind,
                                    static_cast<int>(want),
                                    contract,
                                    lanes,
                                    n));
          }
        }
      }
    }
  }
}

// Loops at one point that run several repetitions at once, one lane each
// (the C library per lane, so bit for bit): every row model, value,
// Jacobian and Hessian, steps of 3, 4 and 8 repetitions (repetitions left
// over, values carried from the step before, bodies stored out of order,
// recurrences that stay one at a time), at 1 and 5 points (the scalar
// segments also run a batch's last points). Then the residual with the
// vector library, as a user gets it: within its error bound.
TEST(Kernel, LoopsAcrossRepetitionsEqualTheInterpreter) {
  constexpr std::size_t split_items = 100, loop_items = 16;
  std::mt19937_64 rng(47);
  for (std::string_view kind : {"residual", "sum", "broken", "sincos", "recurrence", "scattered"}) {
    auto [arena, roots] = row_model(kind, kind == "recurrence" ? 80 : 30);
    EvaluationPlan plan(arena, roots);
    for (Want want : {Want::value, Want::jacobian, Want::hessian}) {
      auto program = plan.prepare(want, true);
      for (std::uint32_t across : {3, 4, 8}) {
        jit::Options options;
        options.codegen.lanes.width_ = 1;
        Kernel kernel = jit::compile_kernel(*program->program,
                                            options,
                                            Level::O1,
                                            split_items,
                                            loop_items,
                                            jit::fast_straight_items,
                                            across);
        for (std::size_t n : {1, 5}) {
          Columns inputs = random_columns(rng, program->program->input_count(), n);
          expect_same(
              run(*program, nullptr, inputs, n),
              run(*program, &kernel, inputs, n),
              std::format("{} want {} across {} n {}", kind, static_cast<int>(want), across, n));
        }
      }
    }
  }
  auto [arena, roots] = row_model("residual", 2000);
  EvaluationPlan plan(arena, roots);
  for (Want want : {Want::value, Want::jacobian}) {
    auto program = plan.prepare(want, true);
    jit::Options options;
    options.codegen.veclib = VecLib::LIBMVEC;
    options.codegen.lanes.width_ = 1;
    Kernel kernel = jit::compile_kernel(*program->program, options, Level::O2);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    Columns inputs(program->program->input_count());
    for (auto& column : inputs) column.push_back(uniform(rng));
    const Results expected = run(*program, nullptr, inputs, 1);
    const Results got = run(*program, &kernel, inputs, 1);
    for (int g = 0; g < 3; ++g) {
      for (std::size_t c = 0; c < expected.groups[g].size(); ++c) {
        EXPECT_NEAR(got.groups[g][c][0],
                    expected.groups[g][c][0],
                    1e-13 * std::abs(expected.groups[g][c][0]))
            << "want " << static_cast<int>(want) << " group " << g << " column " << c;
      }
    }
  }
}

// Loops whose arrays hold more than max_scratch_bytes (the residual's
// Jacobian at 2·10^4 rows keeps 2·10^4 exp values for the diagonal's loop,
// 1.25 MiB at blocks of 8) keep their plan and take the calling thread's
// scratch buffer: once, such a program ran without loops, as one body, and
// took minutes to compile.
TEST(Kernel, LoopsWithArraysPastTheStackLimit) {
  constexpr std::size_t rows = 20'000;
  auto [arena, roots] = row_model("residual", rows);
  EvaluationPlan plan(arena, roots);
  auto program = plan.prepare(Want::jacobian, true);
  const auto runs = lower::loop_runs(*program->program, jit::EmitSettings{});
  std::size_t covered = 0;
  for (const lower::LoopRun& run : runs) covered += run.period * run.repeats;
  const std::size_t items =
      program->program->instructions().size() + program->program->outputs().size();
  EXPECT_GT(covered, items * 99 / 100);
  EXPECT_LE(runs.size(), 8u);
  ASSERT_GT(rows * 8 * sizeof(double), jit::max_scratch_bytes);
  std::mt19937_64 rng(43);
  for (std::uint32_t lanes : {1, 4}) {
    jit::Options options;
    options.codegen.lanes.width_ = lanes;
    Kernel kernel = jit::compile_kernel(*program->program, options, Level::O1);
    for (std::size_t n : {1, 9}) {
      Columns inputs = random_columns(rng, program->program->input_count(), n);
      expect_same(run(*program, nullptr, inputs, n),
                  run(*program, &kernel, inputs, n),
                  std::format("lanes {} n {}", lanes, n));
    }
  }
}

// Every operation alone on every pair of special values (and the third
// operand of select and the fused kinds from the same set).
TEST(Kernel, EveryOperationAtSpecialValues) {
  auto arena = std::make_shared<Arena>();
  NodeId x = arena->symbol("x"), y = arena->symbol("y"), z = arena->symbol("z");
  std::vector<NodeId> roots;
  for (std::size_t code = 3; code < op_count_without_parameters; ++code) {
    auto op = static_cast<Op>(code);
    roots.push_back(arena->make(op, x, arity(op) > 1 ? y : no_node, arity(op) > 2 ? z : no_node));
  }
  roots.push_back(arena->make(Op::add, arena->make(Op::mul, x, y), z));  // fma
  roots.push_back(arena->make(Op::add, z, arena->make(Op::neg, arena->make(Op::mul, x, y))));
  roots.push_back(arena->make(Op::add, z, arena->make(Op::neg, y)));  // sub
  const NodeId minus_z = arena->make(Op::neg, z);
  roots.push_back(arena->make(Op::add, arena->make(Op::mul, minus_z, y), x));  // fnma
  roots.push_back(arena->make(Op::add, arena->make(Op::mul, x, y), minus_z));  // fms
  roots.push_back(
      arena->make(Op::add, arena->make(Op::neg, arena->make(Op::mul, x, y)), minus_z));  // fnms
  EvaluationPlan plan(arena, roots);
  auto program = plan.prepare(Want::value, true);
  Columns inputs(3);
  for (double a : specials) {
    for (double b : specials) {
      inputs[0].push_back(a);
      inputs[1].push_back(b);
      inputs[2].push_back(specials[(inputs[2].size() * 7) % std::size(specials)]);
    }
  }
  const std::size_t n = inputs[0].size();
  Results expected = run(*program, nullptr, inputs, n);
  for (const Variant& variant : variants) {
    jit::Options options;
    options.codegen.loop_vectorize = variant.loop_vectorize;
    options.codegen.lanes.width_ = variant.lanes;
    Kernel kernel = jit::compile_kernel(*program->program, options, variant.level);
    expect_same(expected, run(*program, &kernel, inputs, n), variant.name);
  }
}

// ulps between two finite doubles of the same sign (or both zero).
double ulps(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : inf;
  if (a == b) return 0;
  if (std::signbit(a) != std::signbit(b) || std::isinf(a) || std::isinf(b)) return inf;
  auto ia = std::bit_cast<std::int64_t>(std::fabs(a)),
       ib = std::bit_cast<std::int64_t>(std::fabs(b));
  return static_cast<double>(ia > ib ? ia - ib : ib - ia);
}

// The vector library's error against the C library, for every C library
// function of the operation table, over a large sample across magnitudes
// with special values: within the 4 ulps docs/jit.md states (erf, which has
// no vector variant, exactly).
TEST(Kernel, VectorLibraryStaysWithinItsUlpBound) {
  auto arena = std::make_shared<Arena>();
  NodeId x = arena->symbol("x"), y = arena->symbol("y");
  std::vector<NodeId> roots;
  std::vector<Op> functions;
  for (std::size_t code = 0; code < op_count; ++code) {
    const auto op = static_cast<Op>(code);
    if (emits_custom(op) || emits_intrinsic(op)) continue;
    functions.push_back(op);
    roots.push_back(arena->make(op, x, arity(op) == 2 ? y : no_node));
  }
  EvaluationPlan plan(arena, roots);
  auto program = plan.prepare(Want::value, true);
  std::mt19937_64 rng(7);
  constexpr std::size_t n = 100000;
  Columns inputs(2);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // First every pair of special values, then half in (-1, 1), half at
  // magnitudes e^-10 .. e^10 of either sign.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < 2; ++c) {
      const std::size_t pair = i / (c == 0 ? 1 : std::size(specials));
      const double sign = rng() % 2 ? 1.0 : -1.0;
      const double random = rng() % 2 ? sign * unit(rng) : sign * std::exp(unit(rng) * 20 - 10);
      const bool special = i < std::size(specials) * std::size(specials);
      inputs[c].push_back(special ? specials[pair % std::size(specials)] : random);
    }
  }
  Results expected = run(*program, nullptr, inputs, n);
  for (std::uint32_t lanes : {2u, 4u, 8u}) {
    jit::Options options;
    options.codegen.veclib = VecLib::LIBMVEC;
    options.codegen.lanes.width_ = lanes;
    Kernel kernel = jit::compile_kernel(*program->program, options, Level::O2);
    Results got = run(*program, &kernel, inputs, n);
    for (std::size_t k = 0; k < functions.size(); ++k) {
      double worst = 0;
      for (std::size_t i = 0; i < n; ++i) {
        worst = std::max(worst, ulps(expected.groups[0][k][i], got.groups[0][k][i]));
      }
      EXPECT_LE(worst, functions[k] == Op::erf ? 0.0 : 4.0)
          << info(functions[k]).name << " at " << lanes << " lanes";
    }
  }
}

// Kernels compute sin and cos of one value with one sincos call, which must
// give the bits of the separate sin and cos calls the interpreter makes.
// Checked for the functions the engine links (looked up by name, as it
// does; called through pointers, so the compiler cannot fuse the pair here)
// over random bit patterns, every binade (subnormals and huge values
// included), the special values, and multiples of pi/2 with their
// neighbours, where argument reduction is hardest.
TEST(Kernel, SincosGivesTheBitsOfSinAndCos) {
  using Unary = double (*)(double);
  using Paired = void (*)(double, double*, double*);
  auto sin = reinterpret_cast<Unary>(::dlsym(RTLD_DEFAULT, "sin"));
  auto cos = reinterpret_cast<Unary>(::dlsym(RTLD_DEFAULT, "cos"));
  auto sincos =
      reinterpret_cast<Paired>(::dlsym(RTLD_DEFAULT, std::string(jit::paired_function).c_str()));
  ASSERT_TRUE(sin && cos && sincos);
  std::size_t mismatches = 0;
  auto check = [&](double x) {
    double s = 0, c = 0;
    sincos(x, &s, &c);
    if (same(s, sin(x)) && same(c, cos(x))) return;
    if (++mismatches <= 5) ADD_FAILURE() << std::format("sincos({:a}) differs", x);
  };
  for (double x : specials) check(x);
  for (double x : {-0.0,
                   inf,
                   -inf,
                   nan,
                   std::numeric_limits<double>::max(),
                   std::numeric_limits<double>::denorm_min()}) {
    check(x);
  }
  std::mt19937_64 rng(11);
  for (int i = 0; i < 2'000'000; ++i) check(std::bit_cast<double>(rng()));
  for (int e = -1074; e <= 1023; ++e) {
    for (int m = 0; m < 32; ++m) {
      const double x = std::ldexp(1.0 + m / 32.0, e);
      check(x);
      check(-x);
    }
  }
  const double half_pi = std::numbers::pi / 2;
  for (double k = 1; k < 1e22; k *= 1.07) {
    for (double x : {std::round(k) * half_pi, -std::round(k) * half_pi}) {
      check(x);
      check(std::nextafter(x, inf));
      check(std::nextafter(x, -inf));
    }
  }
  for (int k = -100'000; k <= 100'000; ++k) {
    const double x = k * half_pi;
    check(x);
    check(std::nextafter(x, inf));
    check(std::nextafter(x, -inf));
  }
  EXPECT_EQ(mismatches, 0u);
}

// The pairs of sin and cos of one value are found (the Jacobian of
// sin(x)·y + cos(z) has sin and cos of x and of z; the value program
// none), and kernels that compute them with sincos equal the interpreter at
// special values, one body or split (cuts between the two halves keep two
// calls), one point at a time or in chunks.
TEST(Kernel, SinAndCosOfOneValueAreOneCall) {
  auto arena = std::make_shared<Arena>();
  NodeId x = arena->symbol("x"), y = arena->symbol("y"), z = arena->symbol("z");
  NodeId f = arena->make(
      Op::add, arena->make(Op::mul, arena->make(Op::sin, x), y), arena->make(Op::cos, z));
  EvaluationPlan plan(arena, {f});
  auto pairs = [](const Program& program) {
    return std::ranges::count_if(lower::sincos_partners(program),
                                 [](std::uint32_t partner) { return partner != lower::unpaired; });
  };
  EXPECT_EQ(pairs(*plan.prepare(Want::value, true)->program), 0);
  EXPECT_EQ(pairs(*plan.prepare(Want::jacobian, true)->program), 2);

  Columns inputs(3);
  for (double a : specials) {
    for (double b : specials) {
      inputs[0].push_back(a);
      inputs[1].push_back(1.5);
      inputs[2].push_back(b);
    }
  }
  const std::size_t n = inputs[0].size();
  for (Want want : {Want::jacobian, Want::hessian}) {
    auto program = plan.prepare(want, true);
    const Results expected = run(*program, nullptr, inputs, n);
    for (std::size_t split : {0, 1, 2}) {
      for (std::uint32_t lanes : {1, 4}) {
        jit::Options options;
        options.codegen.lanes.width_ = lanes;
        Kernel kernel = jit::compile_kernel(*program->program, options, Level::O2, split);
        expect_same(expected,
                    run(*program, &kernel, inputs, n),
                    std::format("want {} split {} lanes {}", static_cast<int>(want), split, lanes));
      }
    }
  }
}

class KernelCache : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          std::format("vor-cache-test-{}-{}", ::getpid(), counter++);
    std::filesystem::remove_all(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  static inline int counter = 0;
};

// A damaged or foreign entry is never run: it is ignored, rebuilt and
// replaced; a good one is linked instead of compiled.
TEST_F(KernelCache, DamagedEntriesAreRebuiltNeverTrusted) {
  auto arena = std::make_shared<Arena>();
  NodeId x = arena->symbol("x");
  EvaluationPlan plan(arena, {arena->make(Op::sin, arena->make(Op::mul, x, x))});
  auto program = plan.prepare(Want::jacobian, true);
  jit::Options options;
  options.cache_dir = dir.string();
  const std::string key =
      jit::cache_key(*program->program, options, Level::O2, jit::host_description());
  const std::string path = jit::cache_path(options.cache_dir, key);
  Columns inputs{{0.25, -1.5, 3.0}};
  Results expected = run(*program, nullptr, inputs, 3);

  auto compile_and_check = [&](const char* what) {
    Kernel kernel = jit::compile_kernel(*program->program, options, Level::O2);
    expect_same(expected, run(*program, &kernel, inputs, 3), what);
    ASSERT_TRUE(jit::read_cached(options.cache_dir, key).has_value()) << what;
  };
  compile_and_check("fresh");
  const auto good = jit::read_cached(options.cache_dir, key);
  auto rewrite = [&](auto change) {
    std::vector<char> bytes;
    {
      std::ifstream in(path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    change(bytes);
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  // 1. A flipped byte in the object, 2. a truncated file, 3. a foreign key.
  rewrite([](std::vector<char>& b) { b[b.size() - 100] ^= 0x40; });
  EXPECT_FALSE(jit::read_cached(options.cache_dir, key).has_value());
  compile_and_check("flipped byte");
  rewrite([](std::vector<char>& b) { b.resize(b.size() / 2); });
  EXPECT_FALSE(jit::read_cached(options.cache_dir, key).has_value());
  compile_and_check("truncated");
  rewrite([](std::vector<char>& b) { b[40] ^= 1; });
  EXPECT_FALSE(jit::read_cached(options.cache_dir, key).has_value());
  compile_and_check("foreign key");
  // 4. Writable by others: the rewritten entry is the owner's alone.
  ::chmod(path.c_str(), 0666);
  EXPECT_FALSE(jit::read_cached(options.cache_dir, key).has_value());
  compile_and_check("group-writable");
  EXPECT_EQ(*jit::read_cached(options.cache_dir, key), *good);
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // 5. A symbolic link to a good entry is not followed, neither to read nor
  // to write: the entry replaces the link and the file it named stays.
  std::filesystem::rename(path, path + ".real");
  std::filesystem::create_symlink(path + ".real", path);
  EXPECT_FALSE(jit::read_cached(options.cache_dir, key).has_value());
  std::filesystem::resize_file(path + ".real", 16);
  compile_and_check("symlink");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(std::filesystem::file_size(path + ".real"), 16u);
  // No temporary files are left behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_TRUE(entry.path().extension() == ".vko" || entry.path().extension() == ".real")
        << entry.path();
  }
}

}  // namespace
}  // namespace vor::rt
#endif
