/*
 * Turns a module of lowered programs into the text of one C99 header and one C99 source, and
 * writes the pair to a directory. generate takes the module's functions in order and gives each a
 * FunctionWriter, which appends constant tables to one string and the function's body to another.
 * Instructions outside runs become one assignment each; a run becomes a call of a blocked loop
 * function, and runs with the same loop text share that function through a map common to the
 * module. The header is completed and hashed before the source is assembled, because the source's
 * descriptor table carries the hash.
 */
#include "codegen_c/generate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <format>
#include <map>
#include <span>

#include "base/fnv.hpp"
#include "base/ops.hpp"
#include "base/refusal.hpp"
#include "lower/runs.hpp"
#include "vor/container.hpp"

namespace vor::cgen {
namespace {

using lower::Instruction;
using lower::Kind;
using lower::Program;
using lower::Run;
using lower::RunOperand;
using lower::RunSchedule;
using lower::RunSource;

// A double as a C99 literal with its exact bits: hexadecimal, or the
// math.h macros for infinities and NaN.
std::string literal(double value) {
  // NaN and infinities must leave before the snprintf: %a prints them as words such as nan or inf,
  // which are not C literals. The sign and payload of a NaN are dropped here.
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "HUGE_VAL" : "-HUGE_VAL";
  // Forty characters are enough: the longest text %a needs for a double is like
  // -0x1.fffffffffffffp-1022, 24 characters and the terminator. 0.1 comes out as
  // 0x1.999999999999ap-4, which reads back to the same bits.
  char text[40];
  std::snprintf(text, sizeof text, "%a", value);
  return text;
}

// A C string literal (special case 3).
std::string c_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The test is on the unsigned byte, so bytes from 0x80 up are escaped even where char is
    // signed. Escaping the question mark keeps trigraphs from forming.
    if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\' || c == '?') {
      // An octal escape ends after three digits at most, so with all three written a digit that
      // follows in the text stays a character of its own: a newline before a 7 gives \0127, read
      // as \012 and then 7. A hexadecimal escape would swallow it.
      out += std::format("\\{:03o}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The C expression of one operation or fused kind on operand expressions
// x, y, z: the value rules of graph/scalar.hpp and the fused rules of
// eval/interpret.hpp, written out. Library functions come from the
// operation table's emit column (an intrinsic's name after "llvm.").
std::string expression(Kind kind,
                       const std::string& x,
                       const std::string& y,
                       const std::string& z) {
  // Operands are pasted in without parentheses, so a caller must pass expressions that bind
  // tighter than any operator used here, such as r[3], c[0][e - 1] or carry. The result is not
  // parenthesised either (x - y) and is meant to be the whole right side of an assignment.
  switch (kind) {
    case Kind::fma: return std::format("fma({}, {}, {})", y, x, z);
    // The four fused kinds differ only in two signs: fma is x * y + z, fnma is -(x * y) + z, fms
    // is x * y - z and fnms is -(x * y) - z. Negating an operand is exact, so each still rounds
    // once.
    case Kind::fnma: return std::format("fma({}, -{}, {})", y, x, z);
    case Kind::fms: return std::format("fma({}, {}, -{})", y, x, z);
    case Kind::fnms: return std::format("fma({}, -{}, -{})", y, x, z);
    case Kind::sub: return std::format("{} - {}", x, y);
    default: break;
  }
  // The kinds left over must have the numbering of Op, since the value is cast and not translated.
  // A fused kind without a case above would be taken for some operation here.
  const auto op = static_cast<Op>(kind);
  switch (op) {
    case Op::neg: return "-" + x;
    case Op::sign: return std::format("vor_sign({})", x);
    case Op::add: return std::format("{} + {}", x, y);
    case Op::mul: return std::format("{} * {}", x, y);
    case Op::div: return std::format("{} / {}", x, y);
    case Op::max: return std::format("vor_max({}, {})", x, y);
    case Op::min: return std::format("vor_min({}, {})", x, y);
    // A comparison with a NaN operand is false in C, so lt and le give 0.0 for it.
    case Op::lt: return std::format("({} < {} ? 1.0 : 0.0)", x, y);
    case Op::le: return std::format("({} <= {} ? 1.0 : 0.0)", x, y);
    // A condition of -0.0 equals 0.0 and picks z; a NaN condition does not equal it and picks y.
    case Op::select: return std::format("({} == 0.0 ? {} : {})", x, z, y);
    default: break;
  }
  std::string_view function = info(op).emit;
  assert(function != "custom" && "every custom operation has a case above");
  if (function.starts_with("llvm.")) function.remove_prefix(5);
  if (arity(op) == 1) return std::format("{}({})", function, x);
  // Whatever is not unary is written with two arguments, so a new operation of three operands
  // needs a case of its own above, or z would be dropped.
  return std::format("{}({}, {})", function, x, y);
}

// The helpers a source starts with (those its code calls): max and min as graph/scalar.hpp
// writes them (selects of computed values), sign, and the strided copy of a
// run's operand pieces (eval/interpret.hpp, copy_pieces).
constexpr std::string_view helpers = R"(static double vor_sign(double x)
{
    return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : x - x);
}

static double vor_max(double x, double y)
{
    double larger = x > y ? x : y;
    double equal = x == 0.0 ? x + y : x;
    double ordered = x == y ? equal : larger;
    return (x != x || y != y) ? (x - y) * 0.0 : ordered;
}

static double vor_min(double x, double y)
{
    double smaller = x < y ? x : y;
    double equal = x == 0.0 ? -(-y - x) : x;
    double ordered = x == y ? equal : smaller;
    return (x != x || y != y) ? (x - y) * 0.0 : ordered;
}

VOR_TARGETS static void vor_pieces(double *temp, const double *r, const long *pieces, long n,
                                   long first, long count)
{
    /* Elements first .. first + count - 1 of an operand that reads registers
       following strides in pieces: piece p covers repetitions from pieces[3p]
       on, reading register pieces[3p + 1] + (rep - pieces[3p]) * pieces[3p + 2]. */
    long p, e, end = first + count;
    for (p = 0; p < n && pieces[3 * p] < end; ++p) {
        long from = pieces[3 * p] > first ? pieces[3 * p] : first;
        long to = p + 1 < n && pieces[3 * p + 3] < end ? pieces[3 * p + 3] : end;
        long stride = pieces[3 * p + 2];
        const double *source;
        double *target = temp + (from - first);
        if (from >= to) continue;
        source = r + pieces[3 * p + 1] + (from - pieces[3 * p]) * stride;
        if (stride == 1) {
            for (e = 0; e < to - from; ++e) target[e] = source[e];
        } else {
            for (e = 0; e < to - from; ++e) target[e] = source[e * stride];
        }
    }
}

)";

// How the functions are compiled, beyond the caller's flags (none of it
// changes a bit: every value is made by the same operation, contraction
// stays off):
//   - on x86-64 with GNU C and glibc, each function twice, for the
//     x86-64-v3 level (AVX2, FMA) and the baseline, the loader picking one
//     when the library is loaded: fma is then one instruction rather than a
//     library call. Built with FMA already (-mfma, -march=native) there is
//     nothing to pick.
//   - with gcc, the column loops vectorised under the dynamic cost model
//     (-O2's own model leaves loops of unknown length alone; clang's
//     vectorises them at -O2).
// Defining VOR_TARGETS (empty: -DVOR_TARGETS=) leaves both out.
constexpr std::string_view targets = R"(#ifndef VOR_TARGETS
#if defined(__GNUC__) && defined(__x86_64__) && defined(__GLIBC__) && !defined(__FMA__) && \
    defined(__has_attribute)
#if __has_attribute(target_clones)
#define VOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
#endif
#ifndef VOR_CLONES
#define VOR_CLONES
#endif
#if defined(__GNUC__) && !defined(__clang__)
#define VOR_TARGETS VOR_CLONES __attribute__((optimize("vect-cost-model=dynamic")))
#else
#define VOR_TARGETS VOR_CLONES
#endif
#endif
)";

