// The module functions sum, dot and matvec: many nodes built in one call, in
// the order of the Python loop each replaces, through the same primitive as
// the operators, so the nodes, their ids and the values are that loop's:
//   sum(xs)     s = 0; for x in xs: s = s + x
//   dot(a, b)   s = 0; for u, v in zip(a, b): s = s + u * v
//   matvec(A, x)  per row i: s = 0; for j: if A[i, j] != 0: s = s + A[i, j] * x[j]
// A number is taken as float() gives it. Skipping a zero of A changes no
// value (x * 0 is the constant 0 and s + 0 is s), only the work.
//
// The result's owner is that of the first operand that is a node, as for
// the operators; a sum of numbers is a literal.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <format>
#include <string>
#include <utility>
#include <vector>

#include "graph/expr.hpp"
#include "python/expression_items.hpp"
#include "python/registration.hpp"

namespace vor::py {
namespace {

// The running sum of a loop and the owner its result takes.
class Accumulator {
 public:
  void add(const rt::Expr& term) { sum_ = rt::binary(Op::add, sum_, term); }
  rt::Expr product(double a, const PyExpression& x) {
    note(x);
    return rt::binary(Op::mul, rt::Expr::literal(a), x.expr);
  }
  rt::Expr product(const PyExpression& a, const PyExpression& b) {
    note(a);
    note(b);
    return rt::binary(Op::mul, a.expr, b.expr);
  }
  void add(const PyExpression& term) {
    note(term);
    add(term.expr);
  }
  PyExpression result() const {
    if (sum_.arena != nullptr && node_owner_ && node_owner_.get() == sum_.arena) {
      return {sum_, node_owner_};
    }
    return {sum_, any_owner_};
  }

