#include "python/sparse.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "python/pybind_internals.hpp"
#include "python/recycled.hpp"
#include "python/weighted.hpp"

namespace vor::py {
namespace {

// The class, once imported, and the attribute dictionary of a canonical
// csr_array made by scipy's own constructor (null when the fast path is off,
// see csr()). Both live as long as the process (the module supports one
// interpreter only).
pyb::handle csr_array_class;
pyb::handle prototype_attributes;

// The instance attributes scipy's constructor gives a canonical csr_array, as
// this module knows them: the four csr() replaces and three it copies as they
// are (the print limit and the two format flags, both true).
constexpr std::array<std::string_view, 7> known_attributes{"_shape",
                                                           "data",
                                                           "indices",
                                                           "indptr",
                                                           "maxprint",
                                                           "_has_canonical_format",
                                                           "_has_sorted_indices"};

// The attribute dictionary of a 1 x 1 canonical csr_array built and flagged
// through scipy's public constructor and setter, if its keys are exactly
// known_attributes and its `_shape` is its `shape`; otherwise null, and every
// matrix goes through the constructor. A failure to build it (a scipy that
// refuses this input) also leaves the fast path off.
pyb::handle prototype(pyb::handle csr_array) try {
  pyb::array_t<std::int32_t> indices(1), indptr(2);
  indices.mutable_at(0) = 0;
  indptr.mutable_at(0) = 0;
  indptr.mutable_at(1) = 1;
  pyb::object matrix = csr_array(pyb::make_tuple(Array(1), indices, indptr),
                                 pyb::arg("shape") = pyb::make_tuple(1, 1));
  matrix.attr("has_canonical_format") = true;
  pyb::dict attributes = matrix.attr("__dict__");
  if (attributes.size() != known_attributes.size()) return {};
  for (std::string_view key : known_attributes) {
    if (!attributes.contains(pyb::str(key.data(), key.size()))) return {};
  }
  if (!pyb::object(attributes["_shape"]).equal(matrix.attr("shape"))) return {};
  return attributes.release();
} catch (pyb::error_already_set&) {
  return {};
}

PyObject* empty_arguments() {
  static PyObject* const empty = PyTuple_New(0);  // immortal in this interpreter
  return empty;
}

// The keys csr() sets, interned once and kept for the process's life.
struct AttributeKeys {
  PyObject* shape = PyUnicode_InternFromString("_shape");
  PyObject* data = PyUnicode_InternFromString("data");
  PyObject* indices = PyUnicode_InternFromString("indices");
  PyObject* indptr = PyUnicode_InternFromString("indptr");
};
const AttributeKeys& attribute_keys() {
  static const AttributeKeys* const keys = new AttributeKeys;
  return *keys;
}

[[gnu::cold]] [[noreturn]] void refuse_flag(pyb::handle flag) {
  throw pyb::type_error("sparse must be a bool, not " +
                        pyb::str(pyb::type::handle_of(flag).attr("__name__")).cast<std::string>());
}

[[gnu::cold]] [[noreturn]] void missing_scipy(pyb::error_already_set& failure) {
  pyb::raise_from(failure,
                  PyExc_ImportError,
                  "sparse results need scipy, which could not be imported "
                  "(pip install scipy, or vor[sparse])");
  pyb::error_already_set missing;
  missing.value().attr("name") = "scipy";
  throw missing;
}

// The matrix's index arrays, both in one new buffer (one allocation) that
// `owner` keeps: the row pointers, then the column indices, each narrowed
// from the pattern's own integer types.
template <class Index>
std::pair<pyb::array, pyb::array> index_arrays(const rt::SparsePattern& pattern,
                                               pyb::object* owner_out = nullptr) {
  const std::size_t pointers = pattern.rowptr.size(), entries = pattern.col.size();
  void* memory = nullptr;
  const pyb::object owner = recycled_buffer((pointers + entries) * sizeof(Index), memory);
  auto* indptr = static_cast<Index*>(memory);
  Index* indices = indptr + pointers;
  auto narrow = [](auto index) { return static_cast<Index>(index); };
  std::ranges::transform(pattern.rowptr, indptr, narrow);
  std::ranges::transform(pattern.col, indices, narrow);
  const pyb::dtype dtype = pyb::dtype::of<Index>();
  const std::array<pyb::ssize_t, 1> pointer_shape{static_cast<pyb::ssize_t>(pointers)},
      entry_shape{static_cast<pyb::ssize_t>(entries)};
  if (owner_out != nullptr) *owner_out = owner;
  return {array_view(dtype, pointer_shape, indptr, owner),
          array_view(dtype, entry_shape, indices, owner)};
}

// The first element of an index array.
std::int32_t* data_of(const pyb::object& array) {
  return static_cast<std::int32_t*>(internals::array_data(array.ptr()));
}

// Whether `array` is still the 32-bit vector of `length` over `data` it was
// made as: numpy lets a holder change an array's shape, strides, dtype and
// flags in place.
bool as_made(const pyb::object& array, const std::int32_t* data, std::size_t length) {
  const auto& fields = internals::array_fields(array.ptr());
  constexpr int made = internals::array_c_contiguous | internals::array_f_contiguous |
                       internals::array_aligned | internals::array_writeable;
  return data_of(array) == data && fields.nd == 1 &&
         static_cast<std::size_t>(fields.dimensions[0]) == length &&
         fields.strides[0] == sizeof(std::int32_t) && fields.flags == made &&
         internals::is_native_int32(fields.descr);
}

// Whether the lent pair's arrays are both as made over its buffer.
bool is_intact(const IndexImage::Lent& lent, std::size_t pointers, std::size_t entries) {
  const std::int32_t* start = data_of(lent.indptr);
  return as_made(lent.indptr, start, pointers) && as_made(lent.indices, start + pointers, entries);
}

// Whether something besides the image holds the lent pair's arrays or their
// buffer. A view of either array holds that array (numpy stops a view's
// chain of bases at the buffer's owner, which is not an array); the buffer's
// count covers anything else that took it.
bool is_held(const IndexImage::Lent& lent) {
  return Py_REFCNT(lent.indptr.ptr()) != 1 || Py_REFCNT(lent.indices.ptr()) != 1 ||
         Py_REFCNT(lent.owner.ptr()) != 3;
}

// 32-bit index arrays for a new result over image.pattern: a lent pair that
// nothing else holds and that is intact, made equal to the image again;
// else a new pair, kept in the first slot that is empty or whose pair is
// free or can never be lent again (changed in place).
std::pair<pyb::array, pyb::array> lent_index_arrays(IndexImage& image) {
  const rt::SparsePattern& pattern = *image.pattern;
  const std::size_t pointers = pattern.rowptr.size(), entries = pattern.col.size();
  for (IndexImage::Lent& lent : image.lent) {
    if (!lent.owner || is_held(lent) || !is_intact(lent, pointers, entries)) continue;
    std::int32_t* lent_indices = data_of(lent.indptr);
    if (!std::ranges::equal(image.indices, std::span(lent_indices, image.indices.size())))
      std::ranges::copy(image.indices, lent_indices);
    return {pyb::reinterpret_borrow<pyb::array>(lent.indptr),
            pyb::reinterpret_borrow<pyb::array>(lent.indices)};
  }
  IndexImage::Lent made;
  auto arrays = index_arrays<std::int32_t>(pattern, &made.owner);
  made.indptr = arrays.first;
  made.indices = arrays.second;
  for (IndexImage::Lent& lent : image.lent) {
    if (!lent.owner || !is_held(lent) || !is_intact(lent, pointers, entries)) {
      lent = std::move(made);
      break;
    }
  }
  return arrays;
}

// The shape tuple (rows, columns), the last one made kept for the next
// matrix of that shape (tuples and ints are immutable, so matrices may share
// it).
pyb::object shape_tuple(std::uint64_t rows, std::uint64_t columns) {
  static std::uint64_t last_rows = 0, last_columns = 0;
  static PyObject* last = nullptr;  // kept for the process's life
  if (last == nullptr || rows != last_rows || columns != last_columns) {
    pyb::tuple shape = pyb::make_tuple(rows, columns);
    Py_XDECREF(last);
    last = shape.release().ptr();
    last_rows = rows;
    last_columns = columns;
  }
  return pyb::reinterpret_borrow<pyb::object>(last);
}

// The structure of `pattern` as a csr_array of ones.
pyb::object sparsity(const rt::SparsePattern& pattern) {
  Array ones(static_cast<pyb::ssize_t>(pattern.col.size()));
  std::fill_n(ones.mutable_data(), pattern.col.size(), 1.0);
  return csr(pattern, ones);
}

}  // namespace

bool sparse_flag(pyb::handle flag) {
  if (!PyBool_Check(flag.ptr())) refuse_flag(flag);
  return flag.ptr() == Py_True;
}

pyb::handle import_scipy() {
  if (csr_array_class) return csr_array_class;
  try {
    pyb::object csr_array = pyb::module_::import("scipy.sparse").attr("csr_array");
    prototype_attributes = prototype(csr_array);
    csr_array_class = csr_array.release();
  } catch (pyb::error_already_set& failure) {
    if (!failure.matches(PyExc_ImportError)) throw;
    missing_scipy(failure);
  }
  return csr_array_class;
}

Shape data_shape(std::size_t entries, const PointSet& point) {
  Shape shape{static_cast<pyb::ssize_t>(entries)};
  if (point.batched) shape.push_back(static_cast<pyb::ssize_t>(point.count));
  return shape;
}

Columns hessian_columns(const rt::HessianLayout& layout, double* data, std::size_t count) {
  Columns columns(layout.cell.size(), nullptr);
  for (std::size_t k = 0; k < layout.cell.size(); ++k) columns[layout.cell[k]] = data + k * count;
  return columns;
}

pyb::object csr(const rt::SparsePattern& pattern, const Array& data, IndexImage* image) {
  const pyb::handle csr_array = import_scipy();
  // scipy's own choice: 32-bit indices whenever every index and count fits.
  constexpr std::uint64_t int32_max = std::numeric_limits<std::int32_t>::max();
  const std::uint64_t rows = pattern.rowptr.size() - 1;
  const bool narrow =
      std::max({rows, pattern.columns, std::uint64_t{pattern.col.size()}}) <= int32_max;
  if (narrow && image != nullptr && image->pattern != &pattern) {
    *image = IndexImage{};  // made on the first result
    image->indices.reserve(pattern.rowptr.size() + pattern.col.size());
    for (std::uint64_t pointer : pattern.rowptr)
      image->indices.push_back(static_cast<std::int32_t>(pointer));
    for (std::uint32_t column : pattern.col)
      image->indices.push_back(static_cast<std::int32_t>(column));
    image->pattern = &pattern;
  }
  // Every live matrix has index arrays of its own, so in-place methods that
  // rewrite them (eliminate_zeros) touch only that matrix.
  auto [indptr, indices] = !narrow            ? index_arrays<std::int64_t>(pattern)
                           : image != nullptr ? lent_index_arrays(*image)
                                              : index_arrays<std::int32_t>(pattern);
  const pyb::object shape = shape_tuple(rows, pattern.columns);
  if (prototype_attributes) {
    // The arrays are canonical by construction (columns ascend within each
    // row and never repeat), so the constructor's checks and conversions
    // (about 10 us) prove nothing: a bare instance takes the prototype's
    // attributes with this matrix's shape and arrays. The matrix holds `data`
    // itself, which the sweep (or a bound call) writes.
    // csr_array.__new__(csr_array), through the type's slot: no attribute
    // lookup, no argument tuple beyond the shared empty one.
    auto* type = reinterpret_cast<PyTypeObject*>(csr_array.ptr());
    auto matrix =
        pyb::reinterpret_steal<pyb::object>(type->tp_new(type, empty_arguments(), nullptr));
    if (!matrix) throw pyb::error_already_set();
    auto attributes = pyb::reinterpret_steal<pyb::object>(PyDict_Copy(prototype_attributes.ptr()));
    if (!attributes) throw pyb::error_already_set();
    const AttributeKeys& keys = attribute_keys();
    PyObject* dict = attributes.ptr();
    // The instance's dictionary set as its `__dict__` setter does, without
    // looking the attribute up by name.
    if (PyDict_SetItem(dict, keys.shape, shape.ptr()) != 0 ||
        PyDict_SetItem(dict, keys.data, data.ptr()) != 0 ||
        PyDict_SetItem(dict, keys.indices, indices.ptr()) != 0 ||
        PyDict_SetItem(dict, keys.indptr, indptr.ptr()) != 0 ||
        PyObject_GenericSetDict(matrix.ptr(), dict, nullptr) != 0) {
      throw pyb::error_already_set();
    }
    return matrix;
  }
  pyb::object matrix = csr_array(pyb::make_tuple(data, indices, indptr), pyb::arg("shape") = shape);
  matrix.attr("data") = data;
  matrix.attr("has_canonical_format") = true;
  return matrix;
}

void bind_sparsity(pyb::class_<PyEquation>& cls) {
  // Where the stored entries of a sparse Jacobian sit, in the order of its
  // data: usable as jac_sparsity by scipy's least_squares and solve_ivp.
  cls.def_property_readonly(
      "jacobian_sparsity",
      [](PyEquation& eq) { return sparsity(eq.plan.jacobian().pattern); },
      "The structural non-zeros of the Jacobian: a scipy csr_array (outputs, S) of ones, in the "
      "order of the data of jacobian(x, sparse=True); usable as jac_sparsity by least_squares "
      "and solve_ivp. Imports scipy (ImportError without it).");
  // The same for the Hessian of one output, or of every output at once
  // (the weighted Hessian's pattern), both triangles or one.
  cls.def("hessian_sparsity",
          &hessian_sparsity,
          pyb::arg("output") = 0,
          pyb::kw_only(),
          pyb::arg("triangle") = pyb::none(),
          "The Hessian pattern of output `output`: a symmetric scipy csr_array (S, S) of ones, "
          "both triangles, in the order of the data of hessian(x, sparse=True). output=None: "
          "the union of every output's pattern, the pattern of hessian(x, weights=w, "
          "sparse=True). triangle=\"lower\" or \"upper\" keeps that triangle alone. Refuses "
          "an output outside [0, outputs) with IndexError. Imports scipy (ImportError without "
          "it).");
}

}  // namespace vor::py