// A static const table of integers, at least one element (special case 2),
// twenty to a line.
template <class T>
void table(std::string& out,
           std::string_view type,
           const std::string& name,
           std::span<const T> values) {
  // C99 has neither arrays of length zero nor empty initialiser lists, so an empty table is
  // declared with length 1 and holds a 0. The code that reads it gets the true count separately.
  out += std::format(
      "static const {} {}[{}] = {{", type, name, std::max<std::size_t>(values.size(), 1));
  if (values.empty()) out += "0";
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += i % 20 == 0 ? "\n    " : " ";
    out += std::format("{}", values[i]);
    if (i + 1 < values.size()) out += ",";
  }
  out += "\n};\n";
}

// One function's body and tables.
class FunctionWriter {
 public:
  // The writer keeps references and a pointer, so the function, its program, the shape map and the
  // shape text must all outlive it. Members are initialised in the order of their declaration:
  // schedule_ reads program_ and must stay declared after it.
  FunctionWriter(const Module& module,
                 const Function& function,
                 std::map<std::string, std::size_t>& shapes,
                 std::string& shape_code)
      : function_(function),
        program_(*function.program),
        schedule_(program_.runs()),
        prefix_(std::format("{}_{}", module.name, function.kind)),
        module_name_(module.name),
        shapes_(shapes),
        shape_code_(&shape_code) {}

  // Tables first (into `tables`), then the function (into `code`).
  void write(std::string& tables, std::string& code) {
    // Builds the function from the top down: constants, then a loop over the points that loads the
    // inputs, runs the steps and stores the outputs. Every point reuses the same work array, so
    // only the constants carry over from one point to the next.
    const Program& p = program_;
    // The one-point sweep's layout: registers, the spare one, the scratch.
    scratch_ = p.register_count() + 1;
    // With 10 registers, r[0] to r[9] are the registers, r[10] is the spare one and the scratch
    // starts at r + 11. The signature must agree with the declaration generate puts into the
    // header.
    code += std::format(
        "VOR_TARGETS void {}(const double *const *in, long in_stride, double *const *out,\n"
        "    long out_stride, long points, double *work)\n{{\n",
        prefix_);
    code += "    double *const r = work;\n    long k, i;\n";
    const auto constants = p.constants();
    if (!constants.empty()) {
      tables += std::format("static const double {}_constants[{}] = {{", prefix_, constants.size());
      for (std::size_t i = 0; i < constants.size(); ++i) {
        tables += i % 4 == 0 ? "\n    " : " ";
        tables += literal(constants[i]);
        if (i + 1 < constants.size()) tables += ",";
      }
      tables += "\n};\n";
      // The constants are copied to their registers once, before the loop over the points. Nothing
      // emitted inside that loop may write to them, or the second point would compute with changed
      // constants.
      code += std::format("    for (i = 0; i < {}; ++i) r[{} + i] = {}_constants[i];\n",
                          constants.size(),
                          p.constant_base(),
                          prefix_);
    }
    // The cast keeps i from being reported as unused in a function whose constants, loads and
    // outputs need no loop.
    code += "    (void)i;\n    for (k = 0; k < points; ++k) {\n";
    write_loads(tables, code);
    write_steps(tables, code);
    std::vector<std::uint32_t> registers;
    // function_.outputs holds positions in the program's output list, not registers; this step
    // looks up the register of each.
    for (std::uint32_t index : function_.outputs) registers.push_back(p.outputs()[index]);
    write_outputs(tables, code, registers);
    code += "    }\n}\n\n";
  }

