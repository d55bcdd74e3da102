#pragma once
// How the program reads its environment: a variable read as text must be valid UTF-8, one read by
// presence is taken with any bytes, and numbers follow one strict rule (an unsigned decimal, an
// optional "+", nothing else, within the type's range).

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ipu_common/checked.hpp"
#include "ipu_runtime/error.hpp"

namespace ipu_runtime::hestrel {

// Why a number did not parse; written after the variable's failure text and ": ".
inline constexpr std::string_view number_empty = "cannot parse integer from empty string";
inline constexpr std::string_view number_invalid_digit = "invalid digit found in string";
inline constexpr std::string_view number_too_large = "number too large to fit in target type";

// The whole text as an unsigned decimal in T: digits 0-9 only, optionally after one "+", no blanks,
// within T's range. Zero is a number.
template <std::unsigned_integral T>
std::expected<T, std::string_view> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected(number_empty);
  // Left to right, so that whichever fault comes first is the one reported.
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(number_invalid_digit);
    const std::optional<T> shifted = ipu_common::mul(value, T{10});
    const std::optional<T> next = shifted ? ipu_common::add(*shifted, static_cast<T>(c - '0')) : std::nullopt;
    if (!next) return std::unexpected(number_too_large);
    value = *next;
  }
  return value;
}

class Environment {
 public:
  // The bytes of a variable when it is set, nothing when it is not.
  using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

  explicit Environment(Lookup lookup) : lookup_(std::move(lookup)) {}
  // The process environment.
  static Environment process();

  // By presence: the value with any bytes, the empty value included.
  std::optional<std::string> present(const std::string& name) const { return lookup_(name); }
  // As text: the value when it is set and valid UTF-8.
  std::optional<std::string> text(const std::string& name) const;

  // The number when the variable is set as text; `default_value` when it is absent or not UTF-8;
  // "{name} must be a u16" when it breaks the number rule.
  Result<uint16_t> env_u16(const std::string& name, uint16_t default_value) const;
  // The text value; "{name} is required" when it is absent or not UTF-8.
  Result<std::string> required_env(const std::string& name) const;

 private:
  Lookup lookup_;
};

}  // namespace ipu_runtime::hestrel
