/*
 * Tests how the program reads its environment. It covers parse_unsigned's rule for unsigned
 * decimal text and the view that TableEnvironment builds over a fixed table of variables. A value
 * is read as a number or as a required string only when it is well-formed UTF-8. env_u16 falls
 * back to its default when a variable is absent or not text, but refuses a malformed number and
 * names the variable. required_env treats text that is not UTF-8 as absent, while present returns
 * the raw bytes, including an empty value.
 */
#include "hestrel/environment.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "ipu_common/text.hpp"
#include "support/failure.hpp"
#include "support/program_support.hpp"

using ipu_runtime::hestrel::parse_unsigned;
using ipu_runtime::testing::TableEnvironment;
using ipu_runtime_testing::failure;

namespace {

// One row of the table: a text and the value it must parse to.
struct NumberCase {
  std::string text;
  // An empty value means the text must be refused.
  std::optional<uint16_t> value;  // nothing: refused
};

class U16NumberRule : public ::testing::TestWithParam<NumberCase> {};

TEST_P(U16NumberRule, AcceptsOnlyAWholeUnsignedDecimalWithinRange) {
  const NumberCase& c = GetParam();
  const auto parsed = parse_unsigned<uint16_t>(c.text);
  if (c.value) {
    ASSERT_TRUE(parsed.has_value()) << "'" << c.text << "' refused: " << parsed.error();
    EXPECT_EQ(*parsed, *c.value);
  } else {
    EXPECT_FALSE(parsed.has_value()) << "'" << c.text << "' accepted as " << *parsed;
  }
}

// Accepted: a single leading '+', leading zeros, and values up to 65535. Refused: any space, a hex
// prefix, any '-', a doubled or trailing '+', an exponent, a non-ASCII digit, the empty string, a
// lone '+', and anything above 65535.
INSTANTIATE_TEST_SUITE_P(
    Cases, U16NumberRule,
    ::testing::Values(NumberCase{"512", 512}, NumberCase{"+512", 512}, NumberCase{"0", 0}, NumberCase{"+0", 0},
                      NumberCase{"00512", 512}, NumberCase{"65535", 65535}, NumberCase{" 512", std::nullopt},
                      NumberCase{"512 ", std::nullopt}, NumberCase{"0x200", std::nullopt},
                      NumberCase{"65536", std::nullopt}, NumberCase{"100000", std::nullopt},
                      NumberCase{"", std::nullopt}, NumberCase{"+", std::nullopt}, NumberCase{"-1", std::nullopt},
                      NumberCase{"-0", std::nullopt}, NumberCase{"++5", std::nullopt}, NumberCase{"5+", std::nullopt},
                      NumberCase{"5 12", std::nullopt}, NumberCase{"1e3", std::nullopt},
                      NumberCase{"\xd9\xa1", std::nullopt} /* ARABIC-INDIC DIGIT ONE */));

TEST(NumberRule, SixtyFourBitRangeEndsAtItsLargestValue) {
  // 18446744073709551615 is 2^64 - 1, so adding one overflows; twenty nines overflow as well.
  EXPECT_EQ(parse_unsigned<uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_unsigned<uint64_t>("+1500000000"), 1500000000u);
  EXPECT_FALSE(parse_unsigned<uint64_t>("18446744073709551616").has_value());
  EXPECT_FALSE(parse_unsigned<uint64_t>("99999999999999999999").has_value());
}

TEST(NumberRule, DescribesWhyANumberIsRefused) {
  EXPECT_EQ(parse_unsigned<uint16_t>("").error(), "cannot parse integer from empty string");
  EXPECT_EQ(parse_unsigned<uint16_t>("abc").error(), "invalid digit found in string");
  EXPECT_EQ(parse_unsigned<uint16_t>("65536").error(), "number too large to fit in target type");
  // Whichever fault comes first, reading left to right.
  EXPECT_EQ(parse_unsigned<uint16_t>("655360x").error(), "number too large to fit in target type");
  // In "6553x60" the 'x' is met while 6553 still fits, so it is reported as an invalid digit. In
  // "655360x" the value passes 65535 at the fifth digit, before the 'x' is reached.
  EXPECT_EQ(parse_unsigned<uint16_t>("6553x60").error(), "invalid digit found in string");
}

// What a variable read as text must be.
TEST(Utf8, WellFormedTextOnly) {
  using ipu_common::valid_utf8;
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_TRUE(valid_utf8("512"));
  EXPECT_TRUE(valid_utf8("/tmp/caf\xc3\xa9"));          // U+00E9
  EXPECT_TRUE(valid_utf8("\xf0\x9f\x98\x80"));          // U+1F600
  EXPECT_FALSE(valid_utf8("5\xff"));                    // never a UTF-8 byte
  EXPECT_FALSE(valid_utf8("\xc3"));                     // sequence cut short
  EXPECT_FALSE(valid_utf8("\xc0\xb5"));                 // overlong "5"
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));             // surrogate U+D800
  EXPECT_FALSE(valid_utf8("\xf4\x90\x80\x80"));         // past U+10FFFF
  EXPECT_FALSE(valid_utf8("\xe2\x82"));                 // three-byte form missing its last byte
}

