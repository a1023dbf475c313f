// The operation table: every per-operation fact, one row per operation, in
// code order. It is the single source of truth; every per-operation list,
// enum copy and dispatch in the project is generated from it.
//
// VOR_OPERATIONS(X) calls X once per row with these columns:
//   code     the enumerator of Op; the module and parser function name is its
//            spelling (#code). The row's position is its code, which node
//            records and archives store: rows are never reordered, and a new
//            operation is a new last row.
//   label    the display label; archives store codes under it.
//   arity    operand count, 0 to 3, as a literal (layers paste it: X_##arity).
//   comm     true where the two operands may be swapped (the arena stores the
//            smaller id first, so a*b and b*a are one node).
//   value    the value rule, a function of graph/scalar.hpp: scalar::value
//            (graph/ expands it; none for the leaves).
//   partial  the derivative rule, a function of derive/derive_unary.cpp or
//            derive/derive_binary.cpp (derive/ expands it); none for the
//            leaves (a `param` is an input that is never differentiated: it
//            reads input S + slot, after the S symbols, and derivatives see
//            it as they see a constant) and for select, whose adjoint routes g to the branch taken
//            and is written in derive/derive_reverse.cpp and derive_forward.cpp.
//   hessian  how the Hessian sparsity pattern combines the operands'
//            dependency sets D (derive/hessian_pattern.cpp expands it):
//              none      depends on nothing (constant, seed, param,
//                        comparisons)
//              symbol    the symbol's own set
//              pass      D(a), no interaction (linear in a)
//              self      D(a), interact(D(a), D(a)) (non-linear in a)
//              sum       D(a) | D(b)
//              product   D(a) | D(b), interact(D(a), D(b))
//              quotient  like product, and interact(D(b), D(b))
//              coupled   D = D(a) | D(b), interact(D, D)
//              branch    D(b) | D(c): the condition's derivative never flows
//   rewrite  the family of rows of graph/rewrite.hpp's rule table the arena
//            tries before interning (graph/ expands it); none for the rest.
//   emit     how a compiled back end emits the operation, as text: the name of
//            the C library function the value rule calls ("sin"), an LLVM
//            intrinsic with the same bits ("llvm.fabs"), or "custom" where the
//            back end writes the instructions itself (arithmetic, comparisons,
//            max/min, select; leaves are loads and constants).
//   form     the emit column's kind, and whether lanes of a vector have a
//            vector variant, as a token (EmitForm): custom, intrinsic (a
//            vector intrinsic exists for every width), libmvec (a C library
//            function whose vector variants in glibc's libmvec lanes call
//            under veclib LIBMVEC) or libm (a C library function called once
//            per lane: erf, whose variants the ulp bounds of docs/jit.md do
//            not cover).
//   pyop     the Python operator method of Expression that builds exactly
//            this operation (__neg__, __add__, ...), or none. Operators that
//            lower to several operations (-, >, ==, ...) are base/lowering.hpp's.
//   numpy    the name of the Expression method numpy's ufunc loops call for
//            this operation (np.arcsin(e) calls e.arcsin()), or none: the
//            operations with a Python operator, the leaves and select.
//   module   whether the module has a function of the operation's name taking
//            the row's operands (the leaves and the comparisons have none;
//            var and param are module functions of a name and a count,
//            registered with their own parameters).
//
// Lists outside C++ follow the table and tests/cpp/base/op_table_test.cpp
// checks them against it: the stub's module functions and numpy methods
// (python/_vor.pyi), the text grammar's functions (docs/text-grammar.md)
// and the text fuzzer's dictionary (fuzz/text.dict).
//
// Invariants, checked by the static_asserts below and in the layers that
// expand a column: names and labels are unique; only two-operand rows are
// commutative; a value or partial rule has the row's arity (a rule of the
// wrong arity does not compile where its layer expands it); a Hessian class
// and a rewrite family fit the row's arity; leaves emit "custom"; the form
// agrees with the emit text; Python operator and numpy names are unique and
// never on one row; numpy methods and module functions take operands.
//
// Reading the table in a layer, e.g. one array entry per row:
//
//   #define VOR_FAMILY_OF(code, label, n, comm, v, p, h, rewrite, ...) RewriteFamily::rewrite,
//   constexpr std::array<RewriteFamily, op_count> families{VOR_OPERATIONS(VOR_FAMILY_OF)};
//   #undef VOR_FAMILY_OF
//
// and, by pasting the arity, for some rows only:
//
//   #define VOR_CASE_0(code, value)
//   #define VOR_CASE_1(code, value) case Kind::code: unary<&scalar::value>(t, x); break;
//   ...
//   #define VOR_CASE(code, label, arity, comm, value, ...) VOR_CASE_##arity(code, value)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// clang-format off
//         code      label     arity comm  value     partial    hessian   rewr. emit          form       pyop         numpy    module
#define VOR_OPERATIONS(X)                                                                                                    \
  X(constant, "const",  0, false, none,     none,      none,     none, "custom",     custom,    none,        none,    false) \
  X(var,      "var",    0, false, none,     none,      symbol,   none, "custom",     custom,    none,        none,    false) \
  X(seed,     "seed",   0, false, none,     none,      none,     none, "custom",     custom,    none,        none,    false) \
  X(neg,      "-",      1, false, neg,      d_neg,     pass,     neg,  "custom",     custom,    __neg__,     none,    true)  \
  X(abs,      "abs",    1, false, abs,      d_abs,     self,     none, "llvm.fabs",  intrinsic, __abs__,     none,    true)  \
  X(sign,     "sign",   1, false, sign,     d_sign,    self,     none, "custom",     custom,    none,        sign,    true)  \
  X(sin,      "sin",    1, false, sin,      d_sin,     self,     none, "sin",        libmvec,   none,        sin,     true)  \
  X(cos,      "cos",    1, false, cos,      d_cos,     self,     none, "cos",        libmvec,   none,        cos,     true)  \
  X(exp,      "exp",    1, false, exp,      d_exp,     self,     none, "exp",        libmvec,   none,        exp,     true)  \
  X(tan,      "tan",    1, false, tan,      d_tan,     self,     none, "tan",        libmvec,   none,        tan,     true)  \
  X(log,      "log",    1, false, log,      d_log,     self,     none, "log",        libmvec,   none,        log,     true)  \
  X(log10,    "log10",  1, false, log10,    d_log10,   self,     none, "log10",      libmvec,   none,        log10,   true)  \
  X(sqrt,     "sqrt",   1, false, sqrt,     d_sqrt,    self,     none, "llvm.sqrt",  intrinsic, none,        sqrt,    true)  \
  X(cbrt,     "cbrt",   1, false, cbrt,     d_cbrt,    self,     none, "cbrt",       libmvec,   none,        cbrt,    true)  \
  X(asin,     "asin",   1, false, asin,     d_asin,    self,     none, "asin",       libmvec,   none,        arcsin,  true)  \
  X(acos,     "acos",   1, false, acos,     d_acos,    self,     none, "acos",       libmvec,   none,        arccos,  true)  \
  X(atan,     "atan",   1, false, atan,     d_atan,    self,     none, "atan",       libmvec,   none,        arctan,  true)  \
  X(sinh,     "sinh",   1, false, sinh,     d_sinh,    self,     none, "sinh",       libmvec,   none,        sinh,    true)  \
  X(cosh,     "cosh",   1, false, cosh,     d_cosh,    self,     none, "cosh",       libmvec,   none,        cosh,    true)  \
  X(tanh,     "tanh",   1, false, tanh,     d_tanh,    self,     none, "tanh",       libmvec,   none,        tanh,    true)  \
  X(asinh,    "asinh",  1, false, asinh,    d_asinh,   self,     none, "asinh",      libmvec,   none,        arcsinh, true)  \
  X(acosh,    "acosh",  1, false, acosh,    d_acosh,   self,     none, "acosh",      libmvec,   none,        arccosh, true)  \
  X(atanh,    "atanh",  1, false, atanh,    d_atanh,   self,     none, "atanh",      libmvec,   none,        arctanh, true)  \
  X(erf,      "erf",    1, false, erf,      d_erf,     self,     none, "erf",        libm,      none,        erf,     true)  \
  X(add,      "+",      2, true,  add,      d_add,     sum,      add,  "custom",     custom,    __add__,     none,    true)  \
  X(mul,      "*",      2, true,  mul,      d_mul,     product,  mul,  "custom",     custom,    __mul__,     none,    true)  \
  X(div,      "/",      2, false, div,      d_div,     quotient, div,  "custom",     custom,    __truediv__, none,    true)  \
  X(pow,      "pow",    2, false, pow,      d_pow,     coupled,  pow,  "pow",        libmvec,   __pow__,     none,    true)  \
  X(atan2,    "atan2",  2, false, atan2,    d_atan2,   coupled,  none, "atan2",      libmvec,   none,        arctan2, true)  \
  X(hypot,    "hypot",  2, true,  hypot,    d_hypot,   coupled,  none, "hypot",      libmvec,   none,        hypot,   true)  \
  X(max,      "max",    2, true,  max,      d_max,     coupled,  none, "custom",     custom,    none,        maximum, true)  \
  X(min,      "min",    2, true,  min,      d_min,     coupled,  none, "custom",     custom,    none,        minimum, true)  \
  X(lt,       "<",      2, false, lt,       d_compare, none,     none, "custom",     custom,    __lt__,      none,    false) \
  X(le,       "<=",     2, false, le,       d_compare, none,     none, "custom",     custom,    __le__,      none,    false) \
  X(select,   "select", 3, false, select,   none,      branch,   none, "custom",     custom,    none,        none,    true)  \
  X(param,    "param",  0, false, none,     none,      none,     none, "custom",     custom,    none,        none,    false)
