// The calling thread's current arena: the arena `var()` names symbols in. It is
// empty unless a model is running on the thread. A model call installs a fresh
// arena for its duration through ArenaScope, which puts the previous one back
// on every way out, so nested model calls nest their arenas.
//
//   {
//     ArenaScope scope(std::make_shared<Arena>());
//     call_model();                 // var("x") lands in the new arena
//   }                               // previous arena restored, even on throw
#pragma once

#include "graph/arena.hpp"

namespace vor::rt {

// The slot of the calling thread.
ArenaPtr& current_arena() noexcept;

class ArenaScope {
 public:
  explicit ArenaScope(ArenaPtr arena) : saved_(std::move(current_arena())) {
    current_arena() = std::move(arena);
  }
  ~ArenaScope() { current_arena() = std::move(saved_); }
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  ArenaPtr saved_;
};

}  // namespace vor::rt
