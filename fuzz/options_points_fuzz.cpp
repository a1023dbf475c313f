// The core side of the Python options record and point conversion. The
// conversion itself needs CPython (python/options_binding.cpp, python/points.cpp:
// numpy arrays, dicts, Python ints), so this harness drives what it hands
// over: an options record with any field values a setter or an archive may
// carry (enum bytes outside their enumerations, lane widths and thresholds
// up to 2^64 - 1, strings with NUL bytes), and point columns of any count,
// any length (0 points included) and any bits (NaN, infinities, subnormals),
// read by prepare, check_columns, the sweeps and the remembered one-point
// runs.
//
// Promises checked: a program is built under exactly the options asked for;
// results follow the record: with no code generator (this build), they have
// the bits of the default record with the same `contract`, whatever the other
// fields say and whatever was asked before; a remembered one-point run gives
// the sweep's bits; columns that do not match the program are refused with
// wrong_column_count and nothing else; an archive of the record reads back
// the same stored fields or is refused with archive_corrupt.
//
// Input layout: byte 0 picks the equation (three outputs, or one output with
// Hessian and hvp plans); then 10 bytes per action: the action (evaluate, or
// set a field, as a new record or in place), a field or Want, then 8 bytes of
// value, or of point count, column skew and the seed of the point values.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/refusal.hpp"
#include "eval/remembered.hpp"
#include "eval/unlock.hpp"
#include "fuzz_common.hpp"
#include "graph/text_walk.hpp"
#include "vor/text.hpp"

using namespace vor;

