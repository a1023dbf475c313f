#include "jit/codegen.hpp"

#include <array>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include <llvm/IR/BasicBlock.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/MDBuilder.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>

namespace vor::jit {
namespace {

using rt::Kind;

template <auto function>
LibmFunction address_of() {
  return reinterpret_cast<LibmFunction>(function);
}

using Unary = double (*)(double);
using Binary = double (*)(double, double);

// The C library functions the interpreter's rules call, by kind: index is
// the kind's code. Unnamed kinds are emitted as instructions.
struct Elementary {
  Kind kind;
  LibmEntry entry;
  unsigned arity;
};
const std::array<Elementary, 20> elementary{{
    {Kind::sin, {"sin", address_of<static_cast<Unary>(&::sin)>()}, 1},
    {Kind::cos, {"cos", address_of<static_cast<Unary>(&::cos)>()}, 1},
    {Kind::exp, {"exp", address_of<static_cast<Unary>(&::exp)>()}, 1},
    {Kind::tan, {"tan", address_of<static_cast<Unary>(&::tan)>()}, 1},
    {Kind::log, {"log", address_of<static_cast<Unary>(&::log)>()}, 1},
    {Kind::log10, {"log10", address_of<static_cast<Unary>(&::log10)>()}, 1},
    {Kind::cbrt, {"cbrt", address_of<static_cast<Unary>(&::cbrt)>()}, 1},
    {Kind::asin, {"asin", address_of<static_cast<Unary>(&::asin)>()}, 1},
    {Kind::acos, {"acos", address_of<static_cast<Unary>(&::acos)>()}, 1},
    {Kind::atan, {"atan", address_of<static_cast<Unary>(&::atan)>()}, 1},
    {Kind::sinh, {"sinh", address_of<static_cast<Unary>(&::sinh)>()}, 1},
    {Kind::cosh, {"cosh", address_of<static_cast<Unary>(&::cosh)>()}, 1},
    {Kind::tanh, {"tanh", address_of<static_cast<Unary>(&::tanh)>()}, 1},
    {Kind::asinh, {"asinh", address_of<static_cast<Unary>(&::asinh)>()}, 1},
    {Kind::acosh, {"acosh", address_of<static_cast<Unary>(&::acosh)>()}, 1},
    {Kind::atanh, {"atanh", address_of<static_cast<Unary>(&::atanh)>()}, 1},
    {Kind::erf, {"erf", address_of<static_cast<Unary>(&::erf)>()}, 1},
    {Kind::pow, {"pow", address_of<static_cast<Binary>(&::pow)>()}, 2},
    {Kind::atan2, {"atan2", address_of<static_cast<Binary>(&::atan2)>()}, 2},
    {Kind::hypot, {"hypot", address_of<static_cast<Binary>(&::hypot)>()}, 2},
}};

const std::array<LibmEntry, elementary.size()> entries = [] {
  std::array<LibmEntry, elementary.size()> table;
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = elementary[i].entry;
  return table;
}();

class Emitter {
 public:
  Emitter(llvm::Module& module, llvm::IRBuilder<>& b, const EmitSettings& settings)
      : module_(module), b_(b), settings_(settings), double_(b.getDoubleTy()) {}

  // The one place that says how each kind becomes IR; mirrors graph/scalar.hpp
  // and eval/interpret.hpp rule for rule.
  llvm::Value* emit(Kind kind, llvm::Value* x, llvm::Value* y, llvm::Value* z) {
    switch (kind) {
      case Kind::neg: return b_.CreateFNeg(x);
      case Kind::abs: return intrinsic(llvm::Intrinsic::fabs, {x});
      case Kind::sign: {
        // x > 0 ? 1 : (x < 0 ? -1 : x - x)
        llvm::Value* inner = b_.CreateSelect(b_.CreateFCmpOLT(x, zero()), constant(-1.0),
                                             b_.CreateFSub(x, x));
        return b_.CreateSelect(b_.CreateFCmpOGT(x, zero()), constant(1.0), inner);
      }
      case Kind::sqrt: return intrinsic(llvm::Intrinsic::sqrt, {x});
      case Kind::sin: case Kind::cos: case Kind::exp: case Kind::tan: case Kind::log:
      case Kind::log10: case Kind::cbrt: case Kind::asin: case Kind::acos: case Kind::atan:
      case Kind::sinh: case Kind::cosh: case Kind::tanh: case Kind::asinh: case Kind::acosh:
      case Kind::atanh: case Kind::erf:
        return call(kind, {x});
      case Kind::pow: case Kind::atan2: case Kind::hypot: return call(kind, {x, y});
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
        llvm::Value* equal = b_.CreateSelect(b_.CreateFCmpOEQ(x, zero()),
                                             b_.CreateFNeg(b_.CreateFSub(b_.CreateFNeg(y), x)), x);
        return unordered_or(x, y, b_.CreateSelect(b_.CreateFCmpOEQ(x, y), equal, smaller));
      }
      case Kind::lt: return b_.CreateSelect(b_.CreateFCmpOLT(x, y), constant(1.0), zero());
      case Kind::le: return b_.CreateSelect(b_.CreateFCmpOLE(x, y), constant(1.0), zero());
      case Kind::select: return b_.CreateSelect(b_.CreateFCmpOEQ(x, zero()), z, y);
      case Kind::fma: return intrinsic(llvm::Intrinsic::fma, {y, x, z});
      case Kind::fnma: return intrinsic(llvm::Intrinsic::fma, {y, b_.CreateFNeg(x), z});
    }
    return nullptr;
  }