 private:
  void note(const PyExpression& e) {
    if (!any_owner_ && e.owner) any_owner_ = e.owner;
    if (!node_owner_ && e.expr.arena != nullptr) node_owner_ = e.owner;
  }
  rt::Expr sum_ = rt::Expr::literal(0.0);
  rt::ArenaPtr node_owner_, any_owner_;
};

// Calls visit(value) for each element of a sequence or array, without
// copying the Expressions.
template <class Visit>
void for_each_value(pyb::handle object,
                    std::string_view function,
                    std::string_view argument,
                    Visit&& visit) {
  const bool text = PyUnicode_Check(object.ptr()) || PyBytes_Check(object.ptr()) ||
                    PyByteArray_Check(object.ptr());
  const pyb::module_ numpy = pyb::module_::import("numpy");
  const bool array = pyb::isinstance(object, numpy.attr("ndarray"));
  if (!array &&
      (text || expression_of(object) != nullptr || !pyb::isinstance<pyb::iterable>(object))) {
    throw pyb::type_error(std::format(
        "{}: {} is a {}, not a sequence or an array of "
        "Expressions and numbers",
        function,
        argument,
        pyb::str(pyb::type::handle_of(object).attr("__qualname__")).cast<std::string>()));
  }
  if (array && pyb::reinterpret_borrow<pyb::array>(object).dtype().kind() != 'O') {
    for (const PyExpression& e : read_items(object, function, argument).values) visit(e);
    return;
  }
  const pyb::list list = array ? pyb::list(object.attr("ravel")().attr("tolist")())
                               : pyb::list(pyb::reinterpret_borrow<pyb::object>(object));
  for (std::size_t k = 0; k < list.size(); ++k) {
    const pyb::object item = list[k];  // owned: float() of an item may run Python code
    if (const PyExpression* e = expression_of(item)) {
      visit(*e);
    } else {
      visit(read_value(item, function, std::format("{}[{}]", argument, k)));
    }
  }
}

// How many entries ahead matvec brings the table slots of later nodes into
// the cache: each constant's probe reads one slot at random, and places the
// entry before's product and sum in two more, so a slot fetched while the
// nodes before it are made costs no wait.
constexpr std::size_t ahead = 8;

// The key make would intern for op(a, b), commutative operands ordered.
Node key(Op op, NodeId a, NodeId b) {
  if (b < a) std::swap(a, b);
  return Node{op, a, b, no_node, 0.0, 0};
}

PyExpression sum(pyb::handle xs) {
  Accumulator s;
  const pyb::module_ numpy = pyb::module_::import("numpy");
  const bool numbers = pyb::isinstance(xs, numpy.attr("ndarray")) &&
                       pyb::reinterpret_borrow<pyb::array>(xs).dtype().kind() != 'O';
  if (numbers || !(PyList_Check(xs.ptr()) || PyTuple_Check(xs.ptr()))) {
    for_each_value(xs, "sum", "xs", [&](const PyExpression& x) { s.add(x); });
    return s.result();
  }
  // Read in place, the items' Expressions never copied; a list through a
  // tuple of its items, which float() of an item (Python code) cannot change.
  const auto tuple = PyTuple_Check(xs.ptr()) ? pyb::reinterpret_borrow<pyb::tuple>(xs)
                                             : pyb::tuple(pyb::reinterpret_borrow<pyb::object>(xs));
  const auto size = static_cast<std::size_t>(PyTuple_GET_SIZE(tuple.ptr()));
  PyObject** items = &PyTuple_GET_ITEM(tuple.ptr(), 0);
  // No table work to prepare: each add uses the add before it, the last
  // node appended, so the arena appends it without a probe (Arena::intern).
  for (std::size_t k = 0; k < size; ++k) {
    if (const PyExpression* e = expression_of(items[k])) {
      s.add(*e);
    } else {
      s.add(read_value(items[k], "sum", std::format("xs[{}]", k)));
    }
  }
  return s.result();
}

PyExpression dot(pyb::handle a, pyb::handle b) {
  const Items left = read_items(a, "dot", "a");
  const Items right = read_items(b, "dot", "b");
  if (left.form == Form::one || right.form == Form::one) {
    throw pyb::type_error("dot: a and b are sequences or arrays of Expressions and numbers");
  }
  if (left.values.size() != right.values.size()) {
    throw pyb::value_error(std::format(
        "dot: a has {} elements and b has {}", left.values.size(), right.values.size()));
  }
  Accumulator s;
  for (std::size_t k = 0; k < left.values.size(); ++k) {
    s.add(s.product(left.values[k], right.values[k]));
  }
  return s.result();
}

// A in compressed rows: row i holds (indices[k], data[k]) for k in
// [indptr[i], indptr[i + 1]), columns ascending.
struct Rows {
  std::vector<std::int64_t> indptr, indices;
  std::vector<double> data;
  std::size_t rows = 0, columns = 0;
};

std::vector<double> doubles(pyb::handle array) {
  const auto a = pyb::array_t<double, pyb::array::c_style | pyb::array::forcecast>::ensure(array);
  return {a.data(), a.data() + a.size()};
}

std::vector<std::int64_t> integers(pyb::handle array) {
  const auto a =
      pyb::array_t<std::int64_t, pyb::array::c_style | pyb::array::forcecast>::ensure(array);
  return {a.data(), a.data() + a.size()};
}

void check_real(pyb::handle dtype, std::string_view what) {
  const char kind = dtype.attr("kind").cast<std::string>().front();
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
    throw pyb::type_error(std::format("matvec: A is a {} of dtype {}, not of real numbers",
                                      what,
                                      pyb::str(dtype).cast<std::string>()));
  }
}

// scipy.sparse is read only when it is already imported: a sparse matrix
// exists only then.
bool is_sparse(pyb::handle object) {
  const pyb::dict modules = pyb::module_::import("sys").attr("modules");
  if (!modules.contains("scipy.sparse")) return false;
  return modules["scipy.sparse"].attr("issparse")(object).cast<bool>();
}

Rows rows_of(pyb::handle a) {
  Rows rows;
  if (is_sparse(a)) {
    check_real(a.attr("dtype"), "sparse matrix");
    pyb::object csr = a.attr("tocsr")(pyb::arg("copy") = true);
    csr.attr("sum_duplicates")();  // canonical: columns ascending, one entry each
    const pyb::tuple shape = csr.attr("shape");
    if (shape.size() != 2) throw pyb::value_error("matvec: A is not a matrix");
    rows.rows = shape[0].cast<std::size_t>();
    rows.columns = shape[1].cast<std::size_t>();
    rows.indptr = integers(csr.attr("indptr"));
    rows.indices = integers(csr.attr("indices"));
    rows.data = doubles(csr.attr("data").attr("astype")("float64"));
    return rows;
  }
  const pyb::module_ numpy = pyb::module_::import("numpy");
  if (!pyb::isinstance(a, numpy.attr("ndarray"))) {
    throw pyb::type_error(
        std::format("matvec: A is a {}, not a float ndarray or a scipy.sparse matrix",
                    pyb::str(pyb::type::handle_of(a).attr("__qualname__")).cast<std::string>()));
  }
  const auto array = pyb::reinterpret_borrow<pyb::array>(a);
  check_real(array.dtype(), "ndarray");
  if (array.ndim() != 2) {
    throw pyb::value_error(
        std::format("matvec: A has {} axes; it is a matrix (two)", array.ndim()));
  }
  rows.rows = static_cast<std::size_t>(array.shape(0));
  rows.columns = static_cast<std::size_t>(array.shape(1));
  // The array itself when it is C-contiguous float64, else a converted copy.
  const auto floats = pyb::array_t<double, pyb::array::c_style | pyb::array::forcecast>::ensure(a);
  const double* dense = floats.data();
  std::size_t nonzero = 0;
  for (pyb::ssize_t k = 0; k < floats.size(); ++k) nonzero += dense[k] != 0.0 ? 1 : 0;
  rows.indices.reserve(nonzero);
  rows.data.reserve(nonzero);
  rows.indptr.reserve(rows.rows + 1);
  rows.indptr.push_back(0);
  for (std::size_t i = 0; i < rows.rows; ++i) {
    for (std::size_t j = 0; j < rows.columns; ++j) {
      const double value = dense[i * rows.columns + j];
      if (value == 0.0) continue;  // NaN is kept: NaN != 0
      rows.indices.push_back(static_cast<std::int64_t>(j));
      rows.data.push_back(value);
    }
    rows.indptr.push_back(static_cast<std::int64_t>(rows.data.size()));
  }
  return rows;
}

pyb::object matvec(pyb::handle a, pyb::handle x) {
  const Rows rows = rows_of(a);
  const Items v = read_items(x, "matvec", "x");
  if (v.form == Form::one || v.values.size() != rows.columns) {
    throw pyb::value_error(std::format("matvec: A has {} columns and x {} elements",
                                       rows.columns,
                                       v.form == Form::one ? 1 : v.values.size()));
  }
  rt::Arena* arena = nullptr;
  for (const PyExpression& e : v.values) {
    if (e.expr.arena == nullptr) continue;
    arena = e.expr.arena;
    arena->reserve(3 * rows.data.size());  // a constant, a product and a sum per entry
    break;
  }
  std::vector<PyExpression> result;
  result.reserve(rows.rows);
  for (std::size_t i = 0; i < rows.rows; ++i) {
    Accumulator s;
    const auto first = static_cast<std::size_t>(rows.indptr[i]);
    const auto last = static_cast<std::size_t>(rows.indptr[i + 1]);
    for (std::size_t k = first; k < last; ++k) {
      if (arena != nullptr && k + 2 * ahead < rows.data.size()) {
        arena->prefetch(Node{Op::constant, no_node, no_node, no_node, rows.data[k + 2 * ahead], 0});
      }
      if (arena != nullptr && k + ahead < rows.data.size()) {
        // Entry k + ahead's constant (its slot was fetched ahead entries
        // ago: now the node the probe compares with), and, while every
        // entry appends its constant, product and sum, that product and sum.
        const double a = rows.data[k + ahead];
        const rt::Expr& x = v.values[static_cast<std::size_t>(rows.indices[k + ahead])].expr;
        arena->prefetch_occupant(Node{Op::constant, no_node, no_node, no_node, a, 0});
        if (x.arena == arena) {
          const auto constant = static_cast<NodeId>(arena->node_count() + 3 * ahead);
          arena->prefetch(key(Op::mul, constant, x.node));
          arena->prefetch(key(Op::add, constant - 1, constant + 1));
        }
      }
      if (rows.data[k] == 0.0) continue;  // a stored zero of a sparse matrix
      s.add(s.product(rows.data[k], v.values[static_cast<std::size_t>(rows.indices[k])]));
    }
    result.push_back(s.result());
  }
  return shaped(result, {static_cast<pyb::ssize_t>(rows.rows)}, Form::array);
}

}  // namespace

