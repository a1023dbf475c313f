// Derivatives as nodes for a model to use: gradients, Jacobians, Hessians
// and the two first-order products of chosen roots with respect to chosen
// symbols, built while the model runs, by the same builders, in the same
// order, as the derivative plans of an equation over those roots. So the
// nodes are the ones the equation's own plans would make (interning shares
// them), and an equation whose outputs are these nodes evaluates to the bits
// the equation of the roots returns for its gradient, Jacobian, Hessian,
// jvp or vjp. A derivative of a derivative is just another derivative.
//
//   Arena arena;                                  // a model's arena, open
//   NodeId x = arena.symbol("x"), y = arena.symbol("y");
//   NodeId f = arena.make(Op::mul, x, x);
//   auto g = jacobian_nodes(arena, std::array{f}, std::array{x, y});  // {x + x, 0}
//   auto h = hessian_nodes(arena, f, std::array{x});                   // {2}
//   NodeId k = arena.parameter("k");
//   auto s = jacobian_nodes(arena, std::array{arena.make(Op::mul, k, x)}, std::array{k});  // {x}
//   arena.symbol("z");                            // still open: z is a new symbol
//
// Special cases, by number (tests: tests/py/test_derivatives.py):
//   1  a symbol of `wrt` that a root does not reach: the constant 0;
//   2  the arena stays as open as it was: derivatives built while a model
//      runs do not fix its symbols (the plans of an equation seal it);
//   3  `wrt` in any order, with repeats, and any subset of the symbols: each
//      entry is the equation's entry for that symbol (a Hessian entry is
//      read from the plan over every symbol, so it does not depend on which
//      others are asked for);
//   4  a direction or weight that is a constant folds into the products as
//      any constant does (a zero component removes its terms);
//   5  a parameter in `wrt`: the plans never run along parameters, so the
//      entries along one are built by node. The Jacobian and vjp read the
//      reverse walk's table by node, which holds a parameter's adjoint as it
//      holds a symbol's (the same nodes the model with that parameter made a
//      var would get); jvp seeds the parameter in forward mode (likewise the
//      same nodes); a Hessian entry with a parameter on either side is
//      reverse mode applied twice by node, d/d wrt[i] of d root / d wrt[j],
//      where the plan's cell might sum a colour's columns first (equal to
//      rounding). Entries between var symbols stay the plan's cells. The
//      equation of a model holding such derivatives still never runs along
//      its parameters: they are its inputs, as constants to its plans;
//   6  roots whose Jacobian plan takes forward passes (a tall Jacobian): the
//      entries along var symbols are read from that plan, built over every
//      symbol, so they are the forward nodes the equation's plan evaluates;
//      entries along parameters are the reverse walk's, as in case 5 (equal
//      to rounding to the forward ones the model with that parameter made a
//      var would get).
//
// Every `wrt` entry must be a symbol or a parameter of the arena
// (is_symbol); `direction` and `weights` nodes of the arena, one per `wrt`
// entry and per root. No lock: the interpreter lock is held, as for every
// builder.
#pragma once

#include <span>
#include <vector>

#include "graph/arena.hpp"

namespace vor::rt {

// True when `id` is a node of the arena's symbol list or of its parameter
// list: a var or param node.
bool is_symbol(const Arena& arena, NodeId id);

// d roots[r] / d wrt[j] at r * |wrt| + j: the entries of the equation's
// Jacobian (and, for one root, its gradient).
std::vector<NodeId> jacobian_nodes(Arena& arena,
                                   std::span<const NodeId> roots,
                                   std::span<const NodeId> wrt);

// d2 root / d wrt[i] d wrt[j] at i * |wrt| + j: the entries of the Hessian
// of the equation of `root` alone (entry (i, j) is its cell (i, j); both
// triangles are stored, so the two are the two orders of differentiation,
// equal to rounding; case 5 for parameters).
std::vector<NodeId> hessian_nodes(Arena& arena, NodeId root, std::span<const NodeId> wrt);

// sum_j d roots[r] / d wrt[j] * direction[j], one node per root (forward
// mode, as the equation's jvp). `wrt` must not repeat a symbol.
std::vector<NodeId> jvp_nodes(Arena& arena,
                              std::span<const NodeId> roots,
                              std::span<const NodeId> wrt,
                              std::span<const NodeId> direction);

// sum_r weights[r] * d roots[r] / d wrt[j], one node per wrt entry (reverse
// mode over the weighted sum of the roots, as the equation's vjp).
std::vector<NodeId> vjp_nodes(Arena& arena,
                              std::span<const NodeId> roots,
                              std::span<const NodeId> wrt,
                              std::span<const NodeId> weights);

}  // namespace vor::rt
