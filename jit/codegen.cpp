#include "jit/codegen.hpp"

#include <llvm/IR/BasicBlock.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/IntrinsicInst.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/MDBuilder.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <format>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/refusal.hpp"

namespace vor::jit {
namespace {

using rt::Kind;

class Emitter {
 public:
  Emitter(llvm::Module& module,
          llvm::IRBuilder<>& b,
          const EmitSettings& settings,
          std::uint32_t width)
      : module_(module),
        b_(b),
        settings_(settings),
        width_(width),
        double_(b.getDoubleTy()),
        type_(width == 1 ? double_ : llvm::FixedVectorType::get(double_, width)) {}

  llvm::Type* type() const { return type_; }

  // How each kind becomes IR: the operation table's emit column names a C
  // library function (one call per lane, or a vector variant where its form
  // is libmvec) or an LLVM intrinsic with the same bits; the custom rows and
  // the fused kinds are written here, mirroring graph/scalar.hpp and
  // eval/interpret.hpp rule for rule, on one point or on `width` lanes. The
  // switch has a case for every kind and no default: a new operation whose
  // form is custom does not compile until it has its case here.
  llvm::Value* emit(Kind kind, llvm::Value* x, llvm::Value* y, llvm::Value* z) {
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
    switch (kind) {
      case Kind::fma: return intrinsic(llvm::Intrinsic::fma, {y, x, z});
      case Kind::fnma: return intrinsic(llvm::Intrinsic::fma, {y, b_.CreateFNeg(x), z});
      case Kind::fms: return intrinsic(llvm::Intrinsic::fma, {y, x, b_.CreateFNeg(z)});
      case Kind::fnms:
        return intrinsic(llvm::Intrinsic::fma, {y, b_.CreateFNeg(x), b_.CreateFNeg(z)});
      case Kind::sub:
        return b_.CreateFSub(x, y);
        // The rows emitted by name (a case label each, from the table).
#define VOR_BY_NAME_custom(code)
#define VOR_BY_NAME_intrinsic(code) case Kind::code:
#define VOR_BY_NAME_libm(code) case Kind::code:
#define VOR_BY_NAME_libmvec(code) case Kind::code:
#define VOR_BY_NAME_0(code, form)
#define VOR_BY_NAME_1(code, form) VOR_BY_NAME_##form(code)
#define VOR_BY_NAME_2(code, form) VOR_BY_NAME_##form(code)
#define VOR_BY_NAME_3(code, form) VOR_BY_NAME_##form(code)
#define VOR_BY_NAME(code, label, arity, comm, value, partial, hessian, rewrite, emit, form, ...) \
  VOR_BY_NAME_##arity(code, form)
        VOR_OPERATIONS(VOR_BY_NAME) {
          const Op op = static_cast<Op>(kind);
          std::vector<llvm::Value*> operands{x, y, z};
          operands.resize(arity(op));
          if (emits_intrinsic(op)) {
            return intrinsic(llvm::Intrinsic::lookupIntrinsicID(info(op).emit), operands);
          }
          return call(op, operands);
        }
#undef VOR_BY_NAME
#undef VOR_BY_NAME_0
#undef VOR_BY_NAME_1
#undef VOR_BY_NAME_2
#undef VOR_BY_NAME_3
#undef VOR_BY_NAME_custom
#undef VOR_BY_NAME_intrinsic
#undef VOR_BY_NAME_libm
#undef VOR_BY_NAME_libmvec
      // The custom rows.
      case Kind::neg: return b_.CreateFNeg(x);
      case Kind::sign: {
        // x > 0 ? 1 : (x < 0 ? -1 : x - x)
        llvm::Value* inner =
            b_.CreateSelect(b_.CreateFCmpOLT(x, zero()), constant(-1.0), b_.CreateFSub(x, x));
        return b_.CreateSelect(b_.CreateFCmpOGT(x, zero()), constant(1.0), inner);
      }
      case Kind::add: return b_.CreateFAdd(x, y);
      case Kind::mul: return b_.CreateFMul(x, y);
      case Kind::div: return b_.CreateFDiv(x, y);
      case Kind::max: {
        llvm::Value* larger = b_.CreateSelect(b_.CreateFCmpOGT(x, y), x, y);
        llvm::Value* equal = b_.CreateSelect(b_.CreateFCmpOEQ(x, zero()), b_.CreateFAdd(x, y), x);
        return unordered_or(x, y, b_.CreateSelect(b_.CreateFCmpOEQ(x, y), equal, larger));
      }
      case Kind::min: {
        llvm::Value* smaller = b_.CreateSelect(b_.CreateFCmpOLT(x, y), x, y);
        llvm::Value* equal = b_.CreateSelect(
            b_.CreateFCmpOEQ(x, zero()), b_.CreateFNeg(b_.CreateFSub(b_.CreateFNeg(y), x)), x);
        return unordered_or(x, y, b_.CreateSelect(b_.CreateFCmpOEQ(x, y), equal, smaller));
      }
      case Kind::lt: return b_.CreateSelect(b_.CreateFCmpOLT(x, y), constant(1.0), zero());
      case Kind::le: return b_.CreateSelect(b_.CreateFCmpOLE(x, y), constant(1.0), zero());
      case Kind::select: return b_.CreateSelect(b_.CreateFCmpOEQ(x, zero()), z, y);
    }
#pragma GCC diagnostic pop
    // Only a value outside the enumeration gets here (an instruction's kind
    // is always one of its members).
    refuse(errc::jit_module);
  }

  llvm::Constant* constant(double value) { return llvm::ConstantFP::get(type_, value); }

  // Whether sin and cos of one value may be one sincos call: where each
  // lane calls the C library (no vector variant in use at this width).
  bool pairs() const { return width_ == 1 || settings_.vector_prefix.empty(); }

  // sin(x) and cos(x) by one C library sincos call per lane: the same bits
  // as the separate calls (kernel_test checks it for the C library the
  // process links). The results come back through two stack slots of the
  // function, made once in its entry block.
  std::pair<llvm::Value*, llvm::Value*> sin_cos(llvm::Value* x) {
    if (sin_slot_ == nullptr) {
      llvm::BasicBlock& entry = b_.GetInsertBlock()->getParent()->getEntryBlock();
      llvm::IRBuilder<> at(&entry, entry.getFirstInsertionPt());
      sin_slot_ = at.CreateAlloca(double_, nullptr, "sin");
      cos_slot_ = at.CreateAlloca(double_, nullptr, "cos");
    }
    llvm::FunctionCallee sincos = declare_sincos();
    auto lane = [&](llvm::Value* value) -> std::pair<llvm::Value*, llvm::Value*> {
      b_.CreateCall(sincos, {value, sin_slot_, cos_slot_});
      return {b_.CreateLoad(double_, sin_slot_), b_.CreateLoad(double_, cos_slot_)};
    };
    if (width_ == 1) return lane(x);
    llvm::Value* sines = llvm::PoisonValue::get(type_);
    llvm::Value* cosines = sines;
    for (std::uint32_t k = 0; k < width_; ++k) {
      auto [sine, cosine] = lane(b_.CreateExtractElement(x, k));
      sines = b_.CreateInsertElement(sines, sine, k);
      cosines = b_.CreateInsertElement(cosines, cosine, k);
    }
    return {sines, cosines};
  }

 private:
  llvm::Constant* zero() { return constant(0.0); }

  // The rule's NaN arm: (x != x || y != y) ? (x - y) * 0 : ordered.
  llvm::Value* unordered_or(llvm::Value* x, llvm::Value* y, llvm::Value* ordered) {
    llvm::Value* nan = b_.CreateFMul(b_.CreateFSub(x, y), zero());
    return b_.CreateSelect(b_.CreateFCmpUNO(x, y), nan, ordered);
  }

  llvm::Value* intrinsic(llvm::Intrinsic::ID id, llvm::ArrayRef<llvm::Value*> args) {
    llvm::Function* f = llvm::Intrinsic::getOrInsertDeclaration(&module_, id, {type_});
    return b_.CreateCall(f, args);
  }

  llvm::FunctionCallee declare(const std::string& name, llvm::Type* type, unsigned arity) {
    std::vector<llvm::Type*> params(arity, type);
    auto* signature = llvm::FunctionType::get(type, params, false);
    llvm::FunctionCallee callee = module_.getOrInsertFunction(name, signature);
    auto* f = llvm::cast<llvm::Function>(callee.getCallee());
    // Pure: the project builds without errno from math functions, and the
    // interpreter treats them as pure too, so CSE and hoisting are sound.
    f->setDoesNotAccessMemory();
    f->setDoesNotThrow();
    f->setWillReturn();
    f->addFnAttr(llvm::Attribute::NoSync);
    f->addFnAttr(llvm::Attribute::NoFree);
    return callee;
  }

  // void sincos(double x, double* sin, double* cos): writes its two slots,
  // touches nothing else.
  llvm::FunctionCallee declare_sincos() {
    auto* ptr = b_.getPtrTy();
    auto* signature = llvm::FunctionType::get(b_.getVoidTy(), {double_, ptr, ptr}, false);
    llvm::FunctionCallee callee =
        module_.getOrInsertFunction(opaque_name(paired_function), signature);
    auto* f = llvm::cast<llvm::Function>(callee.getCallee());
    f->setMemoryEffects(llvm::MemoryEffects::argMemOnly(llvm::ModRefInfo::Mod));
    f->setDoesNotThrow();
    f->setWillReturn();
    f->addFnAttr(llvm::Attribute::NoSync);
    f->addFnAttr(llvm::Attribute::NoFree);
    for (unsigned k : {1U, 2U}) {
      f->addParamAttr(k, llvm::Attribute::NoAlias);
      f->addParamAttr(k, llvm::Attribute::WriteOnly);
      f->addParamAttr(
          k, llvm::Attribute::getWithCaptureInfo(module_.getContext(), llvm::CaptureInfo::none()));
    }
    return callee;
  }

