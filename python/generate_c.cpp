// Equation.generate_c, which writes an equation's programs as standalone C
// (codegen_c/generate.hpp), and load_c, which loads a shared library built
// from such a pair and evaluates it with the equation methods' point forms
// and result shapes, so that generated code is compared with its equation
// in one line.
//
//   paths = eq.generate_c("out", "model")     # out/model.c, out/model.h
//   # cc -O2 -ffp-contract=off -shared -fPIC out/model.c -o out/model.so -lm
//   lib = _vor.load_c("out/model.so")        # reads out/model.h beside it
//   lib.hessian(x, sparse=True, p=p)          # what eq.hessian returns
//
// The library is refused (ValueError) unless its descriptor's ABI version,
// counts and header hash equal those of the header beside it (the FNV-1a
// of its bytes and its #define lines), so a library built from another
// pair, or a header edited since, is never used.
#include <dlfcn.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <format>
#include <fstream>
#include <map>
#include <sstream>

#include "base/fnv.hpp"
#include "base/refusal.hpp"
#include "codegen_c/generate.hpp"
#include "python/blocks.hpp"
#include "python/equation.hpp"
#include "python/errors.hpp"
#include "python/points.hpp"
#include "python/registration.hpp"
#include "python/sparse.hpp"
#include "python/weighted.hpp"

