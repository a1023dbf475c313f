// The code generator behind the COMPILE and ADAPT back ends: a Program in, a
// linked kernel out, through LLVM's ORC JIT (LLJIT) in this process.
//
//   rt::install_compiler(&jit::compile_kernel);                 // once, at start-up
//   rt::Kernel kernel = jit::compile_kernel(program, options, Level::O2);
//   kernel.entry(inputs, values, firsts, seconds, n);           // any thread, no lock
//
// Steps: emit the module (jit/codegen.hpp), verify it, run the IR pipeline at
// `level` with the options' vectoriser switches and vector library, generate
// an object at `codegen_level` for the host CPU, and link it into its own
// JITDylib, which lives as long as the Kernel's `code` (the last reference
// removes it). With `cache_dir` set, the object is first looked up on disk
// and written there after compiling (jit/cache.hpp).
//
// Options:
//   opt_level      the level asked for by the caller (`level`): the IR pipeline
//                  (at most O1 for programs split into segments, jit/codegen.hpp;
//                  EarlyCSE alone in the fast tier)
//   codegen_level  the code generator's level (its lowest in the fast tier:
//                  split programs of more than fast_straight_items straight
//                  items)
//   lanes          points per vector chunk (jit/codegen.hpp); 1 runs one
//                  point at a time; None: the host's vector width in doubles
//                  (the evaluation plan states 1 when `points` is below 8).
//                  Split programs run scalar code in blocks of this many
//                  points, or of the host's vector width when it is 1
//                  (their loops then run whole blocks as vectors)
//   slp, loop_vectorize   LLVM's SLP and loop vectorisers in the IR pipeline
//                  (off by default; the chunks are vectors already)
//   veclib         NONE: the C library, bit for bit as the interpreter.
//                  LIBMVEC: glibc's vector variants (libmvec) for every
//                  elementary function but erf, at 2, 4 (AVX2) or 8 (AVX-512)
//                  lanes. AUTO: LIBMVEC on processors with AVX2, else NONE.
//   time_passes    prints LLVM's pass timings to standard error, and a line
//                  with the time of each stage (IR emission, verification,
//                  IR passes, code generation, linking)
//   retain_object  keeps the object code in Kernel::object
//   cache_dir      the object cache directory
// Compilations run one at a time (a process-wide mutex); each has its own
// LLVM context and target machine.
#pragma once

#include <string>

#include "eval/compiled.hpp"
#include "eval/options.hpp"
#include "jit/codegen.hpp"

namespace vor::jit {

// Throws Refusal: jit_target (no target for this host), jit_verify (the module
// does not verify), jit_module (code generation failed), jit_object (linking
// failed), jit_lookup (the entry symbol is missing).
rt::Kernel compile_kernel(const lower::Program& program, const Options& options, Level level);
// The same with programs of more than `split_items` items split into
// segments (jit/codegen.hpp; 0: never split) of at most that many items,
// runs of at least `loop_items` repeating items made loops (0: none), and
// split programs with more than `fast_items` straight items compiled in the
// fast tier (jit/codegen.hpp, fast_straight_items), and, with
// `exact_repetitions` above 1, loops at one point that run that many
// repetitions at once calling the C library per lane, so bit for bit,
// whatever the vector library (0: as the options say). Tests use it to split
// small programs and to check the vector steps of loops; the object cache is
// used only with the defaults.
rt::Kernel compile_kernel(const lower::Program& program,
                          const Options& options,
                          Level level,
                          std::size_t split_items,
                          std::size_t loop_items = lower::default_loop_items,
                          std::size_t fast_items = fast_straight_items,
                          std::uint32_t exact_repetitions = 0);

// The vector library `veclib` means on this host: AUTO resolved.
VecLib resolved_veclib(VecLib veclib);

// The host description that keys cached objects: triple, CPU name and
// features, LLVM version.
const std::string& host_description();

}  // namespace vor::jit
