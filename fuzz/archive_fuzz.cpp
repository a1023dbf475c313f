// Archive bytes through load and evaluation: whatever the bytes, reading
// refuses with bad_archive or archive_corrupt, or gives a record whose
// equation evaluates every kind of result and draws its DOT text without
// crashing. The seeds are the golden archives of tests/golden; most
// mutations of them fail the checksum, which the validation harness
// (validate_fuzz.cpp) repairs.
#include <cstdint>
#include <span>

#include "fuzz_common.hpp"

using namespace vor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto saved = rt::archive_from_bytes(std::as_bytes(std::span(data, size)));
  if (!saved) {
    if (!fuzz::is_archive_refusal(saved.error().code)) fuzz::broken("load refused with another code");
    return 0;
  }
  rt::EvaluationPlan plan = rt::test::loaded_plan(std::move(*saved));
  if (fuzz::is_small(plan.arena())) fuzz::exercise(plan);
  return 0;
}