namespace vor::py {
namespace {

// The kinds in the descriptor's order (its flags, CLibrary.kinds).
constexpr std::array<std::string_view, 7> kinds{
    "values", "jacobian", "hessian", "jvp", "vjp", "hvp", "weighted_hessian"};

// The kinds asked for, in the table's order: names (or Want members, Value
// standing for "values"). None: every kind for one output but the weighted
// Hessian (the Hessian itself), and for several the weighted Hessian in place
// of the per-output ones and without hvp.
std::vector<std::string> wanted_kinds(const PyEquation& eq, pyb::handle wants) {
  std::vector<std::string> chosen;
  if (wants.is_none()) {
    const bool one = eq.output_count() == 1;
    for (std::string_view kind : kinds) {
      // The conditional takes the whole `||` as its last operand. One output drops only
      // weighted_hessian; several outputs drop hvp and hessian, leaving values, jacobian, jvp, vjp
      // and weighted_hessian.
      if (one ? kind == "weighted_hessian" : kind == "hvp" || kind == "hessian") continue;
      chosen.emplace_back(kind);
    }
    return chosen;
  }
  // One flag per kind makes repeated names harmless and fixes the order: ["hvp", "values"] gives
  // values, then hvp.
  std::vector<bool> asked(kinds.size(), false);
  // One name alone stands for a list of it.
  const pyb::object items = pyb::isinstance<pyb::str>(wants) || pyb::isinstance<Want>(wants)
                                ? pyb::object(pyb::make_tuple(wants))
                                : pyb::reinterpret_borrow<pyb::object>(wants);
  for (pyb::handle item : pyb::iter(items)) {
    std::string name;
    if (pyb::isinstance<Want>(item)) {
      const Want want = item.cast<Want>();
      name =
          want == Want::value ? "values" : std::string(want_names[static_cast<std::size_t>(want)]);
      // Lowered to match the names in `kinds`. A str gets no such treatment, so "Jacobian" as text
      // is an unknown result.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (pyb::isinstance<pyb::str>(item)) {
      name = item.cast<std::string>();
    } else {
      throw pyb::type_error("wants: names of results (str) or Want members");
    }
    const auto at = std::ranges::find(kinds, name);
    if (at == kinds.end()) {
      throw pyb::value_error(
          std::format("wants: unknown result '{}' (values, jacobian, hessian, jvp, vjp, hvp, "
                      "weighted_hessian)",
                      name));
    }
    asked[static_cast<std::size_t>(at - kinds.begin())] = true;
  }
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    if (!asked[k]) continue;
    // Only an explicit request gets here; the default choice has already left hvp out for several
    // outputs.
    if (kinds[k] == "hvp" && eq.output_count() != 1) refuse(errc::not_univariate);
    chosen.emplace_back(kinds[k]);
  }
  return chosen;
}

// The identity selection: column j of the generated function is output j of the program. Only the
// hessian kind needs another selection.
std::vector<std::uint32_t> all_outputs(const lower::Program& program) {
  std::vector<std::uint32_t> outputs(program.outputs().size());
  for (std::size_t j = 0; j < outputs.size(); ++j) outputs[j] = static_cast<std::uint32_t>(j);
  return outputs;
}

// Gathers names, patterns and one program per chosen kind into a cgen::Module, has the sources
// made from it and writes them. The column order and seed counts set here are those load_c checks
// and the CLibrary methods read, so a change on one side needs the same change on the other.
pyb::tuple generate_c(PyEquation& eq,
                      pyb::object directory,
                      const std::string& name,
                      pyb::handle wants) {
  // The name becomes a file name and the prefix of the C symbols, so it is checked before any
  // program is prepared.
  if (!cgen::is_identifier(name)) {
    throw pyb::value_error(std::format("name must be a C identifier, not '{}'", name));
  }
  // os.fspath accepts a str or a path object and raises TypeError for anything else.
  const std::filesystem::path folder(
      pyb::str(pyb::module_::import("os").attr("fspath")(directory)).cast<std::string>());
  const std::vector<std::string> chosen = wanted_kinds(eq, wants);
  const std::size_t outputs = eq.output_count(), symbols = eq.symbol_count();
  cgen::Module module;
  module.name = name;
  module.symbols = eq.symbol_names();
  module.parameters = eq.parameter_names();
  module.outputs = outputs;
  // Filled in whatever kinds are chosen, since load_c reads the Jacobian's pattern from every
  // library, even one with values alone.
  module.jacobian = eq.plan.jacobian().pattern;
  // Programs stay alive until the text is made.
  std::vector<std::shared_ptr<const rt::PreparedProgram>> held;
  // The module keeps only a raw pointer to each program; `held` keeps the owner alive. The pointer
  // is taken before the shared pointer is moved away.
  const auto add = [&](std::string kind,
                       std::shared_ptr<const rt::PreparedProgram> program,
                       std::vector<std::uint32_t> columns,
                       std::size_t seeds) {
    module.functions.push_back(
        {std::move(kind), program->program.get(), std::move(columns), seeds});
    held.push_back(std::move(program));
  };
  for (const std::string& kind : chosen) {
    if (kind == "values") {
      auto program = eq.prepare(Want::value);
      // `program` is passed as a copy because the same call also dereferences it, and the order in
      // which arguments are evaluated is not fixed.
      add(kind, program, all_outputs(*program->program), 0);
    } else if (kind == "jacobian") {
      auto program = eq.prepare(Want::jacobian);
      add(kind, program, all_outputs(*program->program), 0);
    } else if (kind == "jvp") {
      auto program = eq.prepare(Want::jvp);
      // The seeds are a direction with one component per symbol.
      add(kind, program, all_outputs(*program->program), symbols);
    } else if (kind == "vjp") {
      auto program = eq.prepare(Want::vjp);
      // The seeds are one weight per output.
      add(kind, program, all_outputs(*program->program), outputs);
    } else if (kind == "hvp") {
      auto program = eq.prepare(Want::hvp);
      add(kind, program, all_outputs(*program->program), symbols);
    } else if (kind == "weighted_hessian") {
      // The values, the Jacobian's entries, then the lower cells: the
      // program eq.hessian(x, weights=w) runs, the weights its seeds.
      auto program = eq.prepare(Want::weighted_hessian);
      // The lower-triangle pattern goes into the module only with this kind; load_c likewise reads
      // it only when the kind's flag is set.
      module.weighted = eq.plan.weighted_hessian().lower;
      add(kind, program, all_outputs(*program->program), outputs);
    } else {
      // One layout per output: output 0's is kept by the plan, the others are
      // made here (a layout holds a row offset per symbol).
      std::vector<rt::HessianLayout> layouts;
      layouts.push_back(eq.plan.hessian_layout());
      for (std::size_t o = 1; o < outputs; ++o) layouts.push_back(eq.plan.hessian_layout(o));
      // One pattern per output, in output order, the order in which their cells are appended to
      // `columns` below.
      for (const rt::HessianLayout& layout : layouts) module.hessians.push_back(layout.pattern);
      std::vector<std::uint32_t> columns;
      const std::size_t entries = module.jacobian.col.size();
      if (outputs == 1) {
        auto program = eq.prepare(Want::hessian);
        // Values, the Jacobian's entries, then the compressed cells in the
        // layout's order.
        for (std::size_t j = 0; j < 1 + entries; ++j)
          columns.push_back(static_cast<std::uint32_t>(j));
        // A cell number counts from the first compressed cell, which comes after the value and the
        // partials: with 2 Jacobian entries, cell 1 is program output 1 + 2 + 1 = 4.
        for (std::uint64_t cell : layouts[0].cell)
          columns.push_back(static_cast<std::uint32_t>(1 + entries + cell));
        add(kind, program, std::move(columns), 0);
      } else {
        // The program of every output's value, partials over its support and
        // compressed cells, the one the equation's Hessians of several
        // outputs run.
        const rt::MultiHessian& multi = eq.plan.multi_hessian(eq.options.codegen.contract);
        const auto& plans = eq.plan.hessians();
        // The function's columns are all outputs' values, then all Jacobian entries by row, then
        // each output's Hessian cells. The program groups its results differently, by output, so
        // the columns are picked one by one.
        for (std::size_t o = 0; o < outputs; ++o) columns.push_back(static_cast<std::uint32_t>(o));
        const rt::SparsePattern& jacobian = module.jacobian;
        for (std::size_t row = 0; row < outputs; ++row) {
          const std::vector<std::uint32_t>& support = plans[row].support;
          for (std::uint64_t k = jacobian.rowptr[row]; k < jacobian.rowptr[row + 1]; ++k) {
            // A stored entry's symbol lies in its output's support.
            const auto at = std::ranges::lower_bound(support, jacobian.col[k]);
            const auto t = static_cast<std::size_t>(at - support.begin());
            columns.push_back(static_cast<std::uint32_t>(multi.offsets[row] + t));
          }
        }
        for (std::size_t o = 0; o < outputs; ++o) {
          // An output's cells follow its partials in the program, so the support's size is
          // skipped.
          const std::size_t first_cell = multi.offsets[o] + plans[o].support.size();
          for (std::uint64_t cell : layouts[o].cell) {
            columns.push_back(static_cast<std::uint32_t>(first_cell + cell));
          }
        }
        add(kind, multi.program, std::move(columns), 0);
      }
    }
  }
  // Reads the programs through the raw pointers, so `held` must still be in scope here.
  const cgen::Sources sources = cgen::generate(module);
  {
    // Writing files needs no Python object, so other Python threads may run meanwhile. The block
    // ends before the tuple is made, which needs the GIL again; an exception from the writing also
    // takes it back on the way out.
    pyb::gil_scoped_release unlocked;
    cgen::write_sources(folder, name, sources);
  }
  return pyb::make_tuple((folder / (name + ".c")).string(), (folder / (name + ".h")).string());
}

using Entry = void (*)(const double* const*, long, double* const*, long, long, double*);
using Descriptor = const long* (*)();
using Table = const void* (*)(long);

// One generated function: its entry and its column counts.
struct CFunction {
  // Points into the loaded library, so it is valid only while the CLibrary holding it exists.
  Entry entry = nullptr;
  // Column counts: `outputs` written, `seeds` read after the point's inputs. `work` is the number
  // of doubles of scratch space that run allocates for a call.
  std::size_t outputs = 0, seeds = 0, work = 0;
};

// A loaded library and what its header states.
struct CLibrary {
  // Owned: opened by load_c and closed by the destructor. The entries in `functions` are valid
  // only as long as it is open.
  void* handle = nullptr;
  std::string name;
  // `input_strings` is the symbols followed by the parameters.
  pyb::tuple symbol_strings, parameter_strings, input_strings;
  std::size_t outputs = 0;
  rt::SparsePattern jacobian;
  // Either empty or one pattern per output; load_c refuses any other number.
  std::vector<rt::SparsePattern> hessians;
  rt::SparsePattern weighted;  // lower triangle, when weighted_hessian is there
  // Holds only the kinds the library has. The transparent comparison lets a string_view be looked
  // up without making a string.
  std::map<std::string, CFunction, std::less<>> functions;

