// The evaluation methods of Equation: values, gradient, Jacobian, Hessian and
// the directional products. Each converts its point (and direction), prepares
// the program of one kind of result, creates the result arrays by the shape
// rule, runs the program with the interpreter lock released, and spreads
// compressed derivative columns into the dense arrays.
//
// A value with no axes at all is returned as a float.
#include <algorithm>

#include "python/blocks.hpp"
#include "python/evaluate.hpp"
#include "python/points.hpp"
#include "base/refusal.hpp"

namespace vor::py {
namespace {

// The value block V: a float for one output at an unbatched point.
struct Values {
  Values(const PyEquation& eq, const PointSet& point) {
    if (eq.output_count() == 1 && !point.batched) {
      columns.push_back(&scalar);
    } else {
      block.emplace(shape_of(eq, {}, point), eq.output_count(), point.count);
      columns = block->columns;
    }
  }
  pyb::object result() const { return block ? pyb::object(block->array) : pyb::float_(scalar); }

  double scalar = 0.0;
  std::optional<Block> block;
  Columns columns;
};


// The point columns followed by the direction columns.
Inputs with_direction(const PointSet& point, const PointSet& direction) {
  if (direction.count != point.count) refuse(errc::wrong_direction);
  Inputs inputs(point.inputs.begin(), point.inputs.end());
  inputs.insert(inputs.end(), direction.inputs.begin(), direction.inputs.end());
  return inputs;
}

PointSet point_of(const PyEquation& eq, pyb::handle x) {
  PointSet point;
  convert_point(point, x, eq.symbol_strings);
  return point;
}

std::size_t group_size(PyEquation& eq, Want want, std::size_t group) {
  return eq.prepare(want)->program->group_sizes()[group];
}

pyb::object evaluate(PyEquation& eq, pyb::handle x) {
  PointSet point = point_of(eq, x);
  Values values(eq, point);
  run(eq, Want::value, point.columns(), point.count, {span(values.columns), {}, {}});
  return values.result();
}

pyb::object gradient_or_jacobian(PyEquation& eq, pyb::handle x, Want want) {
  PointSet point = point_of(eq, x);
  const std::size_t symbols = eq.symbol_count();
  CompressedColumns first(group_size(eq, want, 1), point.count);
  Block jacobian(shape_of(eq, {symbols}, point), 0, point.count);
  std::optional<Values> values;
  rt::OutputSpans outputs{{}, span(first.columns), {}};
  if (want == Want::jacobian) {
    values.emplace(eq, point);
    outputs.value = span(values->columns);
  }
  run(eq, want, point.columns(), point.count, outputs);
  rt::scatter_jacobian(eq.plan.jacobian().pattern, span(first.columns), jacobian.array.mutable_data(),
                       point.count);
  if (!values) return jacobian.array;
  return pyb::make_tuple(values->result(), jacobian.array);
}

pyb::object hessian_of_one(PyEquation& eq, const PointSet& point) {
  const std::size_t symbols = eq.symbol_count();
  CompressedColumns first(group_size(eq, Want::hessian, 1), point.count);
  CompressedColumns second(group_size(eq, Want::hessian, 2), point.count);
  Values values(eq, point);
  run(eq, Want::hessian, point.columns(), point.count,
      {span(values.columns), span(first.columns), span(second.columns)});
  Block gradient(shape_of(eq, {symbols}, point), 0, point.count);
  Block hessian(shape_of(eq, {symbols, symbols}, point), 0, point.count);
  rt::scatter_jacobian(eq.plan.jacobian().pattern, span(first.columns), gradient.array.mutable_data(),
                       point.count);
  rt::scatter_hessian(eq.plan.hessians().front().coloring, span(second.columns),
                      hessian.array.mutable_data(), point.count);
  return pyb::make_tuple(values.result(), gradient.array, hessian.array);
}

// Several outputs, one point: one pass over a program holding every output's
// value, gradient and compressed Hessian, through the common run path (the
// remembered record of Hessians when the equation remembers). A multi-output
// equation has no other Hessian program, so that record is its own.
pyb::object hessian_of_many(PyEquation& eq, const PointSet& point) {
  if (point.count != 1) refuse(errc::wrong_column_count);
  const rt::MultiHessian& multi = eq.plan.multi_hessian();
  const auto& plans = eq.plan.hessians();
  const std::size_t outputs = eq.output_count(), symbols = eq.symbol_count();
  const std::shared_ptr<const rt::PreparedProgram> program = multi.program;
  CompressedColumns results(program->program->group_sizes()[0], 1);
  run_program(eq, *program, Want::hessian, point.columns(), 1, {span(results.columns), {}, {}});

  auto batched = [&](Shape shape) {
    if (point.batched) shape.push_back(1);
    return Array(std::vector<pyb::ssize_t>(shape.begin(), shape.end()));
  };
  const auto r = static_cast<pyb::ssize_t>(outputs), s = static_cast<pyb::ssize_t>(symbols);
  Array values = batched({r}), gradients = batched({r, s}), hessians = batched({r, s, s});
  const std::vector<double>& nodes = results.values;
  for (std::size_t o = 0; o < outputs; ++o) {
    const std::size_t first = multi.offsets[o];
    values.mutable_data()[o] = nodes[o];
    std::copy_n(nodes.data() + first, symbols, gradients.mutable_data() + o * symbols);
    // The output's compressed cells follow its partials: its second group.
    const auto second = span(results.columns).subspan(first + symbols, plans[o].compressed.size());
    rt::scatter_hessian(plans[o].coloring, second, hessians.mutable_data() + o * symbols * symbols,
                        1);
  }
  return pyb::make_tuple(values, gradients, hessians);
}

pyb::object hessian(PyEquation& eq, pyb::handle x) {
  PointSet point = point_of(eq, x);
  if (eq.output_count() == 1) return hessian_of_one(eq, point);
  return hessian_of_many(eq, point);
}

pyb::object jvp(PyEquation& eq, pyb::handle v, pyb::handle x) {
  PointSet point = point_of(eq, x);
  PointSet direction = point_of(eq, v);
  const std::size_t columns = group_size(eq, Want::jvp, 1);
  Block product(shape_of(eq, {}, point), columns, point.count);
  Values values(eq, point);
  Inputs inputs = with_direction(point, direction);
  run(eq, Want::jvp, inputs, point.count, {span(values.columns), span(product.columns), {}});
  return pyb::make_tuple(values.result(), product.array);
}

pyb::object vjp(PyEquation& eq, pyb::handle w, pyb::handle x) {
  PointSet point = point_of(eq, x);
  PointSet weights;
  convert_array(weights, w, eq.output_count());
  const std::size_t columns = group_size(eq, Want::vjp, 1);
  Block product(shape_of(eq, {eq.symbol_count()}, point, false), columns, point.count);
  Values values(eq, point);
  Inputs inputs = with_direction(point, weights);
  run(eq, Want::vjp, inputs, point.count, {span(values.columns), span(product.columns), {}});
  return pyb::make_tuple(values.result(), product.array);
}

pyb::object hvp(PyEquation& eq, pyb::handle v, pyb::handle x) {
  if (eq.output_count() != 1) refuse(errc::not_univariate);
  PointSet direction = point_of(eq, v);
  PointSet point = point_of(eq, x);
  const std::size_t symbols = eq.symbol_count();
  CompressedColumns first(group_size(eq, Want::hvp, 1), point.count);
  Block gradient(shape_of(eq, {symbols}, point), 0, point.count);
  Block product(shape_of(eq, {symbols}, point, false), group_size(eq, Want::hvp, 2), point.count);
  Values values(eq, point);
  Inputs inputs = with_direction(point, direction);
  run(eq, Want::hvp, inputs, point.count,
      {span(values.columns), span(first.columns), span(product.columns)});
  rt::scatter_jacobian(eq.plan.jacobian().pattern, span(first.columns), gradient.array.mutable_data(),
                       point.count);
  return pyb::make_tuple(values.result(), gradient.array, product.array);
}

}  // namespace

void bind_evaluation(pyb::class_<PyEquation>& cls) {
  cls.def("__call__", &evaluate, pyb::arg("x"));
  cls.def("evaluate", &evaluate, pyb::arg("x"));
  cls.def("jacobian", [](PyEquation& eq, pyb::handle x) { return gradient_or_jacobian(eq, x, Want::jacobian); },
          pyb::arg("x"));
  cls.def("gradient", [](PyEquation& eq, pyb::handle x) { return gradient_or_jacobian(eq, x, Want::gradient); },
          pyb::arg("x"));
  cls.def("hessian", &hessian, pyb::arg("x"));
  cls.def("jvp", &jvp, pyb::arg("v"), pyb::arg("x"));
  cls.def("vjp", &vjp, pyb::arg("w"), pyb::arg("x"));
  cls.def("hvp", &hvp, pyb::arg("v"), pyb::arg("x"));
}

}  // namespace vor::py
