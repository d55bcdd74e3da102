/*
 * Tests the runtime's log output and setup. format_text_line and format_json_line each turn one
 * Event into a single line ending in a newline, with fields in declared order and absent optional
 * fields left out. TracingConfig::from_env reads the filter, format and colour settings from the
 * environment. init_tracing installs a standard-output logger only once. Env sets or unsets
 * variables for one scope and restores them afterwards.
 */
#include <cstdlib>
#include <regex>
#include <string>

using namespace std::string_literals;

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipu_runtime/logging.hpp"

using namespace ipu_common::log;
using ipu_runtime::TracingConfig;

namespace {

// Sets or unsets environment variables for one test and restores them afterwards.
class Env {
 public:
  // A null value means unset. Each earlier value, or its absence, is saved before the change so
  // the destructor can put it back.
  Env(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (auto [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) setenv(name, value, 1); else unsetenv(name);
    }
  }
  ~Env() {
    for (auto& [name, value] : saved_)
      if (value) setenv(name, value->c_str(), 1); else unsetenv(name);
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The timestamp is the current time, so tests using this helper can only match it by pattern.
Event event(Level level, std::string_view message, const std::vector<Field>& fields) {
  return Event{level, "ipu_runtime", message, fields, std::chrono::system_clock::now()};
}

}  // namespace

// The level is padded to five characters, so "INFO" follows the timestamp after two spaces and
// "DEBUG" after one. The empty optional field "absent" is left out of the line.
TEST(Tracing, PlainTextLine) {
  std::vector<Field> fields{field("key", 5), field("absent", std::optional<double>{}), display_field("path", "/tmp/x"),
                            field("ratio", 0.5)};
  std::string line = ipu_runtime::format_text_line(event(Level::Info, "message", fields), false);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO message key=5 path=/tmp/x ratio=0\.5\n)")))
      << line;
  std::string debug = ipu_runtime::format_text_line(event(Level::Debug, "m", {}), false);
  EXPECT_TRUE(std::regex_match(debug, std::regex(R"(\S+ DEBUG m\n)"))) << debug;
}

TEST(Tracing, ColouredLineHasTheSameText) {
  std::vector<Field> fields{field("key", 5)};
  std::string line = ipu_runtime::format_text_line(event(Level::Info, "message", fields), true);
  // Colour only adds escape sequences; once they are removed, the text matches the plain form.
  EXPECT_NE(line.find("\x1b["), std::string::npos);
  std::string stripped = std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
  EXPECT_TRUE(std::regex_match(stripped, std::regex(R"(\S+Z  INFO message key=5\n)"))) << stripped;
}

// Top-level keys must appear as timestamp, level, fields, and "message" must be the first field. A
// display value that is not valid UTF-8 still comes out as a JSON string.
TEST(Tracing, JsonLine) {
  std::vector<Field> fields{field("count", 3u), field("absent", std::optional<int>{}),
                            display_field("path", std::string("/tmp/\xff\xfe")), debug_field("kind", "Phase")};
  std::string line = ipu_runtime::format_json_line(event(Level::Info, "written", fields));
  ASSERT_EQ(line.back(), '\n');
  // ordered_json keeps the key order of the parsed text, which is what makes the order checks
  // meaningful.
  auto json = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields"}));
  EXPECT_EQ(json["level"], "INFO");
  EXPECT_EQ(json["fields"].begin().key(), "message");
  EXPECT_EQ(json["fields"]["message"], "written");
  EXPECT_EQ(json["fields"]["count"], 3);
  EXPECT_EQ(json["fields"]["kind"], "Phase");
  EXPECT_FALSE(json["fields"].contains("absent"));
  EXPECT_TRUE(json["fields"]["path"].is_string());
}

// Fields are declared in an order that is neither alphabetical nor its reverse.
TEST(Tracing, FieldsKeepTheirDeclaredOrderInBothFormats) {
  // A fixed time point allows an exact comparison of whole lines, timestamp included.
  const std::vector<Field> fields{field("zeta", 3u), field("alpha", -2), field("gone", std::optional<int>{}),
                                  display_field("mid", "x"), debug_field("kind", "Phase"), field("ratio", 0.5)};
  const Event e{Level::Warn, "ipu_runtime", "written", fields,
                std::chrono::system_clock::time_point(std::chrono::microseconds(1772356502123456))};
  EXPECT_EQ(ipu_runtime::format_json_line(e),
            R"({"timestamp":"2026-03-01T09:15:02.123456Z","level":"WARN","fields":)"
            R"({"message":"written","zeta":3,"alpha":-2,"mid":"x","kind":"Phase","ratio":0.5}})"
            "\n");
  EXPECT_EQ(ipu_runtime::format_text_line(e, false),
            "2026-03-01T09:15:02.123456Z  WARN written zeta=3 alpha=-2 mid=x kind=Phase ratio=0.5\n");
}

// Times given as microseconds since the epoch; the texts were worked out with date(1).
TEST(Tracing, TimestampOfAFixedTime) {
  // The -1 case is one microsecond before the epoch and must print .999999 of the preceding
  // second, so negative times round toward the earlier second, not toward zero.
  const struct {
    int64_t micros;
    const char* text;
  } cases[] = {
      {1772356502123456, "2026-03-01T09:15:02.123456Z"},
      {1798761599999999, "2026-12-31T23:59:59.999999Z"},
      {1799452800000007, "2027-01-09T00:00:00.000007Z"},
      {939107289000000, "1999-10-05T07:08:09.000000Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
  };
  for (const auto& c : cases) {
    const Event e{Level::Error, "ipu_runtime", "m", {},
                  std::chrono::system_clock::time_point(std::chrono::microseconds(c.micros))};
    EXPECT_EQ(ipu_runtime::format_text_line(e, false), std::string(c.text) + " ERROR m\n");
    EXPECT_EQ(nlohmann::ordered_json::parse(ipu_runtime::format_json_line(e))["timestamp"], c.text);
  }
}

// The blocks show that defaults are text, coloured and Info. "debug", "json" and a non-empty
// NO_COLOR switch these. "JSON" in capitals is not taken as json, an empty NO_COLOR keeps colour,
// a target filter enables only that target, and a filter that cannot be parsed falls back to Info.
TEST(Tracing, ConfigFromEnvironment) {
  {
    Env env{{"HESTREL_LOG", nullptr}, {"IPU_LOG_FORMAT", nullptr}, {"NO_COLOR", nullptr}};
    TracingConfig c = TracingConfig::from_env();
    EXPECT_FALSE(c.json);
    EXPECT_TRUE(c.color);
    EXPECT_TRUE(c.filter.enabled(Level::Info, "hestrel"));
    EXPECT_FALSE(c.filter.enabled(Level::Debug, "hestrel"));
  }
  {
    Env env{{"HESTREL_LOG", "debug"}, {"IPU_LOG_FORMAT", "json"}, {"NO_COLOR", "1"}};
    TracingConfig c = TracingConfig::from_env();
    EXPECT_TRUE(c.json);
    EXPECT_FALSE(c.color);
    EXPECT_TRUE(c.filter.enabled(Level::Debug, "hestrel"));
  }
  {
    Env env{{"HESTREL_LOG", "ipu_exchange=debug"}, {"IPU_LOG_FORMAT", "JSON"}, {"NO_COLOR", ""}};
    TracingConfig c = TracingConfig::from_env();
    EXPECT_FALSE(c.json);
    EXPECT_TRUE(c.color);
    EXPECT_TRUE(c.filter.enabled(Level::Debug, "ipu_exchange"));
    EXPECT_FALSE(c.filter.enabled(Level::Debug, "ipu_compiler"));
  }
  {
    Env env{{"HESTREL_LOG", "verbose!"}};
    TracingConfig c = TracingConfig::from_env();
    EXPECT_TRUE(c.filter.enabled(Level::Info, "hestrel"));
    EXPECT_FALSE(c.filter.enabled(Level::Debug, "hestrel"));
  }
}

TEST(Tracing, InitTracingWritesToStandardOutputOnce) {
  // uninstall first so a logger installed by an earlier test cannot make init_tracing a no-op
  // here.
  uninstall();
  Env env{{"HESTREL_LOG", nullptr}, {"IPU_LOG_FORMAT", nullptr}, {"NO_COLOR", "1"}};
  testing::internal::CaptureStdout();
  ipu_runtime::init_tracing();
  {
    Env later{{"IPU_LOG_FORMAT", "json"}};
    ipu_runtime::init_tracing();  // already installed: no effect
  }
  // "value"s.size() is 5, which is the key=5 the captured line must show; the Debug event below is
  // hidden by the default Info filter.
  IPU_LOG(Level::Info, "hestrel", "message", field("key", "value"s.size()));
  IPU_LOG(Level::Debug, "hestrel", "hidden");
  std::string out = testing::internal::GetCapturedStdout();
  // Uninstalled before the assertion so later tests start without this logger even if the match
  // fails.
  uninstall();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\S+Z  INFO message key=5\n)"))) << out;
}
