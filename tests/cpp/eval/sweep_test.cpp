// The sweep: one row per operation checked on both paths (at every
// instruction-set level this machine runs) against folding, chunk
// boundaries, contraction, input order and concurrent use.
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <thread>

#include "eval/plan.hpp"
#include "eval/sweep_fixture.hpp"
#include "graph/scalar.hpp"

namespace vor::rt {
namespace {

using testing::Columns;
using testing::compile;
using testing::run;
using testing::same;

// Quiet NaN, the kind that arithmetic passes on without trapping. It compares unequal to itself,
// so results that may be NaN are checked with same() and not with EXPECT_EQ.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// Below the smallest normal double (about 2.2e-308). A path that flushed subnormals to zero would
// show up here: log(tiny) is about -713.8, but log(0) is -inf.
constexpr double tiny = 1e-310;  // subnormal

struct OpRow {
  Op op;
  // A case may list fewer than three values: aggregate initialisation sets the rest to 0.0, so
  // {2.5} is x = 2.5, y = 0, z = 0. The arity of op decides how many are used.
  std::vector<std::array<double, 3>> operands;  // x, y, z
};

// Edge cases per operation; the signed zeros, NaN and the ties of max/min
// are the ones a vectorised lane gets wrong first.
const OpRow op_rows[] = {
    {Op::neg, {{0.0}, {-0.0}, {2.5}, {-inf}, {nan}}},
    {Op::abs, {{-0.0}, {-3.0}, {-inf}, {nan}, {tiny}}},
    {Op::sign, {{-0.0}, {0.0}, {nan}, {-3.0}, {inf}, {tiny}, {-tiny}}},
    {Op::sin, {{0.5}, {-0.0}, {1e22}, {inf}, {nan}}},
    {Op::cos, {{0.5}, {-0.0}, {1e22}, {-inf}}},
    {Op::exp, {{0.0}, {-inf}, {710.0}, {-745.2}, {nan}, {1.5}}},
    {Op::tan, {{0.5}, {-0.0}, {1.5707963267948966}}},
    {Op::log, {{0.0}, {-0.0}, {-1.0}, {1.0}, {inf}, {tiny}}},
    {Op::log10, {{0.0}, {-1.0}, {1000.0}, {tiny}, {inf}}},
    {Op::sqrt, {{-1.0}, {-0.0}, {0.0}, {2.0}, {inf}, {tiny}}},
    {Op::cbrt, {{-8.0}, {-0.0}, {27.0}, {tiny}, {-inf}}},
    {Op::asin, {{1.0}, {-1.0}, {2.0}, {-0.0}, {0.5}}},
    {Op::acos, {{1.0}, {-1.0}, {2.0}, {-0.0}, {0.5}}},
    {Op::atan, {{inf}, {-0.0}, {1.0}, {-1e300}}},
    {Op::sinh, {{0.5}, {-0.0}, {710.0}, {-inf}}},
    {Op::cosh, {{0.5}, {-0.0}, {711.0}, {-inf}}},
    {Op::tanh, {{0.5}, {-0.0}, {20.0}, {-inf}}},
    {Op::asinh, {{0.5}, {-0.0}, {-1e300}, {inf}}},
    {Op::acosh, {{0.5}, {1.0}, {2.0}, {inf}}},
    {Op::atanh, {{0.5}, {1.0}, {-1.0}, {2.0}, {-0.0}}},
    {Op::erf, {{0.25}, {-0.0}, {inf}, {-6.0}}},
    {Op::add, {{0.0, -0.0}, {-0.0, -0.0}, {inf, -inf}, {1e308, 1e308}, {1.0, 0x1p-53}, {nan, 1.0}}},
    {Op::mul, {{-0.0, 5.0}, {inf, 0.0}, {1e-200, 1e-200}, {3.0, -7.0}, {-0.0, -0.0}}},
    {Op::div, {{1.0, -0.0}, {0.0, 0.0}, {-1.0, inf}, {1.0, 3.0}, {-0.0, 2.0}}},
    {Op::pow,
     {{0.0, 0.0},
      {-8.0, 1.0 / 3},
      {-2.0, 3.0},
      {0.0, -1.0},
      {-0.0, -1.0},
      {nan, 0.0},
      {1.0, nan},
      {2.0, 0.5},
      {-inf, -3.0}}},
    {Op::atan2, {{1.0, 0.0}, {0.0, -0.0}, {-0.0, -0.0}, {-1.0, -inf}, {nan, 1.0}, {inf, inf}}},
    {Op::hypot, {{inf, nan}, {nan, -inf}, {3.0, 4.0}, {-0.0, 0.0}, {1e300, 1e300}}},
    {Op::max,
     {{0.0, -0.0},
      {-0.0, 0.0},
      {-0.0, -0.0},
      {0.0, 0.0},
      {nan, 1.0},
      {1.0, nan},
      {2.0, 3.0},
      {-inf, -inf},
      {nan, nan},
      {3.0, -inf}}},
    {Op::min,
     {{0.0, -0.0},
      {-0.0, 0.0},
      {-0.0, -0.0},
      {0.0, 0.0},
      {nan, 1.0},
      {1.0, nan},
      {2.0, 3.0},
      {inf, inf},
      {nan, nan},
      {-3.0, inf}}},
    {Op::lt, {{nan, 1.0}, {1.0, 2.0}, {2.0, 2.0}, {-0.0, 0.0}, {-inf, inf}}},
    {Op::le, {{nan, nan}, {1.0, nan}, {2.0, 2.0}, {-0.0, 0.0}, {3.0, 2.0}}},
    {Op::select,
     {{nan, 1.0, 2.0},
      {-0.0, 1.0, 2.0},
      {0.0, 1.0, 2.0},
      {1.0, -0.0, 2.0},
      {inf, nan, 1.0},
      {0.0, 1.0, -0.0},
      {tiny, -0.0, 0.0}}},
};

// Takes the reference from fold(), so the rows hold inputs only and the test proves agreement with
// scalar folding, not with a separate table of results. The default branch is for three operands;
// a leaf operation in op_rows would land there too.
double expected(Op op, const std::array<double, 3>& operands) {
  auto [x, y, z] = operands;
  switch (arity(op)) {
    case 1: return fold(op, x);
    case 2: return fold(op, x, y);
    default: return fold(op, x, y, z);
  }
}

// Each row becomes a program with a single operation over plain symbols. There is no product under
// an add, so contract = true has nothing to fuse and the add row still tests a plain addition.
TEST(Sweep, EveryOperationMatchesFoldingOnBothPaths) {
  for (const OpRow& row : op_rows) {
    SCOPED_TRACE(info(row.op).name);
    Arena arena;
    // All three symbols exist even for a unary operation, so the same three input columns serve
    // every row.
    NodeId x = arena.symbol("x"), y = arena.symbol("y"), z = arena.symbol("z");
    NodeId node = arity(row.op) == 1   ? arena.make(row.op, x)
                  : arity(row.op) == 2 ? arena.make(row.op, x, y)
                                       : arena.make(row.op, x, y, z);
    auto compiled = compile(arena, {node}, true);
    // Point i holds case i mod k, with room for the last window of every n.
    const std::size_t k = row.operands.size();
    // The largest offset is k - 1 and the largest n is 30, so the last point read is at most k +
    // 28, inside the k + 30 stored.
    Columns inputs(3);
    for (std::size_t i = 0; i < k + 30; ++i) {
      for (int j = 0; j < 3; ++j) inputs[j].push_back(row.operands[i % k][j]);
    }
    // 3 and 7 points run one by one; 8 is one chunk; 9 and 30 end in a part chunk.
    for (const SweepLevel* level : testing::levels_here()) {
      for (std::size_t n : {3, 7, 8, 9, 30}) {
        // Stepping by n runs all k cases at least once for each n, and the wrap-around fills the
        // last window. With k = 7 and n = 3 the offsets are 0, 3 and 6, and the last window holds
        // cases 6, 0 and 1.
        for (std::size_t offset = 0; offset < k; offset += n) {
          auto result = run(*compiled.program, inputs, n, offset, level);
          for (std::size_t i = 0; i < n; ++i) {
            const auto& operands = row.operands[(offset + i) % k];
            // Compares bits, because EXPECT_EQ would accept 0.0 for -0.0 and reject a NaN that
            // matches a NaN.
            EXPECT_TRUE(same(result.values[0][i], expected(row.op, operands)))
                << level->name << " n=" << n << " x=" << operands[0] << " y=" << operands[1]
                << " z=" << operands[2] << " got " << result.values[0][i];
          }
        }
      }
    }
  }
}

// A bound call's PointSweep makes sin and cos of one value by one sincos
// call, its partner's result kept aside while other steps reuse registers:
// the same bits as the one-point sweep's separate calls, sin first or cos
// first, at the values the C library treats apart.
TEST(Sweep, PointSweepPairsSinAndCosToTheSameBits) {
  Arena arena;
  NodeId x = arena.symbol("x"), y = arena.symbol("y"), z = arena.symbol("z");
  auto make = [&](Op op, NodeId a, NodeId b = no_node) {
    return b == no_node ? arena.make(op, a) : arena.make(op, a, b);
  };
  NodeId sine = make(Op::sin, x), u = make(Op::mul, y, z);
  // Steps between the pair that keep registers busy, then cos first for u.
  NodeId busy = make(Op::add, make(Op::mul, make(Op::exp, y), z), make(Op::div, y, u));
  NodeId cosine = make(Op::cos, x);
  NodeId both = make(Op::add, make(Op::mul, make(Op::cos, u), busy), make(Op::sin, u));
  auto compiled = compile(arena, {sine, make(Op::mul, cosine, both), cosine}, true);
  const double values[] = {0.5, -0.0, 1e22, -3.75, 1e-310, std::numbers::pi / 2, inf, nan};
  Columns inputs(3);
  for (double a : values) {
    for (double b : {0.5, -2.25}) {
      inputs[0].push_back(a);
      inputs[1].push_back(b);
      inputs[2].push_back(a == 0.0 ? 1.0 : 1.0 / a);
    }
  }
  for (std::size_t i = 0; i < inputs[0].size(); ++i) {
    const auto one = run(*compiled.program, inputs, 1, i);
    const auto bound = testing::point_sweep_run(compiled.program, inputs, i, true);
    for (std::size_t k = 0; k < one.values.size(); ++k) {
      EXPECT_TRUE(same(one.values[k][0], bound.values[k][0]))
          << "x=" << inputs[0][i] << " y=" << inputs[1][i] << " output " << k;
    }
  }
}

// Two outputs into one column get no planned copies: a PointSweep stores
// them column by column, in group order, as the sweep does (the later
// output's value stays), and the cells it reads one by one (not packed)
// move the point.
TEST(Sweep, PointSweepStoresSharedColumnsAsTheSweepDoes) {
  Arena arena;
  NodeId x = arena.symbol("x"), y = arena.symbol("y");
  auto compiled = compile(
      arena, {arena.make(Op::mul, x, y)}, true, {arena.make(Op::add, x, arena.make(Op::neg, y))});
  double cells[3] = {1.5, 0.0, -4.0};  // x and y two doubles apart
  const double* inputs[] = {&cells[0], &cells[2]};
  double shared = 0.0, swept = 0.0;
  double* mine[] = {&shared};
  double* theirs[] = {&swept};
  PointSweep run(compiled.program, inputs, {mine, mine, {}});
  for (double value : {3.0, -0.5}) {
    cells[0] = value;
    run();
    sweep(*compiled.program, inputs, {theirs, theirs, {}}, 1);
    EXPECT_TRUE(same(shared, swept));
    EXPECT_EQ(shared, value - (-4.0));
  }
}

TEST(Sweep, ZeroPointsWriteNothing) {
  Arena arena;
  NodeId x = arena.symbol("x");
  // One output needs a computed step and the other is a bare constant, so both ways of filling a
  // column are tried with n = 0.
  auto compiled = compile(arena, {arena.make(Op::sin, x), arena.constant_node(1.0)}, true);
  // The argument is one empty input column. With n = 0 every output column consists of guard
  // values alone, so a single stray write fails.
  auto result = run(*compiled.program, {{}}, 0);  // run() checks every guard
  EXPECT_EQ(result.values.size(), 2u);
}

// Inputs: the symbols, then the parameters, then the seeds. The jvp of
// k*x*y reads x, y, then k, then the direction (v_x, v_y); the derivative
// never runs along k.
TEST(Sweep, ParametersAreReadAfterTheSymbolsAndBeforeTheSeeds) {
  auto arena = std::make_shared<Arena>();
  const NodeId k = arena->parameter("k");
  const NodeId x = arena->symbol("x"), y = arena->symbol("y");
  const NodeId f = arena->make(Op::mul, arena->make(Op::mul, k, x), y);
  EvaluationPlan plan(arena, {f});
  auto program = plan.prepare(Want::jvp, false);
  ASSERT_EQ(program->program->input_count(), 5u);
  const double xs = 2.0, ys = 3.0, ks = 5.0, vx = 7.0, vy = 11.0;
  const std::array<const double*, 5> inputs{&xs, &ys, &ks, &vx, &vy};
  double value = 0, product = 0;
  std::array<double*, 1> values{&value}, products{&product};
  execute(*program, inputs, {values, products, {}}, 1);
  EXPECT_EQ(value, 30.0);
  EXPECT_EQ(product, ks * ys * vx + ks * xs * vy);
  EXPECT_EQ(plan.jacobian().pattern.columns, 2u);
}

// x*y + z where x*y = 1 - 2^-60 is not representable: rounding the product
// first gives 1 + (-1) = 0, one rounding gives -2^-60. Likewise w - x*y with
// w = 1 gives 0 or 2^-60.
TEST(Sweep, ContractionRoundsOnceAndPlainStepsRoundTwice) {
  // The exact product is 1 - 2^-60. Doubles just below 1 are 2^-53 apart, so a separately rounded
  // product becomes exactly 1, and the lost 2^-60 tells one rounding from two.
  const double x = 1 + 0x1p-30, y = 1 - 0x1p-30;
  for (bool contract : {true, false}) {
    SCOPED_TRACE(contract ? "contract" : "plain");
    Arena arena;
    NodeId vw = arena.symbol("w"), vx = arena.symbol("x");
    NodeId vy = arena.symbol("y"), vz = arena.symbol("z");
    NodeId product = arena.make(Op::mul, vx, vy);
    NodeId sum = arena.make(Op::add, product, vz);
    // The product sits under a neg here, so contraction has to look through the negation to fuse w
    // - x*y.
    NodeId difference = arena.make(Op::add, vw, arena.make(Op::neg, product));
    NodeId other_use = arena.make(Op::abs, product);  // keeps the product's own step
    auto compiled = compile(arena, {sum, difference, other_use}, contract);
    for (const SweepLevel* level : testing::levels_here()) {
      // One point takes the point-by-point path; nine take a full chunk and a part chunk.
      for (std::size_t n : {1, 9}) {
        SCOPED_TRACE(std::string(level->name) + " n=" + std::to_string(n));
        // Columns in the order w, x, y, z: w = 1 and z = -1 each cancel the rounded product
        // exactly.
        Columns inputs{
            std::vector(n, 1.0), std::vector(n, x), std::vector(n, y), std::vector(n, -1.0)};
        auto result = run(*compiled.program, inputs, n, 0, level);
        for (std::size_t i = 0; i < n; ++i) {
          EXPECT_EQ(result.values[0][i], contract ? -0x1p-60 : 0.0);
          EXPECT_EQ(result.values[1][i], contract ? 0x1p-60 : 0.0);
          // The product read by abs is rounded on its own in both modes, so this output is 1 even
          // where the two sums were fused.
          EXPECT_EQ(result.values[2][i], 1.0);
        }
      }
    }
  }
}

// Negations the program moves into their readers, by shape: the kinds the
// program runs, and the results of the graph's own operations (plain steps
// or the graph's fma/fnma), signed zeros included (0 + -0 is 0, -0 + -0 is
// -0, 1 + -1 is +0), on both paths. Over x, y, z; NaN signs aside.
struct Absorbed {
  const char* name;
  bool contract;
  // Builds the case's nodes and returns its output roots. It is a plain function pointer, so the
  // lambdas in the table can't capture anything.
  std::vector<NodeId> (*roots)(Arena&, NodeId x, NodeId y, NodeId z);
  std::vector<Kind> kinds;                     // the program's instructions, in order
  double (*expected)(double, double, double);  // the first root's value
};

// Asking twice for the negation of one node yields the same node. Cases 1 and 3 below depend on
// that: they call neg(a, y) twice and expect a single Kind::neg for it.
NodeId neg(Arena& arena, NodeId x) { return arena.make(Op::neg, x); }
NodeId mul(Arena& arena, NodeId x, NodeId y) { return arena.make(Op::mul, x, y); }
NodeId add(Arena& arena, NodeId x, NodeId y) { return arena.make(Op::add, x, y); }

const Absorbed absorbed_cases[] = {
    {"x + -y is sub",
     false,
     [](Arena& a, NodeId x, NodeId y, NodeId) { return std::vector{add(a, x, neg(a, y))}; },
     {Kind::sub},
     [](double x, double y, double) { return x + -y; }},
    {"-x + sin(y), the neg in operand 0, is sub, contracted too",
     true,
     [](Arena& a, NodeId x, NodeId y, NodeId) {
       // C++ leaves the evaluation order of function arguments open. Written inline, the neg could
       // be made after sin(y) and end up as the other operand, so it gets its own statement.
       NodeId minus_x = neg(a, x);  // before sin(y): operand 0 of the add
       return std::vector{add(a, minus_x, a.make(Op::sin, y))};
     },
     {Kind::sin, Kind::sub},
     [](double x, double y, double) { return -x + fold(Op::sin, y); }},
    {"-x + -y: case 2, the neg of y stays",
     false,
     [](Arena& a, NodeId x, NodeId y, NodeId) {
       // One sub can take in only one of the two signs, so the sum runs as (-y) - x. Negating x +
       // y instead would lose a zero's sign: x = 1, y = -1 must give +0, while -(1 + -1) is -0.
       NodeId minus_x = neg(a, x);  // operand 0 of the add
       return std::vector{add(a, minus_x, neg(a, y))};
     },
     {Kind::neg, Kind::sub},
     [](double x, double y, double) { return -x + -y; }},
    {"x*y + -z is fms",
     true,
     [](Arena& a, NodeId x, NodeId y, NodeId z) {
       return std::vector{add(a, mul(a, x, y), neg(a, z))};
     },
     {Kind::fms},
     [](double x, double y, double z) { return std::fma(x, y, -z); }},
    {"-(x*y) + -z is fnms",
     true,
     [](Arena& a, NodeId x, NodeId y, NodeId z) {
       // Both signs go to the terms, not to the result: with x*y = 1 and z = -1 the sum -1 + 1 is
       // +0, whereas negating x*y + z would give -0.
       return std::vector{add(a, neg(a, mul(a, x, y)), neg(a, z))};
     },
     {Kind::fnms},
     [](double x, double y, double z) { return std::fma(-x, y, -z); }},
    {"y*(-x) + z, the neg in the second factor, is fnma",
     true,
     [](Arena& a, NodeId x, NodeId y, NodeId z) {
       return std::vector{add(a, mul(a, y, neg(a, x)), z)};
     },
     {Kind::fnma},
     [](double x, double y, double z) { return std::fma(-x, y, z); }},
    {"(-x)*sin(y) + z, the neg in the first factor, is fnma",
     true,
     [](Arena& a, NodeId x, NodeId y, NodeId z) {
       NodeId minus_x = neg(a, x);  // before sin(y): factor 0 of the product
       return std::vector{add(a, mul(a, minus_x, a.make(Op::sin, y)), z)};
     },
     {Kind::sin, Kind::fnma},
     [](double x, double y, double z) { return std::fma(-x, fold(Op::sin, y), z); }},
    {"y*(-x) + -z: case 2, both signs move in, fnms",
     true,
     [](Arena& a, NodeId x, NodeId y, NodeId z) {
       NodeId product = mul(a, y, neg(a, x));  // before -z: operand 0 of the add
       return std::vector{add(a, product, neg(a, z))};
     },
     {Kind::fnms},
     [](double x, double y, double z) { return std::fma(-x, y, -z); }},
    {"without contraction, x*y + -z is a product and a sub",
     false,
     [](Arena& a, NodeId x, NodeId y, NodeId z) {
       // The same graph as the fms case, but the product is rounded before z is subtracted.
       return std::vector{add(a, mul(a, x, y), neg(a, z))};
     },
     {Kind::mul, Kind::sub},
     [](double x, double y, double z) { return x * y + -z; }},
    {"case 1: a neg that is an output keeps its instruction and its readers",
     false,
     [](Arena& a, NodeId x, NodeId y, NodeId) {
       // The second root is there to make the neg an output. Its column has to be produced anyway,
       // so the add reads it and no sub appears; only the first root is compared by value.
       return std::vector{add(a, x, neg(a, y)), neg(a, y)};
     },
     {Kind::neg, Kind::add},
     [](double x, double y, double) { return x + -y; }},
    {"case 3: a neg read by sin, or twice by one product, keeps its instruction",
     false,
     [](Arena& a, NodeId x, NodeId y, NodeId) {
       // The add still turns into a sub of y although the neg stays for sin, hence neg followed by
       // sub in the kinds. Braced initialisers are evaluated left to right, which fixes the order
       // in which these roots are built.
       return std::vector{
           add(a, x, neg(a, y)), a.make(Op::sin, neg(a, y)), mul(a, neg(a, x), neg(a, x))};
     },
     {Kind::neg, Kind::sub, Kind::sin, Kind::neg, Kind::mul},
     [](double x, double y, double) { return x + -y; }},
};

// Checks two things per case: that the program has exactly the expected instructions, and that the
// first output has the bits of the unabsorbed expression.
TEST(Sweep, AbsorbedNegationsKeepTheirBits) {
  const double values[] = {0.0, -0.0, 1.0, -1.0, tiny, -tiny, 1e308, inf, -inf, nan};
  Columns inputs(3);
  for (double a : values) {
    for (double b : values) {
      // Crossing the operands brings signed zeros and cancelling terms together: x = 1, y = -1, z
      // = -1 makes x*y + -z equal -1 + 1, which must be +0.
      for (double c : {0.0, -0.0, -1.0, 3.0, -inf, nan}) {
        inputs[0].push_back(a);
        inputs[1].push_back(b);
        inputs[2].push_back(c);
      }
    }
  }
  const std::size_t n = inputs[0].size();  // chunks of 8 and a part chunk
  for (const Absorbed& c : absorbed_cases) {
    SCOPED_TRACE(c.name);
    Arena arena;
    NodeId x = arena.symbol("x"), y = arena.symbol("y"), z = arena.symbol("z");
    // The roots are built while the arguments are evaluated, before compile() seals the arena.
    auto compiled = compile(arena, c.roots(arena, x, y, z), c.contract);
    std::vector<Kind> kinds;
    for (const Instruction& instruction : compiled.program->instructions()) {
      kinds.push_back(instruction.kind);
    }
    // Values alone can't show absorption, since a program that kept every neg would give the same
    // results. The kinds don't depend on the level, so one check per case is enough.
    EXPECT_EQ(kinds, c.kinds);
    for (const SweepLevel* level : testing::levels_here()) {
      auto result = run(*compiled.program, inputs, n, 0, level);
      for (std::size_t i = 0; i < n; ++i) {
        const double a = inputs[0][i], b = inputs[1][i], d = inputs[2][i];
        // Moving a negation into its reader can change the sign of a NaN, which same() ignores;
        // every other bit has to match.
        EXPECT_TRUE(same(result.values[0][i], c.expected(a, b, d)))
            << level->name << " at " << a << ", " << b << ", " << d;
      }
    }
  }
}

TEST(Sweep, Atan2TakesTheOrdinateFirst) {
  Arena arena;
  NodeId y = arena.symbol("a"), x = arena.symbol("b");
  auto compiled = compile(arena, {arena.make(Op::atan2, y, x)}, true);
  for (std::size_t n : {1, 8}) {
    // atan2(1, 0) is pi/2, while swapped operands would give atan2(0, 1) = 0. Reading the last
    // point of n = 1 and n = 8 covers a single point and a full chunk.
    auto result = run(*compiled.program, {std::vector(n, 1.0), std::vector(n, 0.0)}, n);
    EXPECT_EQ(result.values[0][n - 1], std::numbers::pi / 2);
  }
}

// Seeds come after the symbols: input S + slot. A seed column nothing reads
// is fine, and leaves may be outputs of any group.
TEST(Sweep, SeedColumnsFollowTheSymbolColumns) {
  Arena arena;
  NodeId a = arena.symbol("a"), b = arena.symbol("b");
  NodeId s0 = arena.intern(Node{.op = Op::seed, .slot = 0});
  // There is no node for slot 1, yet its column still counts: two symbols and three seeds make
  // five inputs, with slot 0 in column 2, slot 2 in column 4 and column 3 unread.
  NodeId s2 = arena.intern(Node{.op = Op::seed, .slot = 2});
  // Made in its own statement so that a*s0 comes before b*s2 and is operand 0 of the add, the one
  // contraction tries first.
  NodeId first_product = arena.make(Op::mul, a, s0);
  NodeId dot = arena.make(Op::add, first_product, arena.make(Op::mul, b, s2));
  NodeId two = arena.constant_node(2.0);
  // dot is listed in two groups and has to be written to both; the first group holds only leaves,
  // namely a seed, a symbol and a constant.
  auto compiled = compile(arena, {dot}, true, {s2, a, two}, {dot, s0}, 3);
  EXPECT_EQ(input_count(*compiled.program), 5u);
  for (std::size_t n : {3, 10}) {
    Columns inputs(5);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t column = 0; column < 5; ++column) {
        // With i below 10 every value is unique across columns (column 4, point 3 is 43), so
        // reading a wrong column or point changes the result.
        inputs[column].push_back(static_cast<double>(10 * column + i));
      }
    }
    auto result = run(*compiled.program, inputs, n);
    for (std::size_t i = 0; i < n; ++i) {
      // Mirrors the contracted form: a*s0 goes into the fma and b*s2 is rounded first. The inputs
      // are small integers, so EXPECT_EQ compares exact values.
      double expected_dot = std::fma(inputs[0][i], inputs[2][i], inputs[1][i] * inputs[4][i]);
      EXPECT_EQ(result.values[0][i], expected_dot);
      EXPECT_EQ(result.first[0][i], inputs[4][i]);
      EXPECT_EQ(result.first[1][i], inputs[0][i]);
      EXPECT_EQ(result.first[2][i], 2.0);
      EXPECT_EQ(result.second[0][i], expected_dot);
      EXPECT_EQ(result.second[1][i], inputs[2][i]);
    }
  }
}

