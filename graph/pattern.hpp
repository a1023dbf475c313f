// SparsePattern: where the stored entries of a sparse matrix sit, in
// compressed-row form. Row o holds entries rowptr[o] .. rowptr[o+1]; `col`
// gives each entry's column, strictly increasing within a row.
//
//   SparsePattern p{{0, 2, 2}, {0, 1}, 2};   // row 0: columns 0 and 1; row 1 empty
#pragma once

#include <cstdint>
#include <vector>

namespace vor::rt {

struct SparsePattern {
  std::vector<std::uint64_t> rowptr;
  std::vector<std::uint32_t> col;
  std::uint64_t columns = 0;
  friend bool operator==(const SparsePattern&, const SparsePattern&) = default;
};

}  // namespace vor::rt
