// SavedEquation: what an archive file holds about an equation, and the field
// descriptions of every record in it (and of the container's header, which
// only the schema hash reads). The payload of a file is the operation-label
// table followed by one encoded SavedEquation (archive/archive.hpp).
//
//   SavedEquation saved = saved_equation(arena, roots, jacobian, hessians, options, model_nodes);
//   std::vector<std::byte> bytes;
//   bytes.reserve(schema::encoded_size(saved));
//   schema::encode(bytes, saved);
//
// Node ids in every plan are ids of `nodes`. A record read from a file is
// trusted only after validation (archive/validate.hpp).
//
// The descriptions are the file format: any change to a name, an order, a
// width or a nesting below changes schema_hash(), and files written before
// are then refused as bad_archive. Change them together with the golden
// files (tests/update_golden.py).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "archive/kernel_object.hpp"
#include "archive/schema.hpp"
#include "base/node.hpp"
#include "derive/derive.hpp"
#include "derive/hessian_plan.hpp"
#include "derive/jacobian_plan.hpp"
#include "eval/options.hpp"
#include "eval/want.hpp"
#include "vor/container.hpp"

namespace vor::rt {

struct SavedEquation {
  std::vector<std::string> symbols;  // ascending bytewise
  std::vector<Node> nodes;           // the model's nodes, then the plans' nodes
  std::vector<NodeId> roots;         // the outputs, in output order
  JacobianPlan jacobian;
  std::vector<HessianPlan> hessians;  // one per output, or none
  HvpPlan hvp;                        // written absent: value no_node, no entries
  ProductPlan vjp;                    // written absent
  ProductPlan jvp;                    // written absent
  jit::Options options;               // cache_dir and device are not stored
  std::uint32_t model_nodes = 0;      // how many of `nodes` the model made
  std::vector<KernelObject> objects;  // written empty
};

}  // namespace vor::rt

namespace vor::rt::schema {

template <>
struct Description<rt::FileHeader> {  // its magic is the container's, not described
  using H = rt::FileHeader;
  static constexpr std::tuple fields{Field{"format", &H::format},
                                     Field{"schema", &H::schema},
                                     Field{"scalar_size", &H::scalar_size},
                                     Field{"scalar_kind", &H::scalar_kind},
                                     Field{"model_nodes", &H::model_nodes},
                                     Field{"model_digest", &H::model_digest},
                                     Field{"payload_crc", &H::payload_crc}};
};

template <>
struct Description<Node> {  // 25 bytes
  static constexpr std::tuple fields{Field{"op", &Node::op},
                                     Field{"a", &Node::a},
                                     Field{"b", &Node::b},
                                     Field{"c", &Node::c},
                                     Field{"value", &Node::value},
                                     Field{"slot", &Node::slot}};
};

template <>
struct Description<SparsePattern> {
  using P = SparsePattern;
  static constexpr std::tuple fields{
      Field{"rowptr", &P::rowptr}, Field{"col", &P::col}, Field{"columns", &P::columns}};
};

template <>
struct Description<JacobianPlan> {
  using P = JacobianPlan;
  static constexpr std::tuple fields{Field{"value", &P::value},
                                     Field{"partial", &P::partial},
                                     Field{"pattern", &P::pattern},
                                     Field{"zero", &P::zero}};
};

template <>
struct Description<Coloring> {
  using C = Coloring;
  static constexpr std::tuple fields{
      Field{"color", &C::color}, Field{"scatter", &C::scatter}, Field{"cell", &C::cell}};
};

// Format 4: a plan over its output's support (archive/format3.hpp keeps the
// format 3 layout, one partial and colouring column per symbol).
template <>
struct Description<HessianPlan> {
  using P = HessianPlan;
  static constexpr std::tuple fields{Field{"value", &P::value},
                                     Field{"support", &P::support},
                                     Field{"partial", &P::partial},
                                     Field{"compressed", &P::compressed},
                                     Field{"coloring", &P::coloring},
                                     Field{"zero", &P::zero}};
};

template <>
struct Description<HvpPlan> {
  using P = HvpPlan;
  static constexpr std::tuple fields{
      Field{"value", &P::value}, Field{"partial", &P::partial}, Field{"product", &P::product}};
};

template <>
struct Description<ProductPlan> {
  using P = ProductPlan;
  static constexpr std::tuple fields{Field{"value", &P::value}, Field{"product", &P::product}};
};

template <>
struct Description<jit::Lanes> {
  static constexpr std::tuple fields{Field{"width_", &jit::Lanes::width_}};
};

template <>
struct Description<jit::Codegen> {
  using C = jit::Codegen;
  static constexpr std::tuple fields{Field{"lanes", &C::lanes},
                                     Field{"opt_level", &C::opt_level},
                                     Field{"codegen_level", &C::codegen_level},
                                     Field{"slp", &C::slp},
                                     Field{"loop_vectorize", &C::loop_vectorize},
                                     Field{"veclib", &C::veclib},
                                     Field{"contract", &C::contract}};
};

template <>
struct Description<jit::Options> {  // 37 bytes; cache_dir and device stay out
  using O = jit::Options;
  static constexpr std::tuple fields{Field{"backend", &O::backend},
                                     Field{"points", &O::points},
                                     Field{"codegen", &O::codegen},
                                     Field{"warm_points", &O::warm_points},
                                     Field{"hot_points", &O::hot_points},
                                     Field{"time_passes", &O::time_passes},
                                     Field{"retain_object", &O::retain_object}};
};

template <>
struct Description<rt::KernelObject> {
  using K = rt::KernelObject;
  static constexpr std::tuple fields{Field{"want", &K::want},
                                     Field{"symbol", &K::symbol},
                                     Field{"host", &K::host},
                                     Field{"digest", &K::digest},
                                     Field{"codegen", &K::codegen},
                                     Field{"code", &K::code}};
};

template <>
struct Description<rt::SavedEquation> {
  using S = rt::SavedEquation;
  static constexpr std::tuple fields{Field{"symbols", &S::symbols},
                                     Field{"nodes", &S::nodes},
                                     Field{"roots", &S::roots},
                                     Field{"jacobian", &S::jacobian},
                                     Field{"hessians", &S::hessians},
                                     Field{"hvp", &S::hvp},
                                     Field{"vjp", &S::vjp},
                                     Field{"jvp", &S::jvp},
                                     Field{"options", &S::options},
                                     Field{"model_nodes", &S::model_nodes},
                                     Field{"objects", &S::objects}};
};

}  // namespace vor::rt::schema

namespace vor::rt {

// The `schema` value of this build's files: the header's description, then
// the payload record's.
constexpr std::uint32_t schema_hash() {
  return schema::schema_hash_of<FileHeader, SavedEquation>();
}

}  // namespace vor::rt
