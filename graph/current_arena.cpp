/*
 * Keeps one arena pointer per thread, empty until something assigns it.
 */
#include "graph/current_arena.hpp"

namespace vor::rt {

ArenaPtr& current_arena() noexcept {
  thread_local ArenaPtr slot;
  return slot;
}

}  // namespace vor::rt
