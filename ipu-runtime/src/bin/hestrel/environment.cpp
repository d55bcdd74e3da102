#include "hestrel/environment.hpp"

#include <cstdlib>

namespace ipu_runtime::hestrel {

bool valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t extra = 0;
    uint32_t code = 0;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    constexpr uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < smallest[extra] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
    i += extra + 1;
  }
  return true;
}

Environment Environment::process() {
  return Environment([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

std::optional<std::string> Environment::text(const std::string& name) const {
  std::optional<std::string> value = lookup_(name);
  if (value && !valid_utf8(*value)) return std::nullopt;
  return value;
}

Result<uint16_t> Environment::env_u16(const std::string& name, uint16_t default_value) const {
  const std::optional<std::string> value = text(name);
  if (!value) return default_value;
  const auto number = parse_unsigned<uint16_t>(*value);
  if (!number) return fail(name + " must be a u16");
  return *number;
}

Result<std::string> Environment::required_env(const std::string& name) const {
  std::optional<std::string> value = text(name);
  if (!value) return fail(name + " is required");
  return std::move(*value);
}

}  // namespace ipu_runtime::hestrel