 private:
  llvm::Constant* constant(double value) { return llvm::ConstantFP::get(double_, value); }
  llvm::Constant* zero() { return constant(0.0); }

  // The rule's NaN arm: (x != x || y != y) ? (x - y) * 0 : ordered.
  llvm::Value* unordered_or(llvm::Value* x, llvm::Value* y, llvm::Value* ordered) {
    llvm::Value* nan = b_.CreateFMul(b_.CreateFSub(x, y), zero());
    return b_.CreateSelect(b_.CreateFCmpUNO(x, y), nan, ordered);
  }

  llvm::Value* intrinsic(llvm::Intrinsic::ID id, std::initializer_list<llvm::Value*> args) {
    llvm::Function* f = llvm::Intrinsic::getOrInsertDeclaration(&module_, id, {double_});
    return b_.CreateCall(f, llvm::ArrayRef<llvm::Value*>(args.begin(), args.size()));
  }

  llvm::Value* call(Kind kind, std::initializer_list<llvm::Value*> args) {
    const Elementary* found = nullptr;
    for (const Elementary& e : elementary) {
      if (e.kind == kind) found = &e;
    }
    std::string name(found->entry.name);
    if (!settings_.standard_names) name = std::string(opaque_prefix) + name;
    std::vector<llvm::Type*> params(found->arity, double_);
    auto* type = llvm::FunctionType::get(double_, params, false);
    llvm::FunctionCallee callee = module_.getOrInsertFunction(name, type);
    auto* f = llvm::cast<llvm::Function>(callee.getCallee());
    // Pure: the project builds without errno from math functions, and the
    // interpreter treats them as pure too.
    f->setDoesNotAccessMemory();
    f->setDoesNotThrow();
    f->setWillReturn();
    f->addFnAttr(llvm::Attribute::NoSync);
    f->addFnAttr(llvm::Attribute::NoFree);
    llvm::CallInst* call = b_.CreateCall(callee, llvm::ArrayRef<llvm::Value*>(args.begin(), args.size()));
    call->setDoesNotAccessMemory();
    return call;
  }

  llvm::Module& module_;
  llvm::IRBuilder<>& b_;
  const EmitSettings& settings_;
  llvm::Type* double_;
};

}  // namespace

std::span<const LibmEntry> libm_entries() { return entries; }

