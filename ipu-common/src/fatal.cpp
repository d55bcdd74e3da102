/*
 * Prints "internal error: where: what" as one line on stderr, flushes it and aborts; the %.*s
 * precisions let views that lack a terminating null print.
 */
#include "ipu_common/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace ipu_common {

void fatal(std::string_view where, std::string_view what) {
  std::fprintf(stderr, "internal error: %.*s: %.*s\n", static_cast<int>(where.size()), where.data(),
               static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace ipu_common
