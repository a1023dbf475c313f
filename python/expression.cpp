// The Python class Expression, its operators, the methods numpy's object
// loops call, and the module functions var, param, one per operation, and select.
#include "python/expression.hpp"

#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <format>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "base/lowering.hpp"
#include "base/refusal.hpp"
#include "graph/current_arena.hpp"
#include "python/registration.hpp"

namespace vor::py {
namespace {

// Pairs the raw arena pointer in `result` with shared ownership that an operand already holds, by
// comparing addresses. It returns null only when no operand has an owner, so an expression built
// purely from literals stays ownerless.
rt::ArenaPtr owner_for(const rt::Expr& result,
                       std::initializer_list<const PyExpression*> operands) {
  // A result without an arena must skip this search: a literal operand's empty owner also yields a
  // null pointer, which would compare equal and return null before a later operand's real owner is
  // seen.
  if (result.arena != nullptr) {
    for (const PyExpression* e : operands) {
      if (e->owner.get() == result.arena) return e->owner;
    }
  }
  // Reached for a plain number or a failure too. Keeping an owner lets `repr` report the failure
  // and lets `owned_node` turn the number into a constant of that arena.
  for (const PyExpression* e : operands) {
    if (e->owner) return e->owner;
  }
  return nullptr;
}

}  // namespace

PyExpression py_unary(Op op, const PyExpression& x) {
  rt::Expr result = rt::unary(op, x.expr);
  return {result, owner_for(result, {&x})};
}

// Operand order matters for ownership when the result has no arena: with operands owned by arenas
// A and B, in that order, the result is tied to A.
PyExpression py_binary(Op op, const PyExpression& x, const PyExpression& y) {
  rt::Expr result = rt::binary(op, x.expr, y.expr);
  return {result, owner_for(result, {&x, &y})};
}

PyExpression py_ternary(Op op,
                        const PyExpression& x,
                        const PyExpression& y,
                        const PyExpression& z) {
  rt::Expr result = rt::ternary(op, x.expr, y.expr, z.expr);
  return {result, owner_for(result, {&x, &y, &z})};
}

// The returned id has meaning only in the arena of `e.owner`, so callers must look it up there and
// check for `no_node` first unless they have already excluded both causes.
NodeId owned_node(const PyExpression& e) {
  if (e.expr.failed || !e.owner) return no_node;
  if (e.expr.arena != nullptr) return e.expr.node;
  return e.owner->constant_node(e.expr.value);
}

namespace {

std::string repr(const PyExpression& e) {
  if (!e.owner) return std::format("Expression({})", e.expr.value);
  if (e.expr.failed)
    return std::format("Expression(failed: {})",
                       errc_table[static_cast<std::size_t>(e.expr.code)].name);
  const rt::Arena& arena = *e.owner;
  const NodeId id = owned_node(e);
  const Node& node = arena.node(id);
  if (node.op == Op::constant) return std::format("Expression({})", node.value);
  if (node.op == Op::var) return std::format("Expression({})", arena.symbols()[node.slot]);
  if (node.op == Op::param) return std::format("Expression({})", arena.parameters()[node.slot]);
  return std::format("Expression({} #{})", info(node.op).label, id);
}

PyExpression var(std::string_view name) {
  const rt::ArenaPtr& arena = rt::current_arena();
  // The lines below dereference `arena`, so they count on `refuse` not returning.
  if (!arena) refuse(errc::no_arena);
  NodeId id = arena->symbol(name);
  // A symbol the arena will not supply becomes a failed expression instead of a refusal here. It
  // still carries the arena as owner, so `repr` shows the error's name.
  if (id == no_node) return {rt::Expr::failure(errc::sealed_arena), arena};
  return {rt::Expr::handle(arena.get(), id), arena};
}

// The parameter `name` of the current arena. A name the model already named
// with var() is a symbol, which a parameter cannot become once nodes read it.
PyExpression param(std::string_view name) {
  const rt::ArenaPtr& arena = rt::current_arena();
  if (!arena) refuse(errc::no_arena);
  if (arena->is_symbol(name)) {
    throw pyb::value_error(std::format(
        "param: '{}' is a symbol already (named with var() before); name it with param() first, "
        "or pass parameters=[...] to equation()",
        name));
  }
  NodeId id = arena->parameter(name);
  if (id == no_node) return {rt::Expr::failure(errc::sealed_arena), arena};
  return {rt::Expr::handle(arena.get(), id), arena};
}

// n leaves name0 ... name{n-1} made by `make` (var or param), the index
// zero-padded to the width of n - 1 (x00 ... x11 for n = 12), so that bytewise
// order is index order and the list's order is the order of Equation.symbols
// (or Equation.parameters) among these names.
std::vector<PyExpression> leaf_vector(const char* function,
                                      PyExpression (*make)(std::string_view),
                                      std::string_view name,
                                      long long n) {
  if (n < 0) throw pyb::value_error(std::format("{}: n must be at least 0, not {}", function, n));
  if (!rt::current_arena()) refuse(errc::no_arena);
  const std::size_t width = std::format("{}", n > 1 ? n - 1 : 0).size();
  std::vector<PyExpression> leaves;
  leaves.reserve(static_cast<std::size_t>(n));
  for (long long i = 0; i < n; ++i) leaves.push_back(make(std::format("{}{:0{}}", name, i, width)));
  return leaves;
}

using E = const PyExpression&;

PyExpression literal(double value) { return PyExpression::literal(value); }

// The lowering builder (base/lowering.hpp) over Python expressions.
struct ExpressionBuild {
  PyExpression one() { return literal(1.0); }
  PyExpression unary(Op op, E x) { return py_unary(op, x); }
  PyExpression binary(Op op, E x, E y) { return py_binary(op, x, y); }
};

// `lower` chooses the primitives, and `ExpressionBuild` routes each one through `py_unary` or
// `py_binary`, so intermediate results get their owner by the same rule as direct calls.
PyExpression lowered(Operator op, E x, E y) {
  ExpressionBuild build;
  return lower(op, x, y, build);
}

// An operator: `build(self, other)` for an Expression or number operand;
// any other operand gives NotImplemented. One overload reads the operand
// itself: an Expression of the exact class in place, a float or an int that
// fits a double as it is, without pybind11 trying overloads in turn (each
// failed attempt loads `self` again and looks the operand's type up). The
// rest (huge ints, bools, numpy scalars, subclasses, instances made by
// `__new__`) go through the caster and its implicit conversions, as an
// Expression argument would.
template <class Build>
void def_operator(pyb::class_<PyExpression>& cls, const char* name, Build build) {
  PyTypeObject* const exact = reinterpret_cast<PyTypeObject*>(cls.ptr());
  cls.def(
      name,
      [build, exact](E self, pyb::handle other) -> pyb::object {
        PyObject* const o = other.ptr();
        if (Py_TYPE(o) == exact) {
          if (const PyExpression* y = internals::value_in_place<PyExpression>(o)) {
            return pyb::cast(build(self, *y));
          }
        } else if (PyFloat_Check(o)) {
          return pyb::cast(build(self, literal(PyFloat_AS_DOUBLE(o))));
        } else if (PyLong_CheckExact(o)) {
          const double value = PyLong_AsDouble(o);
          if (value != -1.0 || !PyErr_Occurred()) return pyb::cast(build(self, literal(value)));
          PyErr_Clear();  // too large for a double: the caster says what it makes of it
        }
        const PyExpression* y = internals::load_converted<PyExpression>(other);
        if (!y) return pyb::reinterpret_borrow<pyb::object>(Py_NotImplemented);
        return pyb::cast(build(self, *y));
      },
      pyb::is_operator());
}

constexpr const char* var_doc = R"(The symbol `name` of the model being built, as an Expression.

Call it inside a model passed to equation(); naming a symbol twice gives the
same node. Symbols are ordered bytewise by name (Equation.symbols, point
vectors and result axes follow that order).
With n, declares n symbols at once and returns a list of n Expressions in
index order, named `name` followed by the index zero-padded to one width
(var("x", 12) names x00 ... x11), so that bytewise order is index order:
element i of a gradient over these symbols belongs to list[i], provided no
other symbol's name sorts between them. Raises ValueError for n < 0. Refuses
with no_arena outside a model. A name declared a parameter (param(), or
equation(..., parameters=...)) gives that parameter.)";

constexpr const char* param_doc =
    R"(The parameter `name` of the model being built, as an Expression.

A parameter is an input that is never differentiated: Equation.parameters
lists it (bytewise by name), its values come with every evaluation as the
keyword p (or by name in a dict point), and no derivative axis runs along it,
so new data, a time t or multipliers need no rebuilt plan. Naming it twice
gives the same node, and var(name) afterwards gives it too. With n, declares
n parameters named as var(name, n) names symbols (zero-padded indices).
Raises ValueError for n < 0 and for a name the model already named with
var(). Refuses with no_arena outside a model.)";

