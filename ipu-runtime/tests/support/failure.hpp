#pragma once
// The error of a result that should have failed, or nothing (and a test failure) when it succeeded, so
// that a wrong success shows as a failed expectation instead of reading the error of a value.

#include <expected>
#include <optional>

#include <gtest/gtest.h>

namespace ipu_runtime_testing {

template <class T, class E>
std::optional<E> failure(const std::expected<T, E>& result) {
  if (result) {
    ADD_FAILURE() << "succeeded where a failure was expected";
    return std::nullopt;
  }
  return result.error();
}

}  // namespace ipu_runtime_testing
