// How components propagate errors: IPU_TRY unwraps, and a wrapping variant's converting constructor
// turns a lower error into the caller's.
#include <string>

#include <gtest/gtest.h>

#include "ipu_common/expected.hpp"

namespace {

struct LowError {
  int code;
};

// The implicit constructor lets a LowError failure become compose's HighError with kind Low; the
// explicit one marks errors compose raises itself.
struct HighError {
  enum class Kind { Low, Own } kind;
  int code = 0;
  HighError(LowError e) : kind(Kind::Low), code(e.code) {}  // NOLINT: implicit on purpose
  explicit HighError(int own) : kind(Kind::Own), code(own) {}
};

std::expected<int, LowError> parse(int x) {
  if (x < 0) return std::unexpected(LowError{x});
  return x * 2;
}

std::expected<void, LowError> check(int x) {
  if (x == 3) return std::unexpected(LowError{3});
  return {};
}

// Traced: 4 doubles to 8 and passes, giving "8". -5 fails in parse with code -5. 3 passes parse as
// 6 but fails check with code 3. 60 doubles to 120, over 100, giving kind Own.
std::expected<std::string, HighError> compose(int x) {
  int doubled = IPU_TRY(parse(x));
  IPU_TRY(check(x));
  if (doubled > 100) return std::unexpected(HighError(doubled));
  return std::to_string(doubled);
}

// std::string has no constructor from LowError, so the lambda turns the error into text, for
// example "low -1".
std::expected<int, std::string> mapped(int x) {
  return IPU_TRY_MAP(parse(x), [](LowError e) { return "low " + std::to_string(e.code); });
}

}  // namespace

TEST(Expected, TryPropagatesAndConverts) {
  EXPECT_EQ(compose(4).value(), "8");
  EXPECT_EQ(compose(-5).error().kind, HighError::Kind::Low);
  EXPECT_EQ(compose(-5).error().code, -5);
  EXPECT_EQ(compose(3).error().code, 3);
  EXPECT_EQ(compose(60).error().kind, HighError::Kind::Own);
  EXPECT_EQ(mapped(-1).error(), "low -1");
  EXPECT_EQ(mapped(2).value(), 4);
}