  // A C library function: one vector call where the vector library has the
  // function at this width, else one C library call per lane.
  llvm::Value* call(Op op, const std::vector<llvm::Value*>& operands) {
    const std::string_view name = info(op).emit;
    const auto arity = static_cast<unsigned>(operands.size());
    if (width_ > 1 && !settings_.vector_prefix.empty() && has_vector_variant(op)) {
      std::string vector_name =
          settings_.vector_prefix + std::string(arity, 'v') + "_" + std::string(name);
      return b_.CreateCall(declare(vector_name, type_, arity), operands);
    }
    llvm::FunctionCallee scalar = declare(opaque_name(name), double_, arity);
    if (width_ == 1) return b_.CreateCall(scalar, operands);
    llvm::Value* result = llvm::PoisonValue::get(type_);
    for (std::uint32_t lane = 0; lane < width_; ++lane) {
      std::vector<llvm::Value*> lanes;
      for (llvm::Value* operand : operands) lanes.push_back(b_.CreateExtractElement(operand, lane));
      result = b_.CreateInsertElement(result, b_.CreateCall(scalar, lanes), lane);
    }
    return result;
  }

  llvm::Module& module_;
  llvm::IRBuilder<>& b_;
  const EmitSettings& settings_;
  std::uint32_t width_;
  llvm::Type* double_;
  llvm::Type* type_;
  llvm::AllocaInst* sin_slot_ = nullptr;  // sin_cos's slots, once made
  llvm::AllocaInst* cos_slot_ = nullptr;
};

}  // namespace

std::vector<std::uint32_t> sincos_partners(const rt::Program& program) {
  const std::span<const rt::Instruction> code = program.instructions();
  std::vector<std::uint32_t> partner(code.size(), unpaired);
  // Per register: the open sin and cos of its current value.
  std::vector<std::array<std::uint32_t, 2>> open(program.register_count() + 1,
                                                 {unpaired, unpaired});
  for (std::size_t i = 0; i < code.size(); ++i) {
    const rt::Instruction& step = code[i];
    if (step.kind == Kind::sin || step.kind == Kind::cos) {
      const std::size_t mine = step.kind == Kind::sin ? 0 : 1;
      std::array<std::uint32_t, 2>& slots = open[step.x];
      if (slots[1 - mine] != unpaired) {
        partner[slots[1 - mine]] = static_cast<std::uint32_t>(i);
        slots[1 - mine] = unpaired;
      } else {
        slots[mine] = static_cast<std::uint32_t>(i);
      }
    }
    open[step.target] = {unpaired, unpaired};
  }
  return partner;
}

std::string opaque_name(std::string_view name) {
  return std::string(opaque_prefix) + std::string(name);
}

namespace {

// Output k's column: its group and its index within the group.
using OutputColumns = std::vector<std::pair<std::size_t, std::uint64_t>>;
OutputColumns columns_of_outputs(const rt::Program& program) {
  OutputColumns columns;
  for (std::size_t g = 0; g < 3; ++g) {
    for (std::uint64_t j = 0; j < program.group_sizes()[g]; ++j) columns.emplace_back(g, j);
  }
  return columns;
}

// Where an operand of a loop's body item comes from, the same way in every
// repetition j:
//   input     input column base + j·stride
//   constant  the constant in register base
//   same      body item base, in the same repetition
//   slot      scratch slot base + j·stride: a value made before the loop,
//             by an earlier segment or an earlier loop
//   carried   body item base of repetition j - stride (in the first
//             `stride` repetitions, a value from before the loop: `fills`)
//   an input or a constant may instead come from `table`, one entry per
//   repetition (an input column, or a constant's value)
struct LoopOperand {
  enum class Form : std::uint8_t { input, constant, same, slot, carried };
  Form form = Form::constant;
  std::int64_t base = 0;
  std::int64_t stride = 0;
  std::vector<double> table;  // constants' values, or input columns
};

// A run of items emitted as one segment that loops over its repetitions:
// repetition j runs items [first + j·period, first + (j + 1)·period), the
// body, with the same instructions and stores; only input columns, output
// columns and scratch slots advance, by constant strides.
//
// A body value that a later segment reads is stored by every repetition
// into an array of scratch slots, `array[b] + j`. A body that reads a value
// of its own m repetitions back (a running sum, or registers that rotate)
// keeps the last m values of that body item in registers (`carry[b]` of
// them), which hold, before the first repetitions, what the program had
// before the loop (`fills`).
struct Loop {
  std::size_t first = 0;
  std::size_t period = 0;
  std::size_t repeats = 0;
  std::vector<std::array<LoopOperand, 3>> operands;  // per body item
  // Store items: the output's group, and its column base + j·stride, or
  // when the columns follow no stride, column_table[b][j].
  std::vector<std::uint32_t> group;
  std::vector<std::int64_t> column, column_stride;
  std::vector<std::vector<std::uint32_t>> column_table;
  // Per body item: the slot of repetition 0's value, or none, and 1 if
  // repetition j's goes to array + j, 0 if each rewrites the one slot
  // (when only the last repetition's is read).
  std::vector<std::uint32_t> array;
  std::vector<std::int64_t> array_stride;
  // Per body item: the later body item that computes the other half of sin
  // and cos of the same value (one sincos call for both), or none.
  std::vector<std::uint32_t> partner;
  // Per body item: how many repetitions back the loop reads its values.
  std::vector<std::uint32_t> carry;
  // What body item `body` held `back` repetitions before the first.
  struct Fill {
    std::uint32_t body, back;
    LoopOperand source;
  };
  std::vector<Fill> fills;
};

// How a program runs: as one body, or split into segments.
//
// The items are each instruction followed by the stores of the outputs
// whose final value it makes (the stores of outputs that are inputs or
// constants come first). One body runs them all in order.
//
// Split: runs of items that repeat with constant strides become loops, one
// segment each (Loop); the other items are cut into segments of at most
// `segment_steps` instructions and `segment_items` items. A value one
// segment makes and a later one reads (an operand, or an output it stores)
// is stored at the end of its segment into a scratch slot and loaded from
// there by the readers (a loop stores it as it goes, into an array of
// slots). A slot is reused once its last reader is done. Inputs and
// constants are never read from slots: every segment loads or materialises
// them itself.
struct Split {
  struct Item {
    bool store = false;       // an output store
    std::uint32_t index = 0;  // into program.instructions(), or program.outputs()
  };
  bool split = false;
  std::vector<Item> items;
  std::vector<std::size_t> bounds{0};  // segment s is items [bounds[s], bounds[s + 1])
  std::size_t slots = 0;               // scratch slots, each one block's values
  // The slot operand k of item i is loaded from, or none (the operand is
  // made in the same segment, or is an input or a constant).
  std::vector<std::uint32_t> operand_slot;
  // Per segment: the (register, slot) pairs stored at its end.
  std::vector<std::vector<std::pair<rt::Register, std::uint32_t>>> stores;
  // The outputs copied by table after each segment, segment after segment:
  // segment s's are [scatter_begin[s], scatter_begin[s + 1]).
  struct Scatter {
    std::uint32_t slot, group, column;
  };
  std::vector<Scatter> scatter;
  std::vector<std::size_t> scatter_begin;
  std::vector<Loop> loops;
  std::vector<std::uint32_t> segment_loop;  // per segment: its loop, or none

  static constexpr std::uint32_t none = ~std::uint32_t{0};

  // Per instruction: the segment its item is in.
  std::vector<std::uint32_t> instruction_segment;

  std::size_t segments() const { return bounds.size() - 1; }
  std::size_t begin(std::size_t segment) const { return bounds[segment]; }
  std::size_t end(std::size_t segment) const { return bounds[segment + 1]; }
};

// Where operand k of an item reads its value from, before slots are given
// out: an input column, a constant's register, a body item of the same
// repetition (in a loop being checked), or the item that last wrote it.
struct Source {
  enum class Kind : std::uint8_t { input, constant, same, item };
  Kind kind = Kind::constant;
  std::int64_t value = 0;
  bool operator==(const Source&) const = default;
};

// A loop as found, before slots: per body item and operand, the source in
// repetition 0 and its stride per repetition (in columns or items); for a
// carried operand (a value of this loop's, m repetitions back) the source of
// repetition 0 is the item m repetitions before it, ahead of the loop, and
// `fills` says what the program had there: (body item, element -m..-1,
// source).
struct Found {
  std::size_t first = 0, period = 0, repeats = 0;
  std::vector<std::array<Source, 3>> sources;
  std::vector<std::array<std::int64_t, 3>> strides;
  std::vector<std::array<bool, 3>> carried;
  // Per body item and operand: the input columns or constant registers of
  // every repetition, where they follow no stride (else empty).
  std::vector<std::array<std::vector<std::int64_t>, 3>> tables;
  struct Fill {
    std::size_t body;
    std::int64_t element;
    Source source;
  };
  std::vector<Fill> fills;
};

// Finds the loops among a split program's items, first by shape, then by
// where every operand's value comes from.
//
// Shape: from each item, the period p (up to max_loop_period items) whose
// run is longest, where item t matches item t - p (the same kind of
// instruction, or a store into the same group; operands of the same
// classes, the same constants) and every register, input column and output
// column differs from item t - p's by what item t - p's differs from item
// t - 2p's.
//
// Sources: registers are reused, so equal shapes need not compute the same
// thing. Each repetition's operands are traced to the item that last wrote
// their register, and the run is cut before the first repetition where a
// source breaks its form (LoopOperand): inputs at columns advancing by a
// constant stride, one constant, one body item of the same repetition, one
// item before the loop, items of one body item of an earlier loop advancing
// by whole repetitions, or the loop's own body item m repetitions back
// (m <= max_loop_carry, what was there before the loop in its first m
// repetitions). Loops are found in item order, so the loops a loop reads
// from are final.
//
// Special cases (tests/cpp/jit/kernel_test.cpp, LoopsEqualTheInterpreter
// and LoopsCoverTheRepeatingRows):
//   1. a run needs min_loop_repeats repetitions (two would match any pair
//      of alike stretches) and `min_items` items;
//   2. registers that rotate from row to row, or sources in a loop of a
//      longer period, trace only at a multiple of the shortest period: the
//      multiples are tried in turn (residual rows two at a time);
//   3. store columns, input columns and constants that follow no stride
//      are matched only when no strided run starts at an item, and then
//      come from tables ("scattered");
//   4. rows that break in the middle end one loop and start another after
//      the straight items between ("broken").
class LoopFinder {
 public:
  // `writer[t * 3 + k]`: the item that last wrote the register operand k of
  // item t reads, or none (an input or a constant); `tabled[i]`: whether
  // instruction i's outputs go by the copy table (such items never repeat).
  LoopFinder(const rt::Program& program,
             const Split& split,
             const OutputColumns& columns,
             std::span<const std::size_t> writer,
             std::span<const std::uint8_t> tabled)
      : program_(program),
        split_(split),
        columns_(columns),
        writer_(writer),
        tabled_(tabled),
        input_of_(program.register_count() + 1, -1),
        loop_of_(split.items.size(), Split::none) {
    for (const rt::InputLoad& load : program.loads()) input_of_[load.target] = load.input;
  }

