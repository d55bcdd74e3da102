/*
 * Tests how the two write-jitter environment variables become host-run options.
 * parse_environment_number accepts decimal, or hex behind a lower-case "0x", with at most one plus
 * sign, and it may come after the prefix. A refusal reads "invalid <name> value <quoted>:
 * <reason>", and text that is not UTF-8 is refused by name alone. optional_environment_number
 * treats an unset variable as absent rather than as an error. HostRunOptions::from_environment
 * builds a jitter only when the maximum is set, reads the seed only in that case and draws one
 * when the seed is unset. ScopedVariable changes one variable for a scope and restores the earlier
 * state, so tests do not leak settings into each other.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "ipu_runtime/host_run.hpp"
#include "support/failure.hpp"

namespace ipu_runtime {
namespace {

using ipu_runtime_testing::failure;

// Both names appear word for word inside the expected error texts below, so renaming a variable
// means updating those strings too.
constexpr const char* max_name = "IPU_HOST_WRITE_JITTER_MAX_US";
constexpr const char* seed_name = "IPU_HOST_WRITE_JITTER_SEED";

// Sets (or unsets) a variable for one test and puts back what was there.
class ScopedVariable {
 public:
  // The old value is captured before apply() changes it; an absent variable leaves saved_ empty,
  // so the destructor unsets it rather than setting it to an empty string.
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    apply(value);
  }
  ~ScopedVariable() { apply(saved_); }
  // Copies are deleted because two destructors restoring one variable could put back a value saved
  // after the first change.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_, value->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // Only the pointer is kept, so the name must outlive the object; every use here passes a string
  // literal.
  const char* name_;
  std::optional<std::string> saved_;
};

// Only the prefix must be lower case: hex digits may mix cases ("0xAbC" is 2748), the plus may
// follow the prefix ("0x+1f" is 31), and leading zeros stay decimal ("007" is 7, not octal).
TEST(EnvironmentNumberTest, AcceptsDecimalAndLowerCaseHexWithOnePlus) {
  struct Case {
    std::string text;
    uint64_t value;
  };
  // The last two cases pin the upper bound: UINT64_MAX is accepted in both bases, and one more is
  // refused in the next test.
  const Case cases[] = {
      {"0x1F", 31},
      {"0x+1f", 31},
      {"+12", 12},
      {"0", 0},
      {"0x0", 0},
      {"007", 7},
      {"0xAbC", 0xABC},
      {"18446744073709551615", UINT64_MAX},
      {"0xffffffffffffffff", UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_environment_number(max_name, c.text);
    // ASSERT rather than EXPECT, so the case stops before *parsed is read from an error result.
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, c.value);
  }
}

TEST(EnvironmentNumberTest, RefusesWithTheQuotedValueAndTheParseError) {
  constexpr const char* invalid = "invalid digit found in string";
  constexpr const char* empty = "cannot parse integer from empty string";
  constexpr const char* large = "number too large to fit in target type";
  struct Case {
    std::string text;
    std::string quoted;
    const char* why;
  };
  const Case cases[] = {
      {"0X1F", R"("0X1F")", invalid},
      {"-0", R"("-0")", invalid},
      {"1_000", R"("1_000")", invalid},
      {" 12", R"(" 12")", invalid},
      {"12 ", R"("12 ")", invalid},
      {"\t12", R"("\t12")", invalid},
      {"+", R"("+")", invalid},
      {"-", R"("-")", invalid},
      {"++1", R"("++1")", invalid},
      {"0x-1", R"("0x-1")", invalid},
      {"0x1g", R"("0x1g")", invalid},
      {"12a", R"("12a")", invalid},
      {"0x+", R"("0x+")", invalid},
      {"", R"("")", empty},
      {"0x", R"("0x")", empty},
      {"18446744073709551616", R"("18446744073709551616")", large},
      {"0x10000000000000000", R"("0x10000000000000000")", large},
      {"99999999999999999999", R"("99999999999999999999")", large},
      {"1\"\\\n\r", R"("1\"\\\n\r")", invalid},
      {"1\x01", R"("1\u{1}")", invalid},
      {"\xc2\x85", R"("\u{85}")", invalid},
      {"1\xc3\xa9", "\"1\xc3\xa9\"", invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // failure() yields something that tests false when the parse succeeded, which the ASSERT
    // checks before the error text is read.
    const auto error = failure(parse_environment_number(max_name, c.text));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->to_string(), std::string("invalid IPU_HOST_WRITE_JITTER_MAX_US value ") + c.quoted + ": " + c.why);
  }
}

// Non-UTF-8 bytes are reported before any digit check and without quoting the value; "12\xc3"
// would otherwise be an invalid digit. The seed name shows that the message uses whatever name is
// passed.
TEST(EnvironmentNumberTest, RefusesTextThatIsNotUtf8ByName) {
  for (const std::string& text : {std::string("\xff"), std::string("12\xc3"), std::string("0x\xed\xa0\x80")}) {
    const auto error = failure(parse_environment_number(seed_name, text));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->to_string(), "IPU_HOST_WRITE_JITTER_SEED is not valid UTF-8");
  }
}

// Each block restores the variable before the next one sets it. Unset gives success holding
// nullopt, while set-but-empty is an error, so the two must not be merged.
TEST(EnvironmentNumberTest, UnsetIsAbsentAndSetIsParsed) {
  {
    ScopedVariable unset(max_name, std::nullopt);
    auto value = optional_environment_number(max_name);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, std::nullopt);
  }
  {
    ScopedVariable set(max_name, "0x20");
    auto value = optional_environment_number(max_name);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, std::optional<uint64_t>(32));
  }
  {
    ScopedVariable bad(max_name, "");
    const auto error = failure(optional_environment_number(max_name));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->to_string(),
              "invalid IPU_HOST_WRITE_JITTER_MAX_US value \"\": cannot parse integer from empty string");
  }
}

// The seed holds text that cannot parse, yet the call succeeds, which proves the seed is never
// read without a maximum; the result equals default options.
TEST(HostRunOptionsTest, WithoutAMaximumThereIsNoJitterAndTheSeedIsNotRead) {
  ScopedVariable max(max_name, std::nullopt);
  ScopedVariable seed(seed_name, "not a number");
  auto options = HostRunOptions::from_environment();
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(*options, HostRunOptions{});
  EXPECT_FALSE(options->write_jitter.has_value());
}

// A maximum of 0 still produces a jitter, so zero does not mean disabled; the cases also cover the
// plus-after-prefix form and the largest seed.
TEST(HostRunOptionsTest, AMaximumAndASeedMakeTheJitter) {
  struct Case {
    const char* max;
    const char* seed;
    uint64_t max_us;
    uint64_t seed_value;
  };
  for (const Case c : {Case{"0", "7", 0, 7}, Case{"250", "0x10", 250, 16}, Case{"0x+5", "18446744073709551615", 5, UINT64_MAX}}) {
    SCOPED_TRACE(c.max);
    ScopedVariable max(max_name, c.max);
    ScopedVariable seed(seed_name, c.seed);
    auto options = HostRunOptions::from_environment();
    ASSERT_TRUE(options) << options.error();
    ASSERT_TRUE(options->write_jitter.has_value());
    EXPECT_EQ(options->write_jitter->max_delay.count(), c.max_us);
    EXPECT_EQ(options->write_jitter->seed, c.seed_value);
  }
}

// With the seed unset, each from_environment call draws its own seed, so two calls in a row must
// differ.
TEST(HostRunOptionsTest, AMaximumWithoutASeedDrawsOne) {
  ScopedVariable max(max_name, "3");
  ScopedVariable seed(seed_name, std::nullopt);
  auto first = HostRunOptions::from_environment();
  auto second = HostRunOptions::from_environment();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->write_jitter && second->write_jitter);
  EXPECT_EQ(first->write_jitter->max_delay.count(), 3u);
  // Two draws from one generator: equal only by a 1 in 2^64 chance.
  EXPECT_NE(first->write_jitter->seed, second->write_jitter->seed);
}

// Errors from either variable reach the caller with exactly the text parse_environment_number
// gives, UTF-8 refusal included.
TEST(HostRunOptionsTest, MalformedVariablesEndWithTheirMessages) {
  {
    ScopedVariable max(max_name, "1_000");
    ScopedVariable seed(seed_name, "5");
    const auto error = failure(HostRunOptions::from_environment());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->to_string(), "invalid IPU_HOST_WRITE_JITTER_MAX_US value \"1_000\": invalid digit found in string");
  }
  {
    ScopedVariable max(max_name, "10");
    ScopedVariable seed(seed_name, "0x");
    const auto error = failure(HostRunOptions::from_environment());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->to_string(), "invalid IPU_HOST_WRITE_JITTER_SEED value \"0x\": cannot parse integer from empty string");
  }
  {
    ScopedVariable max(max_name, "10");
    ScopedVariable seed(seed_name, "\xfe");
    const auto error = failure(HostRunOptions::from_environment());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->to_string(), "IPU_HOST_WRITE_JITTER_SEED is not valid UTF-8");
  }
}

}  // namespace
}  // namespace ipu_runtime
