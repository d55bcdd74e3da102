/*
 * Tests how filters parse and match, that disabled log calls do not build their fields, and that
 * ending a capture leaves no sink.
 */
#include <gtest/gtest.h>

#include "ipu_common/log.hpp"

using namespace ipu_common::log;

TEST(LogFilter, ParsesLevelsAndTargets) {
  EXPECT_FALSE(Filter::parse("").has_value());
  EXPECT_FALSE(Filter::parse("loud").has_value());
  EXPECT_FALSE(Filter::parse("ipu_exchange=loud").has_value());

  // A default Filter passes Info and above.
  Filter info;
  EXPECT_TRUE(info.enabled(Level::Info, "ipu_elf"));
  EXPECT_FALSE(info.enabled(Level::Debug, "ipu_elf"));

  auto debug = Filter::parse("DEBUG");
  ASSERT_TRUE(debug);
  EXPECT_TRUE(debug->enabled(Level::Debug, "ipu_elf"));
  EXPECT_FALSE(debug->enabled(Level::Trace, "ipu_elf"));

  auto target = Filter::parse("ipu_exchange=debug");
  ASSERT_TRUE(target);
  EXPECT_TRUE(target->enabled(Level::Debug, "ipu_exchange"));
  EXPECT_FALSE(target->enabled(Level::Debug, "ipu_compiler"));
  EXPECT_TRUE(target->enabled(Level::Info, "ipu_compiler"));

  auto mixed = Filter::parse("warn, ipu_elf=trace");
  ASSERT_TRUE(mixed);
  // "hestrel" has no rule, so the warn default rejects Info for it.
  EXPECT_FALSE(mixed->enabled(Level::Info, "hestrel"));
  EXPECT_TRUE(mixed->enabled(Level::Trace, "ipu_elf"));

  auto off = Filter::parse("off");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled(Level::Error, "hestrel"));
}

// Expects expensive to run only for the kept Info call. The Absent field is stored, but value
// reports it as missing.
TEST(Log, DisabledEventsBuildNoFields) {
  ScopedCapture capture{Filter(Level::Info)};
  int built = 0;
  auto expensive = [&] {
    ++built;
    return std::string("x");
  };
  IPU_LOG(Level::Debug, "ipu_exchange", "dropped", display_field("f", expensive()));
  IPU_LOG(Level::Info, "ipu_exchange", "kept", display_field("f", expensive()), field("n", 3u),
          field("absent", std::optional<int>{}));
  EXPECT_EQ(built, 1);
  ASSERT_EQ(capture.events().size(), 1u);
  const CapturedEvent& e = capture.events()[0];
  EXPECT_EQ(e.message, "kept");
  EXPECT_EQ(e.target, "ipu_exchange");
  EXPECT_EQ(e.value("f"), "x");
  EXPECT_EQ(e.value("n"), "3");
  EXPECT_FALSE(e.value("absent").has_value());
}

// The capture's default filter passes Trace. No sink was installed before it, so its end
// uninstalls, and enabled is false even for Error.
TEST(Log, NoSinkMeansNothingEnabled) {
  { ScopedCapture capture; EXPECT_TRUE(enabled(Level::Trace, "x")); }
  EXPECT_FALSE(installed());
  EXPECT_FALSE(enabled(Level::Error, "x"));
}