// "\xff\xfe" is not UTF-8, so the width silently takes its default of 2048, just as the absent
// batch takes 512; neither case is an error.
TEST(EnvU16, DefaultWhenAbsentOrNotText) {
  TableEnvironment table({{"IPU_MLP_WIDTH", "\xff\xfe"}});
  const auto env = table.environment();
  EXPECT_EQ(env.env_u16("IPU_MLP_BATCH", 512), 512);
  EXPECT_EQ(env.env_u16("IPU_MLP_WIDTH", 2048), 2048);
}

// A leading '+' is accepted, and 0 is taken as a real value, not as absence.
TEST(EnvU16, ValueByTheNumberRule) {
  TableEnvironment table({{"IPU_MLP_BATCH", "+26"}, {"IPU_MLP_LAYERS", "0"}});
  const auto env = table.environment();
  EXPECT_EQ(env.env_u16("IPU_MLP_BATCH", 512), 26);
  EXPECT_EQ(env.env_u16("IPU_MLP_LAYERS", 8), 0);
}

// Each refusal gives the same text, "<name> must be a u16", whatever the cause. An empty value
// counts as malformed, unlike an absent variable, which takes the default.
TEST(EnvU16, RefusalNamesTheVariable) {
  for (const std::string name : {"IPU_MLP_BATCH", "IPU_MLP_WIDTH", "IPU_MLP_LAYERS"}) {
    for (const std::string value : {" 512", "512 ", "0x200", "65536", ""}) {
      TableEnvironment table({{name, value}});
      const auto error = failure(table.environment().env_u16(name, 7));
      ASSERT_TRUE(error) << name << "='" << value << "'";
      ASSERT_NE(error->message_text(), nullptr) << error->debug_string();
      EXPECT_EQ(*error->message_text(), name + " must be a u16") << "'" << value << "'";
    }
  }
}

// "/etc/\xc3" is a cut-short UTF-8 sequence, so IPU_CONFIG gives the same "is required" error as
// the absent IPU_BOOTLOADER.
TEST(RequiredEnv, ValueOrIsRequired) {
  TableEnvironment table({{"POPLAR_SDK_ENABLED", "/opt/sdk"}, {"IPU_CONFIG", "/etc/\xc3"}});
  const auto env = table.environment();
  EXPECT_EQ(env.required_env("POPLAR_SDK_ENABLED"), "/opt/sdk");
  const auto not_text = failure(env.required_env("IPU_CONFIG"));
  ASSERT_TRUE(not_text);
  EXPECT_EQ(not_text->to_string(), "IPU_CONFIG is required");
  const auto absent = failure(env.required_env("IPU_BOOTLOADER"));
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->to_string(), "IPU_BOOTLOADER is required");
}

// present keeps any bytes and tells an empty value apart from an absent one, while text gives
// nothing for the non-UTF-8 path.
TEST(Environment, PresenceTakesAnyBytesAndTheEmptyValue) {
  TableEnvironment table({{"IPU_MLP_PACKAGE_ONLY", ""}, {"IPU_MLP_PACKAGE", "/out/\xff.pkg"}});
  const auto env = table.environment();
  EXPECT_EQ(env.present("IPU_MLP_PACKAGE_ONLY"), "");
  EXPECT_EQ(env.present("IPU_MLP_PACKAGE"), "/out/\xff.pkg");
  EXPECT_EQ(env.text("IPU_MLP_PACKAGE"), std::nullopt);
  EXPECT_EQ(env.present("IPU_PROFILE_OUTPUT"), std::nullopt);
}

}  // namespace
