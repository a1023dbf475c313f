// The module functions gradient, jacobian, hessian, jvp and vjp: derivatives
// as Expressions of the model being built, made by the builders of
// derive/model_derivatives.hpp. Arguments are read by python/expression_items
// and results take their shape: the axes of the differentiated values, then
// those of the symbols; lists for sequences, object arrays for arrays.
//
// Refusals, each naming the argument and element:
//   no model running                    Error no_arena
//   an Expression of another model      Error no_graph (attribute `argument`)
//   a failed Expression                 Error with the code it carries
//   xs: not a symbol (a literal, x + 1) ValueError
//   xs repeating a symbol, in jvp       ValueError
//   v, w of the wrong length            Error wrong_direction
//   not an Expression or a number       TypeError
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <format>
#include <string>
#include <vector>

#include "base/refusal.hpp"
#include "derive/model_derivatives.hpp"
#include "graph/current_arena.hpp"
#include "python/errors.hpp"
#include "python/expression_items.hpp"
#include "python/registration.hpp"

namespace vor::py {
namespace {

// Each entry point calls this before it reads an argument, so a call outside a model refuses with
// no_arena whatever was passed. The pointer is dereferenced right after the check, so refuse_with
// must not return.
rt::Arena& model_arena(std::string_view function) {
  const rt::ArenaPtr& arena = rt::current_arena();
  if (!arena) {
    refuse_with(errc::no_arena,
                {},
                std::format("{} builds nodes of the model being built: call it inside a model "
                            "passed to equation()",
                            function));
  }
  return *arena;
}

// The node standing for an Expression or number of the current arena.
NodeId node_in(rt::Arena& arena,
               const PyExpression& e,
               std::string_view function,
               const std::string& where) {
  // Tested before the arena: a failed Expression has to report the code it carries, not pass for a
  // number or for an Expression of another model.
  if (e.expr.failed) {
    refuse_with(e.expr.code,
                {{"argument", where}},
                std::format("{}: {} is a failed Expression ({})",
                            function,
                            where,
                            errc_table[static_cast<std::size_t>(e.expr.code)].name));
  }
  // No arena means a plain number, which becomes a constant node here. So f = 3 is accepted, and
  // later steps deal with nodes alone.
  if (e.expr.arena == nullptr) return arena.constant_node(e.expr.value);
  // Arenas are compared by identity. A node id has meaning only within its own arena, so a foreign
  // one used here would name an unrelated node.
  if (e.expr.arena != &arena) {
    refuse_with(
        errc::no_graph,
        {{"argument", where}},
        std::format(
            "{}: {} is an Expression of another model than the one being built", function, where));
  }
  return e.expr.node;
}

// One argument after reading. The two members run in parallel: nodes[k] stands for
// items.values[k]. items is kept because its shape and form lay out the result and its positions
// name elements in messages.
struct Read {
  Items items;
  std::vector<NodeId> nodes;
};

// Reads a whole argument into one flat run of nodes, whatever its nesting, stopping at the first
// element node_in refuses. The element name is built for each k in advance, since node_in has no
// position of its own to report.
Read read_nodes(rt::Arena& arena,
                pyb::handle object,
                std::string_view function,
                std::string_view argument) {
  Read read{read_items(object, function, argument), {}};
  read.nodes.reserve(read.items.values.size());
  for (std::size_t k = 0; k < read.items.values.size(); ++k) {
    read.nodes.push_back(
        node_in(arena, read.items.values[k], function, element_name(argument, read.items, k)));
  }
  return read;
}

// xs: symbols of the current arena, made by var or param.
Read read_symbols(rt::Arena& arena, pyb::handle object, std::string_view function) {
  // Failed and foreign Expressions are refused inside read_nodes, so they raise Error before the
  // ValueError below is considered.
  Read read = read_nodes(arena, object, function, "xs");
  for (std::size_t k = 0; k < read.nodes.size(); ++k) {
    // A literal has already been given a constant node by node_in, so its missing arena is what
    // tells it apart here. An expression such as x + 1 has an arena and fails is_symbol instead.
    if (read.items.values[k].expr.arena != nullptr && rt::is_symbol(arena, read.nodes[k])) continue;
    throw pyb::value_error(std::format(
        "{}: {} is not a symbol (got {}); differentiate with respect to symbols made by var "
        "or param",
        function,
        element_name("xs", read.items, k),
        pyb::repr(pyb::cast(read.items.values[k])).cast<std::string>()));
  }
  return read;
}

// One differentiated value: an Expression or a number, not a sequence.
Read read_one(rt::Arena& arena, pyb::handle object, std::string_view function) {
  Read read = read_nodes(arena, object, function, "f");
  // The form is tested, not the count: [f] holds one node and is still refused. hessian relies on
  // this when it takes nodes.front().
  if (read.items.form != Form::one) {
    throw pyb::type_error(std::format(
        "{}: f is one Expression or number; differentiate several with jacobian", function));
  }
  return read;
}

// Turns derivative nodes back into Python values. The nodes must come in the order of the axes in
// shape, the last varying fastest: with shape {2, 3}, node 4 belongs at [1][1].
pyb::object result(rt::Arena& arena,
                   const std::vector<NodeId>& nodes,
                   std::vector<pyb::ssize_t> shape,
                   Form form) {
  // The same arena as the parameter, since callers got theirs from current_arena() too. Each value
  // carries this pointer beside the raw one in its handle, so a result shares ownership of the
  // arena it refers to.
  const rt::ArenaPtr& owner = rt::current_arena();
  std::vector<PyExpression> values;
  values.reserve(nodes.size());
  for (NodeId id : nodes) values.push_back({rt::Expr::handle(&arena, id), owner});
  return shaped(values, shape, form);
}

// Axes of a, then those of b: {2} and {3} give {2, 3}. A single Expression has no axes, so {} and
// {3} give {3}.
std::vector<pyb::ssize_t> joined(const std::vector<pyb::ssize_t>& a,
                                 const std::vector<pyb::ssize_t>& b) {
  std::vector<pyb::ssize_t> axes(a);
  axes.insert(axes.end(), b.begin(), b.end());
  return axes;
}

// A direction or weight vector: one value per element of `along`.
Read read_vector(rt::Arena& arena,
                 pyb::handle object,
                 std::string_view function,
                 std::string_view argument,
                 const Read& along,
                 std::string_view per) {
  Read read = read_nodes(arena, object, function, argument);
  // Flat counts are compared, not shapes, so four values in two rows serve four symbols in one
  // list. With three symbols and two values the refusal carries expected 3 and supplied 2.
  if (read.nodes.size() != along.nodes.size()) {
    refuse_with(errc::wrong_direction,
                {{"expected", along.nodes.size()},
                 {"supplied", read.nodes.size()},
                 {"argument", std::string(argument)}},
                std::format("{}: {} has {} value{}, and {} needs one per {}",
                            function,
                            argument,
                            read.nodes.size(),
                            read.nodes.size() == 1 ? "" : "s",
                            function,
                            per));
  }
  return read;
}

// A Jacobian with a single root: one node per symbol, laid out as xs alone, with no axis for f. xs
// is read first, so its errors come before those of f.
pyb::object gradient(pyb::handle f, pyb::handle xs) {
  rt::Arena& arena = model_arena("gradient");
  const Read x = read_symbols(arena, xs, "gradient");
  const Read root = read_one(arena, f, "gradient");
  return result(arena, rt::jacobian_nodes(arena, root.nodes, x.nodes), x.items.shape, x.items.form);
}

pyb::object jacobian(pyb::handle fs, pyb::handle xs) {
  rt::Arena& arena = model_arena("jacobian");
  const Read x = read_symbols(arena, xs, "jacobian");
  const Read roots = read_nodes(arena, fs, "jacobian", "fs");
  // Two values and three symbols give six nodes in shape {2, 3}. The form is the wider of both
  // arguments, so one numpy array among them makes the result an array.
  return result(arena,
                rt::jacobian_nodes(arena, roots.nodes, x.nodes),
                joined(roots.items.shape, x.items.shape),
                wider(roots.items.form, x.items.form));
}

pyb::object hessian(pyb::handle f, pyb::handle xs) {
  rt::Arena& arena = model_arena("hessian");
  const Read x = read_symbols(arena, xs, "hessian");
  const Read root = read_one(arena, f, "hessian");
  // The shape of xs is used twice: three symbols give nine nodes in {3, 3}, and a single symbol
  // gives one Expression.
  return result(arena,
                rt::hessian_nodes(arena, root.nodes.front(), x.nodes),
                joined(x.items.shape, x.items.shape),
                x.items.form);
}

pyb::object jvp(pyb::handle fs, pyb::handle xs, pyb::handle v) {
  rt::Arena& arena = model_arena("jvp");
  const Read x = read_symbols(arena, xs, "jvp");
  // Each symbol may have only one component of v, and a repeat would supply two. Comparing node
  // ids finds a symbol however it was passed: for [x, y, x], k = 2 meets j = 0. This runs before
  // fs and v are read, so a repeat is reported first.
  for (std::size_t k = 0; k < x.nodes.size(); ++k) {
    for (std::size_t j = 0; j < k; ++j) {
      if (x.nodes[j] != x.nodes[k]) continue;
      throw pyb::value_error(std::format("jvp: {} repeats the symbol of {}",
                                         element_name("xs", x.items, k),
                                         element_name("xs", x.items, j)));
    }
  }
  const Read roots = read_nodes(arena, fs, "jvp", "fs");
  // v is matched against the symbols, while the result below takes the shape of fs, because J v
  // has one entry per value.
  const Read direction = read_vector(arena, v, "jvp", "v", x, "symbol of xs");
  return result(arena,
                rt::jvp_nodes(arena, roots.nodes, x.nodes, direction.nodes),
                roots.items.shape,
                roots.items.form);
}

// The mirror of jvp: weights are matched against fs and the result takes the shape of xs. Repeated
// symbols need no check, as each position of xs just receives its own entry of the product.
pyb::object vjp(pyb::handle fs, pyb::handle xs, pyb::handle w) {
  rt::Arena& arena = model_arena("vjp");
  const Read x = read_symbols(arena, xs, "vjp");
  const Read roots = read_nodes(arena, fs, "vjp", "fs");
  const Read weights = read_vector(arena, w, "vjp", "w", roots, "value of fs");
  return result(arena,
                rt::vjp_nodes(arena, roots.nodes, x.nodes, weights.nodes),
                x.items.shape,
                x.items.form);
}

// Appended to every docstring below. It opens with an empty line so that each function's own
// summary stays a separate paragraph.
constexpr const char* shapes_doc = R"(

Call it inside a model: the results are Expressions of the model being built,
made by the builders the equation's own derivative plans use, so they are the
same nodes (any order: differentiate the results again). xs: symbols made by
var or param, one symbol, a sequence or a numpy array of them, in any order,
repeats allowed, var and param mixed: along a parameter the result is the
derivative the same model with that parameter made a var would give (the
equation of the model still never differentiates along its parameters). Values (f, fs, v, w) are Expressions or numbers; fs, v
and w also sequences or numpy arrays. A result has the axes of the
differentiated values, then those of xs: nested lists for sequences, a numpy
object array when an argument is an array, one Expression when there is no
axis. Refuses with no_arena outside a model, no_graph for an Expression of
another model (Error.argument names it), ValueError for an xs entry that is
not a symbol, TypeError for a value that is not an Expression or a number.)";

}  // namespace

