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
#include <span>
#include <string>
#include <vector>

namespace vor::jit {
namespace {

using rt::Kind;

// Whether glibc's libmvec has a vector variant of a C library function
// (all the table's C library functions but erf).
bool has_vector_variant(std::string_view name) { return name != "erf"; }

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
  // library function (one call per lane, or a vector variant) or an LLVM
  // intrinsic with the same bits; the "custom" rows and the fused kinds are
  // written here, mirroring graph/scalar.hpp and eval/interpret.hpp rule for
  // rule, on one point or on `width` lanes.
  llvm::Value* emit(Kind kind, llvm::Value* x, llvm::Value* y, llvm::Value* z) {
    if (kind == Kind::fma) return intrinsic(llvm::Intrinsic::fma, {y, x, z});
    if (kind == Kind::fnma) return intrinsic(llvm::Intrinsic::fma, {y, b_.CreateFNeg(x), z});
    if (kind == Kind::fms) return intrinsic(llvm::Intrinsic::fma, {y, x, b_.CreateFNeg(z)});
    if (kind == Kind::fnms) {
      return intrinsic(llvm::Intrinsic::fma, {y, b_.CreateFNeg(x), b_.CreateFNeg(z)});
    }
    if (kind == Kind::sub) return b_.CreateFSub(x, y);
    const Op op = static_cast<Op>(kind);
    std::vector<llvm::Value*> operands{x, y, z};
    operands.resize(arity(op));
    if (emits_intrinsic(op)) {
      return intrinsic(llvm::Intrinsic::lookupIntrinsicID(info(op).emit), operands);
    }
    if (!emits_custom(op)) return call(info(op).emit, operands);
    switch (kind) {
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
      default: break;
    }
    // A custom row without a case here: a new operation needs one.
    assert(false && "a custom operation the code generator does not emit");
    return llvm::PoisonValue::get(type_);
  }

  llvm::Constant* constant(double value) { return llvm::ConstantFP::get(type_, value); }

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

  // A C library function: one vector call where the vector library has the
  // function at this width, else one C library call per lane.
  llvm::Value* call(std::string_view name, const std::vector<llvm::Value*>& operands) {
    const auto arity = static_cast<unsigned>(operands.size());
    if (width_ > 1 && !settings_.vector_prefix.empty() && has_vector_variant(name)) {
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
};

}  // namespace

std::string opaque_name(std::string_view name) {
  return std::string(opaque_prefix) + std::string(name);
}

namespace {

// How a program runs: as one body, or split into segments.
//
// One body: the items are each instruction followed by the stores of the
// outputs whose final value it makes (the stores of outputs that are inputs
// or constants come first).
//
// Split: the items are the instructions, cut into segments of
// `per_segment`. A value one segment makes and a later one reads is stored
// at the end of its segment into a scratch slot and loaded from there by
// the readers. Output values go through slots too: a segment leaves the
// outputs it makes (segment 0 also those that are inputs or constants) in
// slots, and a scatter loop after it copies each slot to the output columns
// that take it, reading a table of (slot, group, column) entries; so the
// code has one store per distinct output value, not per output. A slot is
// reused once its last reader (a later segment, or the scatter after its
// own segment) is done. Inputs and constants are never read from slots:
// every segment loads or materialises them itself.
struct Split {
  struct Item {
    bool store = false;       // an output store (one body only)
    std::uint32_t index = 0;  // into program.instructions(), or program.outputs()
  };
  struct Scatter {
    std::uint32_t slot, group, column;
  };
  bool split = false;
  std::vector<Item> items;
  std::size_t per_segment = 1;  // items per segment
  std::size_t segments = 1;
  std::size_t slots = 0;  // scratch slots, each one point's (or chunk's) value
  // The slot operand k of item i is loaded from, or none (the operand is
  // made in the same segment, or is an input or a constant).
  std::vector<std::uint32_t> operand_slot;
  // Per segment: the (register, slot) pairs stored at its end.
  std::vector<std::vector<std::pair<rt::Register, std::uint32_t>>> stores;
  // The scatter entries, segment after segment; segment s's are
  // [scatter_begin[s], scatter_begin[s + 1]).
  std::vector<Scatter> scatter;
  std::vector<std::size_t> scatter_begin;

  static constexpr std::uint32_t none = ~std::uint32_t{0};

