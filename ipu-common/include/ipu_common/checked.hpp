#pragma once
// Overflow-checked arithmetic for addresses, sizes and offsets. Every sum, difference or product that
// forms one goes through these; an overflow gives nothing, and the caller turns that into its own error
// naming the quantity:
//
//   const auto end = ipu_common::add(address, size);
//   if (!end) return memory_error("MLP output address overflow");

#include <concepts>
#include <optional>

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

}  // namespace ipu_common