  std::vector<Found> find(std::size_t min_items) {
    std::vector<Found> loops;
    const std::size_t count = split_.items.size();
    for (bool loose : {false, true}) {
      loose_ = loose;
      std::vector<Shape>& shapes = shapes_[loose ? 1 : 0];
      std::vector<std::uint64_t>& keys = keys_[loose ? 1 : 0];
      shapes.reserve(count);
      keys.reserve(count);
      for (std::size_t t = 0; t < count; ++t) {
        shapes.push_back(shape(t));
        keys.push_back(key(shapes.back()));
      }
    }
    std::size_t t = 0;
    while (t < count) {
      std::optional<Found> loop;
      // Columns and constants that advance by strides first, then any
      // (tables).
      for (bool loose : {false, true}) {
        if (loop) break;
        loose_ = loose;
        const auto [shortest, run] = longest_run(t);
        // A multiple of the shortest period may trace where it does not:
        // registers that rotate, or sources in a loop of a longer period.
        for (std::size_t period = shortest; period != 0 && period <= max_loop_period && !loop;
             period += shortest) {
          loop = checked(t, period, run * shortest / period, min_items);
        }
      }
      if (!loop) {
        ++t;
        continue;
      }
      for (std::size_t u = t; u < t + loop->repeats * loop->period; ++u) {
        loop_of_[u] = static_cast<std::uint32_t>(loops.size());
      }
      periods_.push_back(loop->period);
      t += loop->repeats * loop->period;
      loops.push_back(std::move(*loop));
    }
    return loops;
  }

  // Per item: the loop it is in, or none.
  std::span<const std::uint32_t> loop_of() const { return loop_of_; }

 private:
  static constexpr std::size_t none = ~std::size_t{0};

  // The matching fields of an item: exact ones must be equal, strided ones
  // advance by strides.
  // Loose matching (below) leaves store columns, input columns and
  // constants free: they come from tables where they follow no stride.
  enum Class : std::uint8_t { exact, strided, free_column, free_input, free_constant };
  struct Shape {
    std::array<Class, 5> classes{};
    std::array<std::int64_t, 5> values{};
  };
  Shape shape(std::size_t t) const {
    Shape s;
    const Split::Item item = split_.items[t];
    auto operand = [&](std::size_t f, rt::Register r) {
      const bool constant = r >= program_.constant_base() &&
                            r - program_.constant_base() < program_.constants().size();
      s.classes[f] = constant                                 ? (loose_ ? free_constant : exact)
                     : r < program_.constant_base() && loose_ ? free_input
                                                              : strided;
      // Inputs by column, far apart from registers.
      s.values[f] = r < program_.constant_base() ? input_of_[r] - (std::int64_t{1} << 40) : r;
    };
    s.classes[0] = exact;
    s.classes[1] = strided;
    if (item.store) {
      s.classes[1] = loose_ ? free_column : strided;
      s.values[0] = -1 - static_cast<std::int64_t>(columns_[item.index].first);
      s.values[1] = static_cast<std::int64_t>(columns_[item.index].second);
      operand(2, program_.outputs()[item.index]);
      return s;
    }
    const rt::Instruction& step = program_.instructions()[item.index];
    s.values[0] = tabled_[item.index] != 0 ? -4 - static_cast<std::int64_t>(t)
                                           : static_cast<std::int64_t>(step.kind);
    s.values[1] = step.target;
    const rt::Register registers[] = {step.x, step.y, step.z};
    for (std::size_t k = 0; k < rt::operand_count(step.kind); ++k) operand(2 + k, registers[k]);
    return s;
  }

  const Shape& shape_at(std::size_t t) const { return shapes_[loose_ ? 1 : 0][t]; }

  // A hash of the fields two alike items share exactly (the classes and
  // the exact values): items whose keys differ are not alike, so most
  // comparisons end at the keys.
  static std::uint64_t key(const Shape& s) {
    std::uint64_t h = 14695981039346656037ULL;
    auto mix = [&](std::uint64_t v) { h = (h ^ v) * 1099511628211ULL; };
    for (std::size_t f = 0; f < s.classes.size(); ++f) {
      mix(s.classes[f]);
      if (s.classes[f] == exact) mix(static_cast<std::uint64_t>(s.values[f]));
    }
    return h;
  }

  // The period whose run from item t covers most items, and its repeats.
  std::pair<std::size_t, std::size_t> longest_run(std::size_t t) {
    const std::size_t count = split_.items.size();
    std::size_t best_period = 0, best_repeats = 0;
    for (std::size_t p = 1; p <= max_loop_period && t + 2 * p <= count; ++p) {
      // Whether item u matches depends on the start only below t + 2p (no
      // stride to compare yet), so a run that an earlier start followed
      // past t + 2p ends where it ended then.
      std::size_t& end = run_ends_[loose_ ? 1 : 0][p];
      if (end >= t + 2 * p) {
        const std::size_t repeats = (end - t) / p;
        if (repeats >= min_loop_repeats && repeats * p > best_repeats * best_period) {
          best_period = p;
          best_repeats = repeats;
        }
        continue;
      }
      std::size_t u = t + p;
      const std::vector<std::uint64_t>& keys = keys_[loose_ ? 1 : 0];
      for (; u < count; ++u) {
        if (keys[u] != keys[u - p]) break;
        const Shape& now = shape_at(u);
        const Shape& before = shape_at(u - p);
        bool alike = now.classes == before.classes;
        for (std::size_t f = 0; f < 5 && alike; ++f) {
          if (now.classes[f] == exact) {
            alike = now.values[f] == before.values[f];
          } else if (now.classes[f] == strided && u >= t + 2 * p) {
            alike = now.values[f] - before.values[f] ==
                    before.values[f] - shape_at(u - 2 * p).values[f];
          }
        }
        if (!alike) break;
      }
      end = u;
      const std::size_t repeats = (u - t) / p;
      if (repeats >= min_loop_repeats && repeats * p > best_repeats * best_period) {
        best_period = p;
        best_repeats = repeats;
      }
    }
    return {best_period, best_repeats};
  }

  rt::Register operand_register(std::size_t t, std::size_t k) const {
    const Split::Item item = split_.items[t];
    if (item.store) return program_.outputs()[item.index];
    const rt::Instruction& step = program_.instructions()[item.index];
    return k == 0 ? step.x : k == 1 ? step.y : step.z;
  }

  std::size_t operand_count(std::size_t t) const {
    const Split::Item item = split_.items[t];
    return item.store ? 1 : rt::operand_count(program_.instructions()[item.index].kind);
  }

  // Operand k of item t, in the repetition that starts at item `start`.
  Source source(std::size_t t, std::size_t k, std::size_t start) const {
    const std::size_t w = writer_[t * 3 + k];
    if (w == none) {
      const rt::Register r = operand_register(t, k);
      if (r < program_.constant_base()) return {Source::Kind::input, input_of_[r]};
      return {Source::Kind::constant, r};
    }
    if (w >= start) return {Source::Kind::same, static_cast<std::int64_t>(w - start)};
    return {Source::Kind::item, static_cast<std::int64_t>(w)};
  }

  // The loop of `repeats` repetitions of `period` items from item `first`,
  // cut where its sources break their forms, if it is still long enough.
  std::optional<Found> checked(std::size_t first,
                               std::size_t period,
                               std::size_t repeats,
                               std::size_t min_items) {
    Found loop;
    loop.first = first;
    loop.period = period;
    loop.repeats = repeats;
    auto long_enough = [&] {
      return loop.repeats >= min_loop_repeats && loop.repeats * period >= min_items;
    };
    if (!long_enough()) return std::nullopt;
    // A run whose first repetitions already break is given up cheaply (the
    // search goes on from the next item).
    Found probe = loop;
    probe.repeats = std::min(loop.repeats, max_loop_carry + 2);
    if (check(probe, probe.repeats) < probe.repeats) return std::nullopt;
    while (long_enough()) {
      const std::size_t good = check(loop);
      if (good == loop.repeats) return loop;
      loop.repeats = good;
    }
    return std::nullopt;
  }

  // How many repetitions of `loop` from the first keep the forms of their
  // sources; when all do, records them in `loop`. With `enough` set, stops
  // as soon as fewer than that many do (a failed probe), returning a count
  // below it.
  std::size_t check(Found& loop, std::size_t enough = 0) {
    const std::size_t p = loop.period, first = loop.first;
    const auto signed_first = static_cast<std::int64_t>(first);
    const auto signed_p = static_cast<std::int64_t>(p);
    std::size_t good = loop.repeats;
    loop.sources.assign(p, {});
    loop.strides.assign(p, {});
    loop.tables.assign(p, {});
    loop.carried.assign(p, {});
    loop.fills.clear();
    std::vector<Source> seen(good);
    for (std::size_t b = 0; b < p; ++b) {
      for (std::size_t k = 0; k < operand_count(first + b); ++k) {
        for (std::size_t j = 0; j < good; ++j)
          seen[j] = source(first + j * p + b, k, first + j * p);
        // The first repetition that reads a value of this loop's own.
        std::size_t m = 0;
        while (m < good && !(seen[m].kind == Source::Kind::item && seen[m].value >= signed_first)) {
          ++m;
        }
        std::size_t ok = good;
        if (m < good) {
          // Repetition j >= m reads body item `from` of repetition j - m.
          const std::int64_t from = seen[m].value - signed_first;
          if (from >= signed_p || m > max_loop_carry) ok = m;
          for (std::size_t j = m + 1; j < ok; ++j) {
            if (!(seen[j] == Source{Source::Kind::item, seen[j - 1].value + signed_p})) ok = j;
          }
          for (std::size_t j = 0; j < std::min(m, ok); ++j) {
            const Found::Fill fill{static_cast<std::size_t>(from),
                                   static_cast<std::int64_t>(j) - static_cast<std::int64_t>(m),
                                   seen[j]};
            bool clash = seen[j].kind == Source::Kind::same;
            for (const Found::Fill& other : loop.fills) {
              clash = clash || (other.body == fill.body && other.element == fill.element &&
                                !(other.source == fill.source));
            }
            if (clash) ok = j;
            loop.fills.push_back(fill);
          }
          loop.sources[b][k] = {Source::Kind::item,
                                seen[m].value - static_cast<std::int64_t>(m) * signed_p};
          loop.strides[b][k] = signed_p;
          loop.carried[b][k] = true;
        } else {
          const Source at0 = seen[0];
          std::int64_t stride = 0;
          if ((at0.kind == Source::Kind::input || at0.kind == Source::Kind::item) && good > 1 &&
              seen[1].kind == at0.kind) {
            stride = seen[1].value - at0.value;
          }
          bool tabled = false;
          for (std::size_t j = 1; j < ok; ++j) {
            if (seen[j] == Source{at0.kind, at0.value + static_cast<std::int64_t>(j) * stride}) {
              continue;
            }
            // Inputs and constants that follow no stride come from a table.
            const bool table_kind =
                at0.kind == Source::Kind::input || at0.kind == Source::Kind::constant;
            if (table_kind && seen[j].kind == at0.kind) {
              tabled = true;
            } else {
              ok = j;
            }
          }
          loop.tables[b][k].clear();
          if (tabled) {
            for (std::size_t j = 0; j < ok; ++j) loop.tables[b][k].push_back(seen[j].value);
          }
          // Items that advance must be one body item of one earlier loop.
          if (at0.kind == Source::Kind::item && stride != 0) {
            const std::uint32_t other = loop_of_[at0.value];
            if (other == Split::none || stride % static_cast<std::int64_t>(periods_[other]) != 0) {
              ok = std::min<std::size_t>(ok, 1);
            }
            for (std::size_t j = 1; j < ok; ++j) {
              if (loop_of_[seen[j].value] != other) ok = j;
            }
          }
          loop.sources[b][k] = at0;
          loop.strides[b][k] = stride;
        }
        good = std::min(good, ok);
        if (good < enough) return good;
      }
      // A store stays in one group (its columns advance by a stride, or
      // are read from a table).
      const Split::Item item = split_.items[first + b];
      if (item.store) {
        const std::size_t group = columns_[item.index].first;
        for (std::size_t j = 1; j < good; ++j) {
          if (columns_[split_.items[first + j * p + b].index].first != group) good = j;
        }
      }
    }
    return good;
  }

