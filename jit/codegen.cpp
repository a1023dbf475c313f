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
#include "jit/emitter.hpp"

namespace vor::jit {

using lower::columns_of_outputs;
using lower::Kind;
using lower::Loop;
using lower::LoopOperand;
using lower::OutputColumns;
using lower::plan_segments;
using lower::SegmentPlan;
using lower::sincos_partners;
using lower::unpaired;

std::string opaque_name(std::string_view name) {
  return std::string(opaque_prefix) + std::string(name);
}

namespace {

// Emits one segment's items at the builder's position, for `lanes`
// consecutive points from `index`: its instructions, the loads of the
// inputs they read (once each), its output stores and the stores of the
// values later segments read.
class Steps {
 public:
  Steps(llvm::Module& module,
        llvm::IRBuilder<>& b,
        const EmitSettings& settings,
        const lower::Program& program,
        std::span<const std::uint32_t> partners,
        std::uint32_t lanes)
      : b_(b),
        program_(program),
        partners_(partners),
        emitter_(module, b, settings, lanes),
        registers_(program.register_count() + 1, nullptr),
        input_of_(program.register_count() + 1, no_input) {
    for (const lower::InputLoad& load : program.loads()) input_of_[load.target] = load.input;
  }

  // `read_slot(slot)` loads a value an earlier segment left in slot `slot`,
  // `write_slot(slot, value)` leaves one; `tag` marks each column access;
  // `output_columns[k]` is output k's (group, index).
  template <typename ReadSlot, typename WriteSlot, typename Tag>
  void run(const SegmentPlan& split,
           std::size_t segment,
           llvm::Value* inputs,
           const std::array<llvm::Value*, 3>& groups,
           llvm::Value* index,
           const OutputColumns& output_columns,
           ReadSlot read_slot,
           WriteSlot write_slot,
           Tag tag) {
    const std::span<const lower::Instruction> code = program_.instructions();
    auto operand = [&](std::size_t item, std::size_t k, lower::Register r) {
      const std::uint32_t slot = split.operand_slot[item * 3 + k];
      if (slot != SegmentPlan::none && registers_[r] == nullptr) registers_[r] = read_slot(slot);
      return read(r, inputs, index, tag);
    };
    for (std::size_t t = split.begin(segment); t < split.end(segment); ++t) {
      const SegmentPlan::Item item = split.items[t];
      if (item.store) {
        auto [group, j] = output_columns[item.index];
        llvm::Value* value = operand(t, 0, program_.outputs()[item.index]);
        llvm::Value* column = load_column(groups[group], j, tag);
        llvm::Value* address = b_.CreateInBoundsGEP(b_.getDoubleTy(), column, index);
        tag(b_.CreateAlignedStore(value, address, llvm::Align(8)));
        continue;
      }
      const lower::Instruction& step = code[item.index];
      if (auto made = paired_.find(item.index); made != paired_.end()) {
        registers_[step.target] = made->second;  // by its partner's sincos call
        paired_.erase(made);
        continue;
      }
      const lower::Register operands[] = {step.x, step.y, step.z};
      llvm::Value* values[3] = {nullptr, nullptr, nullptr};
      for (std::size_t k = 0; k < lower::operand_count(step.kind); ++k) {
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
  llvm::Value* read(lower::Register r, llvm::Value* inputs, llvm::Value* index, Tag tag) {
    if (registers_[r] != nullptr) return registers_[r];
    const lower::Register base = program_.constant_base();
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
  const lower::Program& program_;
  std::span<const std::uint32_t> partners_;  // sincos_partners
  // The second halves of pairs already computed, by instruction.
  std::unordered_map<std::uint32_t, llvm::Value*> paired_;
  Emitter emitter_;
  std::vector<llvm::Value*> registers_;
  std::vector<std::uint32_t> input_of_;
};

}  // namespace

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
               const lower::Program& program,
               const SegmentPlan& plan,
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
  // The store column of store item `item` in repetition j.
  auto store_column = [&](std::size_t item, llvm::Value* j) -> llvm::Value* {
    llvm::Value* column = affine(loop.column[item], loop.column_stride[item], j);
    if (const std::vector<std::uint32_t>& table = loop.column_table[item]; !table.empty()) {
      llvm::Constant* data = llvm::ConstantDataArray::get(context, table);
      auto* columns = new llvm::GlobalVariable(
          module, data->getType(), true, llvm::GlobalValue::PrivateLinkage, data, "vor_columns");
      llvm::Value* entry =
          b.CreateLoad(b.getInt32Ty(), b.CreateInBoundsGEP(b.getInt32Ty(), columns, j));
      column = b.CreateZExt(entry, i64);
    }
    return column;
  };
  const std::span<const lower::Instruction> code = program.instructions();
  // Repetitions run `across` at a time, as vectors of one lane per
  // repetition, where the settings ask for it (a vector library in use) and
  // the plan gives the body an order for such steps (lower::step_order);
  // the repetitions left over run one at a time below, from the values the
  // last step left.
  const std::uint32_t across = settings.repetitions;
  const std::vector<std::size_t> order = lanes == 1 && across > 1 && loop.repeats >= across
                                             ? lower::step_order(loop, across)
                                             : std::vector<std::size_t>{};
  const bool acrossable = !order.empty();
  const std::uint64_t vector_repeats = acrossable ? loop.repeats / across : 0;
  if (vector_repeats > 0) {
    EmitSettings vector_settings = settings;
    vector_settings.vector_prefix = settings.repetition_prefix;
    Emitter vectors(module, b, vector_settings, across);
    // Per carried body item: its vector of the step before, lane
    // across - d holding its value d repetitions before the step's first.
    std::vector<llvm::Value*> before(loop.period, nullptr);
    for (std::size_t item = 0; item < loop.period; ++item) {
      if (loop.carry[item] == 0) continue;
      llvm::Value* vector = llvm::PoisonValue::get(vectors.type());
      for (std::uint32_t back = 1; back <= loop.carry[item]; ++back) {
        vector = b.CreateInsertElement(vector, initial[item][back - 1], across - back);
      }
      before[item] = vector;
    }
    llvm::BasicBlock* preheader = b.GetInsertBlock();
    std::vector<llvm::Value*> last(loop.period, nullptr);
    count_up(b, f, b.getInt64(vector_repeats), "jv", [&](llvm::Value* jv) {
      std::vector<llvm::PHINode*> previous(loop.period, nullptr);
      for (std::size_t item = 0; item < loop.period; ++item) {
        if (before[item] == nullptr) continue;
        previous[item] = b.CreatePHI(vectors.type(), 2, "previous");
        previous[item]->addIncoming(before[item], preheader);
      }
      llvm::Value* first = b.CreateMul(jv, b.getInt64(across));
      std::vector<llvm::Value*> repetition(across);
      for (std::uint32_t r = 0; r < across; ++r) repetition[r] = b.CreateAdd(first, b.getInt64(r));
      std::vector<llvm::Value*> made(loop.period, nullptr);
      // An operand's values in the `across` repetitions: one lane each.
      auto operand_vector = [&](const LoopOperand& operand) -> llvm::Value* {
        if (operand.form == LoopOperand::Form::same) {
          return made[static_cast<std::size_t>(operand.base)];
        }
        if (operand.form == LoopOperand::Form::carried) {
          // Lane r: repetition first + r - back, of this step (r >= back)
          // or of the step before.
          const auto item = static_cast<std::size_t>(operand.base);
          const auto back = static_cast<std::uint32_t>(operand.stride);
          if (back == across) return previous[item];
          std::vector<int> mask(across);
          for (std::uint32_t r = 0; r < across; ++r) mask[r] = static_cast<int>(across + r - back);
          return b.CreateShuffleVector(previous[item], made[item], mask);
        }
        if (operand.form == LoopOperand::Form::constant && operand.table.empty()) {
          return vectors.constant(program.constants()[static_cast<std::size_t>(operand.base) -
                                                      program.constant_base()]);
        }
        llvm::Value* vector = llvm::PoisonValue::get(vectors.type());
        for (std::uint32_t r = 0; r < across; ++r) {
          vector = b.CreateInsertElement(vector, value_of(operand, repetition[r], {}), r);
        }
        return vector;
      };
      for (std::size_t item : order) {
        const std::array<LoopOperand, 3>& operands = loop.operands[item];
        if (plan.items[loop.first + item].store) {
          llvm::Value* value = operand_vector(operands[0]);
          for (std::uint32_t r = 0; r < across; ++r) {
            b.CreateAlignedStore(
                b.CreateExtractElement(value, r),
                point_in(groups[loop.group[item]], store_column(item, repetition[r])),
                llvm::Align(8));
          }
          continue;
        }
        const lower::Instruction& step = code[plan.items[loop.first + item].index];
        llvm::Value* values[3] = {nullptr, nullptr, nullptr};
        for (std::size_t k = 0; k < lower::operand_count(step.kind); ++k) {
          values[k] = operand_vector(operands[k]);
        }
        made[item] = vectors.emit(step.kind, values[0], values[1], values[2]);
        if (loop.array[item] == SegmentPlan::none) continue;
        // Every repetition's value, or only the last one's where each
        // rewrites the one slot.
        for (std::uint32_t r = loop.array_stride[item] == 0 ? across - 1 : 0; r < across; ++r) {
          b.CreateAlignedStore(
              b.CreateExtractElement(made[item], r),
              slot_address(affine(loop.array[item], loop.array_stride[item], repetition[r])),
              llvm::Align(8));
        }
      }
      for (std::size_t item = 0; item < loop.period; ++item) {
        if (previous[item] != nullptr) previous[item]->addIncoming(made[item], b.GetInsertBlock());
      }
      last = made;
    });
    // The carried values the repetitions left over start from.
    for (std::size_t item = 0; item < loop.period; ++item) {
      for (std::uint32_t back = 1; back <= loop.carry[item]; ++back) {
        initial[item][back - 1] = b.CreateExtractElement(last[item], across - back);
      }
    }
  }
  const std::uint64_t done = vector_repeats * across;
  if (done == loop.repeats) {
    b.CreateRetVoid();
    return;
  }
  llvm::BasicBlock* preheader = b.GetInsertBlock();
  count_up(b, f, b.getInt64(loop.repeats - done), "j", [&](llvm::Value* i) {
    std::vector<std::vector<llvm::PHINode*>> carried(loop.period);
    for (std::size_t item = 0; item < loop.period; ++item) {
      for (std::uint32_t back = 0; back < loop.carry[item]; ++back) {
        llvm::PHINode* phi = b.CreatePHI(emitter.type(), 2, "carried");
        phi->addIncoming(initial[item][back], preheader);
        carried[item].push_back(phi);
        held[item].push_back(phi);
      }
    }
    // Repetition j, after the ones run as vectors.
    llvm::Value* j = done == 0 ? i : b.CreateAdd(i, b.getInt64(done));
    std::vector<llvm::Value*> made(loop.period, nullptr);
    std::vector<llvm::Value*> paired(loop.period, nullptr);  // second halves of sincos calls
    for (std::size_t item = 0; item < loop.period; ++item) {
      const std::array<LoopOperand, 3>& operands = loop.operands[item];
      if (plan.items[loop.first + item].store) {
        llvm::Value* value = value_of(operands[0], j, made);
        b.CreateAlignedStore(
            value, point_in(groups[loop.group[item]], store_column(item, j)), llvm::Align(8));
        continue;
      }
      const lower::Instruction& step = code[plan.items[loop.first + item].index];
      if (paired[item] != nullptr) {
        made[item] = paired[item];
      } else {
        llvm::Value* values[3] = {nullptr, nullptr, nullptr};
        for (std::size_t k = 0; k < lower::operand_count(step.kind); ++k) {
          values[k] = value_of(operands[k], j, made);
        }
        if (loop.partner[item] != SegmentPlan::none && emitter.pairs()) {
          auto [sine, cosine] = emitter.sin_cos(values[0]);
          const bool sin_first = step.kind == Kind::sin;
          made[item] = sin_first ? sine : cosine;
          paired[loop.partner[item]] = sin_first ? cosine : sine;
        } else {
          made[item] = emitter.emit(step.kind, values[0], values[1], values[2]);
        }
      }
      if (loop.array[item] != SegmentPlan::none) {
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
                 const lower::Program& program,
                 const EmitSettings& settings,
                 const SegmentPlan& plan,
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
      if (const std::uint32_t l = plan.segment_loop[s]; l != SegmentPlan::none) {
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
    for (const SegmentPlan::Scatter& entry : plan.scatter) {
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
                                          const lower::Program& program,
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
  const SegmentPlan plan = plan_segments(program, settings);
  if (summary != nullptr) {
    *summary = {};
    summary->split = plan.split;
    for (std::size_t s = 0; plan.split && s < plan.segments(); ++s) {
      if (plan.segment_loop[s] == SegmentPlan::none)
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