// Any arity other than 1 is described as taking "x, y", so the text is right only for operations
// of one or two operands.
std::string function_doc(const OpInfo& row) {
  const std::string_view operands = row.arity == 1 ? "x" : "x, y";
  return std::format(
      "{}({}) as an Expression: a node of the operands' arena, or a number folded at once when "
      "every operand is a number.",
      row.name,
      operands);
}

// Methods under numpy's ufunc names (the table's numpy column), so that
// np.sin(e), np.arctan2(e, 1) and ufuncs over object arrays of Expressions
// build nodes. np.maximum, np.minimum and np.sign compare their operands
// instead of calling a method, which an Expression refuses (use max, min,
// sign).
void register_numpy_methods(pyb::class_<PyExpression>& cls) {
  for (std::size_t code = 0; code < op_count; ++code) {
    const Op op = static_cast<Op>(code);
    const OpInfo& row = ops[code];
    if (row.numpy.empty()) continue;
    const std::string name(row.numpy);
    const std::string doc =
        std::format("numpy's {} on an Expression: the same as {}.", name, row.name);
    if (row.arity == 1) {
      cls.def(name.c_str(), [op](E x) { return py_unary(op, x); }, doc.c_str());
    } else if (row.arity == 2) {
      cls.def(
          name.c_str(), [op](E x, E y) { return py_binary(op, x, y); }, pyb::arg("y"), doc.c_str());
    }
  }
}

}  // namespace