  const rt::Program& program_;
  const Split& split_;
  const OutputColumns& columns_;
  std::span<const std::size_t> writer_;
  std::span<const std::uint8_t> tabled_;
  std::vector<std::int64_t> input_of_;
  std::vector<std::uint32_t> loop_of_;
  std::vector<std::size_t> periods_;  // per loop found
  // Per way of matching (store columns by strides, or any): the shapes of
  // the items and their keys, made before the search, and per period where
  // its last run ended.
  std::array<std::vector<Shape>, 2> shapes_;
  std::array<std::vector<std::uint64_t>, 2> keys_;
  std::array<std::array<std::size_t, max_loop_period + 1>, 2> run_ends_{};
  bool loose_ = false;  // whether store columns may follow no stride
};

// The plan of `program` under `settings`.
Split split_program(const rt::Program& program, const EmitSettings& settings) {
  const std::span<const rt::Instruction> code = program.instructions();
  const std::span<const rt::Register> outputs = program.outputs();
  constexpr std::size_t none = ~std::size_t{0};
  Split split;
  // The instruction that last writes each register.
  std::vector<std::size_t> writer(program.register_count() + 1, none);
  for (std::size_t i = 0; i < code.size(); ++i) writer[code[i].target] = i;
  std::vector<std::vector<std::uint32_t>> made(code.size() + 1);
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    const std::size_t w = writer[outputs[k]];
    made[w == none ? code.size() : w].push_back(static_cast<std::uint32_t>(k));
  }
  split.split = splits(program, settings.split_items);
  // Whether the outputs of instruction i go by the table rather than by
  // stores of their own.
  auto tabled = [&](std::size_t i) {
    return split.split && i < code.size() && made[i].size() > max_stores_per_value;
  };
  std::vector<std::size_t> item_of(code.size());
  for (std::uint32_t k : made[code.size()]) split.items.push_back({true, k});
  for (std::size_t i = 0; i < code.size(); ++i) {
    item_of[i] = split.items.size();
    split.items.push_back({false, static_cast<std::uint32_t>(i)});
    if (tabled(i)) continue;
    for (std::uint32_t k : made[i]) split.items.push_back({true, k});
  }
  split.operand_slot.assign(split.items.size() * 3, Split::none);
  if (!split.split) {
    split.bounds.push_back(split.items.size());
    split.stores.resize(1);
    split.segment_loop.assign(1, Split::none);
    split.instruction_segment.assign(code.size(), 0);
    return split;
  }
  const std::size_t count = split.items.size();

  // The registers item t reads.
  auto operands = [&](std::size_t t, auto visit) {
    const Split::Item item = split.items[t];
    if (item.store) {
      visit(std::size_t{0}, outputs[item.index]);
      return;
    }
    const rt::Instruction& step = code[item.index];
    const rt::Register registers[] = {step.x, step.y, step.z};
    for (std::size_t k = 0; k < rt::operand_count(step.kind); ++k) visit(k, registers[k]);
  };
  // The item that last wrote each operand's register, or none.
  std::vector<std::size_t> written_by(count * 3, none);
  std::vector<std::size_t> current(program.register_count() + 1, none);
  for (std::size_t t = 0; t < count; ++t) {
    operands(t, [&](std::size_t k, rt::Register r) { written_by[t * 3 + k] = current[r]; });
    if (!split.items[t].store) current[code[split.items[t].index].target] = t;
  }

  // Loops, then segment boundaries: each loop alone, the other items cut.
  const OutputColumns columns = columns_of_outputs(program);
  std::vector<std::uint8_t> tabled_flags(code.size());
  for (std::size_t i = 0; i < code.size(); ++i) tabled_flags[i] = tabled(i) ? 1 : 0;
  LoopFinder finder(program, split, columns, written_by, tabled_flags);
  const std::vector<Found> found =
      settings.loop_items == 0 ? std::vector<Found>{} : finder.find(settings.loop_items);
  const std::span<const std::uint32_t> loop_of = finder.loop_of();
  const std::size_t most_steps = std::max<std::size_t>(settings.segment_steps, 1);
  const std::size_t most_items = std::max<std::size_t>(settings.segment_items, most_steps);
  std::vector<std::size_t> segment_of(count);
  std::size_t steps = 0;
  for (std::size_t t = 0, next = 0; t < count;) {
    if (next < found.size() && found[next].first == t) {
      if (t != split.bounds.back()) split.bounds.push_back(t);
      split.segment_loop.resize(split.bounds.size() - 1, Split::none);
      split.segment_loop.push_back(static_cast<std::uint32_t>(next));
      const std::size_t end = t + found[next].period * found[next].repeats;
      std::fill(segment_of.begin() + t, segment_of.begin() + end, split.bounds.size() - 1);
      split.bounds.push_back(end);
      steps = 0;
      t = end;
      ++next;
      continue;
    }
    const bool step = !split.items[t].store;
    if (t != split.bounds.back() &&
        ((step && steps == most_steps) || t - split.bounds.back() == most_items)) {
      split.bounds.push_back(t);
      steps = 0;
    }
    steps += step ? 1 : 0;
    segment_of[t] = split.bounds.size() - 1;
    ++t;
  }
  if (split.bounds.back() != count) split.bounds.push_back(count);
  const std::size_t segments = split.segments();
  split.segment_loop.resize(segments, Split::none);
  split.instruction_segment.resize(code.size());
  for (std::size_t i = 0; i < code.size(); ++i) {
    split.instruction_segment[i] = static_cast<std::uint32_t>(segment_of[item_of[i]]);
  }
  split.stores.resize(segments);

