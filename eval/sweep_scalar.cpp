// The scalar path: fewer than 8 points, one at a time, so that a single
// point never pays for filling and draining 8 lanes.
#include "eval/sweep_paths.hpp"

namespace vor::rt {

void sweep_scalar(const Program& program, std::span<const double* const> inputs,
                  OutputSpans outputs, std::size_t n, double* registers) {
  std::span<const double> constants = program.constants();
  for (std::size_t i = 0; i < constants.size(); ++i) {
    registers[program.constant_base() + i] = constants[i];
  }
  for (std::size_t point = 0; point < n; ++point) {
    for (const InputLoad& load : program.loads()) {
      registers[load.target] = inputs[load.input][point];
    }
    interpret::run_instructions<1>(program.instructions(), registers);
    for_each_output(program, outputs, [&](double* column, Register source) {
      column[point] = registers[source];
    });
  }
}

}  // namespace vor::rt
