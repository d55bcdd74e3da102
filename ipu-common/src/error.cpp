/*
 * Fills a display template with one text or one unsigned number, reading the template at run time
 * as an fmt format string.
 */
#include "ipu_common/error.hpp"

#include <fmt/format.h>

namespace ipu_common::detail {

std::string fill_display(std::string_view display, std::string_view text) {
  return fmt::format(fmt::runtime(display), text);
}

std::string fill_display(std::string_view display, uint64_t value) { return fmt::format(fmt::runtime(display), value); }

}  // namespace ipu_common::detail