  std::size_t segment_of(std::size_t item) const { return item / per_segment; }
  std::size_t begin(std::size_t segment) const { return segment * per_segment; }
  std::size_t end(std::size_t segment) const {
    return std::min(items.size(), (segment + 1) * per_segment);
  }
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
  split.split = settings.split_items != 0 && code.size() + outputs.size() > settings.split_items;
  const std::size_t per_segment = std::max<std::size_t>(settings.segment_steps, 1);
  if (!split.split) {
    std::vector<std::vector<std::uint32_t>> made(code.size() + 1);
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      const std::size_t w = writer[outputs[k]];
      made[w == none ? code.size() : w].push_back(static_cast<std::uint32_t>(k));
    }
    for (std::uint32_t k : made[code.size()]) split.items.push_back({true, k});
    for (std::size_t i = 0; i < code.size(); ++i) {
      split.items.push_back({false, static_cast<std::uint32_t>(i)});
      for (std::uint32_t k : made[i]) split.items.push_back({true, k});
    }
    split.per_segment = std::max<std::size_t>(split.items.size(), 1);
    split.operand_slot.assign(split.items.size() * 3, Split::none);
    split.stores.resize(1);
    return split;
  }

  for (std::size_t i = 0; i < code.size(); ++i) {
    split.items.push_back({false, static_cast<std::uint32_t>(i)});
  }
  split.per_segment = per_segment;
  split.segments = std::max<std::size_t>((code.size() + per_segment - 1) / per_segment, 1);
  split.stores.resize(split.segments);
  split.operand_slot.assign(code.size() * 3, Split::none);
  // Per value made by instruction i: the last segment that reads it from
  // its slot (a later segment, or its own for the scatter), or none.
  std::vector<std::size_t> last_reader(code.size(), none);
  std::vector<std::size_t> current(program.register_count() + 1, none);
  for (std::size_t i = 0; i < code.size(); ++i) {
    const rt::Register operands[] = {code[i].x, code[i].y, code[i].z};
    for (std::size_t k = 0; k < rt::operand_count(code[i].kind); ++k) {
      const std::size_t w = current[operands[k]];
      if (w != none && split.segment_of(w) != split.segment_of(i)) {
        last_reader[w] = split.segment_of(i);
      }
    }
    current[code[i].target] = i;
  }
  for (rt::Register r : outputs) {
    const std::size_t w = writer[r];
    if (w != none && last_reader[w] == none) last_reader[w] = split.segment_of(w);
  }
  // Slots: a value holds one from the end of its segment until its last
  // reader is done: a later segment's loads come before that segment's
  // stores, and a scatter reads only values of its own segment, so a slot
  // read last by segment s (or by the scatter after segment s - 1) takes a
  // value of segment s.
  std::vector<std::uint32_t> slot_of(code.size(), Split::none);
  std::vector<std::vector<std::uint32_t>> released(split.segments + 1);
  std::vector<std::uint32_t> free_slots;
  auto take = [&] {
    if (free_slots.empty()) free_slots.push_back(static_cast<std::uint32_t>(split.slots++));
    const std::uint32_t slot = free_slots.back();
    free_slots.pop_back();
    return slot;
  };
  // Outputs that are inputs or constants: left in slots by segment 0.
  std::vector<std::uint32_t> leaf_slot(program.register_count() + 1, Split::none);
  std::ranges::fill(current, none);
  for (std::size_t s = 0; s < split.segments; ++s) {
    for (std::size_t i = split.begin(s); i < split.end(s); ++i) {
      const rt::Register operands[] = {code[i].x, code[i].y, code[i].z};
      for (std::size_t k = 0; k < rt::operand_count(code[i].kind); ++k) {
        const std::size_t w = current[operands[k]];
        if (w != none && split.segment_of(w) != s) split.operand_slot[i * 3 + k] = slot_of[w];
      }
      current[code[i].target] = i;
    }
    free_slots.insert(free_slots.end(), released[s].begin(), released[s].end());
    for (std::size_t i = split.begin(s); i < split.end(s); ++i) {
      if (last_reader[i] == none) continue;
      slot_of[i] = take();
      split.stores[s].emplace_back(code[i].target, slot_of[i]);
      released[std::max(last_reader[i], s + 1)].push_back(slot_of[i]);
    }
    if (s == 0) {
      for (rt::Register r : outputs) {
        if (writer[r] != none || leaf_slot[r] != Split::none) continue;
        leaf_slot[r] = take();
        split.stores[0].emplace_back(r, leaf_slot[r]);
        released[1].push_back(leaf_slot[r]);
      }
    }
  }
  // The scatter entries, by segment.
  std::vector<std::vector<Split::Scatter>> entries(split.segments);
  std::size_t k = 0;
  for (std::uint32_t g = 0; g < 3; ++g) {
    for (std::uint32_t j = 0; j < program.group_sizes()[g]; ++j, ++k) {
      const std::size_t w = writer[outputs[k]];
      const std::size_t s = w == none ? 0 : split.segment_of(w);
      entries[s].push_back({w == none ? leaf_slot[outputs[k]] : slot_of[w], g, j});
    }
  }
  for (const auto& segment : entries) {
    split.scatter_begin.push_back(split.scatter.size());
    split.scatter.insert(split.scatter.end(), segment.begin(), segment.end());
  }
  split.scatter_begin.push_back(split.scatter.size());
  // The scratch array lives on the kernel's stack: a program with more
  // values live across one cut than it can hold stays one body.
  if (split.slots * std::max<std::uint32_t>(settings.width, 1) * sizeof(double) >
      max_scratch_bytes) {
    EmitSettings whole = settings;
    whole.split_items = 0;
    return split_program(program, whole);
  }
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
        std::uint32_t lanes,
        bool invariant)
      : invariant_(invariant),
        b_(b),
        program_(program),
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
           const std::vector<std::pair<std::size_t, std::uint64_t>>& output_columns,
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
        llvm::Value* column = load_column(groups[group], j);
        llvm::Value* address = b_.CreateInBoundsGEP(b_.getDoubleTy(), column, index);
        tag(b_.CreateAlignedStore(value, address, llvm::Align(8)));
        continue;
      }
      const rt::Instruction& step = code[item.index];
      const rt::Register operands[] = {step.x, step.y, step.z};
      llvm::Value* values[3] = {nullptr, nullptr, nullptr};
      for (std::size_t k = 0; k < rt::operand_count(step.kind); ++k) {
        values[k] = operand(t, k, operands[k]);
      }
      registers_[step.target] = emitter_.emit(step.kind, values[0], values[1], values[2]);
    }
    for (auto [r, slot] : split.stores[segment]) write_slot(slot, read(r, inputs, index, tag));
  }

  llvm::Type* type() const { return emitter_.type(); }

 private:
  // Column `index` of the pointer array `array`, read where it is used.
  llvm::Value* load_column(llvm::Value* array, std::uint64_t index) {
    llvm::Value* slot = b_.CreateConstInBoundsGEP1_64(b_.getPtrTy(), array, index);
    return invariant(b_.CreateLoad(b_.getPtrTy(), slot));
  }

  llvm::LoadInst* invariant(llvm::LoadInst* load) {
    if (invariant_) {
      load->setMetadata(llvm::LLVMContext::MD_invariant_load,
                        llvm::MDNode::get(load->getContext(), {}));
    }
    return load;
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
    llvm::Value* column = load_column(inputs, input_of_[r]);
    llvm::Value* address = b_.CreateInBoundsGEP(b_.getDoubleTy(), column, index);
    llvm::LoadInst* value = invariant(b_.CreateAlignedLoad(type(), address, llvm::Align(8)));
    tag(value);
    return registers_[r] = value;
  }

  static constexpr std::uint32_t no_input = ~std::uint32_t{0};
  bool invariant_;
  llvm::IRBuilder<>& b_;
  const rt::Program& program_;
  Emitter emitter_;
  std::vector<llvm::Value*> registers_;
  std::vector<std::uint32_t> input_of_;
};

}  // namespace

