// The Python face of archive files: Equation.save and Equation.verify, load(),
// and the cache flow that finishes equation(..., cache=path).
//
//   eq.save("f.vorgraph")            # builds the Jacobian and Hessian plans
//   eq.verify("f.vorgraph")          # None, or Error(archive_mismatch)
//   g = load("f.vorgraph")           # g.loaded is True
//   h = equation(model, cache="f.vorgraph")   # reuses the file when it matches
#pragma once

#include <pybind11/pybind11.h>

#include <filesystem>
#include <vector>

#include "python/equation.hpp"

namespace vor::py {

// Binds Equation.save and Equation.verify, in that order.
void bind_archive(pybind11::class_<PyEquation>& cls);

// Finishes equation() with a cache file: the equation of the file when it
// matches the fresh arena and outputs (loaded), otherwise the equation of the
// arena, whose plans are then built and written to `cache`. Nothing about the
// file is ever raised: a file that cannot be read, checked or written only
// means a miss.
pybind11::object finish_with_cache(rt::ArenaPtr arena,
                                   std::vector<NodeId> roots,
                                   const std::filesystem::path& cache,
                                   bool remember);

}  // namespace vor::py