  // Per value made by item t outside loops: the last later segment that
  // reads it, or none. Per loop body item: the last later segment that
  // reads its values (from its array), or none.
  std::vector<std::size_t> last_reader(count, none);
  std::vector<std::vector<std::size_t>> array_reader(found.size());
  // Per loop body item: the earliest repetition a later segment reads; when
  // that is the last, the array is one slot that every repetition rewrites.
  std::vector<std::vector<std::size_t>> earliest_read(found.size());
  for (std::size_t l = 0; l < found.size(); ++l) {
    array_reader[l].assign(found[l].period, none);
    earliest_read[l].assign(found[l].period, none);
  }
  for (std::size_t t = 0; t < count; ++t) {
    operands(t, [&](std::size_t k, rt::Register) {
      const std::size_t w = written_by[t * 3 + k];
      if (w == none) return;
      if (loop_of[w] != Split::none) {
        if (loop_of[t] == loop_of[w]) return;  // the same repetition, or carried
        const Found& loop = found[loop_of[w]];
        const std::size_t body = (w - loop.first) % loop.period;
        std::size_t& reader = array_reader[loop_of[w]][body];
        reader = reader == none ? segment_of[t] : std::max(reader, segment_of[t]);
        std::size_t& earliest = earliest_read[loop_of[w]][body];
        earliest = std::min(earliest, (w - loop.first) / loop.period);
        return;
      }
      if (segment_of[w] != segment_of[t]) last_reader[w] = segment_of[t];
    });
  }
  // Values whose outputs go by the table are read by the copy after their
  // own segment.
  for (std::size_t i = 0; i < code.size(); ++i) {
    const std::size_t t = item_of[i];
    if (tabled(i) && !made[i].empty() && last_reader[t] == none) last_reader[t] = segment_of[t];
  }
  // Slots: a value holds one from the end of its segment until its last
  // reader is done; that segment's loads come before its own stores, so the
  // slot is free for the values it makes (a slot read by the copy after
  // segment s is free from segment s + 1). A loop's arrays are fresh slots,
  // held until their last reader is done.
  std::vector<std::uint32_t> slot_of(count, Split::none);
  std::vector<std::vector<std::uint32_t>> array_of(found.size());
  auto whole_array = [&](std::size_t l, std::size_t body) {
    return earliest_read[l][body] + 1 < found[l].repeats;
  };
  auto slot_of_item = [&](std::int64_t w) -> std::uint32_t {
    const std::uint32_t l = w >= 0 && static_cast<std::size_t>(w) < count
                                ? loop_of[static_cast<std::size_t>(w)]
                                : Split::none;
    if (l == Split::none) return slot_of[static_cast<std::size_t>(w)];
    const Found& loop = found[l];
    const auto offset = static_cast<std::size_t>(w) - loop.first;
    const std::size_t body = offset % loop.period;
    return static_cast<std::uint32_t>(array_of[l][body] +
                                      (whole_array(l, body) ? offset / loop.period : 0));
  };
  std::vector<std::vector<std::uint32_t>> released(segments + 1);
  std::vector<std::uint32_t> free_slots;
  for (std::size_t s = 0; s < segments; ++s) {
    free_slots.insert(free_slots.end(), released[s].begin(), released[s].end());
    if (const std::uint32_t l = split.segment_loop[s]; l != Split::none) {
      const Found& loop = found[l];
      array_of[l].assign(loop.period, Split::none);
      for (std::size_t b = 0; b < loop.period; ++b) {
        if (array_reader[l][b] == none) continue;
        const std::size_t first_slot = split.slots;
        split.slots += whole_array(l, b) ? loop.repeats : 1;
        array_of[l][b] = static_cast<std::uint32_t>(first_slot);
        for (std::size_t slot = first_slot; slot < split.slots; ++slot) {
          released[std::max(array_reader[l][b], s + 1)].push_back(static_cast<std::uint32_t>(slot));
        }
      }
      continue;
    }
    for (std::size_t t = split.begin(s); t < split.end(s); ++t) {
      operands(t, [&](std::size_t k, rt::Register) {
        const std::size_t w = written_by[t * 3 + k];
        if (w != none && segment_of[w] != s) {
          split.operand_slot[t * 3 + k] = slot_of_item(static_cast<std::int64_t>(w));
        }
      });
    }
    for (std::size_t t = split.begin(s); t < split.end(s); ++t) {
      if (last_reader[t] == none) continue;
      if (free_slots.empty()) free_slots.push_back(static_cast<std::uint32_t>(split.slots++));
      slot_of[t] = free_slots.back();
      free_slots.pop_back();
      split.stores[s].emplace_back(code[split.items[t].index].target, slot_of[t]);
      released[std::max(last_reader[t], s + 1)].push_back(slot_of[t]);
    }
  }
  // The loops' operands in slots.
  const std::vector<std::uint32_t> partners = sincos_partners(program);
  for (std::size_t l = 0; l < found.size(); ++l) {
    const Found& f = found[l];
    Loop loop;
    loop.first = f.first;
    loop.period = f.period;
    loop.repeats = f.repeats;
    loop.operands.resize(f.period);
    loop.group.assign(f.period, 0);
    loop.column.assign(f.period, 0);
    loop.column_stride.assign(f.period, 0);
    loop.column_table.assign(f.period, {});
    loop.array = array_of[l];
    loop.array_stride.assign(f.period, 0);
    for (std::size_t b = 0; b < f.period; ++b) loop.array_stride[b] = whole_array(l, b) ? 1 : 0;
    loop.partner.assign(f.period, Split::none);
    loop.carry.assign(f.period, 0);
    auto in_slots = [&](const Source& source, std::int64_t stride, bool carried) {
      using Form = LoopOperand::Form;
      switch (source.kind) {
        case Source::Kind::input: return LoopOperand{Form::input, source.value, stride, {}};
        case Source::Kind::constant: return LoopOperand{Form::constant, source.value, 0, {}};
        case Source::Kind::same: return LoopOperand{Form::same, source.value, 0, {}};
        case Source::Kind::item: break;
      }
      if (carried) {
        // The item `back` repetitions before repetition 0's.
        const auto p = static_cast<std::int64_t>(f.period);
        const std::int64_t offset = source.value - static_cast<std::int64_t>(f.first);
        const std::int64_t body = ((offset % p) + p) % p;
        const std::int64_t back = (body - offset) / p;
        std::uint32_t& carry = loop.carry[static_cast<std::size_t>(body)];
        carry = std::max(carry, static_cast<std::uint32_t>(back));
        return LoopOperand{Form::carried, body, back, {}};
      }
      const std::uint32_t other =
          stride == 0 ? Split::none : loop_of[static_cast<std::size_t>(source.value)];
      const std::int64_t step =
          other == Split::none ? 0 : stride / static_cast<std::int64_t>(found[other].period);
      return LoopOperand{Form::slot, slot_of_item(source.value), step, {}};
    };
    for (std::size_t b = 0; b < f.period; ++b) {
      const Split::Item item = split.items[f.first + b];
      for (std::size_t k = 0; k < 3; ++k) {
        loop.operands[b][k] = in_slots(f.sources[b][k], f.strides[b][k], f.carried[b][k]);
        for (std::int64_t entry : f.tables[b][k]) {
          const bool constant = f.sources[b][k].kind == Source::Kind::constant;
          loop.operands[b][k].table.push_back(
              constant
                  ? program.constants()[static_cast<std::size_t>(entry) - program.constant_base()]
                  : static_cast<double>(entry));
        }
      }
      if (item.store) {
        const auto column = [&](std::size_t j) {
          return static_cast<std::int64_t>(
              columns[split.items[f.first + j * f.period + b].index].second);
        };
        loop.group[b] = static_cast<std::uint32_t>(columns[item.index].first);
        loop.column[b] = column(0);
        loop.column_stride[b] = column(1) - column(0);
        bool strided = true;
        for (std::size_t j = 2; j < f.repeats && strided; ++j) {
          strided = column(j) == column(0) + static_cast<std::int64_t>(j) * loop.column_stride[b];
        }
        if (!strided) {
          for (std::size_t j = 0; j < f.repeats; ++j) {
            loop.column_table[b].push_back(static_cast<std::uint32_t>(column(j)));
          }
        }
        continue;
      }
      // sin and cos of one value in every repetition: one sincos call.
      std::size_t partner = none;
      for (std::size_t j = 0; j < f.repeats; ++j) {
        const std::size_t t = f.first + j * f.period + b;
        const std::uint32_t other = partners[split.items[t].index];
        std::size_t body = none;
        if (other != unpaired) {
          const std::size_t u = item_of[other];
          if (u > t && u < f.first + (j + 1) * f.period) body = u - (f.first + j * f.period);
        }
        if (j == 0) partner = body;
        if (body != partner) {
          partner = none;
          break;
        }
      }
      if (partner != none) loop.partner[b] = static_cast<std::uint32_t>(partner);
    }
    for (const Found::Fill& fill : f.fills) {
      const Loop::Fill made{static_cast<std::uint32_t>(fill.body),
                            static_cast<std::uint32_t>(-fill.element),
                            in_slots(fill.source, 0, false)};
      if (std::ranges::none_of(loop.fills, [&](const Loop::Fill& done) {
            return done.body == made.body && done.back == made.back;
          })) {
        loop.fills.push_back(made);
      }
    }
    split.loops.push_back(std::move(loop));
  }
  // The table entries, by segment.
  std::vector<std::vector<Split::Scatter>> entries(segments);
  std::size_t k = 0;
  for (std::uint32_t g = 0; g < 3; ++g) {
    for (std::uint32_t j = 0; j < program.group_sizes()[g]; ++j, ++k) {
      const std::size_t w = writer[outputs[k]];
      if (w == none || !tabled(w)) continue;
      entries[segment_of[item_of[w]]].push_back({slot_of[item_of[w]], g, j});
    }
  }
  for (const auto& segment : entries) {
    split.scatter_begin.push_back(split.scatter.size());
    split.scatter.insert(split.scatter.end(), segment.begin(), segment.end());
  }
  split.scatter_begin.push_back(split.scatter.size());
  return split;
}

// Emits one segment's items at the builder's position, for `lanes`
// consecutive points from `index`: its instructions, the loads of the
// inputs they read (once each), its output stores and the stores of the
// values later segments read.
class Steps {
 public:
  Steps(llvm::Module& module,
        llvm::IRBuilder<>& b,
        const EmitSettings& settings,
        const rt::Program& program,
        std::span<const std::uint32_t> partners,
        std::uint32_t lanes)
      : b_(b),
        program_(program),
        partners_(partners),
        emitter_(module, b, settings, lanes),
        registers_(program.register_count() + 1, nullptr),
        input_of_(program.register_count() + 1, no_input) {
    for (const rt::InputLoad& load : program.loads()) input_of_[load.target] = load.input;
  }

  // `read_slot(slot)` loads a value an earlier segment left in slot `slot`,
  // `write_slot(slot, value)` leaves one; `tag` marks each column access;
  // `output_columns[k]` is output k's (group, index).
  template <typename ReadSlot, typename WriteSlot, typename Tag>
  void run(const Split& split,
           std::size_t segment,
           llvm::Value* inputs,
           const std::array<llvm::Value*, 3>& groups,
           llvm::Value* index,
           const OutputColumns& output_columns,
           ReadSlot read_slot,
           WriteSlot write_slot,
           Tag tag) {
    const std::span<const rt::Instruction> code = program_.instructions();
    auto operand = [&](std::size_t item, std::size_t k, rt::Register r) {
      const std::uint32_t slot = split.operand_slot[item * 3 + k];
      if (slot != Split::none && registers_[r] == nullptr) registers_[r] = read_slot(slot);
      return read(r, inputs, index, tag);
    };
    for (std::size_t t = split.begin(segment); t < split.end(segment); ++t) {
      const Split::Item item = split.items[t];
      if (item.store) {
        auto [group, j] = output_columns[item.index];
        llvm::Value* value = operand(t, 0, program_.outputs()[item.index]);
        llvm::Value* column = load_column(groups[group], j, tag);
        llvm::Value* address = b_.CreateInBoundsGEP(b_.getDoubleTy(), column, index);
        tag(b_.CreateAlignedStore(value, address, llvm::Align(8)));
        continue;
      }
      const rt::Instruction& step = code[item.index];
      if (auto made = paired_.find(item.index); made != paired_.end()) {
        registers_[step.target] = made->second;  // by its partner's sincos call
        paired_.erase(made);
        continue;
      }
      const rt::Register operands[] = {step.x, step.y, step.z};
      llvm::Value* values[3] = {nullptr, nullptr, nullptr};
      for (std::size_t k = 0; k < rt::operand_count(step.kind); ++k) {
        values[k] = operand(t, k, operands[k]);
      }
      // A pair whose second half lies in a later segment (another function)
      // stays two calls.
      const std::uint32_t partner = partners_[item.index];
      if (partner != unpaired && emitter_.pairs() &&
          split.instruction_segment[partner] == segment) {
        auto [sine, cosine] = emitter_.sin_cos(values[0]);
        const bool sin_first = step.kind == Kind::sin;
        registers_[step.target] = sin_first ? sine : cosine;
        paired_.emplace(partner, sin_first ? cosine : sine);
        continue;
      }
      registers_[step.target] = emitter_.emit(step.kind, values[0], values[1], values[2]);
    }
    for (auto [r, slot] : split.stores[segment]) write_slot(slot, read(r, inputs, index, tag));
  }

