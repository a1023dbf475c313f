// Format 3 archives: the layout before Hessian plans were sized by their
// outputs' supports. A format 3 plan holds one partial per symbol and a
// colouring of every symbol's column; reading converts it into the support
// layout (derive/hessian_plan.hpp) without changing a node or a cell, so a
// format 3 file evaluates to the same bits as before and verifies as before.
//
// Only reading: this build writes format 4.
//
//   if (header.format == 3) return read_format3(header, reader);  // validated
#pragma once

#include <expected>

#include "archive/payload_reader.hpp"
#include "archive/saved_equation.hpp"

namespace vor::rt {

inline constexpr std::uint32_t archive_format3 = 3;

// A format 3 Hessian plan: |partial| = |color| = S.
struct HessianPlan3 {
  NodeId value = no_node;
  std::vector<NodeId> partial;
  std::vector<NodeId> compressed;
  Coloring coloring;
  NodeId zero = no_node;
};

// The format 3 record: SavedEquation with format 3 Hessian plans.
struct SavedEquation3 {
  std::vector<std::string> symbols;
  std::vector<Node> nodes;
  std::vector<NodeId> roots;
  JacobianPlan jacobian;
  std::vector<HessianPlan3> hessians;
  HvpPlan hvp;
  ProductPlan vjp;
  ProductPlan jvp;
  jit::Options options;
  std::uint32_t model_nodes = 0;
  std::vector<KernelObject> objects;
};

// The rest of a format 3 payload after its label table (installed in `in`),
// decoded, checked (the format 3 rule 7 on its plans, then every rule of
// archive/validate.hpp on the converted record) and converted.
std::expected<SavedEquation, error> read_format3(const FileHeader& header, PayloadReader& in);

// The support layout of a format 3 plan whose colouring keeps its contract
// over `symbols` columns.
HessianPlan from_format3(HessianPlan3 plan);

}  // namespace vor::rt

namespace vor::rt::schema {

template <>
struct Description<HessianPlan3> {
  using P = HessianPlan3;
  static constexpr std::tuple fields{Field{"value", &P::value},
                                     Field{"partial", &P::partial},
                                     Field{"compressed", &P::compressed},
                                     Field{"coloring", &P::coloring},
                                     Field{"zero", &P::zero}};
};

template <>
struct Description<SavedEquation3> {
  using S = SavedEquation3;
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

// The `schema` value of format 3 files.
constexpr std::uint32_t schema_hash3() {
  return schema::schema_hash_of<FileHeader, SavedEquation3>();
}
static_assert(schema_hash3() == 0x888E6453u, "the format 3 layout is fixed");

}  // namespace vor::rt
