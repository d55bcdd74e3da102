#include <cmath>
#include <limits>
#include <map>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_common/checked.hpp"
#include "ipu_common/text.hpp"

using namespace ipu_common;

TEST(FloatText, Table) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},        {0.5, "0.5"},          {0.0002, "0.0002"},
      {2e-5, "2e-5"},      {1e16, "1e16"},         {34.359738368, "34.359738368"},
      {0.0, "0.0"},        {-0.0, "-0.0"},         {1.5e-7, "1.5e-7"},
      {1e-4, "0.0001"},    {9999999999999998.0, "9999999999999998.0"},
      {123456.0, "123456.0"}, {-2.5, "-2.5"},     {1.25e20, "1.25e20"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

TEST(FloatText, SinglePrecisionIsShortestForFloat) {
  EXPECT_EQ(float_text(0.1f), "0.1");
  EXPECT_EQ(float_text(1e-5f), "1e-5");
  EXPECT_EQ(float_text(3.0f), "3.0");
}

TEST(Hex, LowerCaseWithoutPadding) {
  EXPECT_EQ(hex(0), "0x0");
  EXPECT_EQ(hex(0x4C000), "0x4c000");
  EXPECT_EQ(hex(0xFFFFFFFFFFFFFFFFull), "0xffffffffffffffff");
}

TEST(Utf8, WellFormedOnly) {
  struct Case {
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"step", true},
      {"\xC3\xA9", true},                  // U+00E9
      {"\xE2\x82\xAC", true},              // U+20AC
      {"\xF0\x9F\x98\x80", true},          // U+1F600
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF, the last code point
      {"\xF4\x90\x80\x80", false},         // U+110000
      {"\xC0\xAF", false},                  // overlong '/'
      {"\xE0\x80\xAF", false},              // overlong '/'
      {"\xF0\x80\x80\xAF", false},         // overlong '/'
      {"\xED\xA0\x80", false},              // surrogate U+D800
      {"\xED\x9F\xBF", true},               // U+D7FF, just below the surrogates
      {"\x80", false},                       // continuation without a lead
      {"\xFF", false},
      {"a\xC3", false},                      // cut short at the end
      {"\xE2\x82", false},
      {"\xC3\x28", false},                  // lead followed by a non-continuation
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.bytes), c.valid) << debug_string(c.bytes);
}

