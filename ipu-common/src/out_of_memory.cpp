#include "ipu_common/out_of_memory.hpp"

#include <new>

namespace ipu_common {

void out_of_memory() {
  // A handler that returns has freed memory for a retry; there is nothing here to retry.
  if (const std::new_handler handler = std::get_new_handler()) handler();
  throw std::bad_alloc();
}

}  // namespace ipu_common
