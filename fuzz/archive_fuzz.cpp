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
  fuzz::load_and_exercise(std::as_bytes(std::span(data, size)));
  return 0;
}
