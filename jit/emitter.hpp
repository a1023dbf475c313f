// The per-operation emitter: the IR of one instruction kind, on one point
// (double) or on `width` lanes (<width x double>), as codegen.cpp's
// segments, loops and bodies ask for it. How each kind becomes IR is the
// operation table's emit column (base/ops.hpp): a C library function called
// by its opaque name (one call per lane, or a vector variant of the vector
// library where the settings name one), an LLVM intrinsic with the same
// bits, or custom IR written in emitter.cpp, which mirrors graph/scalar.hpp
// rule for rule; the fused kinds are written there too.
//
//   Emitter emitter(module, builder, settings, 4);   // <4 x double> values
//   llvm::Value* sum = emitter.emit(Kind::add, x, y, nullptr);
#pragma once

#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/Module.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "jit/codegen.hpp"

namespace vor::jit {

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
  llvm::Value* emit(lower::Kind kind, llvm::Value* x, llvm::Value* y, llvm::Value* z);

  llvm::Constant* constant(double value) { return llvm::ConstantFP::get(type_, value); }

  // Whether sin and cos of one value may be one sincos call: where each
  // lane calls the C library (no vector variant in use at this width).
  bool pairs() const { return width_ == 1 || settings_.vector_prefix.empty(); }

  // sin(x) and cos(x) by one C library sincos call per lane: the same bits
  // as the separate calls (kernel_test checks it for the C library the
  // process links). The results come back through two stack slots of the
  // function, made once in its entry block.
  std::pair<llvm::Value*, llvm::Value*> sin_cos(llvm::Value* x);

 private:
  llvm::Constant* zero() { return constant(0.0); }

  // The rule's NaN arm: (x != x || y != y) ? (x - y) * 0 : ordered.
  llvm::Value* unordered_or(llvm::Value* x, llvm::Value* y, llvm::Value* ordered);

  llvm::Value* intrinsic(llvm::Intrinsic::ID id, llvm::ArrayRef<llvm::Value*> args);

  llvm::FunctionCallee declare(const std::string& name, llvm::Type* type, unsigned arity);

  // void sincos(double x, double* sin, double* cos): writes its two slots,
  // touches nothing else.
  llvm::FunctionCallee declare_sincos();

  // A C library function: one vector call where the vector library has the
  // function at this width, else one C library call per lane.
  llvm::Value* call(Op op, const std::vector<llvm::Value*>& operands);

  llvm::Module& module_;
  llvm::IRBuilder<>& b_;
  const EmitSettings& settings_;
  std::uint32_t width_;
  llvm::Type* double_;
  llvm::Type* type_;
  llvm::AllocaInst* sin_slot_ = nullptr;  // sin_cos's slots, once made
  llvm::AllocaInst* cos_slot_ = nullptr;
};

}  // namespace vor::jit