  CLibrary() = default;
  // A copy would close the same handle a second time.
  CLibrary(const CLibrary&) = delete;
  CLibrary& operator=(const CLibrary&) = delete;
  ~CLibrary() {
    if (handle != nullptr) dlclose(handle);
  }
  std::size_t symbols() const { return symbol_strings.size(); }

  // The evaluation methods get their entries here, so asking for a kind that was not generated
  // ends in a ValueError naming it.
  const CFunction& function(std::string_view kind) const {
    const auto at = functions.find(kind);
    if (at == functions.end()) {
      throw pyb::value_error(std::format("the library '{}' has no {} function", name, kind));
    }
    return at->second;
  }
};

[[noreturn]] void refuse_library(const std::string& why) {
  throw pyb::value_error("load_c: " + why);
}

// The header's #define NAME_KEY VALUE lines.
std::map<std::string, long, std::less<>> header_constants(const std::string& text,
                                                          const std::string& name) {
  // For the name "model", the line "#define model_SYMBOLS 3" gives constants["SYMBOLS"] = 3. A
  // define whose value does not start with a number, or that has none, is left out, and a repeated
  // key keeps its last value.
  std::map<std::string, long, std::less<>> constants;
  std::istringstream lines(text);
  std::string line;
  const std::string prefix = "#define " + name + "_";
  while (std::getline(lines, line)) {
    if (!line.starts_with(prefix)) continue;
    std::istringstream fields(line.substr(prefix.size()));
    std::string key;
    long value = 0;
    if (fields >> key >> value) constants[key] = value;
  }
  return constants;
}

// Copies one sparsity pattern out of the library: slot `which` holds rows + 1 row offsets, the
// next slot the column indices. Everything the evaluation methods later use as an index is checked
// here, once, so they index without checks.
rt::SparsePattern read_pattern(
    Table table, long which, std::size_t rows, std::size_t columns, long entries) {
  rt::SparsePattern pattern;
  const auto* rowptr = static_cast<const long*>(table(which));
  const auto* col = static_cast<const long*>(table(which + 1));
  if (rowptr == nullptr || col == nullptr) refuse_library("a pattern is missing");
  for (std::size_t r = 0; r <= rows; ++r) {
    if (r > 0 && rowptr[r] < rowptr[r - 1]) refuse_library("a pattern's rows are out of order");
    pattern.rowptr.push_back(static_cast<std::uint64_t>(rowptr[r]));
  }
  // Offsets that do not decrease, start at 0 and end at `entries` all lie within the column array.
  // A negative first offset turns into a huge unsigned number and fails here as well.
  if (pattern.rowptr.front() != 0 || pattern.rowptr.back() != static_cast<std::uint64_t>(entries)) {
    refuse_library("a pattern disagrees with its entry count");
  }
  for (long k = 0; k < entries; ++k) {
    // spread uses the column to compute where it writes, so an index of `columns` or more would
    // land in another row or past the array.
    if (col[k] < 0 || static_cast<std::size_t>(col[k]) >= columns)
      refuse_library("a pattern index is out of range");
    pattern.col.push_back(static_cast<std::uint32_t>(col[k]));
  }
  pattern.columns = columns;
  return pattern;
}

// The library's name list ends with a null pointer. Stopping at the first null keeps the loop from
// reading beyond a list that is too short, and the null expected at `count` shows that the list is
// not longer.
pyb::tuple names_of(Table table, long which, long count) {
  const auto* names = static_cast<const char* const*>(table(which));
  if (names == nullptr) refuse_library("the names are missing");
  pyb::tuple strings(count);
  for (long i = 0; i < count; ++i) {
    if (names[i] == nullptr) refuse_library("fewer names than the header states");
    // Interned strings let a dict lookup by name usually succeed on identity alone, which helps
    // points given as dicts.
    strings[static_cast<std::size_t>(i)] =
        pyb::reinterpret_steal<pyb::str>(PyUnicode_InternFromString(names[i]));
  }
  if (names[count] != nullptr) refuse_library("more names than the header states");
  return strings;
}

// The steps build on each other: the ABI version gives the descriptor's slots their meaning, the
// hash ties the header to the library, the counts then agree on both sides, and only after that
// are the tables read with those counts as bounds.
std::unique_ptr<CLibrary> load_c(pyb::object path_argument,
                                 pyb::object header_argument,
                                 pyb::object name_argument) {
  const auto fspath = pyb::module_::import("os").attr("fspath");
  const std::filesystem::path path(pyb::str(fspath(path_argument)).cast<std::string>());
  std::string name =
      name_argument.is_none() ? path.filename().string() : name_argument.cast<std::string>();
  // The stem ends at the first dot: "model.so.1" gives "model", and a file name without a dot is
  // kept whole. "libmodel.so" gives "libmodel", so a pair called "model" then needs the name
  // argument.
  if (name_argument.is_none()) name = name.substr(0, name.find('.'));
  if (!cgen::is_identifier(name))
    throw pyb::value_error(std::format("name must be a C identifier, not '{}'", name));
  const std::filesystem::path header_path =
      header_argument.is_none()
          ? path.parent_path() / (name + ".h")
          : std::filesystem::path(pyb::str(fspath(header_argument)).cast<std::string>());
  // Opened as binary because the hash below runs over the file's exact bytes.
  std::ifstream file(header_path, std::ios::binary);
  if (!file) refuse_library(std::format("cannot read the header {}", header_path.string()));
  const std::string header((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
  // The object exists before the library is opened, so each refusal from here on closes the handle
  // through its destructor.
  auto library = std::make_unique<CLibrary>();
  library->name = name;
  // RTLD_NOW reports an unresolved symbol here instead of at the first evaluation. RTLD_LOCAL
  // keeps the library's names to itself, so two libraries built under one name do not mix.
  library->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library->handle == nullptr) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* why = dlerror();
    refuse_library(why != nullptr ? why : "dlopen failed");
  }
  // Gives the address of NAME_suffix, such as model_table for "table", or null when the library
  // has no such symbol.
  const auto symbol = [&](const std::string& suffix) {
    return dlsym(library->handle, (name + "_" + suffix).c_str());
  };
  const auto descriptor_entry = reinterpret_cast<Descriptor>(symbol("descriptor"));
  const auto table = reinterpret_cast<Table>(symbol("table"));
  if (descriptor_entry == nullptr || table == nullptr)
    refuse_library(std::format("no {}_descriptor in {}", name, path.string()));
  // Slots as read below: 0 the ABI version, 1 to 5 the counts, 6 the upper bound on work, 7 to 10
  // the header's hash, 11 to 17 a flag for each of `kinds`, 18 the weighted Hessian's entries.
  const long* d = descriptor_entry();
  // Compared first, since another version may give the remaining slots other meanings.
  if (d[0] != cgen::abi_version) refuse_library("another ABI version");
  Fnv1a<std::uint64_t> hash;
  hash.bytes(header);
  const std::uint64_t h = hash.value();
  // The hash travels as four 16-bit pieces, lowest first, each of which fits any C long. A hash of
  // 0x1111222233334444 is stored as 0x4444, 0x3333, 0x2222, 0x1111.
  if (static_cast<std::uint64_t>(d[7]) != (h & 0xffff) ||
      static_cast<std::uint64_t>(d[8]) != ((h >> 16) & 0xffff) ||
      static_cast<std::uint64_t>(d[9]) != ((h >> 32) & 0xffff) ||
      static_cast<std::uint64_t>(d[10]) != (h >> 48)) {
    refuse_library("the header is not the one the library was built from");
  }
  const auto constants = header_constants(header, name);
  // A key the header lacks is refused by name rather than read as 0.
  const auto constant = [&](const std::string& key) -> long {
    const auto at = constants.find(key);
    if (at == constants.end()) refuse_library(std::format("the header has no {}_{}", name, key));
    return at->second;
  };
  const long symbols = d[1], parameters = d[2], outputs = d[3], entries = d[4], hessians = d[5];
  // The number of Hessian patterns is 0 when there are none and otherwise one per output; nothing
  // between is accepted, because the patterns are indexed by output.
  if (constant("SYMBOLS") != symbols || constant("PARAMETERS") != parameters ||
      constant("OUTPUTS") != outputs || constant("JACOBIAN_NNZ") != entries ||
      constant("WORK") != d[6] || (hessians != 0 && hessians != outputs)) {
    refuse_library("the header's constants disagree with the library's");
  }
  library->outputs = static_cast<std::size_t>(outputs);
  // Table slots: 0 and 1 the names, 2 and 3 the Jacobian's pattern, 4 and 5 the weighted
  // Hessian's, then a pair per output from 6 on.
  library->symbol_strings = names_of(table, 0, symbols);
  library->parameter_strings = names_of(table, 1, parameters);
  pyb::tuple inputs(static_cast<std::size_t>(symbols + parameters));
  for (long i = 0; i < symbols; ++i)
    inputs[static_cast<std::size_t>(i)] = library->symbol_strings[static_cast<std::size_t>(i)];
  for (long i = 0; i < parameters; ++i)
    inputs[static_cast<std::size_t>(symbols + i)] =
        library->parameter_strings[static_cast<std::size_t>(i)];
  library->input_strings = inputs;
  const auto s = static_cast<std::size_t>(symbols);
  library->jacobian = read_pattern(table, 2, static_cast<std::size_t>(outputs), s, entries);
  for (long o = 0; o < hessians; ++o) {
    // Output 1, for example, has its pattern in slots 8 and 9 and its entry count in
    // HESSIAN_NNZ_1. The count stands only in the header, which the hash has tied to this library.
    library->hessians.push_back(
        read_pattern(table, 6 + 2 * o, s, s, constant(std::format("HESSIAN_NNZ_{}", o))));
  }
  const long weighted_entries = d[11 + static_cast<long>(kinds.size())];
  // Slot 17 is the flag of weighted_hessian, the last of `kinds`. Without it the pattern stays
  // empty and table slots 4 and 5 are not read.
  if (d[11 + 6] != 0) {
    if (constant("WEIGHTED_NNZ") != weighted_entries)
      refuse_library("the header's constants disagree with the library's");
    library->weighted = read_pattern(table, 4, s, s, weighted_entries);
    const rt::SparsePattern& lower = library->weighted;
    for (std::size_t r = 0; r < s; ++r) {
      for (auto k = lower.rowptr[r]; k < lower.rowptr[r + 1]; ++k) {
        // Columns must strictly ascend and stop at the diagonal. In row 2, {0, 2} passes, while
        // {2, 0}, {1, 1} and {3} are refused.
        if (lower.col[k] > r || (k > lower.rowptr[r] && lower.col[k] <= lower.col[k - 1]))
          refuse_library("the weighted Hessian's pattern is not a lower triangle");
      }
    }
  }
  // Summed over the outputs, as the hessian function writes one column per stored entry of each.
  std::size_t hessian_entries = 0;
  for (const auto& pattern : library->hessians) hessian_entries += pattern.col.size();
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    // A kind whose flag is 0 gets no entry in the map, which is how CLibrary::function later knows
    // to refuse it.
    if (d[11 + static_cast<long>(k)] == 0) continue;
    const std::string kind(kinds[k]);
    CFunction function;
    function.entry = reinterpret_cast<Entry>(symbol(kind));
    if (function.entry == nullptr)
      refuse_library(std::format("no {}_{} in the library", name, kind));
    // These keys carry the kind in lower case, as in model_jvp_OUTPUTS.
    function.outputs = static_cast<std::size_t>(constant(kind + "_OUTPUTS"));
    function.seeds = static_cast<std::size_t>(constant(kind + "_SEEDS"));
    function.work = static_cast<std::size_t>(constant(kind + "_WORK"));
    const std::size_t o = library->outputs, e = static_cast<std::size_t>(entries);
    // The columns each method reads back, counted. With 2 outputs, 3 symbols and 4 Jacobian
    // entries: jacobian 2 + 4 = 6, jvp 2 * 2 = 4, vjp 2 + 3 = 5. run sizes its buffer by the
    // stated count while the methods index by these sums, so a difference would mean reading past
    // the buffer.
    const std::size_t expected_outputs = kind == "values"     ? o
                                         : kind == "jacobian" ? o + e
                                         : kind == "hessian"  ? o + e + hessian_entries
                                         : kind == "jvp"      ? 2 * o
                                         : kind == "vjp"      ? o + s
                                         : kind == "hvp"
                                             ? 1 + e + s
                                             : o + e + static_cast<std::size_t>(weighted_entries);
    // A direction has one seed per symbol, a weight vector one per output; values, jacobian and
    // hessian take none.
    const std::size_t expected_seeds = kind == "jvp" || kind == "hvp"                ? s
                                       : kind == "vjp" || kind == "weighted_hessian" ? o
                                                                                     : 0;
    // No function may need more work than the library's overall figure. The hessian function also
    // needs a pattern for every output, as per_output_hessian indexes them without a check.
    if (function.outputs != expected_outputs || function.seeds != expected_seeds ||
        function.work > static_cast<std::size_t>(d[6]) ||
        (kind == "hessian" && hessians != outputs)) {
      refuse_library(
          std::format("the header's counts of {}_{} disagree with the library's", name, kind));
    }
    library->functions[kind] = function;
  }
  return library;
}

