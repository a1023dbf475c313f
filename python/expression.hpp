// PyExpression: an expression value plus shared ownership of its arena; the
// native state of the Python class Expression. A node handle's owner is its
// arena; a plain literal has none; a value without a node but with an owner
// (a failed operation, a numeric text source) stands for a constant of that
// arena, made into a node when needed.
//
//   PyExpression x = py_var("x");                       // inside a model
//   PyExpression y = py_binary(Op::add, x, PyExpression::literal(1.0));
#pragma once

#include "graph/expr.hpp"
#include "python/pybind_internals.hpp"

namespace vor::py {

struct PyExpression {
  rt::Expr expr;
  rt::ArenaPtr owner;

  static PyExpression literal(double value) { return {rt::Expr::literal(value), nullptr}; }
};

// The primitives of graph/expr.hpp, also choosing the result's owner: the
// owner of the result's arena when it is a node, else the first owner met.
PyExpression py_unary(Op op, const PyExpression& x);
PyExpression py_binary(Op op, const PyExpression& x, const PyExpression& y);
PyExpression py_ternary(Op op, const PyExpression& x, const PyExpression& y, const PyExpression& z);

// The node standing for `e` in its owner's arena (interning the constant of a
// value without a node); no_node for a failed value or one without an owner.
NodeId owned_node(const PyExpression& e);

}  // namespace vor::py

VOR_REFUSE_UNCONSTRUCTED(vor::py::PyExpression,
                         "make an Expression with Expression(value) or var()")