TEST(DebugForm, TextsListsAndMaps) {
  EXPECT_EQ(debug_string("empty GEMM plan in MLP"), "\"empty GEMM plan in MLP\"");
  EXPECT_EQ(debug_string("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
  EXPECT_EQ(debug_list(std::vector<int>{1, 2}), "[1, 2]");
  EXPECT_EQ(debug_list(std::vector<uint8_t>{7, 255}), "[7, 255]");
  EXPECT_EQ(debug_list(std::vector<int>{}), "[]");
  std::map<int, int> m{{1, 2}, {3, 4}};
  EXPECT_EQ(debug_map(m, [](std::string& out, int k, int v) { out += fmt::format("{}: {}", k, v); }),
            "{1: 2, 3: 4}");
}

// Quoted literals never pass a character on raw that a terminal would act on or hide: controls, format
// characters, separators and unusual spaces become \u{hex}; printable text in any script stays.
TEST(DebugForm, NonPrintableCharactersAreEscapedAndPrintableTextStays) {
  struct Case {
    std::string_view text;
    std::string_view form;
  } cases[] = {
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},
      {"\xC2\xA1", "\"\xC2\xA1\""},              // U+00A1, the first printable after the C1 controls
      {"\x7F", "\"\\u{7f}\""},                     // DEL
      {"\xC2\x80", "\"\\u{80}\""},                 // C1 controls, first to last
      {"\xC2\x85", "\"\\u{85}\""},                 // NEXT LINE
      {"\xC2\x9B", "\"\\u{9b}\""},                 // the 8-bit control sequence introducer
      {"\xC2\x9F", "\"\\u{9f}\""},
      {"\xC2\xA0", "\"\\u{a0}\""},                 // NO-BREAK SPACE
      {"\xC2\xAD", "\"\\u{ad}\""},                 // SOFT HYPHEN (format)
      {"\xE1\x9A\x80", "\"\\u{1680}\""},           // OGHAM SPACE MARK
      {"\xE2\x80\x80", "\"\\u{2000}\""},           // EN QUAD
      {"\xE2\x80\x8A", "\"\\u{200a}\""},           // HAIR SPACE
      {"\xE2\x80\x8B", "\"\\u{200b}\""},           // ZERO WIDTH SPACE
      {"\xE2\x80\x8F", "\"\\u{200f}\""},           // RIGHT-TO-LEFT MARK
      {"\xE2\x80\x90", "\"\xE2\x80\x90\""},        // HYPHEN, just after
      {"\xE2\x80\xA8", "\"\\u{2028}\""},           // LINE SEPARATOR
      {"\xE2\x80\xA9", "\"\\u{2029}\""},           // PARAGRAPH SEPARATOR
      {"\xE2\x80\xAE", "\"\\u{202e}\""},           // RIGHT-TO-LEFT OVERRIDE
      {"\xE2\x80\xAF", "\"\\u{202f}\""},           // NARROW NO-BREAK SPACE
      {"\xE2\x80\xB0", "\"\xE2\x80\xB0\""},        // PER MILLE SIGN, just after
      {"\xE2\x81\x9F", "\"\\u{205f}\""},           // MEDIUM MATHEMATICAL SPACE
      {"\xE2\x81\xA0", "\"\\u{2060}\""},           // WORD JOINER
      {"\xE2\x81\xA6", "\"\\u{2066}\""},           // LEFT-TO-RIGHT ISOLATE
      {"\xE2\x81\xA9", "\"\\u{2069}\""},           // POP DIRECTIONAL ISOLATE
      {"\xE2\x81\xAF", "\"\\u{206f}\""},           // NOMINAL DIGIT SHAPES
      {"\xE2\x81\xB0", "\"\xE2\x81\xB0\""},        // SUPERSCRIPT ZERO, just after
      {"\xE3\x80\x80", "\"\\u{3000}\""},           // IDEOGRAPHIC SPACE
      {"\xEF\xBB\xBF", "\"\\u{feff}\""},           // BYTE ORDER MARK
      {"\xEE\x80\x80", "\"\\u{e000}\""},           // private use
      {"\xF3\xA0\x80\x81", "\"\\u{e0001}\""},      // LANGUAGE TAG
      {"a\xE2\x80\x8B" "b", "\"a\\u{200b}b\""},
      // Bytes of no well-formed sequence are shown by value.
      {"a\xFF" "b", "\"a\\xffb\""},
      {"\xC3", "\"\\xc3\""},
      {"\xC0\xAF", "\"\\xc0\\xaf\""},              // overlong '/'
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},     // surrogate U+D800
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.text), c.form) << c.form;
}

TEST(Checked, AddAndMultiplyNameTheQuantity) {
  EXPECT_EQ(checked_add(0xFFFFFFF0u, 0xFu, "x").value(), 0xFFFFFFFFu);
  EXPECT_EQ(checked_add(0xFFFFFFF0u, 0x10u, "exchange plan address overflow").error(),
            "exchange plan address overflow");
  EXPECT_EQ(checked_mul(0x10000u, 0x10000u, "host binding size overflow").error(), "host binding size overflow");
  EXPECT_EQ(checked_mul(uint64_t{1} << 32, uint64_t{1} << 31, "s").value(), uint64_t{1} << 63);
  EXPECT_FALSE(checked_add(~uint64_t{0}, uint64_t{1}, "s").has_value());
  EXPECT_FALSE(checked_mul(uint64_t{1} << 32, uint64_t{1} << 32, "s").has_value());
}

TEST(Checked, AddSubtractAndMultiplyDetectOverflow) {
  EXPECT_EQ(add(0xFFFFFFF0u, 0xFu).value(), 0xFFFFFFFFu);
  EXPECT_FALSE(add(0xFFFFFFF0u, 0x10u).has_value());
  EXPECT_FALSE(mul(0x10000u, 0x10000u).has_value());
  EXPECT_EQ(mul(0xFFFFu, 0x10001u).value(), 0xFFFFFFFFu);
  EXPECT_EQ(mul(uint64_t{1} << 32, uint64_t{1} << 31).value(), uint64_t{1} << 63);
  EXPECT_FALSE(add(~uint64_t{0}, uint64_t{1}).has_value());
  EXPECT_FALSE(mul(uint64_t{1} << 32, uint64_t{1} << 32).has_value());
  EXPECT_EQ(sub(5u, 5u).value(), 0u);
  EXPECT_FALSE(sub(4u, 5u).has_value());
  EXPECT_EQ(add<int64_t>(INT64_MAX - 1, 1).value(), INT64_MAX);
  EXPECT_FALSE(add<int64_t>(INT64_MAX, 1).has_value());
  EXPECT_FALSE(add<int64_t>(INT64_MIN, -1).has_value());
}