  // Must match the layout in write: the registers, one spare, then the scratch that starts at
  // scratch_. If either side changes alone, runs write past the buffer the caller sized from this
  // number.
  std::size_t work() const { return program_.register_count() + 1 + schedule_.scratch_size(); }

 private:
  // The output stores: outputs whose columns and registers both follow a
  // stride as pieces (first column, count, column step, first register,
  // register stride), five numbers for a whole row of entries (a sparse
  // Jacobian's rows interleave: every fourth column may follow one stride),
  // where that is shorter than a register per output. Pieces are found
  // greedily, in column order, the longest of the column steps up to 8.
  void write_outputs(std::string& tables,
                     std::string& code,
                     std::span<const std::uint32_t> registers) {
    if (registers.empty()) return;
    const std::size_t size = registers.size();
    std::vector<bool> taken(size, false);
    std::vector<long> pieces;
    // Say twelve outputs lie in registers 10, 20, 11, 21 and so on to 15, 25. From column 0, step
    // 1 gives a piece of 2, step 2 one of 6 with stride 1, step 4 one of 3. Step 2 wins and takes
    // the even columns; column 1 then starts a second piece for the odd ones. The pieces are {0,
    // 6, 2, 10, 1} and {1, 6, 2, 20, 1}: ten numbers instead of twelve.
    for (std::size_t j = 0; j < size; ++j) {
      if (taken[j]) continue;
      std::size_t best_count = 1, best_step = 1;
      long best_stride = 0;
      for (std::size_t step = 1; step <= 8 && j + step < size; ++step) {
        if (taken[j + step]) continue;
        // Both registers are widened to signed long before the subtraction, so descending
        // registers give a negative stride and not a wrapped unsigned value.
        const long stride = long{registers[j + step]} - long{registers[j]};
        std::size_t count = 1;
        while (j + count * step < size && !taken[j + count * step] &&
               long{registers[j + count * step]} ==
                   long{registers[j]} + static_cast<long>(count) * stride) {
          ++count;
        }
        // Only a strictly longer piece replaces the best, so among equal lengths the smallest step
        // stays. An output that pairs with nothing keeps the defaults: count 1, step 1, stride 0.
        if (count > best_count) best_count = count, best_step = step, best_stride = stride;
      }
      // Marking the members is what makes each column belong to exactly one piece; the searches
      // from later columns stop at a taken one.
      for (std::size_t m = 0; m < best_count; ++m) taken[j + m * best_step] = true;
      pieces.insert(pieces.end(),
                    {static_cast<long>(j),
                     static_cast<long>(best_count),
                     static_cast<long>(best_step),
                     long{registers[j]},
                     best_stride});
    }
    // pieces holds five numbers for each piece, so this compares table lengths. Two pieces pay off
    // from eleven outputs on; below that, the plain list of registers is written.
    if (pieces.size() < size) {
      table<long>(tables, "long", prefix_ + "_outputs", pieces);
      code += std::format(
          "        for (i = 0; i < {}; ++i) {{\n"
          "            const long *q = {}_outputs + 5 * i;\n"
          "            long m;\n"
          "            for (m = 0; m < q[1]; ++m) out[q[0] + m * q[2]][k * out_stride] = r[q[3] + "
          "m * q[4]];\n"
          "        }}\n",
          pieces.size() / 5,
          prefix_);
      return;
    }
    table<std::uint32_t>(tables, "uint32_t", prefix_ + "_outputs", registers);
    code +=
        std::format("        for (i = 0; i < {}; ++i) out[i][k * out_stride] = r[{}_outputs[i]];\n",
                    registers.size(),
                    prefix_);
  }

  // Emits the copy of this point's inputs into registers, from a table of (input column, register)
  // pairs where the program does not take them in order.
  void write_loads(std::string& tables, std::string& code) {
    const auto loads = program_.loads();
    if (loads.empty()) return;
    if (program_.loads_in_order()) {
      // In order means that input i goes to register i, so the loop index serves as both and no
      // table is needed.
      code += std::format("        for (i = 0; i < {}; ++i) r[i] = in[i][k * in_stride];\n",
                          loads.size());
      return;
    }
    std::vector<std::uint32_t> pairs;
    for (const lower::InputLoad& load : loads) {
      pairs.push_back(load.input);
      pairs.push_back(load.target);
    }
    table<std::uint32_t>(tables, "uint32_t", prefix_ + "_loads", pairs);
    code += std::format(
        "        for (i = 0; i < {}; ++i)\n"
        "            r[{}_loads[2 * i + 1]] = in[{}_loads[2 * i]][k * in_stride];\n",
        loads.size(),
        prefix_,
        prefix_);
  }

  static std::string reg(lower::Register r) { return std::format("r[{}]", r); }

  // The instructions [from, to) one by one.
  void write_plain(std::string& code, std::size_t from, std::size_t to) {
    const auto code_ = program_.instructions();
    for (std::size_t i = from; i < to; ++i) {
      const Instruction& s = code_[i];
      // All three register names are formatted even for an operation of one operand; expression
      // leaves the ones it does not need out of the text.
      code += std::format(
          "        r[{}] = {};\n", s.target, expression(s.kind, reg(s.x), reg(s.y), reg(s.z)));
    }
  }

