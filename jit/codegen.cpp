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

#include <array>
#include <cassert>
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

std::unique_ptr<llvm::Module> emit_module(llvm::LLVMContext& context,
                                          const rt::Program& program,
                                          const EmitSettings& settings) {
  auto module = std::make_unique<llvm::Module>("vor", context);
  llvm::IRBuilder<> b(context);
  llvm::Type* f64 = b.getDoubleTy();
  llvm::Type* ptr = b.getPtrTy();
  llvm::Type* i64 = b.getInt64Ty();
  auto* type = llvm::FunctionType::get(b.getVoidTy(), {ptr, ptr, ptr, ptr, i64}, false);
  auto* function = llvm::Function::Create(
      type, llvm::Function::ExternalLinkage, std::string(kernel_symbol), module.get());
  function->setDoesNotThrow();
  function->addFnAttr(llvm::Attribute::NoRecurse);
  llvm::Argument* inputs = function->getArg(0);
  std::array<llvm::Argument*, 3> groups{
      function->getArg(1), function->getArg(2), function->getArg(3)};
  llvm::Argument* n = function->getArg(4);
  const std::uint32_t width = std::max<std::uint32_t>(settings.width, 1);

  auto* entry = llvm::BasicBlock::Create(context, "entry", function);
  auto* chunks = llvm::BasicBlock::Create(context, "chunk", function);
  auto* rest = llvm::BasicBlock::Create(context, "rest", function);
  auto* points = llvm::BasicBlock::Create(context, "point", function);
  auto* exit = llvm::BasicBlock::Create(context, "exit", function);

  // Column pointers are read where they are used, in every iteration (one
  // load from cache each): read once before the loop, a program of 10^4
  // outputs kept 10^4 pointers live across it, and register allocation took
  // minutes.
  b.SetInsertPoint(entry);
  auto column = [&](llvm::Value* array, std::uint64_t index) {
    llvm::Value* slot = b.CreateConstInBoundsGEP1_64(ptr, array, index);
    return b.CreateLoad(ptr, slot);
  };
  std::vector<std::pair<llvm::Value*, std::uint64_t>> output_columns;
  for (std::size_t g = 0; g < 3; ++g) {
    for (std::uint64_t j = 0; j < program.group_sizes()[g]; ++j) {
      output_columns.emplace_back(groups[g], j);
    }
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
  // One iteration of the program at `index`, on `lanes` consecutive points.
  auto body = [&](llvm::Value* index, std::uint32_t lanes) {
    Emitter emitter(*module, b, settings, lanes);
    llvm::Type* value_type = emitter.type();
    auto tagged = [&](llvm::Instruction* access) {
      access->setMetadata(llvm::LLVMContext::MD_access_group, access_group);
    };
    std::vector<llvm::Value*> registers(program.register_count() + 1, nullptr);
    const std::span<const double> constants = program.constants();
    for (std::size_t k = 0; k < constants.size(); ++k) {
      registers[program.constant_base() + k] = emitter.constant(constants[k]);
    }
    const std::span<const rt::InputLoad> loads = program.loads();
    for (std::size_t k = 0; k < loads.size(); ++k) {
      llvm::Value* address = b.CreateInBoundsGEP(f64, column(inputs, loads[k].input), index);
      llvm::LoadInst* value = b.CreateAlignedLoad(value_type, address, llvm::Align(8));
      tagged(value);
      registers[loads[k].target] = value;
    }
    for (const rt::Instruction& step : program.instructions()) {
      registers[step.target] =
          emitter.emit(step.kind, registers[step.x], registers[step.y], registers[step.z]);
    }
    const std::span<const rt::Register> outputs = program.outputs();
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      auto [group, j] = output_columns[k];
      llvm::Value* address = b.CreateInBoundsGEP(f64, column(group, j), index);
      tagged(b.CreateAlignedStore(registers[outputs[k]], address, llvm::Align(8)));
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