void register_bulk(pyb::module_& m) {
  m.def("sum",
        &sum,
        pyb::arg("xs"),
        R"(The sum of a sequence or array of Expressions and numbers, built in one call.

The nodes are those of the loop `s = 0; for x in xs: s = s + x` (Python's
built-in sum), in its order, so the result is that loop's to the bit. Numbers
are taken as float() gives them. An empty xs gives Expression(0). A numpy
array is read in C order. TypeError for an element that is neither an
Expression nor a number.)");
  m.def("dot",
        &dot,
        pyb::arg("a"),
        pyb::arg("b"),
        R"(sum of a[k] * b[k], built in one call: the nodes of the loop
`s = 0; for u, v in zip(a, b): s = s + u * v`, in its order, so the result is
that loop's to the bit. a and b are sequences or arrays (read in C order) of
Expressions and numbers, of one length (ValueError otherwise).)");
  m.def("matvec",
        &matvec,
        pyb::arg("A"),
        pyb::arg("x"),
        R"(A @ x for a matrix of numbers A and a vector x of Expressions and numbers, built in
one call: a numpy object array with one Expression per row of A.

A is a 2-D ndarray of real numbers or a scipy.sparse matrix (its duplicates
summed first). Row i is built as the loop
`s = 0; for j in range(n): if A[i, j] != 0: s = s + A[i, j] * x[j]`, in that
order, so each element is that loop's (and numpy's A @ x's on an object
array) to the bit; zeros of A are skipped, which changes no value.
ValueError when x does not have one element per column of A, TypeError for
an A that is neither.)");
}

}  // namespace vor::py