void register_expression(pyb::module_& m) {
  pyb::class_<PyExpression> cls(m, "Expression");
  cls.def(pyb::init([](double value) { return PyExpression::literal(value); }), pyb::arg("value"));
  cls.def("__repr__", &repr);
  // Each operator and its reflection: (name, reflected name, operator).
  struct Binding {
    const char* name;
    const char* reflected;
    Operator op;
  };
  static constexpr Binding bindings[] = {
      {"__add__", "__radd__", Operator::add},
      {"__sub__", "__rsub__", Operator::subtract},
      {"__mul__", "__rmul__", Operator::multiply},
      {"__truediv__", "__rtruediv__", Operator::divide},
      {"__pow__", "__rpow__", Operator::power},
      {"__lt__", nullptr, Operator::less},
      {"__le__", nullptr, Operator::less_equal},
      {"__gt__", nullptr, Operator::greater},
      {"__ge__", nullptr, Operator::greater_equal},
      {"__eq__", nullptr, Operator::equal},
      {"__ne__", nullptr, Operator::not_equal},
  };
  for (const Binding& binding : bindings) {
    const Operator op = binding.op;
    def_operator(cls, binding.name, [op](E x, E y) { return lowered(op, x, y); });
    if (binding.reflected != nullptr) {
      def_operator(cls, binding.reflected, [op](E x, E y) { return lowered(op, y, x); });
    }
  }
  cls.def("__neg__", [](E x) { return lowered(Operator::negate, x, x); });
  cls.def("__abs__", [](E x) { return py_unary(Op::abs, x); });
  cls.def("__bool__", [](E) -> bool {
    throw pyb::type_error(
        "the truth value of an Expression is ambiguous; use select(cond, if_true, if_false)");
  });
  register_numpy_methods(cls);
  // Every operation the table says an operator builds has that operator.
  for ([[maybe_unused]] const OpInfo& row : ops) {
    assert(row.pyop.empty() || pyb::hasattr(cls, std::string(row.pyop).c_str()));
  }
  pyb::implicitly_convertible<double, PyExpression>();
  pyb::implicitly_convertible<pyb::int_, PyExpression>();
}

void register_var(pyb::module_& m) {
  m.def(
      "var",
      [](std::string_view name, std::optional<long long> n) -> pyb::object {
        if (!n) return pyb::cast(var(name));
        return pyb::cast(leaf_vector("var", &var, name, *n));
      },
      pyb::arg("name"),
      pyb::arg("n") = pyb::none(),
      var_doc);
  m.def(
      "param",
      [](std::string_view name, std::optional<long long> n) -> pyb::object {
        if (!n) return pyb::cast(param(name));
        return pyb::cast(leaf_vector("param", &param, name, *n));
      },
      pyb::arg("name"),
      pyb::arg("n") = pyb::none(),
      param_doc);
}

// The table's module column, in code order; the three-operand select comes
// last, with its own parameter names (the rows after it, param, are leaves
// register_var binds).
void register_operation_functions(pyb::module_& m) {
  static_assert([] {
    for (std::size_t code = static_cast<std::size_t>(Op::select) + 1; code < op_count; ++code) {
      if (ops[code].module) return false;
    }
    return info(Op::select).module;
  }());
  for (std::size_t code = 0; code < op_count; ++code) {
    const Op op = static_cast<Op>(code);
    const OpInfo& row = ops[code];
    if (!row.module) continue;
    const std::string doc = function_doc(row);
    if (row.arity == 1) {
      m.def(row.name.data(), [op](E x) { return py_unary(op, x); }, pyb::arg("x"), doc.c_str());
    } else if (row.arity == 2) {
      m.def(
          row.name.data(),
          [op](E x, E y) { return py_binary(op, x, y); },
          pyb::arg("x"),
          pyb::arg("y"),
          doc.c_str());
    }
  }
  m.def(
      "select",
      [](E cond, E if_true, E if_false) { return py_ternary(Op::select, cond, if_true, if_false); },
      pyb::arg("cond"),
      pyb::arg("if_true"),
      pyb::arg("if_false"),
      "if_true where cond is non-zero or NaN, if_false where it is 0, as an Expression. Both "
      "branches are evaluated; the derivative follows the branch taken.");
}

}  // namespace vor::py
