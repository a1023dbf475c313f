/*
 * Raises error codes as PyError exceptions; control never returns from refuse.
 */
#include "graph/error.hpp"

namespace vor::py {

void refuse(errc code) { throw PyError(code); }

}  // namespace vor::py