// Threads sweep one program at once, each with its own points and sizes,
// and get exactly the serial results.
TEST(Sweep, ThreadsShareOneProgram) {
  Arena arena;
  NodeId x = arena.symbol("x"), y = arena.symbol("y");
  // Mixes library functions, a product that contraction can fuse and a max, so several
  // intermediate values are live during each sweep.
  NodeId f = arena.make(Op::add,
                        arena.make(Op::mul, arena.make(Op::sin, x), y),
                        arena.make(Op::max, x, arena.make(Op::exp, y)));
  auto compiled = compile(arena, {f, arena.make(Op::hypot, f, x)}, true);
  constexpr int thread_count = 8;
  std::vector<Columns> inputs(thread_count);
  std::vector<testing::Run> serial(thread_count);
  // Even threads sweep 1000 + t points in chunks, odd ones 5 points one by one, so both paths run
  // against the shared program at the same time.
  auto size = [](int t) { return static_cast<std::size_t>(t % 2 ? 5 : 1000 + t); };
  for (int t = 0; t < thread_count; ++t) {
    inputs[t].resize(2);
    for (std::size_t i = 0; i < size(t); ++i) {
      inputs[t][0].push_back(0.001 * static_cast<double>(i) - t);
      inputs[t][1].push_back(std::cos(static_cast<double>(i * (t + 1))));
    }
    // The reference is computed before any thread starts.
    serial[t] = run(*compiled.program, inputs[t], size(t));
  }
  // Sized up front, so each thread assigns only its own element and no lock is needed.
  std::vector<testing::Run> parallel(thread_count);
  {
    // The jthread destructors join at the end of this block, so all results are complete before
    // the comparison below reads them.
    std::vector<std::jthread> threads;
    for (int t = 0; t < thread_count; ++t) {
      // t is captured by value because the loop goes on changing it; the objects captured by
      // reference outlive the threads.
      threads.emplace_back([&, t] {
        // Repeating makes it likelier that sweeps overlap. run() allocates fresh outputs each time
        // and checks their guards on every pass, but only the last pass is kept for the
        // comparison.
        for (int repeat = 0; repeat < 20; ++repeat) {
          parallel[t] = run(*compiled.program, inputs[t], size(t));
        }
      });
    }
  }
  for (int t = 0; t < thread_count; ++t) {
    // Plain vector equality works because these inputs give finite results; a NaN would never
    // compare equal.
    EXPECT_EQ(parallel[t].values, serial[t].values) << "thread " << t;
  }
}

}  // namespace
}  // namespace vor::rt
