#pragma once
// Overflow-checked arithmetic for addresses, sizes and offsets. Every sum, difference or product that
// forms one goes through these, built on the compiler's overflow builtins. `add`, `sub` and `mul` give
// nothing on overflow, and the caller turns that into its own error naming the quantity:
//
//   const auto end = ipu_common::add(address, size);
//   if (!end) return memory_error("MLP output address overflow");
//
// `checked_add` and `checked_mul` carry that message themselves, for callers that map it into their
// error with IPU_TRY_MAP:
//
//   const uint32_t end = IPU_TRY_MAP(ipu_common::checked_add(base, size, "linked image address overflow"),
//                                    Error::message);

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "ipu_common/expected.hpp"

namespace ipu_common {

template <std::integral T>
constexpr std::optional<T> add(T a, T b) noexcept {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
constexpr std::optional<T> sub(T a, T b) noexcept {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
constexpr std::optional<T> mul(T a, T b) noexcept {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
Result<T, std::string> checked_add(T a, T b, std::string_view message) {
  if (auto r = add(a, b)) return *r;
  return std::unexpected(std::string(message));
}

template <std::integral T>
Result<T, std::string> checked_mul(T a, T b, std::string_view message) {
  if (auto r = mul(a, b)) return *r;
  return std::unexpected(std::string(message));
}

}  // namespace ipu_common