// One run of a library function: the inputs' columns (and seeds'), `count`
// points, into fresh output columns.
struct Ran {
  std::vector<double> values;  // column j at j * count
  std::size_t count = 1;
  const double* column(std::size_t j) const { return values.data() + j * count; }
};

// `inputs` must hold the point's columns followed by the function's seeds, each with `count`
// values. Buffers, scratch space included, belong to the call, so concurrent runs of one library
// share none of them.
Ran run(const CFunction& function, std::span<const double* const> inputs, std::size_t count) {
  Ran ran;
  ran.count = count;
  ran.values.assign(function.outputs * count, 0.0);
  std::vector<double*> out(function.outputs);
  for (std::size_t j = 0; j < out.size(); ++j) out[j] = ran.values.data() + j * count;
  std::vector<double> work(function.work);
  // Released only after the buffers are allocated and held off until return; nothing from here on
  // touches a Python object.
  pyb::gil_scoped_release unlocked;
  function.entry(inputs.data(), 1, out.data(), 1, static_cast<long>(count), work.data());
  return ran;
}

// Axes in order: outputs, `own`, points. The outputs axis is dropped for a single output or a
// result summed over outputs, and the points axis exists only for a batch. With 2 outputs, own {3}
// and a batch of 5 the shape is (2, 3, 5); with one output and one point it is (3).
Shape shape(const CLibrary& lib,
            std::initializer_list<std::size_t> own,
            const PointSet& point,
            bool outputs_axis = true) {
  Shape shape;
  if (outputs_axis && lib.outputs != 1) shape.push_back(static_cast<pyb::ssize_t>(lib.outputs));
  for (std::size_t axis : own) shape.push_back(static_cast<pyb::ssize_t>(axis));
  if (point.batched) shape.push_back(static_cast<pyb::ssize_t>(point.count));
  return shape;
}

