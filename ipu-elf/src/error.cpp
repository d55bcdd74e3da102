#include "ipu_elf/error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "ipu_common/text.hpp"

namespace ipu_elf {

std::string IoError::to_string() const {
  return fmt::format("{}: {} (os error {})", context, std::strerror(code), code);
}

std::string IoError::debug_string() const {
  return fmt::format("IoError {{ context: {}, code: {}, message: {} }}", ipu_common::debug_string(context), code,
                     ipu_common::debug_string(std::strerror(code)));
}

std::string ObjectError::debug_string() const {
  return fmt::format("ObjectError({})", ipu_common::debug_string(message));
}

std::string JsonError::debug_string() const {
  return fmt::format("JsonError({})", ipu_common::debug_string(message));
}

ElfError::Kind ElfError::kind() const {
  if (std::holds_alternative<IoError>(payload_)) return Kind::Io;
  if (std::holds_alternative<ObjectError>(payload_)) return Kind::Object;
  if (std::holds_alternative<JsonError>(payload_)) return Kind::Json;
  return std::get<Text>(payload_).kind;
}

const std::string& ElfError::text() const {
  static const std::string empty;
  if (const auto* t = std::get_if<Text>(&payload_)) return t->text;
  return empty;
}

std::string ElfError::to_string() const {
  switch (kind()) {
    case Kind::Io: return "I/O error: " + io_cause()->to_string();
    case Kind::Object: return "object error: " + object_cause()->to_string();
    case Kind::Json: return "JSON error: " + json_cause()->to_string();
    case Kind::Tool: return "tool failed: " + text();
    case Kind::Link: return "link error: " + text();
  }
  return {};
}

std::string ElfError::debug_string() const {
  switch (kind()) {
    case Kind::Io: return "Io(" + io_cause()->debug_string() + ")";
    case Kind::Object: return "Object(" + object_cause()->debug_string() + ")";
    case Kind::Json: return "Json(" + json_cause()->debug_string() + ")";
    case Kind::Tool: return "Tool(" + ipu_common::debug_string(text()) + ")";
    case Kind::Link: return "Link(" + ipu_common::debug_string(text()) + ")";
  }
  return {};
}

}  // namespace ipu_elf
