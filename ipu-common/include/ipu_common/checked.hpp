#pragma once
// Overflow-checked arithmetic for addresses, sizes and offsets. Every sum or product that forms one
// goes through these, so an overflow becomes an error naming the quantity instead of a wrapped value.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ipu_common {

template <std::integral T>
constexpr std::optional<T> add(T a, T b) noexcept {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
constexpr std::optional<T> mul(T a, T b) noexcept {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
constexpr std::optional<T> sub(T a, T b) noexcept {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// The error text is the caller's message naming the quantity, e.g. "exchange plan address overflow".
template <std::integral T>
std::expected<T, std::string> checked_add(T a, T b, std::string_view message) {
  if (auto r = add(a, b)) return *r;
  return std::unexpected(std::string(message));
}

template <std::integral T>
std::expected<T, std::string> checked_mul(T a, T b, std::string_view message) {
  if (auto r = mul(a, b)) return *r;
  return std::unexpected(std::string(message));
}

inline std::expected<uint32_t, std::string> checked_add_u32(uint32_t a, uint32_t b, std::string_view message) {
  return checked_add(a, b, message);
}
inline std::expected<uint32_t, std::string> checked_mul_u32(uint32_t a, uint32_t b, std::string_view message) {
  return checked_mul(a, b, message);
}
inline std::expected<uint64_t, std::string> checked_add_u64(uint64_t a, uint64_t b, std::string_view message) {
  return checked_add(a, b, message);
}
inline std::expected<uint64_t, std::string> checked_mul_u64(uint64_t a, uint64_t b, std::string_view message) {
  return checked_mul(a, b, message);
}

}  // namespace ipu_common