void register_derivatives(pyb::module_& m) {
  // A std::string, so that a literal + more concatenates. Each joined string is a temporary that
  // lives until its m.def statement ends, which is enough because pybind11 copies the docstring.
  const std::string more = shapes_doc;
  // The argument names are part of the Python interface as keywords and match those used in the
  // refusals: f where one value is taken, fs where several are.
  m.def("gradient",
        &gradient,
        pyb::arg("f"),
        pyb::arg("xs"),
        ("d f / d x for each symbol x of xs: equation(model).gradient's entries." + more).c_str());
  m.def("jacobian",
        &jacobian,
        pyb::arg("fs"),
        pyb::arg("xs"),
        ("d fs[i] / d xs[j] at [i][j] (a list of rows): equation(model).jacobian's entries." + more)
            .c_str());
  m.def("hessian",
        &hessian,
        pyb::arg("f"),
        pyb::arg("xs"),
        ("d2 f / d xs[i] d xs[j] at [i][j] (a list of rows): the entries of the Hessian "
         "equation(f).hessian returns. Symmetric in its pattern; [i][j] and [j][i] are the two "
         "orders of differentiation, equal to rounding." +
         more)
            .c_str());
  m.def("jvp",
        &jvp,
        pyb::arg("fs"),
        pyb::arg("xs"),
        pyb::arg("v"),
        ("J v, one value per element of fs, with v one value per symbol of xs (forward mode, as "
         "Equation.jvp). xs must not repeat a symbol (ValueError); v of another length refuses "
         "with wrong_direction." +
         more)
            .c_str());
  m.def("vjp",
        &vjp,
        pyb::arg("fs"),
        pyb::arg("xs"),
        pyb::arg("w"),
        ("w^T J, one value per symbol of xs, with w one weight per element of fs (reverse mode, "
         "as Equation.vjp); w of another length refuses with wrong_direction." +
         more)
            .c_str());
}

}  // namespace vor::py
