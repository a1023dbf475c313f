// Archive bytes past the checksum: the input is a whole file (the seeds are
// the golden archives of tests/golden), mutated at random, and before it is
// read the harness repairs what a random mutation almost always breaks: the
// payload length, the payload's checksum and the header's model digest, which
// it recomputes from the record the mutated payload decodes to (with the
// header's model node count). The reader's
// structural checks then see what the mutation made of the counts, lengths,
// indices and values inside the record: inconsistent plans, counts that
// promise more bytes than are left, labels that name no operation, colourings
// that point past their lists.
//
// Promises checked: a refusal carries bad_archive or archive_corrupt; a file
// that is accepted rebuilds an equation that evaluates every kind of result
// and draws its DOT text (fuzz_common.hpp); nothing crashes, leaks or reads
// out of bounds (the sanitizers).
//
// Files too short for a header, or with another magic, are read as they
// are: the container refuses them.
#include <cstdint>
#include <span>
#include <vector>

#include "archive/digest.hpp"
#include "fuzz_common.hpp"

using namespace vor;

namespace {

// The file with its length, checksum and digest made to match its payload.
std::vector<std::byte> repaired(std::span<const std::byte> file) {
  constexpr std::size_t header_size = rt::Container::header_size;
  const std::size_t magic_size = rt::archive_magic.size();
  std::vector<std::byte> bytes(file.begin(), file.end());
  if (bytes.size() < magic_size + header_size) return bytes;
  const std::span<const std::byte> payload = file.subspan(magic_size + header_size);
  rt::FileHeader header = rt::Container::parse_header(file, magic_size).first;
  if (auto saved = rt::decode_payload(payload, header)) {
    // The header's count follows the record's too, so that a mutated count
    // reaches the rules about nodes rather than the header comparison
    // (archive_fuzz keeps that one).
    header.model_nodes = saved->model_nodes;
    header.model_digest =
        rt::digest_model(saved->symbols, saved->nodes, saved->model_nodes, saved->parameters);
  }
  // pack writes the magic it is given: keep the file's own opening bytes.
  std::vector<std::byte> packed = rt::Container::pack(rt::archive_magic, header, payload);
  std::copy_n(file.begin(), magic_size, packed.begin());
  return packed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::load_and_exercise(repaired(std::as_bytes(std::span(data, size))));
  return 0;
}
