// Standalone C from step programs: a header and a source file, C99 with no
// dependency beyond the C math library (fma included), that compute the
// results of an equation exactly as the interpreter does.
//
// The generator walks each program as the one-point sweep runs it
// (eval/interpret.hpp, run_program): the instructions between runs as
// statements, one per instruction, in program order, with the rule of each
// kind written out (fused kinds through fma, max and min as the selects of
// graph/scalar.hpp); each repeating run (lower/runs.hpp) as the transposed
// loops of run_transposed over constant tables (a block of 256 repetitions
// at a time, each body instruction over the block, then the block's
// write-backs). The work array has the interpreter's layout: the register
// file, its spare register, then the run scratch. So every value is made by
// the same operation from the same operand values, and compiled with
// -ffp-contract=off every result has the interpreter's bits (NaNs aside,
// whose sign and payload follow the compiler's operand order).
//
// ABI of every generated function (documented again in the header):
//
//   void NAME_KIND(const double *const *in, long in_stride,
//                  double *const *out, long out_stride,
//                  long points, double *work);
//
//   in[i]   input column i: the symbols, then the parameters, then the
//           kind's seeds (jvp and hvp: a direction over the symbols; vjp and
//           weighted_hessian: weights over the outputs); element k at
//           in[i][k * in_stride]
//           (a stride of 0 gives every point the same inputs);
//   out[j]  output column j: the values, then the kind's sparse data in
//           pattern order; element k at out[j][k * out_stride];
//   work    NAME_KIND_WORK doubles of the caller's (NAME_WORK serves every
//           kind). Nothing else is written: the functions are reentrant.
//
// Special cases (tests/py/test_generate_c.py):
//   1. a program without runs is straight-line statements inside the loop
//      over points; one with runs loops over tables, so the source grows
//      with the distinct patterns, not with the repetitions;
//   2. empty tables (no parameters, no Jacobian entries) are left out, or
//      hold one unused 0 (C has no empty arrays);
//   3. names are C string literals with every byte outside printable ASCII,
//      the quote, the backslash and the question mark (trigraphs) escaped.
//
//   cgen::Module module{"model", symbols, parameters, outputs, ...};
//   cgen::Sources sources = cgen::generate(module);
//   cgen::write_sources(directory, module.name, sources);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/pattern.hpp"
#include "lower/program.hpp"

namespace vor::cgen {

// One generated function: NAME_`kind`, running `program` and storing, as
// output column j, the program output `outputs[j]` (an index into
// program->outputs()).
struct Function {
  std::string kind;
  const lower::Program* program = nullptr;
  std::vector<std::uint32_t> outputs;
  std::size_t seeds = 0;
};

struct Module {
  std::string name;
  std::vector<std::string> symbols, parameters;
  std::size_t outputs = 0;
  // The patterns the header publishes; the Jacobian's is (outputs, symbols)
  // and each Hessian's (symbols, symbols).
  rt::SparsePattern jacobian;
  std::vector<rt::SparsePattern> hessians;
  // The weighted Hessian's pattern, the lower triangle of the union of the
  // outputs' Hessian patterns (column <= row, columns ascending in a row),
  // when the weighted Hessian is generated.
  std::optional<rt::SparsePattern> weighted;
  std::vector<Function> functions;
};

struct Sources {
  std::string header, source;
  std::uint64_t header_hash = 0;  // FNV-1a of the header's bytes, in NAME_descriptor
};

// The version of the calling convention, element 0 of NAME_descriptor().
inline constexpr long abi_version = 2;

// Whether `name` is a C identifier: a letter or '_', then letters, digits
// and '_', ASCII only.
bool is_identifier(std::string_view name) noexcept;

// The pair for `module`; `module.name` must be an identifier.
Sources generate(const Module& module);

// Writes NAME.h and NAME.c into `directory` (an existing folder, opened
// once: both names are reached through its descriptor). Each file is
// replaced atomically: a temporary created beside it with O_EXCL at mode
// 0600, renamed over the name once complete. A symbolic link at a name is
// replaced, never followed; a folder, FIFO, device node or socket there is
// refused. Refuses with archive_io (vor::Refusal) and leaves the earlier
// files as they were; the header is written after the source.
void write_sources(const std::filesystem::path& directory,
                   std::string_view name,
                   const Sources& sources);

}  // namespace vor::cgen