  // Interleaves runs with the single instructions between them, keeping the program's order. With
  // 50 instructions and one run over [10, 40), it writes 0 to 9 singly, the run's call, then 40 to
  // 49 singly. The runs must be ascending and disjoint, because next only moves forward.
  void write_steps(std::string& tables, std::string& code) {
    const auto runs = schedule_.runs();
    std::size_t next = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      write_plain(code, next, runs[i].begin);
      write_run(tables, code, runs[i], i);
      next = runs[i].end();
    }
    write_plain(code, next, program_.instructions().size());
  }

  // What makes one run differ from another of the same shape: its numbers
  // (registers, offsets, counts; P[i] in the shape's code) and its tables
  // (T[i]). Runs whose code, written with these, is the same text share one
  // static function: the source grows with the distinct shapes of runs.
  struct RunParameters {
    // An index is the position of the call that made it: the first number is P[0], the second
    // P[1]. Equal values are not merged, because merging would make the text depend on the values
    // and keep two runs of one shape from matching.
    std::vector<long> numbers;
    std::vector<std::string> tables;
    std::string number(long value) {
      numbers.push_back(value);
      return std::format("P[{}]", numbers.size() - 1);
    }
    std::string table(std::string name) {
      tables.push_back(std::move(name));
      return std::format("T[{}]", tables.size() - 1);
    }
  };

  // The C expression of operand `o` at element e of the block starting at
  // repetition f (run_transposed's operand_elements): a column, a register
  // in place, a broadcast local, a strided temporary or a gathered table.
  std::string operand(std::string& tables,
                      RunParameters& parameters,
                      const RunOperand& o,
                      const Run& run,
                      const std::string& name,
                      std::size_t number) {
    switch (o.source) {
      // The distance counts repetitions back. Near the start of a block the index is negative and
      // reaches the elements stored before c[column], which the fills (first block) or the
      // previous block's tail provide.
      case RunSource::column: return std::format("c[{}][e - {}]", o.column, o.distance);
      case RunSource::in_place: return std::format("r[{} + f + e]", parameters.number(o.first));
      case RunSource::broadcast: return std::format("b{}", o.temp);
      case RunSource::strided: {
        // One piece is read where it lies, element by element, as the copy
        // of several pieces would read it into the temporary.
        if (o.pieces == 1) {
          // The single piece starts at repetition 0, so it covers the whole run and no search is
          // needed. With first 40 and stride 3, repetition 66 reads r[40 + 66 * 3] = r[238].
          const lower::RunPiece& piece = schedule_.pieces(o).front();
          assert(piece.repeat == 0);
          // The two calls may be evaluated in either order; each returns the index of the value it
          // stored itself, so the expression reads the right numbers both ways.
          return std::format("r[{} + (f + e) * {}]",
                             parameters.number(piece.first),
                             parameters.number(piece.stride));
        }
        // Each temporary owns a slot of run_block doubles in t, filled by vor_pieces at the head
        // of every block; the index is therefore relative to the block and has no f.
        return std::format("t[{} + e]", std::size_t{o.temp} * lower::run_block);
      }
      case RunSource::gathered: break;
    }
    const std::string table_name = std::format("{}_gather{}", name, number);
    // A gathered operand has one register listed for each repetition of the run, so the table is
    // indexed by f + e, the repetition within the whole run.
    std::vector<long> registers(schedule_.table(o), schedule_.table(o) + run.repeats);
    table<long>(tables, "long", table_name, registers);
    return std::format("r[{}[f + e]]", parameters.table(table_name));
  }

  // One run: its tables and parameters into `tables`, a call of its shape's
  // function into `code`, and the function, the first time its shape is
  // met, into `shapes`.
  void write_run(std::string& tables, std::string& code, const Run& run, std::size_t index) {
    const std::size_t stride = lower::run_column_stride(run), depth = run.depth;
    const std::string name = std::format("{}_run{}", prefix_, index);
    // What is passed through parameters may differ between runs of one shape. What is written into
    // the body as a literal, such as the period, the depth, column numbers and distances, becomes
    // part of the shape. Moving a value from one side to the other changes how many functions are
    // emitted, and a run's own table name written literally would end all sharing.
    RunParameters parameters;
    std::string body;
    body += std::format("    double *c[{}];\n", run.period);
    body += std::format("    double *const s = r + {};\n",
                        parameters.number(static_cast<long>(scratch_)));
    // The temporaries start right behind the block region, which holds one column of stride
    // doubles for each instruction of the period.
    body += std::format(
        "    double *const t = s + {};\n",
        parameters.number(static_cast<long>(schedule_.blocks_offset() + run.period * stride)));
    body += "    const long repeats = " + parameters.number(run.repeats) + ";\n";
    body += "    long f, e, n, j, w = 0;\n";
    // Column starts: kept columns in places of their own, the others in the
    // block region.
    const auto kept = schedule_.kept_columns(run);
    std::vector<long> starts, is_kept;
    for (std::size_t j = 0; j < run.period; ++j) {
      // The added depth leaves room in front of each column for the elements that reach back. With
      // a blocks offset of 100, a stride of 66 and a depth of 2, column 1 starts at s + 168, and
      // c[1][-2] is s[166].
      starts.push_back(static_cast<long>(kept[j] != lower::not_kept
                                             ? kept[j]
                                             : schedule_.blocks_offset() + j * stride) +
                       static_cast<long>(depth));
      is_kept.push_back(kept[j] != lower::not_kept ? 1 : 0);
    }
    table<long>(tables, "long", name + "_columns", starts);
    table<long>(tables, "long", name + "_kept", is_kept);
    const std::string columns = parameters.table(name + "_columns");
    const std::string kept_table = parameters.table(name + "_kept");
    body += std::format("    for (j = 0; j < {}; ++j) c[j] = s + {}[j];\n", run.period, columns);
    const auto fills = schedule_.fills(run);
    {
      std::vector<long> rows;
      // A fill gives a column its value from before the first repetition: register source goes to
      // c[column][-back]. An operand of distance 1 finds the fill with back 1 at element 0 of the
      // first block.
      for (const lower::RunFill& fill : fills) {
        rows.insert(rows.end(), {long{fill.column}, long{fill.back}, long{fill.source}});
      }
      table<long>(tables, "long", name + "_fills", rows);
      const std::string t = parameters.table(name + "_fills");
      // This loop has to follow the setting of c and precede the first block. With no fills its
      // count is 0 and the table's placeholder is not read.
      body += std::format(
          "    for (j = 0; j < {}; ++j) c[{}[3 * j]][-{}[3 * j + 1]] = r[{}[3 * j + 2]];\n",
          parameters.number(static_cast<long>(fills.size())),
          t,
          t,
          t);
    }
    for (const RunOperand& spread : schedule_.spreads(run)) {
      // Each broadcast register is read once, before the blocks, so the run must not depend on a
      // later change of it.
      body += std::format(
          "    const double b{} = r[{}];\n", spread.temp, parameters.number(spread.first));
    }
    const auto copies = schedule_.copies(run);
    std::vector<std::string> piece_tables;
    for (std::size_t m = 0; m < copies.size(); ++m) {
      // An entry is added for every copy, empty for those read in place, so that piece_tables[m]
      // still belongs to copies[m] in the loop that emits the calls.
      piece_tables.emplace_back();
      if (copies[m].pieces == 1) continue;  // read in place (operand)
      std::vector<long> rows;
      for (const lower::RunPiece& piece : schedule_.pieces(copies[m])) {
        rows.insert(rows.end(), {long{piece.repeat}, long{piece.first}, long{piece.stride}});
      }
      table<long>(tables, "long", std::format("{}_pieces{}", name, m), rows);
      piece_tables.back() = parameters.table(std::format("{}_pieces{}", name, m));
    }
    const auto writes = schedule_.writes(run);
    std::vector<long> write_rows;
    for (const lower::RunWrite& write : writes) {
      write_rows.insert(write_rows.end(),
                        {long{write.repeat},
                         long{write.count},
                         long{write.column},
                         long{write.target},
                         long{write.stride}});
    }
    table<long>(tables, "long", name + "_writes", write_rows);
    const std::string write_table = parameters.table(name + "_writes");
    const std::string write_count = parameters.number(static_cast<long>(writes.size()));
    // Only operands of several pieces use t; the cast keeps a shape without them free of a
    // warning.
    body += "    (void)t;\n";
    body += std::format("    for (f = 0; f < repeats; f += {}) {{\n", lower::run_block);
    // n is the number of repetitions in this block, and only the last block can be short: with
    // blocks of 64, 150 repetitions give 64, 64 and 22.
    body += std::format(
        "        n = repeats - f < {} ? repeats - f : {};\n", lower::run_block, lower::run_block);
    // The next block: kept columns move on; the others keep the last
    // `depth` elements of the block before.
    body += std::format("        for (j = 0; f != 0 && j < {}; ++j) {{\n", run.period);
    // A kept column stays whole in memory, so its pointer simply advances by a block and the
    // earlier elements remain in front of it. The loop is skipped at f = 0, where the starts and
    // fills already hold.
    body += std::format(
        "            if ({}[j]) {{\n                c[j] += {};\n                continue;\n       "
        "     }}\n",
        kept_table,
        lower::run_block);
    if (depth > 0) {
      // Other columns reuse the same block, so their tail moves to the front before it is
      // overwritten. With depth 2 and blocks of 64, c[j][62] and c[j][63] go to c[j][-2] and
      // c[j][-1]. Reading at the block's full length is right because a block that has a successor
      // is never short.
      body += std::format("            for (e = 0; e < {}; ++e) c[j][e - {}] = c[j][{} + e];\n",
                          depth,
                          depth,
                          lower::run_block - depth);
    }
    body += "        }\n";
    for (std::size_t m = 0; m < copies.size(); ++m) {
      if (copies[m].pieces == 1) continue;
      body += std::format("        vor_pieces(t + {}, r, {}, {}, f, n);\n",
                          std::size_t{copies[m].temp} * lower::run_block,
                          piece_tables[m],
                          parameters.number(copies[m].pieces));
    }
    const auto steps = schedule_.steps(run);
    // Counts every operand read, not just the gathered ones, so table names are unique within the
    // run but may skip numbers: if the third read is the first gathered one, its table ends in
    // _gather2.
    std::size_t gathered = 0;
    const auto read = [&](const lower::RunStep& step, std::size_t k) {
      return operand(tables, parameters, step.operands[k], run, name, gathered++);
    };
    for (const lower::RunUnit& unit : schedule_.units(run)) {
      // A unit of one step gets a loop to itself, which a compiler can vectorise when nothing is
      // carried.
      if (unit.count == 1) {
        const lower::RunStep& step = steps[unit.first];
        // The target column through a restrict pointer: no other operand
        // reads it, so the loop needs no overlap checks. A running value
        // (an operand reading the column one repetition back) stays in a
        // variable from one element to the next, as the interpreter keeps
        // it, rather than stored and loaded back.
        std::array<std::string, 3> x;
        // Only operands the kind really has are read, since a read can add parameters and emit a
        // table. Bit k of carried marks operand k as the running value: binary 010 puts carry in
        // place of y.
        for (std::size_t k = 0; k < lower::operand_count(step.kind); ++k) {
          x[k] = (step.carried >> k) & 1 ? "carry" : read(step, k);
        }
        body += std::format("        {{\n            double *restrict o = c[{}];\n", step.column);
        if (step.carried == 0) {
          body += std::format("            for (e = 0; e < n; ++e) o[e] = {};\n",
                              expression(step.kind, x[0], x[1], x[2]));
        } else {
          // The element before the block is the previous repetition's result: a fill in the first
          // block, later the moved tail or, in a kept column, the element still in place.
          body += "            double carry = o[-1];\n";
          body += std::format("            for (e = 0; e < n; ++e) o[e] = carry = {};\n",
                              expression(step.kind, x[0], x[1], x[2]));
        }
        body += "        }\n";
        continue;
      }
      // Steps of a larger unit share one loop and run in order at each element, so a step can read
      // what a later step of the unit made one repetition before. Split into separate loops, such
      // a read would find a value not yet computed.
      body += "        for (e = 0; e < n; ++e) {\n";
      for (const lower::RunStep& step : steps.subspan(unit.first, unit.count)) {
        std::array<std::string, 3> x;
        for (std::size_t k = 0; k < lower::operand_count(step.kind); ++k) x[k] = read(step, k);
        body += std::format(
            "            c[{}][e] = {};\n", step.column, expression(step.kind, x[0], x[1], x[2]));
      }
      body += "        }\n";
    }
    // Copies results from the columns to registers once the block has computed them. w carries on
    // from block to block, so the writes must be sorted by first repetition. All of a write's
    // elements are copied at once, so it must end inside the block it starts in: at f = 64, a
    // write from repetition 70 starts at c[column] + 6.
    body += std::format(
        "        for (; w < {} && {}[5 * w] < f + n; ++w) {{\n"
        "            const long *x = {} + 5 * w;\n"
        "            const double *from = c[x[2]] + (x[0] - f);\n"
        "            for (e = 0; e < x[1]; ++e) r[x[3] + e * x[4]] = from[e];\n"
        "        }}\n",
        write_count,
        write_table,
        write_table);
    body += "    }\n";
    // The whole body is the key. The map's size before the insertion is the new number, so shapes
    // are numbered 0, 1, 2 in the order they are met, and a known body keeps its old number.
    // Functions of different kinds can share a shape, which is why the name is built from the
    // module's and not from prefix_.
    auto [at, fresh] = shapes_.try_emplace(body, shapes_.size());
    const std::string function = std::format("{}_shape{}", module_name_, at->second);
    if (fresh) {
      *shape_code_ += std::format(
          "VOR_TARGETS static void {}(double *const r, const long *P, const long *const *T)\n"
          "{{\n{}}}\n\n",
          function,
          body);
    }
    // Can be written only now, when the body is finished and the list of numbers is complete. The
    // array of table pointers comes after the tables it names, as C requires, and is not empty:
    // every run has at least its columns, kept, fills and writes tables.
    table<long>(tables, "long", name + "_P", parameters.numbers);
    tables += std::format("static const long *const {}_T[{}] = {{", name, parameters.tables.size());
    for (std::size_t i = 0; i < parameters.tables.size(); ++i) {
      tables += (i % 4 == 0 ? "\n    " : " ") + parameters.tables[i] +
                (i + 1 < parameters.tables.size() ? "," : "");
    }
    tables += "\n};\n";
    code += std::format("        {}(r, {}_P, {}_T); /* {} repetitions of {} instructions */\n",
                        function,
                        name,
                        name,
                        run.repeats,
                        run.period);
  }

  const Function& function_;
  const Program& program_;
  const RunSchedule& schedule_;
  std::string prefix_;
  std::string module_name_;
  // The shapes' functions met so far (shared by every function of the
  // module), by their code.
  std::map<std::string, std::size_t>& shapes_;
  std::string* shape_code_;
  // Offset of the scratch from r; write sets it before write_run passes it on as a parameter.
  std::size_t scratch_ = 0;
};