std::unique_ptr<llvm::Module> emit_module(llvm::LLVMContext& context, const rt::Program& program,
                                          const EmitSettings& settings) {
  auto module = std::make_unique<llvm::Module>("vor", context);
  llvm::IRBuilder<> b(context);
  llvm::Type* f64 = b.getDoubleTy();
  llvm::Type* ptr = b.getPtrTy();
  llvm::Type* i64 = b.getInt64Ty();
  auto* type = llvm::FunctionType::get(b.getVoidTy(), {ptr, ptr, ptr, ptr, i64}, false);
  auto* function = llvm::Function::Create(type, llvm::Function::ExternalLinkage,
                                          std::string(kernel_symbol), module.get());
  function->setDoesNotThrow();
  function->addFnAttr(llvm::Attribute::NoUnwind);
  function->addFnAttr(llvm::Attribute::NoRecurse);
  for (unsigned i = 0; i < 4; ++i) function->addParamAttr(i, llvm::Attribute::NoCapture);
  llvm::Argument* inputs = function->getArg(0);
  std::array<llvm::Argument*, 3> groups{function->getArg(1), function->getArg(2),
                                        function->getArg(3)};
  llvm::Argument* n = function->getArg(4);

  auto* entry = llvm::BasicBlock::Create(context, "entry", function);
  auto* loop = llvm::BasicBlock::Create(context, "point", function);
  auto* exit = llvm::BasicBlock::Create(context, "exit", function);

  // Column pointers, read once: the loop reads and writes only columns.
  b.SetInsertPoint(entry);
  auto column = [&](llvm::Value* array, std::uint64_t index) {
    llvm::Value* slot = b.CreateConstInBoundsGEP1_64(ptr, array, index);
    return b.CreateLoad(ptr, slot);
  };
  std::vector<llvm::Value*> input_columns;
  for (const rt::InputLoad& load : program.loads()) {
    input_columns.push_back(column(inputs, load.input));
  }
  std::vector<llvm::Value*> output_columns;
  for (std::size_t g = 0; g < 3; ++g) {
    for (std::uint64_t j = 0; j < program.group_sizes()[g]; ++j) {
      output_columns.push_back(column(groups[g], j));
    }
  }
  b.CreateCondBr(b.CreateICmpEQ(n, b.getInt64(0)), exit, loop);

  // One point per iteration.
  b.SetInsertPoint(loop);
  llvm::PHINode* i = b.CreatePHI(i64, 2, "i");
  i->addIncoming(b.getInt64(0), entry);
  llvm::MDNode* access_group = llvm::MDNode::getDistinct(context, {});
  auto tagged = [&](llvm::Instruction* access) {
    access->setMetadata(llvm::LLVMContext::MD_access_group, access_group);
  };

  std::vector<llvm::Value*> registers(program.register_count() + 1, nullptr);
  const std::span<const double> constants = program.constants();
  for (std::size_t k = 0; k < constants.size(); ++k) {
    registers[program.constant_base() + k] = llvm::ConstantFP::get(f64, constants[k]);
  }
  const std::span<const rt::InputLoad> loads = program.loads();
  for (std::size_t k = 0; k < loads.size(); ++k) {
    llvm::Value* address = b.CreateInBoundsGEP(f64, input_columns[k], i);
    llvm::LoadInst* value = b.CreateLoad(f64, address);
    tagged(value);
    registers[loads[k].target] = value;
  }
  Emitter emitter(*module, b, settings);
  for (const rt::Instruction& step : program.instructions()) {
    registers[step.target] =
        emitter.emit(step.kind, registers[step.x], registers[step.y], registers[step.z]);
  }
  const std::span<const rt::Register> outputs = program.outputs();
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    llvm::Value* address = b.CreateInBoundsGEP(f64, output_columns[k], i);
    tagged(b.CreateStore(registers[outputs[k]], address));
  }
  llvm::Value* next = b.CreateNUWAdd(i, b.getInt64(1));
  i->addIncoming(next, loop);
  llvm::BranchInst* back = b.CreateCondBr(b.CreateICmpEQ(next, n), exit, loop);

  // Loop metadata: accesses of different points are independent; the
  // vectoriser's switch and width.
  llvm::SmallVector<llvm::Metadata*, 4> properties{nullptr};
  properties.push_back(llvm::MDNode::get(
      context, {llvm::MDString::get(context, "llvm.loop.parallel_accesses"), access_group}));
  auto flag = [&](const char* name, llvm::Metadata* value) {
    properties.push_back(llvm::MDNode::get(context, {llvm::MDString::get(context, name), value}));
  };
  auto bool_md = [&](bool value) {
    return llvm::ConstantAsMetadata::get(b.getInt1(value));
  };
  flag("llvm.loop.vectorize.enable", bool_md(settings.vectorize && settings.lanes != 1));
  if (settings.vectorize && settings.lanes > 1) {
    flag("llvm.loop.vectorize.width", llvm::ConstantAsMetadata::get(b.getInt32(settings.lanes)));
  }
  llvm::MDNode* loop_id = llvm::MDNode::getDistinct(context, properties);
  loop_id->replaceOperandWith(0, loop_id);
  back->setMetadata(llvm::LLVMContext::MD_loop, loop_id);

  b.SetInsertPoint(exit);
  b.CreateRetVoid();
  return module;
}

}  // namespace vor::jit
