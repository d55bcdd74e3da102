/*
 * Builds the debug spellings of the three cause records, and picks an ElfError's text: Tool and
 * Link return their own string, and every other kind returns one shared empty string.
 */
#include "ipu_elf/error.hpp"

#include <fmt/format.h>

#include "ipu_common/text.hpp"

namespace ipu_elf {

std::string IoError::debug_string() const {
  return fmt::format("IoError {{ context: {}, code: {}, message: {} }}", ipu_common::debug_string(context), code,
                     ipu_common::debug_string(cause().description()));
}

std::string ObjectError::debug_string() const {
  return fmt::format("ObjectError({})", ipu_common::debug_string(message));
}

std::string JsonError::debug_string() const { return fmt::format("JsonError({})", ipu_common::debug_string(message)); }

const std::string& ElfError::text() const {
  // Static, so that the reference returned for kinds without text stays valid after the call.
  static const std::string empty;
  if (const auto* t = payload_if<Kind::Tool>()) return *t;
  if (const auto* t = payload_if<Kind::Link>()) return *t;
  return empty;
}

}  // namespace ipu_elf