  llvm::Type* type() const { return emitter_.type(); }

 private:
  // Column `index` of the pointer array `array`, read where it is used.
  template <typename Tag>
  llvm::Value* load_column(llvm::Value* array, std::uint64_t index, Tag tag) {
    llvm::Value* slot = b_.CreateConstInBoundsGEP1_64(b_.getPtrTy(), array, index);
    llvm::LoadInst* column = b_.CreateLoad(b_.getPtrTy(), slot);
    tag(column);
    return column;
  }

  // The register's current value: made in this segment, an input (loaded
  // once) or a constant.
  template <typename Tag>
  llvm::Value* read(rt::Register r, llvm::Value* inputs, llvm::Value* index, Tag tag) {
    if (registers_[r] != nullptr) return registers_[r];
    const rt::Register base = program_.constant_base();
    if (r >= base && r - base < program_.constants().size()) {
      return registers_[r] = emitter_.constant(program_.constants()[r - base]);
    }
    assert(input_of_[r] != no_input && "a register read before any step wrote it");
    llvm::Value* column = load_column(inputs, input_of_[r], tag);
    llvm::Value* address = b_.CreateInBoundsGEP(b_.getDoubleTy(), column, index);
    llvm::LoadInst* value = b_.CreateAlignedLoad(type(), address, llvm::Align(8));
    tag(value);
    return registers_[r] = value;
  }

  static constexpr std::uint32_t no_input = ~std::uint32_t{0};
  llvm::IRBuilder<>& b_;
  const rt::Program& program_;
  std::span<const std::uint32_t> partners_;  // sincos_partners
  // The second halves of pairs already computed, by instruction.
  std::unordered_map<std::uint32_t, llvm::Value*> paired_;
  Emitter emitter_;
  std::vector<llvm::Value*> registers_;
  std::vector<std::uint32_t> input_of_;
};

}  // namespace

bool splits(const rt::Program& program, std::size_t split_items) {
  return split_items != 0 && program.instructions().size() + program.outputs().size() > split_items;
}

std::vector<LoopRun> loop_runs(const rt::Program& program, const EmitSettings& settings) {
  std::vector<LoopRun> runs;
  for (const Loop& loop : split_program(program, settings).loops) {
    runs.push_back({loop.first, loop.period, loop.repeats});
  }
  return runs;
}