namespace {

struct Model {
  rt::SavedEquation saved;
  std::uint32_t model_nodes = 0;
};

Model one_output() {
  auto arena = std::make_shared<rt::Arena>();
  auto ast = rt::text::parse("x * y + sin(x) / (y + 2) + select(x < y, x, y * y)");
  auto value = rt::walk(*arena, *ast);
  const auto model_nodes = static_cast<std::uint32_t>(arena->node_count());
  rt::EvaluationPlan plan(arena, {value->node});
  return {rt::test::saved_of(plan, jit::Options{}, model_nodes), model_nodes};
}

Model three_outputs() {
  rt::SavedEquation saved = rt::test::sample_saved();
  const std::uint32_t model_nodes = saved.model_nodes;
  return {std::move(saved), model_nodes};
}

std::uint64_t u64_of(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Sets one field of the record from 8 raw bytes, as a setter or an archive
// could: enumerations take any byte.
void set_field(jit::Options& o, std::uint8_t field, const std::uint8_t* raw) {
  const std::uint64_t value = u64_of(raw);
  const auto byte = static_cast<std::uint8_t>(value);
  switch (field % 15) {
    case 0: o.backend = static_cast<jit::Backend>(byte); break;
    case 1: o.points = value; break;
    case 2: o.codegen.lanes.width_ = static_cast<std::uint32_t>(value); break;
    case 3: o.codegen.opt_level = static_cast<jit::Level>(byte); break;
    case 4: o.codegen.codegen_level = static_cast<jit::Level>(byte); break;
    case 5: o.codegen.slp = byte & 1; break;
    case 6: o.codegen.loop_vectorize = byte & 1; break;
    case 7: o.codegen.veclib = static_cast<jit::VecLib>(byte); break;
    case 8: o.codegen.contract = byte & 1; break;
    case 9: o.warm_points = value; break;
    case 10: o.hot_points = value; break;
    case 11: o.time_passes = byte & 1; break;
    case 12: o.retain_object = byte & 1; break;
    case 13: o.cache_dir.assign(reinterpret_cast<const char*>(raw), byte % 9); break;
    default: o.device.assign(reinterpret_cast<const char*>(raw), byte % 9); break;
  }
}

// The stored fields of two records agree (cache_dir and device are not archived).
bool same_stored(jit::Options a, jit::Options b) {
  a.cache_dir = b.cache_dir;
  a.device = b.device;
  return a == b;
}

struct NoUnlock : rt::Unlock {
  void release() override {}
  void reacquire() override {}
};

// Evaluates `want` at n points whose values come from `seed`, with `skew`
// extra (or, at 255, one fewer) input columns; the results, or nothing when
// the columns were refused.
std::vector<double> evaluate(rt::EvaluationPlan& plan,
                             Want want,
                             const jit::Options& options,
                             std::size_t n,
                             std::uint8_t skew,
                             std::uint64_t seed,
                             rt::RememberedRun* record) {
  auto program = plan.prepare(want, options);
  if (!(program->options == options)) fuzz::broken("a program was built under other options");
  const auto& sizes = program->program->group_sizes();
  std::size_t inputs = program->program->input_count();
  const bool wrong = skew == 1 || (skew == 255 && inputs > 0);
  if (skew == 1) ++inputs;
  if (skew == 255 && inputs > 0) --inputs;
  rt::test::Columns in(inputs, n), value(sizes[0], n), first(sizes[1], n), second(sizes[2], n);
  for (auto& column : in.data) {
    for (double& x : column) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      std::memcpy(&x, &seed, sizeof x);  // any bits: NaN, infinities, subnormals
    }
  }
  std::vector<const double*> columns(in.pointers.begin(), in.pointers.end());
  const rt::OutputSpans outputs{value.pointers, first.pointers, second.pointers};
  try {
    rt::check_columns(*program, columns.size(), outputs);
  } catch (const Refusal& refusal) {
    if (refusal.code() != errc::wrong_column_count || !wrong) {
      fuzz::broken("matching columns were refused, or with another code");
    }
    return {};
  }
  if (wrong) fuzz::broken("columns that do not match the program were accepted");
  rt::execute(*program, columns, outputs, n);
  std::vector<double> out;
  for (const auto* group : {&value, &first, &second}) {
    for (const auto& column : group->data) out.insert(out.end(), column.begin(), column.end());
  }
  if (record != nullptr && n == 1) {
    // One point through the kind's remembered run, as an equation made with
    // remember=True evaluates it (a copy, an incremental or a full run).
    rt::test::Columns again_value(sizes[0], 1), again_first(sizes[1], 1), again_second(sizes[2], 1);
    NoUnlock unlock;
    rt::remembered_run(*record,
                       *program,
                       plan.arena(),
                       columns,
                       {again_value.pointers, again_first.pointers, again_second.pointers},
                       unlock);
    std::vector<double> remembered;
    for (const auto* group : {&again_value, &again_first, &again_second}) {
      for (const auto& column : group->data) {
        remembered.insert(remembered.end(), column.begin(), column.end());
      }
    }
    if (!rt::test::same_bits(out, remembered)) {
      fuzz::broken("a remembered run gave other bits than the sweep");
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const Model models[] = {three_outputs(), one_output()};
  const Model& model = models[data[0] % 2];
  rt::EvaluationPlan plan = rt::test::loaded_plan(model.saved);
  // One remembered run per kind, emptied when the record changes, as an
  // equation keeps them.
  std::array<rt::RememberedRun, want_count> records;
  jit::Options options;
  for (std::size_t at = 1; at + 10 <= size; at += 10) {
    const std::uint8_t* action = data + at;
    if (action[0] % 4 != 1) {
      set_field(options, action[1], action + 2);
      // A new record assigned empties the remembered runs; a field changed
      // in place (the live _Options object) does not, and the next prepare
      // builds the program again under the changed record all the same.
      if (action[0] % 4 == 0) {
        for (rt::RememberedRun& record : records) rt::invalidate(record);
      }
      continue;
    }
    Want want = static_cast<Want>(action[1] % want_count);
    if (plan.roots().size() != 1 && (want == Want::hessian || want == Want::hvp)) {
      want = Want::jacobian;  // single-output programs
    }
    const std::size_t n = action[2] % 20;
    const std::uint8_t skew = action[3] % 16 == 0 ? action[4] % 2 : (action[3] % 16 == 1 ? 255 : 0);
    const std::uint64_t seed = u64_of(action + 2);
    const std::vector<double> got =
        evaluate(plan, want, options, n, skew, seed, &records[static_cast<std::size_t>(want)]);
    if (got.empty()) continue;
    // The same columns through a fresh equation with the default record but
    // for contract: the bits the record promises.
    rt::EvaluationPlan fresh = rt::test::loaded_plan(model.saved);
    jit::Options reference;
    reference.codegen.contract = options.codegen.contract;
    if (!rt::test::same_bits(evaluate(fresh, want, reference, n, skew, seed, nullptr), got)) {
      fuzz::broken("results did not follow the options record");
    }
  }
  // The record through an archive: read back as stored, or refused.
  rt::SavedEquation saved = rt::test::saved_of(plan, options, model.model_nodes);
  auto loaded = rt::archive_from_bytes(rt::archive_bytes(saved));
  if (!loaded) {
    if (loaded.error().code != errc::archive_corrupt)
      fuzz::broken("options refused with another code");
  } else if (!same_stored(loaded->options, options)) {
    fuzz::broken("an archive changed the options it carries");
  }
  return 0;
}
