#include "python/call.hpp"

#include <algorithm>
#include <cctype>
#include <format>

#include "base/refusal.hpp"
#include "python/registration.hpp"

namespace vor::py {
namespace {

std::string repr(const PyCall& call) {
  const auto index = static_cast<std::size_t>(call.want);
  std::string name = index < want_count ? std::string(want_names[index]) : "?";
  std::ranges::transform(name, name.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return std::format("<vor.Call {} at {} point{}>", name, call.point.count,
                     call.point.count == 1 ? "" : "s");
}

const Block& present(const std::optional<Block>& block) {
  if (!block) refuse(errc::wrong_column_count);
  return *block;
}

// Whether `array` still has the layout a call was bound with.
bool same_layout(const PyCall& call) {
  const auto& array = call.x;
  if (array.data() != call.bound_data || array.ndim() != call.bound_ndim) return false;
  for (pyb::ssize_t axis = 0; axis < call.bound_ndim; ++axis) {
    const auto k = static_cast<std::size_t>(axis);
    if (array.shape(axis) != call.bound_shape[k] || array.strides(axis) != call.bound_strides[k]) {
      return false;
    }
  }
  return true;
}

}  // namespace

PyCall::PyCall(PyEquation& eq, pyb::handle argument, Want kind)
    : equation(&eq),
      owner(pyb::cast(&eq, pyb::return_value_policy::reference)),
      want(kind),
      x(checked_array(argument, eq.symbol_count(), &eq.symbol_strings)) {
  convert_array(point, x, eq.symbol_count(), &eq.symbol_strings);
  const auto& array = x;
  bound_data = array.data();
  bound_ndim = array.ndim();
  for (pyb::ssize_t axis = 0; axis < bound_ndim; ++axis) {
    bound_shape[static_cast<std::size_t>(axis)] = array.shape(axis);
    bound_strides[static_cast<std::size_t>(axis)] = array.strides(axis);
  }
  if (want == Want::hessian && eq.output_count() != 1) refuse(errc::wrong_column_count);
  const auto program = eq.prepare(want);
  const auto& sizes = program->program->group_sizes();
  const std::size_t symbols = eq.symbol_count(), count = point.count;
  if (want != Want::gradient) value.emplace(shape_of(eq, {}, point), eq.output_count(), count);
  if (want != Want::value) {
    first.emplace(sizes[1], count);
    jacobian.emplace(shape_of(eq, {symbols}, point), 0, count);
  }
  if (want == Want::hessian) {
    second.emplace(sizes[2], count);
    hessian.emplace(shape_of(eq, {symbols, symbols}, point), 0, count);
  }
}

void PyCall::operator()() {
  if (!same_layout(*this)) refuse(errc::wrong_arity);
  auto columns = [](const auto& block) {
    return block ? span(block->columns) : std::span<double* const>{};
  };
  run(*equation, want, point.columns(), point.count,
      {columns(value), columns(first), columns(second)});
  if (jacobian) {
    rt::scatter_jacobian(equation->plan.jacobian().pattern, span(first->columns),
                         jacobian->array.mutable_data(), point.count);
  }
  if (hessian) {
    rt::scatter_hessian(equation->plan.hessians().front().coloring, span(second->columns),
                        hessian->array.mutable_data(), point.count);
  }
}

void register_call(pyb::module_& m) {
  pyb::class_<PyCall> cls(m, "Call");
  cls.def("__repr__", &repr);
  cls.def("__call__", [](PyCall& call) { call(); });
  cls.def_property_readonly("x", [](const PyCall& call) { return call.x; });
  cls.def_property_readonly("value", [](const PyCall& call) -> pyb::object {
    const Block& block = present(call.value);
    if (block.array.ndim() == 0) return pyb::float_(*block.array.data());
    return block.array;
  });
  cls.def_property_readonly("jacobian", [](const PyCall& call) { return present(call.jacobian).array; });
  cls.def_property_readonly("hessian", [](const PyCall& call) { return present(call.hessian).array; });
}

void bind_buffer(pyb::class_<PyEquation>& cls) {
  cls.def(
      "buffer", [](PyEquation& eq, pyb::handle x, Want want) { return PyCall(eq, x, want); },
      pyb::arg("x"), pyb::arg("want") = Want::jacobian);
}

}  // namespace vor::py