namespace {

// Marks `back`, the branch closing a loop over points: accesses of
// different points are independent (`group` tags them), which LLVM's own
// vectorisers may use.
void mark_loop(llvm::LLVMContext& context, llvm::BranchInst* back, llvm::MDNode* group) {
  llvm::SmallVector<llvm::Metadata*, 2> properties{nullptr};
  properties.push_back(llvm::MDNode::get(
      context, {llvm::MDString::get(context, "llvm.loop.parallel_accesses"), group}));
  llvm::MDNode* loop_id = llvm::MDNode::getDistinct(context, properties);
  loop_id->replaceOperandWith(0, loop_id);
  back->setMetadata(llvm::LLVMContext::MD_loop, loop_id);
}

// Emits `for (i = 0; i != count; ++i) body(i)` (count at least 1) at the
// builder's position in `f`, and leaves the builder after the loop.
template <typename Body>
void count_up(
    llvm::IRBuilder<>& b, llvm::Function* f, llvm::Value* count, const char* name, Body body) {
  llvm::BasicBlock* before = b.GetInsertBlock();
  auto* loop = llvm::BasicBlock::Create(f->getContext(), name, f);
  auto* done = llvm::BasicBlock::Create(f->getContext(), "done", f);
  b.CreateBr(loop);
  b.SetInsertPoint(loop);
  llvm::PHINode* i = b.CreatePHI(b.getInt64Ty(), 2, name);
  i->addIncoming(b.getInt64(0), before);
  body(i);
  llvm::Value* next = b.CreateNUWAdd(i, b.getInt64(1));
  i->addIncoming(next, b.GetInsertBlock());
  b.CreateCondBr(b.CreateICmpEQ(next, count), done, loop);
  b.SetInsertPoint(done);
}

// Emits loop `loop` into `f`, a segment function, for `lanes` consecutive
// points from `index` (lane `lane` of the block's slots: [slot * block +
// lane]): the fills, then for j = 0 .. repeats - 1 the body with its
// operands, output columns and slots at their repetition j.
void emit_loop(llvm::Module& module,
               llvm::IRBuilder<>& b,
               const EmitSettings& settings,
               const rt::Program& program,
               const Split& plan,
               const Loop& loop,
               llvm::Function* f,
               std::uint32_t lanes,
               std::uint64_t block) {
  llvm::LLVMContext& context = module.getContext();
  llvm::Type* i64 = b.getInt64Ty();
  llvm::Type* ptr = b.getPtrTy();
  llvm::Type* real = b.getDoubleTy();
  Emitter emitter(module, b, settings, lanes);
  llvm::Value* inputs = f->getArg(0);
  const std::array<llvm::Value*, 3> groups{f->getArg(1), f->getArg(2), f->getArg(3)};
  llvm::Value* scratch = f->getArg(4);
  llvm::Value* index = f->getArg(5);
  llvm::Value* lane = f->getArg(6);
  const llvm::Align align(std::min<std::uint64_t>(64, 8 * std::uint64_t{lanes}));
  auto* start = llvm::BasicBlock::Create(context, "start", f);
  b.SetInsertPoint(start);

  // base + j·stride
  auto affine = [&](std::int64_t base, std::int64_t stride, llvm::Value* j) -> llvm::Value* {
    if (stride == 0 || j == nullptr) return b.getInt64(static_cast<std::uint64_t>(base));
    return b.CreateAdd(b.getInt64(static_cast<std::uint64_t>(base)),
                       b.CreateMul(j, b.getInt64(static_cast<std::uint64_t>(stride))));
  };
  auto slot_address = [&](llvm::Value* slot) {
    return b.CreateInBoundsGEP(
        real, scratch, b.CreateAdd(b.CreateMul(slot, b.getInt64(block)), lane));
  };
  auto point_in = [&](llvm::Value* array, llvm::Value* column) {
    llvm::Value* pointer = b.CreateLoad(ptr, b.CreateInBoundsGEP(ptr, array, column));
    return b.CreateInBoundsGEP(real, pointer, index);
  };
  std::vector<std::vector<llvm::Value*>> held(loop.period);
  auto value_of = [&](const LoopOperand& operand,
                      llvm::Value* j,
                      std::span<llvm::Value* const> made) -> llvm::Value* {
    if (!operand.table.empty() && j != nullptr) {
      // The repetition's entry of a constant table (input columns as
      // doubles, exactly: they are far below 2^53).
      llvm::Constant* data = llvm::ConstantDataArray::get(context, operand.table);
      auto* table = new llvm::GlobalVariable(
          module, data->getType(), true, llvm::GlobalValue::PrivateLinkage, data, "vor_table");
      llvm::Value* entry = b.CreateLoad(real, b.CreateInBoundsGEP(real, table, j));
      if (operand.form == LoopOperand::Form::input) {
        return b.CreateAlignedLoad(
            emitter.type(), point_in(inputs, b.CreateFPToUI(entry, i64)), llvm::Align(8));
      }
      return lanes == 1 ? entry : b.CreateVectorSplat(lanes, entry);
    }
    switch (operand.form) {
      case LoopOperand::Form::input:
        return b.CreateAlignedLoad(emitter.type(),
                                   point_in(inputs, affine(operand.base, operand.stride, j)),
                                   llvm::Align(8));
      case LoopOperand::Form::constant:
        return emitter.constant(
            program.constants()[static_cast<std::size_t>(operand.base) - program.constant_base()]);
      case LoopOperand::Form::same: return made[static_cast<std::size_t>(operand.base)];
      case LoopOperand::Form::slot:
        return b.CreateAlignedLoad(
            emitter.type(), slot_address(affine(operand.base, operand.stride, j)), align);
      case LoopOperand::Form::carried:
        return held[static_cast<std::size_t>(operand.base)]
                   [static_cast<std::size_t>(operand.stride) - 1];
    }
    return nullptr;
  };
  // The values of body items from before the loop, then the registers that
  // carry them from repetition to repetition: held[b][d - 1] is body item
  // b's value d repetitions back.
  std::vector<std::vector<llvm::Value*>> initial(loop.period);
  for (std::size_t item = 0; item < loop.period; ++item) {
    initial[item].assign(loop.carry[item], llvm::PoisonValue::get(emitter.type()));
  }
  for (const Loop::Fill& fill : loop.fills) {
    initial[fill.body][fill.back - 1] = value_of(fill.source, nullptr, {});
  }
  count_up(b, f, b.getInt64(loop.repeats), "j", [&](llvm::Value* j) {
    std::vector<std::vector<llvm::PHINode*>> carried(loop.period);
    for (std::size_t item = 0; item < loop.period; ++item) {
      for (std::uint32_t back = 0; back < loop.carry[item]; ++back) {
        llvm::PHINode* phi = b.CreatePHI(emitter.type(), 2, "carried");
        phi->addIncoming(initial[item][back], start);
        carried[item].push_back(phi);
        held[item].push_back(phi);
      }
    }
    std::vector<llvm::Value*> made(loop.period, nullptr);
    std::vector<llvm::Value*> paired(loop.period, nullptr);  // second halves of sincos calls
    const std::span<const rt::Instruction> code = program.instructions();
    for (std::size_t item = 0; item < loop.period; ++item) {
      const std::array<LoopOperand, 3>& operands = loop.operands[item];
      if (plan.items[loop.first + item].store) {
        llvm::Value* value = value_of(operands[0], j, made);
        llvm::Value* column = affine(loop.column[item], loop.column_stride[item], j);
        if (const std::vector<std::uint32_t>& table = loop.column_table[item]; !table.empty()) {
          llvm::Constant* data = llvm::ConstantDataArray::get(context, table);
          auto* columns = new llvm::GlobalVariable(module,
                                                   data->getType(),
                                                   true,
                                                   llvm::GlobalValue::PrivateLinkage,
                                                   data,
                                                   "vor_columns");
          llvm::Value* entry =
              b.CreateLoad(b.getInt32Ty(), b.CreateInBoundsGEP(b.getInt32Ty(), columns, j));
          column = b.CreateZExt(entry, i64);
        }
        b.CreateAlignedStore(value, point_in(groups[loop.group[item]], column), llvm::Align(8));
        continue;
      }
      const rt::Instruction& step = code[plan.items[loop.first + item].index];
      if (paired[item] != nullptr) {
        made[item] = paired[item];
      } else {
        llvm::Value* values[3] = {nullptr, nullptr, nullptr};
        for (std::size_t k = 0; k < rt::operand_count(step.kind); ++k) {
          values[k] = value_of(operands[k], j, made);
        }
        if (loop.partner[item] != Split::none && emitter.pairs()) {
          auto [sine, cosine] = emitter.sin_cos(values[0]);
          const bool sin_first = step.kind == Kind::sin;
          made[item] = sin_first ? sine : cosine;
          paired[loop.partner[item]] = sin_first ? cosine : sine;
        } else {
          made[item] = emitter.emit(step.kind, values[0], values[1], values[2]);
        }
      }
      if (loop.array[item] != Split::none) {
        b.CreateAlignedStore(
            made[item], slot_address(affine(loop.array[item], loop.array_stride[item], j)), align);
      }
    }
    llvm::BasicBlock* latch = b.GetInsertBlock();
    for (std::size_t item = 0; item < loop.period; ++item) {
      for (std::size_t back = 0; back < carried[item].size(); ++back) {
        carried[item][back]->addIncoming(back == 0 ? made[item] : carried[item][back - 1], latch);
      }
    }
  });
  b.CreateRetVoid();
}

// A split program: the kernel runs the points in blocks of `block`, and
// every segment over all the points of a block before the next segment, so
// the values a segment leaves in its slots and the outputs it writes, for
// consecutive points, share cache lines. A scalar segment is straight-line
// code for one point (`index`, lane `lane` of the block's slots: [slot *
// block + lane]); with a chunk width above 1 (settings.width, then equal to
// `block`) each segment also has a vector twin that runs a whole block at
// once as vectors, used for every full block. The kernel calls segments
// through constant tables, one loop for all. At one point every scalar
// segment runs once.
void emit_blocks(llvm::Module& module,
                 llvm::Function* kernel,
                 const rt::Program& program,
                 const EmitSettings& settings,
                 const Split& plan,
                 std::span<const std::uint32_t> partners,
                 const OutputColumns& output_columns) {
  llvm::LLVMContext& context = module.getContext();
  llvm::IRBuilder<> b(context);
  llvm::Type* ptr = b.getPtrTy();
  llvm::Type* i64 = b.getInt64Ty();
  const std::uint64_t block = std::max<std::uint32_t>(settings.block, 1);
  auto* segment_type =
      llvm::FunctionType::get(b.getVoidTy(), {ptr, ptr, ptr, ptr, ptr, i64, i64}, false);
  // The segments at `lanes` points (1, or the whole block as vectors), and
  // the constant table the kernel calls them through.
  // With `by_lanes`, the block-wide table holds vector twins of the loops
  // only; each other segment's entry runs its scalar segment
  // (`scalar_segments`) for every point of the block.
  std::vector<llvm::Function*> scalar_segments;
  auto make_segments = [&](std::uint32_t lanes, bool by_lanes) {
    std::vector<llvm::Constant*> segments;
    const llvm::Align align(std::min<std::uint64_t>(64, 8 * std::uint64_t{lanes}));
    for (std::size_t s = 0; s < plan.segments(); ++s) {
      auto* f = llvm::Function::Create(segment_type,
                                       llvm::Function::InternalLinkage,
                                       std::format("vor_segment.{}.{}", lanes, s),
                                       &module);
      f->setDoesNotThrow();
      f->addFnAttr(llvm::Attribute::NoInline);
      f->addFnAttr(llvm::Attribute::NoRecurse);
      f->addParamAttr(4, llvm::Attribute::NoAlias);
      if (lanes == 1) scalar_segments.push_back(f);
      if (const std::uint32_t l = plan.segment_loop[s]; l != Split::none) {
        emit_loop(module, b, settings, program, plan, plan.loops[l], f, lanes, block);
        segments.push_back(f);
        continue;
      }
      if (by_lanes) {
        // for (lane = 0; lane < block; ++lane) scalar[s](index + lane, lane)
        b.SetInsertPoint(llvm::BasicBlock::Create(context, "start", f));
        count_up(b, f, b.getInt64(block), "lane", [&](llvm::Value* lane) {
          b.CreateCall(scalar_segments[s],
                       {f->getArg(0),
                        f->getArg(1),
                        f->getArg(2),
                        f->getArg(3),
                        f->getArg(4),
                        b.CreateNUWAdd(f->getArg(5), lane),
                        lane});
        });
        b.CreateRetVoid();
        segments.push_back(f);
        continue;
      }
      b.SetInsertPoint(llvm::BasicBlock::Create(context, "steps", f));
      llvm::Value* slots = f->getArg(4);
      llvm::Value* lane = f->getArg(6);
      Steps steps(module, b, settings, program, partners, lanes);
      auto slot_address = [&](std::uint32_t slot) {
        llvm::Value* base = b.CreateConstInBoundsGEP1_64(b.getDoubleTy(), slots, slot * block);
        return b.CreateInBoundsGEP(b.getDoubleTy(), base, lane);
      };
      steps.run(
          plan,
          s,
          f->getArg(0),
          {f->getArg(1), f->getArg(2), f->getArg(3)},
          f->getArg(5),
          output_columns,
          [&](std::uint32_t slot) -> llvm::Value* {
            return b.CreateAlignedLoad(steps.type(), slot_address(slot), align);
          },
          [&](std::uint32_t slot, llvm::Value* value) {
            b.CreateAlignedStore(value, slot_address(slot), align);
          },
          [](llvm::Instruction*) {});
      b.CreateRetVoid();
      segments.push_back(f);
    }
    auto* table_type = llvm::ArrayType::get(ptr, segments.size());
    return new llvm::GlobalVariable(module,
                                    table_type,
                                    true,
                                    llvm::GlobalValue::PrivateLinkage,
                                    llvm::ConstantArray::get(table_type, segments),
                                    std::format("vor_segments.{}", lanes));
  };
  const std::uint64_t count_of_segments = plan.segments();
  llvm::GlobalVariable* table = make_segments(1, false);
  // Loops are cheap to compile as vectors: without a chunk width, whole
  // blocks still run them as vectors of the block's points.
  const bool loop_vectors = settings.width == 1 && block > 1 && !plan.loops.empty();
  llvm::GlobalVariable* vectors =
      settings.width > 1 || loop_vectors ? make_segments(block, loop_vectors) : nullptr;

  llvm::Value* scratch_value = llvm::ConstantPointerNull::get(b.getPtrTy());
  // The copy loop at `lanes` lanes: for each of `count` entries from
  // `entries`, the slot's value (lane `lane`) into its output column at
  // `index`.
  auto* copy_type =
      llvm::FunctionType::get(b.getVoidTy(), {ptr, ptr, ptr, ptr, i64, i64, ptr, i64}, false);
  auto make_copy = [&](std::uint32_t lanes) {
    auto* f = llvm::Function::Create(
        copy_type, llvm::Function::InternalLinkage, std::format("vor_copy.{}", lanes), &module);
    f->setDoesNotThrow();
    f->addFnAttr(llvm::Attribute::NoInline);
    f->addFnAttr(llvm::Attribute::NoRecurse);
    b.SetInsertPoint(llvm::BasicBlock::Create(context, "start", f));
    count_up(b, f, f->getArg(7), "e", [&](llvm::Value* e) {
      auto word = [&](std::uint64_t k) {
        llvm::Value* at = b.CreateAdd(b.CreateMul(e, b.getInt64(3)), b.getInt64(k));
        llvm::Value* value =
            b.CreateLoad(b.getInt32Ty(), b.CreateInBoundsGEP(b.getInt32Ty(), f->getArg(6), at));
        return b.CreateZExt(value, i64);
      };
      llvm::Value* slot = word(0);
      llvm::Value* group = word(1);
      llvm::Value* j = word(2);
      llvm::Value* array = b.CreateSelect(
          b.CreateICmpEQ(group, b.getInt64(0)),
          f->getArg(0),
          b.CreateSelect(b.CreateICmpEQ(group, b.getInt64(1)), f->getArg(1), f->getArg(2)));
      llvm::Value* column = b.CreateLoad(ptr, b.CreateInBoundsGEP(ptr, array, j));
      llvm::Type* type =
          lanes == 1 ? b.getDoubleTy()
                     : static_cast<llvm::Type*>(llvm::FixedVectorType::get(b.getDoubleTy(), lanes));
      llvm::Value* from =
          b.CreateInBoundsGEP(b.getDoubleTy(),
                              f->getArg(3),
                              b.CreateAdd(b.CreateMul(slot, b.getInt64(block)), f->getArg(5)));
      llvm::Value* value = b.CreateAlignedLoad(
          type, from, llvm::Align(std::min<std::uint64_t>(64, 8 * std::uint64_t{lanes})));
      b.CreateAlignedStore(
          value, b.CreateInBoundsGEP(b.getDoubleTy(), column, f->getArg(4)), llvm::Align(8));
    });
    b.CreateRetVoid();
    return f;
  };
  // The table entries as (slot, group, column) words, and per segment the
  // first entry and the count.
  llvm::GlobalVariable* entries = nullptr;
  llvm::GlobalVariable* ranges = nullptr;
  llvm::Function* copy = nullptr;
  llvm::Function* copy_vectors = nullptr;
  if (!plan.scatter.empty()) {
    std::vector<std::uint32_t> words;
    for (const Split::Scatter& entry : plan.scatter) {
      words.insert(words.end(), {entry.slot, entry.group, entry.column});
    }
    llvm::Constant* data = llvm::ConstantDataArray::get(context, words);
    entries = new llvm::GlobalVariable(
        module, data->getType(), true, llvm::GlobalValue::PrivateLinkage, data, "vor_copies");
    std::vector<std::uint64_t> bounds;
    for (std::size_t s = 0; s < plan.segments(); ++s) {
      bounds.insert(bounds.end(),
                    {3 * plan.scatter_begin[s], plan.scatter_begin[s + 1] - plan.scatter_begin[s]});
    }
    llvm::Constant* pairs = llvm::ConstantDataArray::get(context, bounds);
    ranges = new llvm::GlobalVariable(
        module, pairs->getType(), true, llvm::GlobalValue::PrivateLinkage, pairs, "vor_ranges");
    copy = make_copy(1);
    if (vectors != nullptr) copy_vectors = make_copy(block);
  }
  // Calls segment `s` (a table entry loaded as `function`) and then, when
  // it has any, the copy of its tabled outputs.
  auto run_segment = [&](llvm::Value* function,
                         llvm::Value* s,
                         llvm::Value* index,
                         llvm::Value* lane,
                         llvm::Function* copier) {
    b.CreateCall(segment_type,
                 function,
                 {kernel->getArg(0),
                  kernel->getArg(1),
                  kernel->getArg(2),
                  kernel->getArg(3),
                  scratch_value,
                  index,
                  lane});
    if (copier == nullptr) return;
    auto at = [&](std::uint64_t k) {
      llvm::Value* position = b.CreateAdd(b.CreateMul(s, b.getInt64(2)), b.getInt64(k));
      return b.CreateLoad(i64, b.CreateInBoundsGEP(i64, ranges, position));
    };
    llvm::Value* first_word = at(0);
    llvm::Value* count = at(1);
    llvm::Function* caller = b.GetInsertBlock()->getParent();
    auto* copying = llvm::BasicBlock::Create(context, "copy", caller);
    auto* after = llvm::BasicBlock::Create(context, "copied", caller);
    b.CreateCondBr(b.CreateICmpEQ(count, b.getInt64(0)), after, copying);
    b.SetInsertPoint(copying);
    b.CreateCall(copier,
                 {kernel->getArg(1),
                  kernel->getArg(2),
                  kernel->getArg(3),
                  scratch_value,
                  index,
                  lane,
                  b.CreateInBoundsGEP(b.getInt32Ty(), entries, first_word),
                  count});
    b.CreateBr(after);
    b.SetInsertPoint(after);
  };

  // for (first = 0; first < n; first += block)
  //   if (vectors && n - first >= block)
  //     for (s = 0; s < segments; ++s) vector_segment[s](first, 0)
  //   else
  //     for (s = 0; s < segments; ++s)
  //       for (lane = 0; lane < min(block, n - first); ++lane) segment[s](first + lane, lane)
  llvm::Argument* n = kernel->getArg(4);
  auto* entry = llvm::BasicBlock::Create(context, "entry", kernel);
  auto* blocks = llvm::BasicBlock::Create(context, "block", kernel);
  auto* next_block = llvm::BasicBlock::Create(context, "next_block", kernel);
  auto* exit = llvm::BasicBlock::Create(context, "exit", kernel);
  b.SetInsertPoint(entry);
  // The scratch array: on the stack while it is small, else the calling
  // thread's buffer (a loop's arrays hold one slot per repetition).
  const std::uint64_t scratch_bytes = plan.slots * block * sizeof(double);
  if (plan.slots > 0 && scratch_bytes <= max_scratch_bytes) {
    auto* alloca = b.CreateAlloca(
        llvm::ArrayType::get(b.getDoubleTy(), plan.slots * block), nullptr, "scratch");
    alloca->setAlignment(llvm::Align(64));
    scratch_value = alloca;
  } else if (plan.slots > 0) {
    llvm::FunctionCallee buffer =
        module.getOrInsertFunction(scratch_function, llvm::FunctionType::get(ptr, {i64}, false));
    auto* call = b.CreateCall(buffer, {b.getInt64(scratch_bytes)}, "scratch");
    call->addRetAttr(llvm::Attribute::NoAlias);
    call->addRetAttr(llvm::Attribute::NonNull);
    call->addRetAttr(llvm::Attribute::getWithAlignment(context, llvm::Align(64)));
    scratch_value = call;
  }
  b.CreateCondBr(b.CreateICmpEQ(n, b.getInt64(0)), exit, blocks);

  b.SetInsertPoint(blocks);
  llvm::PHINode* first = b.CreatePHI(i64, 2, "first");
  first->addIncoming(b.getInt64(0), entry);
  llvm::Value* left = b.CreateSub(n, first);
  // At least 1: first < n.
  llvm::Value* count =
      b.CreateBinaryIntrinsic(llvm::Intrinsic::umin, left, b.getInt64(block), nullptr, "count");
  auto segment_at = [&](llvm::GlobalVariable* from, llvm::Value* s) {
    return b.CreateLoad(
        ptr, b.CreateInBoundsGEP(from->getValueType(), from, {b.getInt64(0), s}), "function");
  };
  assert(count_of_segments > 0 && "a split program has segments");
  llvm::Value* segments = b.getInt64(count_of_segments);
  if (vectors != nullptr) {
    auto* whole = llvm::BasicBlock::Create(context, "whole", kernel);
    auto* scalar = llvm::BasicBlock::Create(context, "scalar", kernel);
    b.CreateCondBr(b.CreateICmpUGE(left, b.getInt64(block)), whole, scalar);
    b.SetInsertPoint(whole);
    count_up(b, kernel, segments, "v", [&](llvm::Value* s) {
      run_segment(segment_at(vectors, s), s, first, b.getInt64(0), copy_vectors);
    });
    b.CreateBr(next_block);
    b.SetInsertPoint(scalar);
  }
  count_up(b, kernel, segments, "s", [&](llvm::Value* s) {
    llvm::Value* function = segment_at(table, s);
    count_up(b, kernel, count, "lane", [&](llvm::Value* lane) {
      run_segment(function, s, b.CreateNUWAdd(first, lane), lane, copy);
    });
  });
  b.CreateBr(next_block);

  b.SetInsertPoint(next_block);
  llvm::Value* next = b.CreateNUWAdd(first, b.getInt64(block));
  first->addIncoming(next, next_block);
  b.CreateCondBr(b.CreateICmpULT(next, n), blocks, exit);
  b.SetInsertPoint(exit);
  b.CreateRetVoid();
}

}  // namespace

