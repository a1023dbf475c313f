// Validation of a decoded archive: the rules a SavedEquation must satisfy
// before an arena and an evaluation plan are rebuilt from it. Decoding has
// already checked every length against the bytes present and mapped every
// node's op byte to an operation; validation checks what the values mean.
//
// The rules, in the order they are checked (tests: archive_test.cpp,
// ArchiveValidation, rows named rule_N). N nodes, S symbols, R roots; none is
// 0xFFFFFFFF in a u32 field and SIZE_MAX in a u64 entry.
//   rule 1   header against payload: equal model_nodes, at most N, and the
//            header's model_digest is the digest of the payload's model
//   rule 2   symbols strictly ascending, bytewise (a proper prefix first)
//   rule 3   nodes: fewer than 0xFFFFFFFF of them; operands per arity below
//            their user and none beyond the arity; a var's slot below S, a
//            seed's below S + R; add, mul, hypot, max, min with a <= b
//   rule 4   exactly one var node per symbol
//   rule 5   at least one root, every root below N
//   rule 6   the Jacobian plan: value equals the roots; partial, zero below N;
//            rowptr R + 1 entries from 0 to |col|, never decreasing; columns S;
//            |col| = |partial|; per row col below S and strictly ascending
//   rule 7   the Hessian plans: none, or one per root whose value is that
//            root; zero, partial, compressed below N; the support strictly
//            ascending and below S; |partial| = |color| = s = |support|;
//            the colouring keeps its contract: |scatter| = |cell| = K*s, color
//            below K, scatter none or a column of that colour, cell none
//            exactly where scatter is, the others 0 .. |compressed|-1 once each
//   rule 8   hvp absent (value none, no entries) or complete, ids below N
//   rule 9   vjp absent (no entries) or R values, S products, ids below N
//   rule 10  jvp absent (no entries) or R values, R products, ids below N
//   rule 11  every kernel object's want is a Want
//   rule 12  no root, Jacobian or Hessian node depends on a seed node: the
//            programs built from them have no seed inputs to read
//   rule 13  the options' backend, levels and vector library are members of
//            their enumerations (decoding reads enum bytes unchecked)
//
// Rules 5 (at least one root), 6 and 7 (values equal the roots; the full
// colouring contract), 12 and 13 go beyond what decoding needs: without them
// a crafted file could make an evaluation read outside its columns, give an
// equation without outputs, or options that Python cannot show.
//
//   if (int rule = broken_rule(header, saved); rule != 0) return archive_corrupt;
#pragma once

#include "archive/saved_equation.hpp"

namespace vor::rt {

// The number of the first rule `saved` breaks, 0 when it keeps them all.
int broken_rule(const FileHeader& header, const SavedEquation& saved);

// The contract of a Coloring of n columns with m used cells (rule 7).
bool coloring_holds(const Coloring& coloring, std::size_t n, std::size_t m);

}  // namespace vor::rt