Array array_of(const Shape& s) { return Array(std::vector<pyb::ssize_t>(s.begin(), s.end())); }

// Columns [first, first + n) of a run as an array of `s` (its elements in
// column order, points last).
Array columns(const Ran& ran, std::size_t first, std::size_t n, const Shape& s) {
  // One copy is enough because a run stores each column's points side by side, which is the
  // array's layout with points as the last axis. The shape must have n * count elements.
  Array a = array_of(s);
  std::copy_n(ran.column(first), n * ran.count, a.mutable_data());
  return a;
}

pyb::object values(const CLibrary& lib, const Ran& ran, const PointSet& point) {
  // One output at one point gives a Python float, not an array.
  if (lib.outputs == 1 && !point.batched) return pyb::float_(*ran.column(0));
  return columns(ran, 0, lib.outputs, shape(lib, {}, point));
}

// A dense block (rows, columns, points) spread from the sparse entries at
// columns first.. of `ran`, +0.0 elsewhere.
void spread(const rt::SparsePattern& pattern, const Ran& ran, std::size_t first, double* dense) {
  const std::size_t rows = pattern.rowptr.size() - 1, n = ran.count;
  std::fill_n(dense, rows * pattern.columns * n, 0.0);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::uint64_t k = pattern.rowptr[r]; k < pattern.rowptr[r + 1]; ++k) {
      // The cell at row r and column c starts at (r * columns + c) * n. With 3 columns and 2
      // points, row 1, column 2 starts at (3 + 2) * 2 = 10.
      std::copy_n(ran.column(first + k), n, dense + (r * pattern.columns + pattern.col[k]) * n);
    }
  }
}

struct Converted {
  PointSet point, p_values;
};

