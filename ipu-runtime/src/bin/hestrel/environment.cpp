/*
 * Every read goes through the one injected lookup, so tests can pass a map instead of the process
 * environment; numbers and required values both pass through text and its UTF-8 check.
 */
#include "hestrel/environment.hpp"

#include <cstdlib>

#include "ipu_common/text.hpp"

namespace ipu_runtime::hestrel {

Environment Environment::process() {
  return Environment([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

std::optional<std::string> Environment::text(const std::string& name) const {
  std::optional<std::string> value = lookup_(name);
  // Invalid UTF-8 is treated exactly as unset: env_u16 then falls back to its default, and
  // required_env reports the variable as required.
  if (value && !ipu_common::valid_utf8(*value)) return std::nullopt;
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
