// Property: whatever the bytes of a file, reading it either refuses with an
// archive code or returns a record whose equation evaluates every kind of
// result without crashing (run under the sanitizers by tools/dev sanitize).
// Mutations start from a valid file: flipped bytes with and without a fresh
// checksum, cut and extended payloads, and changed fields of the record
// itself, re-encoded with a matching header so that validation, not the
// checksum or the digest, has to catch them.
#include <gtest/gtest.h>

#include <random>

#include "archive_fixture.hpp"

namespace vor::rt {
namespace {

constexpr std::uint64_t fuzz_seed = 20240611;

class Fuzz {
 public:
  explicit Fuzz(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(rng_);
  }
  // A value near the edges a field is checked against.
  std::uint64_t edgy(const SavedEquation& saved) {
    const std::uint64_t n = saved.nodes.size(), s = saved.symbols.size();
    const std::uint64_t choices[] = {0, 1, 2, n - 1, n, n + 1, s, s + 1, 3, no_node, ~0ull, rng_()};
    return choices[below(std::size(choices))];
  }
  // Changes 1 to 3 fields of the record.
  void mutate_record(SavedEquation& saved) {
    test::RecordFields fields(saved);
    for (std::size_t count = 1 + below(3); count > 0; --count) {
      const std::size_t kind = below(3);
      if (kind == 0)
        *fields.narrow[below(fields.narrow.size())] = static_cast<std::uint32_t>(edgy(saved));
      if (kind == 1) *fields.wide[below(fields.wide.size())] = edgy(saved);
      if (kind == 2) *fields.ops[below(fields.ops.size())] = static_cast<Op>(below(op_count));
    }
  }
  void flip_bytes(std::vector<std::byte>& bytes, std::size_t from) {
    for (std::size_t count = 1 + below(4); count > 0; --count) {
      bytes[from + below(bytes.size() - from)] ^= static_cast<std::byte>(1 + below(255));
    }
  }

 private:
  std::mt19937_64 rng_;
};

TEST(ArchiveFuzz, EveryMutatedFileRefusesOrEvaluates) {
  const SavedEquation valid = test::sample_saved();
  const auto file = archive_bytes(valid);
  auto unpacked = Container::unpack(file, archive_magic);
  ASSERT_TRUE(unpacked);
  const FileHeader header = unpacked->first;
  const std::vector<std::byte> payload(unpacked->second.begin(), unpacked->second.end());

  Fuzz fuzz(fuzz_seed);
  std::size_t loaded = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::byte> bytes;
    switch (round % 4) {
      case 0:  // raw damage: the checksum should catch it
        bytes = file;
        fuzz.flip_bytes(bytes, 0);
        break;
      case 1: {  // damage behind a fresh checksum
        auto damaged = payload;
        fuzz.flip_bytes(damaged, 0);
        bytes = Container::pack(archive_magic, header, damaged);
        break;
      }
      case 2: {  // cut or extended behind a fresh checksum
        auto resized = payload;
        resized.resize(fuzz.below(payload.size() + 16), std::byte{0xFF});
        bytes = Container::pack(archive_magic, header, resized);
        break;
      }
      case 3: {  // a changed record with a matching header
        SavedEquation saved = valid;
        fuzz.mutate_record(saved);
        bytes = archive_bytes(saved);
        break;
      }
    }
    auto saved = archive_from_bytes(bytes);
    if (!saved) {
      const errc code = saved.error().code;
      ASSERT_TRUE(code == errc::bad_archive || code == errc::archive_corrupt)
          << "seed " << fuzz_seed << " round " << round;
      continue;
    }
    ++loaded;
    EvaluationPlan plan = test::loaded_plan(std::move(*saved));
    test::evaluate_everything(plan);
  }
  // Some mutations (in constants, in plan nodes) leave a valid file.
  EXPECT_GT(loaded, 0u);
}

}  // namespace
}  // namespace vor::rt