// clang-format on

namespace vor {

#define VOR_OP_ENUMERATOR(code, ...) code,
enum class Op : std::uint8_t { VOR_OPERATIONS(VOR_OP_ENUMERATOR) };
#undef VOR_OP_ENUMERATOR

// How a compiled back end emits an operation (the form column).
enum class EmitForm : std::uint8_t { custom, intrinsic, libm, libmvec };

struct OpInfo {
  std::string_view name;   // module function name, parser function name
  std::string_view label;  // display label; archives store codes under it
  std::uint64_t arity;     // operand count, 0 to 3
  bool commutative;        // operands may be swapped
  std::string_view emit;   // C library function, "llvm." intrinsic, or "custom"
  EmitForm form;           // the emit column's kind; libmvec: vector variants exist
  std::string_view pyop;   // Expression operator method, or empty
  std::string_view numpy;  // Expression method numpy's loops call, or empty
  bool module;             // the module has a function of this name
};

namespace detail {
// A token column's text: empty for `none`.
constexpr std::string_view token(std::string_view text) { return text == "none" ? "" : text; }
}  // namespace detail

#define VOR_OP_INFO(                                                                             \
    code, label, arity, comm, value, partial, hessian, rewrite, emit, form, pyop, numpy, module) \
  OpInfo{#code,                                                                                  \
         label,                                                                                  \
         arity,                                                                                  \
         comm,                                                                                   \
         emit,                                                                                   \
         EmitForm::form,                                                                         \
         detail::token(#pyop),                                                                   \
         detail::token(#numpy),                                                                  \
         module},
inline constexpr std::array ops{VOR_OPERATIONS(VOR_OP_INFO)};
#undef VOR_OP_INFO

inline constexpr std::size_t op_count = ops.size();

constexpr const OpInfo& info(Op op) noexcept { return ops[static_cast<std::size_t>(op)]; }
constexpr std::uint64_t arity(Op op) noexcept { return info(op).arity; }

// Operations whose two operands may be swapped. The arena stores them with
// the smaller id first, so a*b and b*a are one node; their operands need no
// positions when drawn.
constexpr bool is_commutative(Op op) noexcept { return info(op).commutative; }

// Emission forms of the emit column.
constexpr bool emits_custom(Op op) noexcept { return info(op).form == EmitForm::custom; }
constexpr bool emits_intrinsic(Op op) noexcept { return info(op).form == EmitForm::intrinsic; }
// A C library function whose libmvec vector variants lanes call.
constexpr bool has_vector_variant(Op op) noexcept { return info(op).form == EmitForm::libmvec; }

namespace detail {

constexpr bool ops_are_consistent() {
  for (std::size_t i = 0; i < op_count; ++i) {
    const OpInfo& row = ops[i];
    if (row.arity > 3 || row.name.empty() || row.label.empty() || row.emit.empty()) return false;
    if (row.commutative && row.arity != 2) return false;
    if (row.arity == 0 && row.emit != "custom") return false;
    if ((row.form == EmitForm::custom) != (row.emit == "custom")) return false;
    if ((row.form == EmitForm::intrinsic) != row.emit.starts_with("llvm.")) return false;
    if (!row.pyop.empty() && !row.numpy.empty()) return false;
    if ((!row.numpy.empty() || row.module) && row.arity == 0) return false;
    if (!row.numpy.empty() && row.arity > 2) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (ops[j].name == row.name || ops[j].label == row.label) return false;
      if (row.emit != "custom" && ops[j].emit == row.emit) return false;
      if (!row.pyop.empty() && ops[j].pyop == row.pyop) return false;
      if (!row.numpy.empty() && ops[j].numpy == row.numpy) return false;
    }
  }
  return true;
}

}  // namespace detail

static_assert(op_count <= 0xFF, "codes are one byte");
static_assert(detail::ops_are_consistent(),
              "names, labels and emitted names are unique; only two-operand rows commute; "
              "leaves emit custom; forms agree with emit; Python names are unique, one per row, "
              "on rows that take operands");
// The codes archives and tests pin.
static_assert(static_cast<int>(Op::constant) == 0 && static_cast<int>(Op::neg) == 3 &&
              static_cast<int>(Op::add) == 24 && static_cast<int>(Op::select) == 34 &&
              static_cast<int>(Op::param) == 35);

// The operations an equation without parameters can hold: every code below
// `param`. Archives of such equations list only their labels, so that they
// read as they did before parameters existed.
inline constexpr std::size_t op_count_without_parameters = static_cast<std::size_t>(Op::param);

}  // namespace vor
