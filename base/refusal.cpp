/*
 * Keeps the throw out of line, building the Refusal from its code.
 */
#include "base/refusal.hpp"

namespace vor {

void refuse(errc code) { throw Refusal(code); }

}  // namespace vor