// Without parameters and without p only the symbols need converting. Every other call goes to
// convert_inputs, including one that passes p to a library that has no parameters.
void convert(const CLibrary& lib, Converted& c, pyb::handle x, pyb::handle p) {
  if (lib.parameter_strings.empty() && p.is_none()) {
    convert_point(c.point, x, lib.symbol_strings);
    return;
  }
  convert_inputs(
      c.point, c.p_values, x, p, lib.symbol_strings, lib.parameter_strings, lib.input_strings);
}

// Appends the seeds' columns to the point's: with 3 symbols and 1 parameter, a direction takes
// columns 4 to 6. Only pointers are copied, so both point sets must outlive the result.
Inputs with_seeds(const PointSet& point, const PointSet& seeds) {
  // The function reads `count` values from every column, so a direction with fewer points would be
  // read past its end.
  if (seeds.count != point.count) {
    refuse_with(errc::wrong_direction,
                {{"expected", point.count}, {"supplied", seeds.count}},
                std::format("the direction has {} points, the point {}", seeds.count, point.count));
  }
  Inputs inputs(point.inputs.begin(), point.inputs.end());
  inputs.insert(inputs.end(), seeds.inputs.begin(), seeds.inputs.end());
  return inputs;
}

std::span<const double* const> span_of(const Inputs& inputs) {
  return {inputs.data(), inputs.size()};
}

pyb::object call(const CLibrary& lib, pyb::handle x, pyb::handle p) {
  Converted c;
  convert(lib, c, x, p);
  return values(lib, run(lib.function("values"), c.point.columns(), c.point.count), c.point);
}

// Hands the converted point back with the run, since its count and batch flag still decide the
// shape of the results.
std::pair<Ran, Converted> jacobian_run(const CLibrary& lib, pyb::handle x, pyb::handle p) {
  Converted c;
  convert(lib, c, x, p);
  Ran ran = run(lib.function("jacobian"), c.point.columns(), c.point.count);
  return {std::move(ran), std::move(c)};
}

// `first` is the column of the first Jacobian entry, which is the number of value columns before
// it.
Array dense_jacobian(const CLibrary& lib,
                     const Ran& ran,
                     const PointSet& point,
                     std::size_t first) {
  Array j = array_of(shape(lib, {lib.symbols()}, point));
  spread(lib.jacobian, ran, first, j.mutable_data());
  return j;
}

pyb::object gradient(const CLibrary& lib, pyb::handle x, pyb::handle p) {
  auto [ran, c] = jacobian_run(lib, x, p);
  return dense_jacobian(lib, ran, c.point, lib.outputs);
}

pyb::object jacobian(const CLibrary& lib, pyb::handle x, bool sparse, pyb::handle p) {
  // Done before the evaluation, so that a failing import costs no run.
  if (sparse) import_scipy();
  auto [ran, c] = jacobian_run(lib, x, p);
  if (!sparse)
    return pyb::make_tuple(values(lib, ran, c.point),
                           dense_jacobian(lib, ran, c.point, lib.outputs));
  const std::size_t entries = lib.jacobian.col.size();
  Array data = columns(ran, lib.outputs, entries, data_shape(entries, c.point));
  // A CSR matrix holds one value per entry, so a batch gets the array of entries instead, with the
  // points as its last axis.
  return pyb::make_tuple(values(lib, ran, c.point),
                         c.point.batched ? pyb::object(data) : csr(lib.jacobian, data));
}

pyb::object per_output_hessian(const CLibrary& lib, pyb::handle x, bool sparse, pyb::handle p);

// The weighted Hessian, as Equation.hessian(x, weights=w) returns it (see
// python/weighted.cpp for the shapes): the Jacobian sparse for several
// outputs when the Hessian is, H from the lower cells the function writes.
pyb::object weighted_hessian(const CLibrary& lib,
                             pyb::handle x,
                             bool sparse,
                             pyb::handle p,
                             pyb::handle weights,
                             rt::Triangle triangle) {
  const CFunction& function = lib.function("weighted_hessian");
  Converted c;
  convert(lib, c, x, p);
  const PointSet& point = c.point;
  const std::size_t count = point.count, s = lib.symbols(), o = lib.outputs;
  WeightColumns w;  // one weight vector may serve every point of a batch
  w.convert(o, weights, count);
  Inputs inputs(point.inputs.begin(), point.inputs.end());
  // The weights follow the symbols and parameters as the seeds, one column per output. `w` has to
  // stay alive until the run is over.
  inputs.insert(inputs.end(), w.columns.begin(), w.columns.end());
  const Ran ran = run(function, span_of(inputs), count);
  // The columns are values, Jacobian entries, then lower cells: with 2 outputs and 4 entries the
  // first cell is column 6.
  const std::size_t entries = lib.jacobian.col.size(), first_cell = o + entries;
  pyb::object jacobian;
  // With a single output the Jacobian stays dense even when the Hessian is sparse.
  if (sparse && o != 1) {
    Array data = columns(ran, o, entries, data_shape(entries, point));
    jacobian = point.batched ? pyb::object(data) : csr(lib.jacobian, data);
  } else {
    jacobian = dense_jacobian(lib, ran, point, o);
  }
  std::vector<const double*> cells(lib.weighted.col.size());
  // These point into the run's buffer without copying, so `ran` must outlive their use.
  for (std::size_t e = 0; e < cells.size(); ++e) cells[e] = ran.column(first_cell + e);
  if (!sparse) {
    // No outputs axis: the weights have already summed the outputs into one matrix.
    Array dense = array_of(shape(lib, {s, s}, point, false));
    scatter_symmetric(lib.weighted, cells, dense.mutable_data(), count);
    return pyb::make_tuple(values(lib, ran, point), jacobian, dense);
  }
  // `layout.from` has one element per entry of the requested triangle, so its size, not the number
  // of lower cells, gives the size of the data.
  const rt::TriangleLayout layout = rt::triangle_layout(lib.weighted, triangle);
  Array data = array_of(data_shape(layout.from.size(), point));
  gather_triangle(layout, cells, data.mutable_data(), count);
  return pyb::make_tuple(values(lib, ran, point),
                         jacobian,
                         point.batched ? pyb::object(data) : csr(layout.pattern, data));
}

