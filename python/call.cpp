#include "python/call.hpp"

#include <algorithm>
#include <cctype>
#include <format>

#include "base/refusal.hpp"
#include "python/registration.hpp"
#include "python/sparse.hpp"

namespace vor::py {
namespace {

using HeldArray = pyb::array_t<double, pyb::array::c_style | pyb::array::forcecast>;

std::string repr(const PyCall& call) {
  const auto index = static_cast<std::size_t>(call.want);
  std::string name = index < want_count ? std::string(want_names[index]) : "?";
  std::ranges::transform(name, name.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return std::format("<vor.Call {} at {} point{}>", name, call.point.count,
                     call.point.count == 1 ? "" : "s");
}

[[gnu::cold]] [[noreturn]] void refuse_sparse_want() {
  throw pyb::value_error("sparse bound calls are made for Want.JACOBIAN and Want.HESSIAN");
}

const Block& present(const std::optional<Block>& block) {
  if (!block) refuse(errc::wrong_column_count);
  return *block;
}

}  // namespace

PyCall::PyCall(PyEquation& eq, pyb::handle argument, Want kind, bool sparse)
    : equation(&eq), want(kind) {
  if (sparse) {
    if (want != Want::jacobian && want != Want::hessian) refuse_sparse_want();
    import_scipy();
  }
  x = HeldArray(pyb::reinterpret_borrow<pyb::object>(argument));
  convert_array(point, x, eq.symbol_count());
  if (want == Want::hessian && eq.output_count() != 1) refuse(errc::wrong_column_count);
  const auto program = eq.prepare(want);
  const auto& sizes = program->program->group_sizes();
  const std::size_t symbols = eq.symbol_count(), count = point.count;
  if (want != Want::gradient) value.emplace(shape_of(eq, {}, point), eq.output_count(), count);
  if (sparse && want == Want::jacobian) {
    bind_sparse(eq.plan.jacobian().pattern, nullptr);
    return;
  }
  if (want != Want::value) {
    first.emplace(sizes[1], count);
    jacobian.emplace(shape_of(eq, {symbols}, point), 0, count);
  }
  if (want != Want::hessian) return;
  if (sparse) {
    const rt::HessianLayout& layout = eq.plan.hessian_layouts().front();
    bind_sparse(layout.pattern, &layout);
    return;
  }
  second.emplace(sizes[2], count);
  hessian.emplace(shape_of(eq, {symbols, symbols}, point), 0, count);
}

// The sparse result and the columns into its data: entry k is column k of
// the Jacobian, or compressed cell layout->cell[k] of the Hessian.
void PyCall::bind_sparse(const rt::SparsePattern& pattern, const rt::HessianLayout* layout) {
  const std::size_t entries = pattern.col.size();
  Block data(data_shape(entries, point), layout ? 0 : entries, point.count);
  sparse_columns = layout ? hessian_columns(*layout, data.array.mutable_data(), point.count)
                          : std::move(data.columns);
  sparse_data = data.array;
  sparse_result = point.batched ? sparse_data : csr(pattern, data.array);
}

void PyCall::operator()() {
  auto columns = [](const auto& block) {
    return block ? span(block->columns) : std::span<double* const>{};
  };
  rt::OutputSpans outputs{columns(value), columns(first), columns(second)};
  if (sparse_result) {
    (want == Want::jacobian ? outputs.first : outputs.second) = span(sparse_columns);
  }
  run(*equation, want, point.columns(), point.count, outputs);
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
  cls.def_property_readonly("jacobian", [](const PyCall& call) -> pyb::object {
    if (call.sparse_result && call.want == Want::jacobian) return call.sparse_result;
    return present(call.jacobian).array;
  });
  cls.def_property_readonly("hessian", [](const PyCall& call) -> pyb::object {
    if (call.sparse_result && call.want == Want::hessian) return call.sparse_result;
    return present(call.hessian).array;
  });
}

void bind_buffer(pyb::class_<PyEquation>& cls) {
  cls.def(
      "buffer",
      [](PyEquation& eq, pyb::handle x, Want want, pyb::handle sparse) {
        return PyCall(eq, x, want, sparse_flag(sparse));
      },
      pyb::arg("x"), pyb::arg("want") = Want::jacobian, pyb::arg("sparse") = false,
      pyb::keep_alive<0, 1>());
}

}  // namespace vor::py