bool splits(const rt::Program& program, const EmitSettings& settings) {
  return split_program(program, settings).split;
}

std::unique_ptr<llvm::Module> emit_module(llvm::LLVMContext& context,
                                          const rt::Program& program,
                                          const EmitSettings& settings) {
  auto module = std::make_unique<llvm::Module>("vor", context);
  llvm::IRBuilder<> b(context);
  llvm::Type* ptr = b.getPtrTy();
  llvm::Type* i64 = b.getInt64Ty();
  auto* type = llvm::FunctionType::get(b.getVoidTy(), {ptr, ptr, ptr, ptr, i64}, false);
  auto* function = llvm::Function::Create(
      type, llvm::Function::ExternalLinkage, std::string(kernel_symbol), module.get());
  function->setDoesNotThrow();
  function->addFnAttr(llvm::Attribute::NoRecurse);
  llvm::Argument* inputs = function->getArg(0);
  std::array<llvm::Value*, 3> groups{function->getArg(1), function->getArg(2), function->getArg(3)};
  llvm::Argument* n = function->getArg(4);
  const std::uint32_t width = std::max<std::uint32_t>(settings.width, 1);
  const Split plan = split_program(program, settings);
  const bool split = plan.split;

  auto* entry = llvm::BasicBlock::Create(context, "entry", function);
  auto* chunks = llvm::BasicBlock::Create(context, "chunk", function);
  auto* rest = llvm::BasicBlock::Create(context, "rest", function);
  auto* points = llvm::BasicBlock::Create(context, "point", function);
  auto* exit = llvm::BasicBlock::Create(context, "exit", function);

  // Output k's column: group and index within it.
  std::vector<std::pair<std::size_t, std::uint64_t>> output_columns;
  for (std::size_t g = 0; g < 3; ++g) {
    for (std::uint64_t j = 0; j < program.group_sizes()[g]; ++j) output_columns.emplace_back(g, j);
  }

  b.SetInsertPoint(entry);
  // The values that cross segments, one slot per `width` lanes; the scalar
  // loop uses the first lane of each slot.
  llvm::Value* scratch = llvm::ConstantPointerNull::get(b.getPtrTy());
  if (plan.slots > 0) {
    auto* slots = llvm::ArrayType::get(b.getDoubleTy(), plan.slots * width);
    auto* alloca = b.CreateAlloca(slots, nullptr, "scratch");
    alloca->setAlignment(llvm::Align(64));
    scratch = alloca;
  }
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
  // The scatter table of a split program: (slot, group, column) triples.
  llvm::Value* table = nullptr;
  if (split) {
    std::vector<std::uint32_t> words;
    for (const Split::Scatter& entry : plan.scatter) {
      words.insert(words.end(), {entry.slot, entry.group, entry.column});
    }
    llvm::Constant* data = llvm::ConstantDataArray::get(context, words);
    table = new llvm::GlobalVariable(
        *module, data->getType(), true, llvm::GlobalValue::PrivateLinkage, data, "vor_scatter");
  }
  // The scatter loop at `lanes` lanes: for each of `count` entries from
  // `entries`, the slot's value into its output column at `index`.
  std::array<llvm::Function*, 2> scatter_functions{};
  auto scatter_function = [&](std::uint32_t lanes) {
    llvm::Function*& f = scatter_functions[lanes == 1 ? 0 : 1];
    if (f != nullptr) return f;
    llvm::IRBuilder<>::InsertPointGuard guard(b);
    auto* signature =
        llvm::FunctionType::get(b.getVoidTy(), {ptr, ptr, ptr, ptr, i64, ptr, i64}, false);
    f = llvm::Function::Create(signature,
                               llvm::Function::InternalLinkage,
                               std::format("vor_scatter.{}", lanes),
                               module.get());
    f->setDoesNotThrow();
    f->addFnAttr(llvm::Attribute::NoInline);
    f->addFnAttr(llvm::Attribute::NoRecurse);
    auto* start = llvm::BasicBlock::Create(context, "start", f);
    auto* loop = llvm::BasicBlock::Create(context, "entry", f);
    auto* done = llvm::BasicBlock::Create(context, "done", f);
    b.SetInsertPoint(start);
    b.CreateBr(loop);
    b.SetInsertPoint(loop);
    llvm::PHINode* e = b.CreatePHI(i64, 2, "e");
    e->addIncoming(b.getInt64(0), start);
    auto word = [&](std::uint64_t k) {
      llvm::Value* at = b.CreateAdd(b.CreateMul(e, b.getInt64(3)), b.getInt64(k));
      llvm::Value* value =
          b.CreateLoad(b.getInt32Ty(), b.CreateInBoundsGEP(b.getInt32Ty(), f->getArg(5), at));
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
        b.CreateInBoundsGEP(b.getDoubleTy(), f->getArg(3), b.CreateMul(slot, b.getInt64(width)));
    const llvm::Align slot_align(std::min<std::uint64_t>(64, 8 * std::uint64_t{lanes}));
    llvm::Value* value = b.CreateAlignedLoad(type, from, slot_align);
    b.CreateAlignedStore(
        value, b.CreateInBoundsGEP(b.getDoubleTy(), column, f->getArg(4)), llvm::Align(8));
    llvm::Value* next = b.CreateNUWAdd(e, b.getInt64(1));
    e->addIncoming(next, loop);
    b.CreateCondBr(b.CreateICmpEQ(next, f->getArg(6)), done, loop);
    b.SetInsertPoint(done);
    b.CreateRetVoid();
    return f;
  };
  // One iteration of the program at `index`, on `lanes` consecutive points:
  // the steps themselves, or a call of each segment's function.
  auto body = [&](llvm::Value* index, std::uint32_t lanes) {
    const llvm::Align slot_align(std::min<std::uint64_t>(64, 8 * std::uint64_t{lanes}));
    if (!split) {
      Steps(*module, b, settings, program, lanes, false)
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
      return;
    }
    llvm::BasicBlock* caller = b.GetInsertBlock();
    auto* segment_type =
        llvm::FunctionType::get(b.getVoidTy(), {ptr, ptr, ptr, ptr, ptr, i64}, false);
    for (std::size_t s = 0; s < plan.segments; ++s) {
      auto* segment = llvm::Function::Create(segment_type,
                                             llvm::Function::InternalLinkage,
                                             std::format("vor_segment.{}.{}", lanes, s),
                                             module.get());
      segment->setDoesNotThrow();
      segment->addFnAttr(llvm::Attribute::NoInline);
      segment->addFnAttr(llvm::Attribute::NoRecurse);
      segment->addParamAttr(4, llvm::Attribute::NoAlias);
      b.SetInsertPoint(llvm::BasicBlock::Create(context, "steps", segment));
      llvm::Value* slots = segment->getArg(4);
      Steps body(*module, b, settings, program, lanes, false);
      auto slot_address = [&](std::uint32_t slot) {
        return b.CreateConstInBoundsGEP1_64(b.getDoubleTy(), slots, std::uint64_t{slot} * width);
      };
      body.run(
          plan,
          s,
          segment->getArg(0),
          {segment->getArg(1), segment->getArg(2), segment->getArg(3)},
          segment->getArg(5),
          output_columns,
          [&](std::uint32_t slot) -> llvm::Value* {
            return b.CreateAlignedLoad(body.type(), slot_address(slot), slot_align);
          },
          [&](std::uint32_t slot, llvm::Value* value) {
            b.CreateAlignedStore(value, slot_address(slot), slot_align);
          },
          [](llvm::Instruction*) {});
      b.CreateRetVoid();
      b.SetInsertPoint(caller);
      b.CreateCall(segment, {inputs, groups[0], groups[1], groups[2], scratch, index});
      const std::size_t first = plan.scatter_begin[s], count = plan.scatter_begin[s + 1] - first;
      if (count == 0) continue;
      llvm::Value* entries = b.CreateConstInBoundsGEP1_64(b.getInt32Ty(), table, 3 * first);
      b.CreateCall(scatter_function(lanes),
                   {groups[0], groups[1], groups[2], scratch, index, entries, b.getInt64(count)});
    }
  };
  // Accesses of different points are independent, which LLVM's own
  // vectorisers may use on the remaining points.
  auto mark_loop = [&](llvm::BranchInst* back) {
    llvm::SmallVector<llvm::Metadata*, 2> properties{nullptr};
    properties.push_back(llvm::MDNode::get(
        context, {llvm::MDString::get(context, "llvm.loop.parallel_accesses"), access_group}));
    llvm::MDNode* loop_id = llvm::MDNode::getDistinct(context, properties);
    loop_id->replaceOperandWith(0, loop_id);
    back->setMetadata(llvm::LLVMContext::MD_loop, loop_id);
  };

  if (width > 1) {
    b.SetInsertPoint(chunks);
    llvm::PHINode* chunk = b.CreatePHI(i64, 2, "chunk_index");
    chunk->addIncoming(b.getInt64(0), entry);
    body(chunk, width);
    llvm::Value* next_chunk = b.CreateNUWAdd(chunk, b.getInt64(width));
    chunk->addIncoming(next_chunk, chunks);
    mark_loop(b.CreateCondBr(b.CreateICmpEQ(next_chunk, chunked), rest, chunks));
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
  mark_loop(b.CreateCondBr(b.CreateICmpEQ(next_point, n), exit, points));

  b.SetInsertPoint(exit);
  b.CreateRetVoid();
  return module;
}

}  // namespace vor::jit