void pattern(std::string& out, const std::string& name, const rt::SparsePattern& p) {
  // The indices are widened to long so that everything numeric reached through NAME_table has one
  // element type.
  std::vector<long> rowptr(p.rowptr.begin(), p.rowptr.end()), col(p.col.begin(), p.col.end());
  table<long>(out, "long", name + "_indptr", rowptr);
  table<long>(out, "long", name + "_indices", col);
}

void names(std::string& out, const std::string& name, const std::vector<std::string>& list) {
  // The extra element is a null pointer that ends the list, so a reader can walk it without the
  // count, and an empty list still makes a valid array.
  out += std::format("static const char *const {}[{}] = {{", name, list.size() + 1);
  for (const std::string& n : list) out += "\n    " + c_string(n) + ",";
  out += "\n    0\n};\n";
}

constexpr std::string_view abi_text = R"(/* Every function has the same signature:

     void NAME_KIND(const double *const *in, long in_stride,
                    double *const *out, long out_stride,
                    long points, double *work);

   in[i]: input column i, the symbols (NAME_symbol_names order), then the
   parameters (NAME_parameter_names), then the kind's seeds (NAME_KIND_SEEDS:
   jvp and hvp a direction over the symbols, vjp and weighted_hessian
   weights over the outputs);
   element k at in[i][k * in_stride], for k < points (a stride of 0 serves
   every point the same inputs).
   out[j]: output column j (NAME_KIND_OUTPUTS of them): the values, then the
   sparse data in pattern order (jacobian: NAME_JACOBIAN_NNZ entries of
   NAME_jacobian_indptr / NAME_jacobian_indices; hessian: the Jacobian's
   entries, then per output o the NAME_HESSIAN_NNZ_o entries of
   NAME_hessian_o_indptr / _indices, both triangles; weighted_hessian: the
   Jacobian's entries, then the NAME_WEIGHTED_NNZ entries of sum_k w_k H_k
   in the order of NAME_weighted_indptr / _indices, its lower triangle (the
   upper is its mirror); jvp: the outputs' products; vjp and hvp: one
   product per symbol, hvp after the gradient's Jacobian entries); element
   k at out[j][k * out_stride].
   work: NAME_KIND_WORK doubles (NAME_WORK serves every kind) of the
   caller's, overwritten. No other memory is written and nothing is
   global but constant tables: the functions are reentrant and thread-safe.
   Compile with -ffp-contract=off and link with -lm: the results then equal
   the interpreter's bit for bit (NaNs aside). Index arrays of an empty
   pattern hold one unused 0. */
)";

}  // namespace