pyb::object hessian(const CLibrary& lib,
                    pyb::handle x,
                    bool sparse,
                    pyb::handle p,
                    pyb::handle weights,
                    pyb::handle triangle_argument) {
  const rt::Triangle triangle = triangle_of(triangle_argument);
  // A triangle other than `both` is refused for a dense result before any input is converted.
  if (triangle != rt::Triangle::both && !sparse) {
    throw pyb::value_error("triangle applies to sparse Hessians (sparse=True)");
  }
  if (sparse) import_scipy();
  // From here the two ways part: weights use the weighted_hessian function, no weights the hessian
  // function, and a library may have only one of them.
  if (!weights.is_none()) return weighted_hessian(lib, x, sparse, p, weights, triangle);
  pyb::object result = per_output_hessian(lib, x, sparse, p);
  if (triangle == rt::Triangle::both) return result;
  // One triangle of each output's sparse Hessian.
  auto parts = result.cast<pyb::tuple>();
  // The full Hessian is computed first and then cut down, using the pattern of the output it
  // belongs to.
  const auto reduce = [&](std::size_t output, pyb::handle h) -> pyb::object {
    return one_triangle(lib.hessians[output], h, triangle);
  };
  pyb::object hessians;
  if (lib.outputs == 1) {
    // With one output the third part is the Hessian itself; with several it is a list in output
    // order.
    hessians = reduce(0, parts[2]);
  } else {
    pyb::list list;
    const auto each = parts[2].cast<pyb::list>();
    for (std::size_t o = 0; o < lib.outputs; ++o) list.append(reduce(o, each[o]));
    hessians = list;
  }
  return pyb::make_tuple(parts[0], parts[1], hessians);
}

pyb::object per_output_hessian(const CLibrary& lib, pyb::handle x, bool sparse, pyb::handle p) {
  const CFunction& function = lib.function("hessian");
  Converted c;
  convert(lib, c, x, p);
  const PointSet& point = c.point;
  const std::size_t s = lib.symbols(), o = lib.outputs, entries = lib.jacobian.col.size();
  // Several outputs are evaluated at one point only. The test is on the count, so a batch of one
  // still passes and keeps its trailing axis.
  if (o != 1 && point.count != 1) refuse(errc::wrong_column_count);
  const Ran ran = run(function, point.columns(), point.count);
  if (o == 1) {
    const rt::SparsePattern& pattern = lib.hessians[0];
    pyb::object h;
    if (sparse) {
      Array data =
          columns(ran, 1 + entries, pattern.col.size(), data_shape(pattern.col.size(), point));
      h = point.batched ? pyb::object(data) : csr(pattern, data);
    } else {
      Array dense = array_of(shape(lib, {s, s}, point));
      spread(pattern, ran, 1 + entries, dense.mutable_data());
      h = dense;
    }
    return pyb::make_tuple(values(lib, ran, point), dense_jacobian(lib, ran, point, 1), h);
  }
  // Several outputs, one point: (outputs,), (outputs, S) and per output its
  // Hessian, with a trailing axis of 1 for a batch of one.
  const auto batched = [&](Shape base) {
    if (point.batched) base.push_back(1);
    return array_of(base);
  };
  const auto r = static_cast<pyb::ssize_t>(o), n = static_cast<pyb::ssize_t>(s);
  Array vals = batched({r});
  std::copy_n(ran.column(0), o, vals.mutable_data());
  Array grads = batched({r, n});
  spread(lib.jacobian, ran, o, grads.mutable_data());
  // Moves through the Hessian columns output by output, in the order generate_c appended them.
  // With 2 outputs, 4 Jacobian entries and patterns of 3 and 5 entries, the blocks start at
  // columns 6 and 9.
  std::size_t first = o + entries;
  if (sparse) {
    pyb::list list;
    for (const rt::SparsePattern& pattern : lib.hessians) {
      Array data = columns(ran, first, pattern.col.size(), data_shape(pattern.col.size(), point));
      list.append(point.batched ? pyb::object(data) : csr(pattern, data));
      first += pattern.col.size();
    }
    return pyb::make_tuple(vals, grads, list);
  }
  Array dense = batched({r, n, n});
  for (std::size_t k = 0; k < o; ++k) {
    // There is a single point here, so each output's dense block takes exactly s * s numbers.
    spread(lib.hessians[k], ran, first, dense.mutable_data() + k * s * s);
    first += lib.hessians[k].col.size();
  }
  return pyb::make_tuple(vals, grads, dense);
}

pyb::object jvp(const CLibrary& lib, pyb::handle v, pyb::handle x, pyb::handle p) {
  Converted c;
  convert(lib, c, x, p);
  PointSet direction;
  convert_point(direction, v, lib.symbol_strings);
  const Inputs inputs = with_seeds(c.point, direction);
  const Ran ran = run(lib.function("jvp"), span_of(inputs), c.point.count);
  return pyb::make_tuple(values(lib, ran, c.point),
                         columns(ran, lib.outputs, lib.outputs, shape(lib, {}, c.point)));
}

pyb::object vjp(const CLibrary& lib, pyb::handle w, pyb::handle x, pyb::handle p) {
  Converted c;
  convert(lib, c, x, p);
  PointSet weights;
  // Each row of weights must match a point: with_seeds refuses a differing count, whereas
  // weighted_hessian lets one weight vector serve a whole batch.
  convert_array(weights, w, lib.outputs, nullptr, "output");
  const Inputs inputs = with_seeds(c.point, weights);
  const Ran ran = run(lib.function("vjp"), span_of(inputs), c.point.count);
  return pyb::make_tuple(
      values(lib, ran, c.point),
      columns(ran, lib.outputs, lib.symbols(), shape(lib, {lib.symbols()}, c.point, false)));
}

