#pragma once
// Errors are values: fallible functions return Result<T, E>, a std::expected that the compiler will not
// let a caller drop. IPU_TRY unwraps a result or returns its error from the enclosing function; the error
// converts to the enclosing function's error type through that type's converting constructor (a wrapping
// variant), so wrapping stays explicit in the error class and implicit at the call site.
//
//   Result<Row, ExchangeError> build();
//   Result<Program, CompileError> lower() {
//     Row row = IPU_TRY(build());   // ExchangeError becomes CompileError::Exchange
//     ...
//   }

#include <expected>
#include <utility>

namespace ipu_common {

// A std::expected whose discarding is a compile error (-Werror): a failure cannot vanish unnoticed. It
// converts to and from std::expected of the same types, so code written against either mixes freely.
template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  Result() = default;
  Result(const std::expected<T, E>& other) : std::expected<T, E>(other) {}        // NOLINT: implicit on purpose
  Result(std::expected<T, E>&& other) : std::expected<T, E>(std::move(other)) {}  // NOLINT: implicit on purpose
};

}  // namespace ipu_common

#define IPU_TRY(...)                                                                  \
  __extension__({                                                                     \
    auto ipu_try_result_ = (__VA_ARGS__);                                             \
    if (!ipu_try_result_) return std::unexpected(std::move(ipu_try_result_).error()); \
    *std::move(ipu_try_result_);                                                      \
  })

// Map the error before propagating, for errors that need context or a different wrapper:
//   auto words = IPU_TRY_MAP(parse(x), [](auto e) { return PackageError::invalid(e); });
#define IPU_TRY_MAP(expr, map_error)                                                               \
  __extension__({                                                                                  \
    auto ipu_try_result_ = (expr);                                                                 \
    if (!ipu_try_result_) return std::unexpected((map_error)(std::move(ipu_try_result_).error())); \
    *std::move(ipu_try_result_);                                                                   \
  })