// Compares with ASCII ranges and not with the locale's letters, so the answer is the same
// everywhere. An empty name is refused before front() is called. C keywords pass, which does no
// harm here as the emitted identifiers add a suffix to the name.
bool is_identifier(std::string_view name) noexcept {
  if (name.empty()) return false;
  const auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  if (!letter(name.front())) return false;
  return std::ranges::all_of(name, [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Header first, source second: the functions are written into strings in between because the
// header needs their work sizes, and the source needs the finished header's hash.
Sources generate(const Module& module) {
  // A precondition for the caller to check: the name goes unescaped into identifiers, macros, file
  // comments and the include line, and the assert is gone when NDEBUG is defined.
  assert(is_identifier(module.name));
  const std::string& n = module.name;
  std::string guard = n;
  for (char& c : guard) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  std::string header = std::format(
      "/* {}.h: generated C99 for an equation of {} symbols, {} parameters and {} outputs. */\n"
      "#ifndef {}_H_INCLUDED\n#define {}_H_INCLUDED\n\n",
      n,
      module.symbols.size(),
      module.parameters.size(),
      module.outputs,
      guard,
      guard);
  header += abi_text;
  header +=
      std::format("\n#define {}_SYMBOLS {}\n#define {}_PARAMETERS {}\n#define {}_OUTPUTS {}\n",
                  n,
                  module.symbols.size(),
                  n,
                  module.parameters.size(),
                  n,
                  module.outputs);
  header += std::format("#define {}_JACOBIAN_NNZ {}\n", n, module.jacobian.col.size());
  for (std::size_t o = 0; o < module.hessians.size(); ++o) {
    header += std::format("#define {}_HESSIAN_NNZ_{} {}\n", n, o, module.hessians[o].col.size());
  }
  if (module.weighted)
    header += std::format("#define {}_WEIGHTED_NNZ {}\n", n, module.weighted->col.size());
  std::string tables, code, shape_code;
  std::map<std::string, std::size_t> shapes;
  std::size_t work = 0;
  std::string declarations;
  for (const Function& function : module.functions) {
    // A writer lives for one function, while shapes and shape_code last for the module; that is
    // how a later function finds the shapes of an earlier one.
    FunctionWriter writer(module, function, shapes, shape_code);
    writer.write(tables, code);
    // The largest need of all functions: for two that need 120 and 300 doubles, NAME_WORK is 300,
    // and one buffer can serve both.
    work = std::max(work, writer.work());
    const std::string k = function.kind;
    header +=
        std::format("#define {}_{}_OUTPUTS {}\n#define {}_{}_SEEDS {}\n#define {}_{}_WORK {}\n",
                    n,
                    k,
                    function.outputs.size(),
                    n,
                    k,
                    function.seeds,
                    n,
                    k,
                    writer.work());
    declarations += std::format(
        "void {}_{}(const double *const *in, long in_stride, double *const *out, long out_stride,\n"
        "    long points, double *work);\n",
        n,
        k);
  }
  header += std::format("#define {}_WORK {}\n\n", n, work);
  names(header, n + "_symbol_names", module.symbols);
  names(header, n + "_parameter_names", module.parameters);
  pattern(header, n + "_jacobian", module.jacobian);
  if (module.weighted) pattern(header, n + "_weighted", *module.weighted);
  for (std::size_t o = 0; o < module.hessians.size(); ++o) {
    pattern(header, std::format("{}_hessian_{}", n, o), module.hessians[o]);
  }
  header += "\n" + declarations;
  header += std::format(
      "/* ABI version, symbols, parameters, outputs, Jacobian entries, Hessians,\n"
      "   work, then the FNV-1a hash of this header in four 16-bit quarters (lowest\n"
      "   first), then one flag per kind (values, jacobian, hessian, jvp, vjp, hvp,\n"
      "   weighted_hessian), then the weighted Hessian's entries. */\n"
      "const long *{}_descriptor(void);\n"
      "/* The tables above by number: 0 symbol names, 1 parameter names, 2 and 3\n"
      "   the Jacobian's indptr and indices, 4 and 5 the weighted Hessian's,\n"
      "   6 + 2o and 7 + 2o output o's Hessian's; 0 past the last or absent. */\n"
      "const void *{}_table(long which);\n\n#endif\n",
      n,
      n);
  // The hash covers the complete header, so nothing may be added to the text after this point, or
  // the descriptor would no longer match the file.
  Fnv1a<std::uint64_t> hash;
  hash.bytes(header);
  Sources sources;
  sources.header = std::move(header);
  sources.header_hash = hash.value();

  std::string& source = sources.source;
  source = std::format(
      "/* {}.c: generated C99; compile with -ffp-contract=off, link with -lm. */\n"
      "#include <math.h>\n#include <stdint.h>\n\n#include \"{}.h\"\n\n{}\n",
      n,
      n,
      targets);
  // Only the helpers the code calls: an unused static function would warn.
  for (std::string_view helper : {"vor_sign", "vor_max", "vor_min", "vor_pieces"}) {
    // Looks for the name with its opening parenthesis in both texts that hold code; vor_pieces is
    // called from shape functions only, the others from either.
    if (code.find(std::string(helper) + "(") == std::string::npos &&
        shape_code.find(std::string(helper) + "(") == std::string::npos) {
      continue;
    }
    // Cuts the helper out of the text by its exact head and the first closing brace at the start
    // of a line. A helper whose return type is spelled otherwise, or that has such a brace inside,
    // would break the cut; end + 3 keeps the brace and its newline.
    const std::size_t at = helpers.find(std::format(
        "{} {}(", helper == "vor_pieces" ? "VOR_TARGETS static void" : "static double", helper));
    const std::size_t end = helpers.find("\n}\n", at);
    source += helpers.substr(at, end + 3 - at);
    source += "\n";
  }
  // C needs names declared before use: the functions at the end refer to the tables and call the
  // shape functions, so both come first.
  source += tables;
  source += "\n";
  source += shape_code;
  source += code;
  // Positions are fixed by the comment generate writes into the header: 0 to 6 are the version and
  // sizes, 7 to 10 the hash, 11 to 17 the kind flags, 18 the weighted entries. A long may have
  // only 32 bits where the C is compiled, hence the quarters: 0x0123456789abcdef is stored as
  // 0xcdef, 0x89ab, 0x4567, 0x0123.
  std::vector<long> descriptor{abi_version,
                               static_cast<long>(module.symbols.size()),
                               static_cast<long>(module.parameters.size()),
                               static_cast<long>(module.outputs),
                               static_cast<long>(module.jacobian.col.size()),
                               static_cast<long>(module.hessians.size()),
                               static_cast<long>(work),
                               static_cast<long>(sources.header_hash & 0xffff),
                               static_cast<long>((sources.header_hash >> 16) & 0xffff),
                               static_cast<long>((sources.header_hash >> 32) & 0xffff),
                               static_cast<long>(sources.header_hash >> 48)};
  // The order of this list is the order of the flags and must stay that of the header's comment,
  // whatever order the module's functions have.
  for (std::string_view kind :
       {"values", "jacobian", "hessian", "jvp", "vjp", "hvp", "weighted_hessian"}) {
    descriptor.push_back(
        std::ranges::any_of(module.functions, [&](const Function& f) { return f.kind == kind; })
            ? 1
            : 0);
  }
  descriptor.push_back(module.weighted ? static_cast<long>(module.weighted->col.size()) : 0);
  table<long>(source, "long", n + "_descriptor_table", descriptor);
  source += std::format(
      "\nconst long *{}_descriptor(void)\n{{\n    return {}_descriptor_table;\n}}\n", n, n);
  source += std::format(
      "\nconst void *{}_table(long which)\n{{\n    switch (which) {{\n"
      "    case 0: return {}_symbol_names;\n    case 1: return {}_parameter_names;\n"
      "    case 2: return {}_jacobian_indptr;\n    case 3: return {}_jacobian_indices;\n",
      n,
      n,
      n,
      n,
      n);
  // Without a weighted pattern these two cases are left out, and 4 and 5 reach the default, which
  // returns 0.
  if (module.weighted) {
    source += std::format(
        "    case 4: return {}_weighted_indptr;\n    case 5: return {}_weighted_indices;\n", n, n);
  }
  // Each output takes two numbers from 6 on: output 0 has 6 and 7, output 1 has 8 and 9.
  for (std::size_t o = 0; o < module.hessians.size(); ++o) {
    source += std::format(
        "    case {}: return {}_hessian_{}_indptr;\n    case {}: return {}_hessian_{}_indices;\n",
        6 + 2 * o,
        n,
        o,
        7 + 2 * o,
        n,
        o);
  }
  source += "    default: return 0;\n    }\n}\n";
  return sources;
}

void write_sources(const std::filesystem::path& directory,
                   std::string_view name,
                   const Sources& sources) {
  // Both files are checked and written relative to this one descriptor, so they end up in the same
  // directory even if the path is renamed meanwhile.
  const int folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) refuse(errc::archive_io);
  // Both names are checked before either file is written, so a name the
  // writer would refuse leaves the other file as it was too.
  for (const char* suffix : {".c", ".h"}) {
    struct stat status{};
    const std::string file = std::string(name) + suffix;
    // A name that does not exist makes fstatat fail and passes, as do regular files and symbolic
    // links (the link itself is examined, not its target). A directory, device or pipe under
    // either name stops the call.
    if (::fstatat(folder, file.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) {
      ::close(folder);
      refuse(errc::archive_io);
    }
  }
  const auto bytes = [](const std::string& text) { return std::as_bytes(std::span(text)); };
  rt::WriteOptions options;
  options.follow_links = false;
  auto written =
      rt::Container::write(folder, std::format("{}.c", name), bytes(sources.source), options);
  // The header is written only after the source succeeded, so an error on the .c file leaves the
  // .h file as it was, and written holds the first error.
  if (written) {
    written =
        rt::Container::write(folder, std::format("{}.h", name), bytes(sources.header), options);
  }
  ::close(folder);
  // Thrown after the descriptor is closed, which nothing else would do on the way out.
  if (!written) throw Refusal(written.error());
}

}  // namespace vor::cgen
