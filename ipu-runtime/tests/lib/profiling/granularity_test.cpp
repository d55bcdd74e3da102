/*
 * Tests ProfileGranularity::from_environment against the IPU_PROFILE_GRANULARITY and
 * IPU_PROFILE_AGGREGATE variables. The fixture records both variables before each test and
 * restores them afterwards, so the cases can set and unset them freely. Any value of the aggregate
 * variable, even an empty one, selects Graph ahead of the granularity. Otherwise the exact
 * lowercase names map to their values, an unset or non-UTF-8 value gives Phase, and anything else
 * is a Message error that quotes the value with escapes.
 */
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ipu_runtime/profiling.hpp"

using ipu_runtime::ProfileGranularity;

namespace {

// Sets or clears the two variables for one test and puts back what was there.
class ProfileEnvironment : public ::testing::Test {
 protected:
  // Saves values in the order of names, so TearDown can restore them by index.
  void SetUp() override {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    // A variable that was unset is unset again rather than set to an empty string.
    for (std::size_t i = 0; i < std::size(names); ++i) set(names[i], saved_[i]);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  static void granularity(std::optional<std::string> value) { set("IPU_PROFILE_GRANULARITY", value); }
  static void aggregate(std::optional<std::string> value) { set("IPU_PROFILE_AGGREGATE", value); }

 private:
  static constexpr const char* names[] = {"IPU_PROFILE_GRANULARITY", "IPU_PROFILE_AGGREGATE"};
  std::vector<std::optional<std::string>> saved_;
};

}  // namespace

TEST_F(ProfileEnvironment, NamedGranularities) {
  aggregate(std::nullopt);
  struct Case {
    std::optional<std::string> value;
    ProfileGranularity expected;
  } cases[] = {
      {"graph", ProfileGranularity::Graph},
      {"phase", ProfileGranularity::Phase},
      {"step", ProfileGranularity::Step},
      {std::nullopt, ProfileGranularity::Phase},
      {std::string("st\xFFp"), ProfileGranularity::Phase},  // not UTF-8: as if unset
  };
  // Each case overwrites the granularity variable. The aggregate variable stays unset throughout,
  // because any value in it would turn every result into Graph.
  for (const Case& c : cases) {
    granularity(c.value);
    const auto result = ProfileGranularity::from_environment();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.expected) << c.value.value_or("(unset)");
  }
}

TEST_F(ProfileEnvironment, AggregatePresentMeansGraphWhateverItsValue) {
  granularity("step");
  // An empty string, "0", "no" and a non-UTF-8 byte all count as present.
  for (std::string value : {"", "0", "no", "\xFF"}) {
    aggregate(value);
    const auto result = ProfileGranularity::from_environment();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, ProfileGranularity::Graph);
  }
  // It also wins over a value that would be refused.
  granularity("Phase");
  aggregate("");
  EXPECT_EQ(ProfileGranularity::from_environment(), ProfileGranularity::Graph);
}

TEST_F(ProfileEnvironment, OtherValuesAreRefusedQuoted) {
  aggregate(std::nullopt);
  struct Case {
    std::string value;
    std::string message;
  } cases[] = {
      {"Phase", "IPU_PROFILE_GRANULARITY must be graph, phase, or step; got \"Phase\""},
      {"Step", "IPU_PROFILE_GRANULARITY must be graph, phase, or step; got \"Step\""},
      {"", "IPU_PROFILE_GRANULARITY must be graph, phase, or step; got \"\""},
      {"step ", "IPU_PROFILE_GRANULARITY must be graph, phase, or step; got \"step \""},
      {"a\"b\\c\n", "IPU_PROFILE_GRANULARITY must be graph, phase, or step; got \"a\\\"b\\\\c\\n\""},
  };
  // The check is case-sensitive and does not trim, so "Phase" and "step " are refused. The message
  // escapes quote, backslash and newline in the value.
  for (const Case& c : cases) {
    granularity(c.value);
    const auto result = ProfileGranularity::from_environment();
    ASSERT_FALSE(result) << c.value;
    EXPECT_EQ(result.error().to_string(), c.message);
    EXPECT_EQ(result.error().kind(), ipu_runtime::Error::Kind::Message);
  }
}

TEST(ProfileGranularityValue, NumberingAndNames) {
  EXPECT_EQ(static_cast<int>(ProfileGranularity::Graph), 0);
  EXPECT_EQ(static_cast<int>(ProfileGranularity::Phase), 1);
  EXPECT_EQ(static_cast<int>(ProfileGranularity::Step), 2);
  // The enum is stored in a single byte.
  EXPECT_EQ(sizeof(ProfileGranularity), 1u);
  EXPECT_EQ(ProfileGranularity(ProfileGranularity::Graph).name(), "Graph");
  EXPECT_EQ(ProfileGranularity(ProfileGranularity::Phase).name(), "Phase");
  std::ostringstream out;
  out << ProfileGranularity(ProfileGranularity::Step);
  EXPECT_EQ(out.str(), "Step");
}