std::unique_ptr<llvm::Module> emit_module(llvm::LLVMContext& context,
                                          const rt::Program& program,
                                          const EmitSettings& settings,
                                          EmitSummary* summary) {
  auto module = std::make_unique<llvm::Module>("vor", context);
  llvm::IRBuilder<> b(context);
  llvm::Type* ptr = b.getPtrTy();
  llvm::Type* i64 = b.getInt64Ty();
  auto* type = llvm::FunctionType::get(b.getVoidTy(), {ptr, ptr, ptr, ptr, i64}, false);
  auto* function = llvm::Function::Create(
      type, llvm::Function::ExternalLinkage, std::string(kernel_symbol), module.get());
  function->setDoesNotThrow();
  function->addFnAttr(llvm::Attribute::NoRecurse);
  const Split plan = split_program(program, settings);
  if (summary != nullptr) {
    *summary = {};
    summary->split = plan.split;
    for (std::size_t s = 0; plan.split && s < plan.segments(); ++s) {
      if (plan.segment_loop[s] == Split::none)
        summary->straight_items += plan.end(s) - plan.begin(s);
    }
    // With chunks every segment has a vector twin.
    if (settings.width > 1) summary->straight_items *= 2;
  }
  const std::vector<std::uint32_t> partners = sincos_partners(program);
  const OutputColumns output_columns = columns_of_outputs(program);
  if (plan.split) {
    emit_blocks(*module, function, program, settings, plan, partners, output_columns);
    return module;
  }
  llvm::Argument* inputs = function->getArg(0);
  std::array<llvm::Value*, 3> groups{function->getArg(1), function->getArg(2), function->getArg(3)};
  llvm::Argument* n = function->getArg(4);
  const std::uint32_t width = std::max<std::uint32_t>(settings.width, 1);

  auto* entry = llvm::BasicBlock::Create(context, "entry", function);
  auto* chunks = llvm::BasicBlock::Create(context, "chunk", function);
  auto* rest = llvm::BasicBlock::Create(context, "rest", function);
  auto* points = llvm::BasicBlock::Create(context, "point", function);
  auto* exit = llvm::BasicBlock::Create(context, "exit", function);

  b.SetInsertPoint(entry);
  // Whole chunks of `width` points first, then the remaining points one by
  // one; at width 1 the second loop does it all.
  llvm::Value* chunked = b.getInt64(0);
  if (width > 1) {
    chunked = b.CreateSub(n, b.CreateURem(n, b.getInt64(width)), "chunked");
    b.CreateCondBr(b.CreateICmpEQ(chunked, b.getInt64(0)), rest, chunks);
  } else {
    b.CreateBr(rest);
  }

  llvm::MDNode* access_group = llvm::MDNode::getDistinct(context, {});
  auto tagged = [&](llvm::Instruction* access) {
    access->setMetadata(llvm::LLVMContext::MD_access_group, access_group);
  };
  // One iteration of the program at `index`, on `lanes` consecutive points.
  auto body = [&](llvm::Value* index, std::uint32_t lanes) {
    Steps(*module, b, settings, program, partners, lanes)
        .run(
            plan,
            0,
            inputs,
            groups,
            index,
            output_columns,
            [](std::uint32_t) -> llvm::Value* { return nullptr; },
            [](std::uint32_t, llvm::Value*) {},
            tagged);
  };

  // Accesses of different points are independent, which LLVM's own
  // vectorisers may use on the remaining points.
  if (width > 1) {
    b.SetInsertPoint(chunks);
    llvm::PHINode* chunk = b.CreatePHI(i64, 2, "chunk_index");
    chunk->addIncoming(b.getInt64(0), entry);
    body(chunk, width);
    llvm::Value* next_chunk = b.CreateNUWAdd(chunk, b.getInt64(width));
    chunk->addIncoming(next_chunk, chunks);
    mark_loop(
        context, b.CreateCondBr(b.CreateICmpEQ(next_chunk, chunked), rest, chunks), access_group);
  } else {
    chunks->eraseFromParent();
  }

  b.SetInsertPoint(rest);
  b.CreateCondBr(b.CreateICmpEQ(chunked, n), exit, points);

  b.SetInsertPoint(points);
  llvm::PHINode* point = b.CreatePHI(i64, 2, "point_index");
  point->addIncoming(chunked, rest);
  body(point, 1);
  llvm::Value* next_point = b.CreateNUWAdd(point, b.getInt64(1));
  point->addIncoming(next_point, points);
  mark_loop(context, b.CreateCondBr(b.CreateICmpEQ(next_point, n), exit, points), access_group);

  b.SetInsertPoint(exit);
  b.CreateRetVoid();
  return module;
}

}  // namespace vor::jit