pyb::object hvp(const CLibrary& lib, pyb::handle v, pyb::handle x, pyb::handle p) {
  // Checked before the function is looked up, so several outputs give not_univariate rather than
  // the error about a function the library does not have.
  if (lib.outputs != 1) refuse(errc::not_univariate);
  PointSet direction;
  convert_point(direction, v, lib.symbol_strings);
  Converted c;
  convert(lib, c, x, p);
  const Inputs inputs = with_seeds(c.point, direction);
  const Ran ran = run(lib.function("hvp"), span_of(inputs), c.point.count);
  const std::size_t entries = lib.jacobian.col.size();
  return pyb::make_tuple(
      values(lib, ran, c.point),
      dense_jacobian(lib, ran, c.point, 1),
      columns(ran, 1 + entries, lib.symbols(), shape(lib, {lib.symbols()}, c.point, false)));
}

}  // namespace

// The docstring spells out what None selects, so it has to follow any change to wanted_kinds.
void bind_generate_c(pyb::class_<PyEquation>& cls) {
  cls.def("generate_c",
          &generate_c,
          pyb::arg("directory"),
          pyb::arg("name") = "model",
          pyb::arg("wants") = pyb::none(),
          "Writes standalone C99 for the equation, NAME.c and NAME.h in `directory` (an existing "
          "folder), and returns their paths (c, h). wants: the results to generate, names out of "
          "'values', 'jacobian', 'hessian', 'jvp', 'vjp', 'hvp', 'weighted_hessian' (or Want "
          "members); None: values, jacobian, jvp and vjp, with hessian and hvp for one output, "
          "weighted_hessian (sum_k w_k H_k, its lower triangle) for several. One function per "
          "result (see the header for the "
          "calling convention); compiled with -ffp-contract=off every result equals the "
          "interpreter's bit for bit. Each file is replaced atomically, never through a "
          "symbolic link (the link is replaced) and never over a folder, FIFO, device or socket "
          "(archive_io). ValueError when name is not a C identifier or a want is unknown; "
          "not_univariate for hvp of several outputs.");
}

void register_load_c(pyb::module_& m) {
  // No constructor is bound, so Python code gets a CLibrary only from load_c. The unique_ptr
  // returned there is pybind11's default holder, and the library is closed when the Python object
  // dies.
  pyb::class_<CLibrary> cls(m, "CLibrary");
  cls.def("__call__",
          &call,
          pyb::arg("x"),
          pyb::kw_only(),
          pyb::arg("p") = pyb::none(),
          "The values, as Equation.__call__ returns them.");
  cls.def("gradient",
          &gradient,
          pyb::arg("x"),
          pyb::kw_only(),
          pyb::arg("p") = pyb::none(),
          "The dense Jacobian alone, as Equation.gradient returns it.");
  cls.def("jacobian",
          &jacobian,
          pyb::arg("x"),
          pyb::arg("sparse") = false,
          pyb::kw_only(),
          pyb::arg("p") = pyb::none(),
          "(values, J), as Equation.jacobian returns them.");
  cls.def("hessian",
          &hessian,
          pyb::arg("x"),
          pyb::arg("sparse") = false,
          pyb::kw_only(),
          pyb::arg("p") = pyb::none(),
          pyb::arg("weights") = pyb::none(),
          pyb::arg("triangle") = pyb::none(),
          "(values, G, H), as Equation.hessian returns them; weights=w through the "
          "weighted_hessian function (H = sum_k w_k H_k), else through hessian.");
  // The argument names go by position to jvp's parameters, where v comes before x; vjp and hvp
  // also take their vector first.
  cls.def("jvp",
          &jvp,
          pyb::arg("v"),
          pyb::arg("x"),
          pyb::kw_only(),
          pyb::arg("p") = pyb::none(),
          "(values, Jv), as Equation.jvp returns them.");
  cls.def("vjp",
          &vjp,
          pyb::arg("w"),
          pyb::arg("x"),
          pyb::kw_only(),
          pyb::arg("p") = pyb::none(),
          "(values, wJ), as Equation.vjp returns them.");
  cls.def("hvp",
          &hvp,
          pyb::arg("v"),
          pyb::arg("x"),
          pyb::kw_only(),
          pyb::arg("p") = pyb::none(),
          "(value, G, Hv), as Equation.hvp returns them.");
  // Returns a new list each time, so a caller who changes it does not alter the names used for
  // converting points.
  cls.def_property_readonly(
      "symbols",
      [](const CLibrary& lib) { return pyb::list(lib.symbol_strings); },
      "The symbol names the header lists, in order.");
  cls.def_property_readonly(
      "parameters",
      [](const CLibrary& lib) { return pyb::list(lib.parameter_strings); },
      "The parameter names the header lists, in order.");
  cls.def_property_readonly(
      "outputs", [](const CLibrary& lib) { return lib.outputs; }, "The number of outputs.");
  cls.def_property_readonly(
      "kinds",
      [](const CLibrary& lib) {
        pyb::list names;
        // Goes through `kinds` rather than the map, whose own order is alphabetical.
        for (std::string_view kind : kinds) {
          if (lib.functions.contains(kind)) names.append(pyb::str(kind.data(), kind.size()));
        }
        return names;
      },
      "The results the library computes, in the order values, jacobian, hessian, jvp, vjp, hvp.");
  m.def("load_c",
        &load_c,
        pyb::arg("path"),
        pyb::arg("header") = pyb::none(),
        pyb::arg("name") = pyb::none(),
        "Loads a shared library built from a pair Equation.generate_c wrote (cc -O2 "
        "-ffp-contract=off -shared -fPIC NAME.c -o NAME.so -lm) and returns a CLibrary whose "
        "methods take the points (and p=) and return what the equation's methods return. name: "
        "the pair's name (default: the file name up to its first dot); header: NAME.h beside the "
        "library by default. ValueError unless the library's descriptor (ABI version, counts, "
        "the hash of the header) agrees with that header.");
}

}  // namespace vor::py
