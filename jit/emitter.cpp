/*
 * Writes the IR of one operation at the shared builder's insertion point, for a double or a vector
 * of width_ lanes. emit() picks the route: fused kinds and intrinsic rows end in intrinsic(),
 * library functions in call(), and the rest are built from arithmetic, compares and selects, with
 * no branches, so lanes are decided independently. Library functions without a vector variant are
 * unrolled lane by lane. sin_cos() keeps its two stack slots between calls, so after its first use
 * an Emitter has to stay with the function it was then building.
 */
#include "jit/emitter.hpp"

#include <llvm/IR/BasicBlock.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IntrinsicInst.h>

#include <array>
#include <format>

#include "base/refusal.hpp"

namespace vor::jit {

using lower::Kind;

llvm::Value* Emitter::emit(Kind kind, llvm::Value* x, llvm::Value* y, llvm::Value* z) {
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
  switch (kind) {
    // The four fused kinds share one intrinsic and differ in which inputs are negated; negation is
    // exact, so there is still a single rounding. With x=2, y=3, z=10: fma gives 16, fnma 4, fms
    // -4, fnms -16.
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
// Pastes the arity, then the form, into a macro name. Rows of arity 0 and custom rows expand to
// nothing, the others to a case label, so all of those labels share the block below.
#define VOR_BY_NAME(code, label, arity, comm, value, partial, hessian, rewrite, emit, form, ...) \
  VOR_BY_NAME_##arity(code, form)
      VOR_OPERATIONS(VOR_BY_NAME) {
        // Relies on Kind and Op having equal values for table rows, as kind_of in
        // lower/program.cpp does in the other direction.
        const Op op = static_cast<Op>(kind);
        std::vector<llvm::Value*> operands{x, y, z};
        // Cuts off the operands the operation does not have, which callers may pass as null.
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
    // Both compares are false for NaN and for either zero, which leaves x - x: NaN stays NaN, and
    // both zeros give +0.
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
      // Equal operands can still be zeros of opposite sign: x + y makes max(-0, +0) +0 and keeps
      // -0 for two negative zeros. Other equal values return x, since adding would double them.
      llvm::Value* equal = b_.CreateSelect(b_.CreateFCmpOEQ(x, zero()), b_.CreateFAdd(x, y), x);
      return unordered_or(x, y, b_.CreateSelect(b_.CreateFCmpOEQ(x, y), equal, larger));
    }
    case Kind::min: {
      llvm::Value* smaller = b_.CreateSelect(b_.CreateFCmpOLT(x, y), x, y);
      // The mirror of max for zeros: -((-y) - x) gives -0 if either zero is negative, and +0 for
      // two positive ones, where x + y would turn a mixed pair into +0.
      llvm::Value* equal = b_.CreateSelect(
          b_.CreateFCmpOEQ(x, zero()), b_.CreateFNeg(b_.CreateFSub(b_.CreateFNeg(y), x)), x);
      return unordered_or(x, y, b_.CreateSelect(b_.CreateFCmpOEQ(x, y), equal, smaller));
    }
    case Kind::lt: return b_.CreateSelect(b_.CreateFCmpOLT(x, y), constant(1.0), zero());
    case Kind::le: return b_.CreateSelect(b_.CreateFCmpOLE(x, y), constant(1.0), zero());
    // Either zero picks z; a NaN condition compares unequal to zero and so picks y.
    case Kind::select: return b_.CreateSelect(b_.CreateFCmpOEQ(x, zero()), z, y);
  }
#pragma GCC diagnostic pop
  // Only a value outside the enumeration gets here (an instruction's kind
  // is always one of its members).
  refuse(errc::jit_module);
}

std::pair<llvm::Value*, llvm::Value*> Emitter::sin_cos(llvm::Value* x) {
  if (sin_slot_ == nullptr) {
    // Slots in the entry block are allocated once per call of the function, even when the sincos
    // call sits in a loop, and dominate every later use. The separate builder leaves b_ where it
    // was.
    llvm::BasicBlock& entry = b_.GetInsertBlock()->getParent()->getEntryBlock();
    llvm::IRBuilder<> at(&entry, entry.getFirstInsertionPt());
    sin_slot_ = at.CreateAlloca(double_, nullptr, "sin");
    cos_slot_ = at.CreateAlloca(double_, nullptr, "cos");
  }
  llvm::FunctionCallee sincos = declare_sincos();
  auto lane = [&](llvm::Value* value) -> std::pair<llvm::Value*, llvm::Value*> {
    // Every lane and every later pair reuses these slots, so both results are loaded before
    // another call can overwrite them.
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

llvm::Value* Emitter::unordered_or(llvm::Value* x, llvm::Value* y, llvm::Value* ordered) {
  // Without this arm max(NaN, 1) would be 1, as the failed compare selects y. The product may be
  // NaN for ordered infinities too, but is selected only when an operand is NaN.
  llvm::Value* nan = b_.CreateFMul(b_.CreateFSub(x, y), zero());
  return b_.CreateSelect(b_.CreateFCmpUNO(x, y), nan, ordered);
}

llvm::Value* Emitter::intrinsic(llvm::Intrinsic::ID id, llvm::ArrayRef<llvm::Value*> args) {
  llvm::Function* f = llvm::Intrinsic::getOrInsertDeclaration(&module_, id, {type_});
  return b_.CreateCall(f, args);
}

llvm::FunctionCallee Emitter::declare(const std::string& name, llvm::Type* type, unsigned arity) {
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

llvm::FunctionCallee Emitter::declare_sincos() {
  auto* ptr = b_.getPtrTy();
  auto* signature = llvm::FunctionType::get(b_.getVoidTy(), {double_, ptr, ptr}, false);
  llvm::FunctionCallee callee =
      module_.getOrInsertFunction(opaque_name(paired_function), signature);
  auto* f = llvm::cast<llvm::Function>(callee.getCallee());
  // Unlike declare()'s functions this one returns through memory; marked as touching none, the
  // void call could be deleted and the loads would read unwritten slots.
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

llvm::Value* Emitter::call(Op op, const std::vector<llvm::Value*>& operands) {
  const std::string_view name = info(op).emit;
  const auto arity = static_cast<unsigned>(operands.size());
  if (width_ > 1 && !settings_.vector_prefix.empty() && has_vector_variant(op)) {
    // Adds one 'v' per operand: two operands and the name pow end in "vv_pow". The prefix has to
    // be the one for width_ lanes, since the signature uses type_.
    std::string vector_name =
        settings_.vector_prefix + std::string(arity, 'v') + "_" + std::string(name);
    return b_.CreateCall(declare(vector_name, type_, arity), operands);
  }
  llvm::FunctionCallee scalar = declare(opaque_name(name), double_, arity);
  if (width_ == 1) return b_.CreateCall(scalar, operands);
  // Every lane is overwritten below, so no poison remains in the result.
  llvm::Value* result = llvm::PoisonValue::get(type_);
  for (std::uint32_t lane = 0; lane < width_; ++lane) {
    std::vector<llvm::Value*> lanes;
    for (llvm::Value* operand : operands) lanes.push_back(b_.CreateExtractElement(operand, lane));
    result = b_.CreateInsertElement(result, b_.CreateCall(scalar, lanes), lane);
  }
  return result;
}

}  // namespace vor::jit
