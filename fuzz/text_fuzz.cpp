// Text sources through everything an equation does with them: parse, walk
// into one arena (one source per line, up to four outputs), every kind of
// result at one and nine points, DOT text, and an archive of the equation,
// which must load and give the same bits.
//
// Promises checked: the parser refuses only with its three codes and the walk
// only with bad_syntax; nothing crashes, leaks or reads out of bounds (the
// sanitizers); a saved equation loads and evaluates to the same bits.
#include <cstdint>
#include <string_view>

#include "fuzz_common.hpp"
#include "graph/text_walk.hpp"
#include "vor/text.hpp"

using namespace vor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto arena = std::make_shared<rt::Arena>();
  std::vector<NodeId> roots;
  for (bool more = true; more && roots.size() < 4;) {
    const std::size_t line_end = input.find('\n');
    auto ast = rt::text::parse(input.substr(0, line_end));
    if (!ast) {
      const errc code = ast.error().code;
      if (code != errc::bad_syntax && code != errc::unknown_function &&
          code != errc::wrong_argument_count) {
        fuzz::broken("the parser refused with a code of another stage");
      }
      return 0;
    }
    auto value = rt::walk(*arena, *ast);
    if (!value) {
      if (value.error() != errc::bad_syntax) fuzz::broken("the walk refused with another code");
      return 0;
    }
    if (value->failed) fuzz::broken("a fresh arena refused a symbol");
    roots.push_back(value->has_node() ? value->node : arena->constant_node(value->value));
    more = line_end != std::string_view::npos;
    if (more) input.remove_prefix(line_end + 1);
  }
  if (!fuzz::is_small(*arena)) return 0;

  const auto model_nodes = static_cast<std::uint32_t>(arena->node_count());
  rt::EvaluationPlan plan(arena, roots);
  const std::vector<double> fresh = fuzz::exercise(plan);
  auto saved = rt::archive_from_bytes(
      rt::archive_bytes(rt::test::saved_of(plan, jit::Options{}, model_nodes)));
  if (!saved) fuzz::broken("the archive of a valid equation was refused");
  rt::EvaluationPlan loaded = rt::test::loaded_plan(std::move(*saved));
  if (!rt::test::same_bits(fuzz::exercise(loaded), fresh)) {
    fuzz::broken("a loaded equation gave other bits than the one saved");
  }
  return 0;
}
