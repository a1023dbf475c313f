// The validation rules on their own: the input is a list of edits to the
// fields of a valid record (node operands, operations, slots, roots, plan
// entries, colourings, counts), and the edited record is written with a
// header, checksum and model digest that match it, so that only validation
// can refuse it. Whatever the edits, the file is refused with
// archive_corrupt (or bad_archive) or loads and evaluates without crashing.
//
// Input layout: byte 0 picks the starting record (three outputs, or one
// output with Hessian and hvp plans); then 6 bytes per edit: which kind of
// field, a 16-bit field index, and a value byte that either picks a value
// near the edges the rules check or starts a raw 24-bit value.
#include <cstdint>

#include "fuzz_common.hpp"
#include "graph/text_walk.hpp"
#include "vor/text.hpp"

using namespace vor;

namespace {

rt::SavedEquation one_output_record() {
  auto arena = std::make_shared<rt::Arena>();
  auto ast = rt::text::parse("x * y + sin(x) / (y + 2) + select(x < y, x, y * y)");
  auto value = rt::walk(*arena, *ast);
  const auto model_nodes = static_cast<std::uint32_t>(arena->node_count());
  rt::EvaluationPlan plan(arena, {value->node});
  return rt::test::saved_of(plan, jit::Options{}, model_nodes);
}

std::uint64_t edge_value(const rt::SavedEquation& saved, std::uint8_t pick, std::uint32_t raw) {
  const std::uint64_t n = saved.nodes.size(), s = saved.symbols.size();
  const std::uint64_t edges[] = {0, 1, 2, 3, n - 1, n, n + 1, s, s + 1, no_node, ~0ull};
  return pick < 0x80 ? edges[pick % std::size(edges)] : raw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const rt::SavedEquation three_outputs = rt::test::sample_saved();
  static const rt::SavedEquation one_output = one_output_record();
  rt::SavedEquation saved = data[0] % 2 == 0 ? three_outputs : one_output;
  {
    rt::test::RecordFields fields(saved);
    for (std::size_t at = 1; at + 6 <= size; at += 6) {
      const std::uint8_t* edit = data + at;
      const std::size_t index = edit[1] | (std::size_t{edit[2]} << 8);
      const std::uint32_t raw =
          edit[4] | (std::uint32_t{edit[5]} << 8) | (std::uint32_t{edit[3]} << 16);
      const std::uint64_t value = edge_value(saved, edit[3], raw);
      switch (edit[0] % 3) {
        case 0:
          *fields.narrow[index % fields.narrow.size()] = static_cast<std::uint32_t>(value);
          break;
        case 1: *fields.wide[index % fields.wide.size()] = value; break;
        default: *fields.ops[index % fields.ops.size()] = static_cast<Op>(value % op_count); break;
      }
    }
  }
  fuzz::load_and_exercise(rt::archive_bytes(saved));
  return 0;
}
