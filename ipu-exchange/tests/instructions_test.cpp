/*
 * Checks the instruction encoders and timing helpers against fixed 32-bit words, with one table of
 * cases per test. The checked encoders return a word or an ExchangeError. The unchecked builders,
 * such as setzi_m, delay and send_off, are wrapped in the same Encoded type so both kinds share
 * one table. The timing tests then read words back through instruction_advance and rewrite them
 * through set_instruction_advance, so a word built by one helper becomes the input of the other.
 */
#include <functional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "ipu_exchange/instructions.hpp"

using namespace ipu_exchange;

namespace {

using Encoded = std::expected<uint32_t, ExchangeError>;

// One row of the encoding table: a label printed on failure, a deferred call that produces the
// word, and the exact word that call must return.
struct EncoderCase {
  const char* name;
  // Deferred so that each encoder runs inside the loop, where its result is checked under the
  // case's label.
  std::function<Encoded()> encode;
  uint32_t word;
};

}  // namespace

// The expected words show the field layouts. setzi puts register 15 in bits 23..20 above a 20-bit
// immediate, giving 0x19000000 | 0xF00000 | 0xFFFFF. send packs count 63 at bit 21, base word
// 0x3FFFF at bit 3 and direction 7 in the low bits, which fills 0x7FFFFFFF. The unchecked delay
// builders keep only each field's low bits, so delay(0x80000) puts nothing in its 19-bit field.
TEST(Encoders, WordsAtTheEdgesOfTheirFields) {
  // In "send packet" the byte address 0x50008 becomes word 0x14002, which shifted left by 3 is
  // 0xA0010. Adding count 1 at bit 21 (0x200000) and direction 3 gives 0x782A0013.
  const EncoderCase cases[] = {
      {"setzi max", [] { return encode_setzi_m(15, 0xFFFFF); }, 0x19FFFFFF},
      {"setzi unchecked", [] { return Encoded(setzi_m(8, 1600)); }, 0x19800640},
      {"br m10 is the return word", [] { return encode_br_m(10); }, return_word},
      {"put special", [] { return encode_put_special_m(160, 8); }, 0x438080A0},
      {"put from m8", [] { return Encoded(put_special_from_m8(160)); }, 0x438080A0},
      {"add -1", [] { return encode_add_m_immediate(1, 2, -1); }, 0x2221FFFF},
      {"add min", [] { return encode_add_m_immediate(15, 0, -32768); }, 0x220F8000},
      {"add max", [] { return encode_add_m_immediate(0, 15, 32767); }, 0x22F07FFF},
      {"brz max", [] { return encode_brz_m_immediate(0, 0x1FFFFC); }, 0x1307FFFF},
      // A register in every bit of its field, beside a target that leaves the field's neighbours free.
      {"brz m15", [] { return encode_brz_m_immediate(15, 0x4); }, 0x13F00001},
      {"brz m1 max", [] { return encode_brz_m_immediate(1, 0x1FFFFC); }, 0x1317FFFF},
      {"call m3 max", [] { return encode_call_m_immediate(3, 0x1FFFFC); }, 0x1837FFFF},
      {"br m3", [] { return encode_br_m(3); }, 0x43300000},
      {"call", [] { return encode_call_m_immediate(10, 0x4C010); }, 0x18A13004},
      {"ld32", [] { return encode_ld32_m_immediate(2, 3, 15, 0xFFF); }, 0x0132FFFF},
      {"st32", [] { return encode_st32_m_immediate(1, 2, 3, 4); }, 0x4F213004},
      {"send max", [] { return encode_send(63, 7, 0x3FFFF); }, 0x7FFFFFFF},
      {"send packet", [] { return encode_send(1, 3, 0x50008 / 4); }, 0x782A0013},
      {"sans", [] { return Encoded(sans(0xFF)); }, 0x40C000FF},
      {"delay cuts to 19 bits", [] { return Encoded(delay(0x80000)); }, 0x40A00000},
      {"delay max", [] { return Encoded(delay(0x7FFFF)); }, 0x40A7FFFF},
      {"pic fields", [] { return Encoded(delay_pic(127, 1, 0x3FFFF)); }, 0x63FFFFFF},
      {"pic cuts every field", [] { return Encoded(delay_pic(128, 2, 0x40000)); }, 0x60000000},
      {"xpic", [] { return Encoded(delay_xpic(112, 0, 0)); }, 0x641C0000},
      {"xpic cuts every field", [] { return Encoded(delay_xpic(0x1000, 2, 0x2000)); }, 0x64000000},
      {"send_off 4084 words", [] { return Encoded(send_off(4083, 3, 0)); }, 0x766FC003},
      {"send_off fields", [] { return Encoded(send_off(0xFFF, 7, 0x7FF)); }, 0x77EFFFFF},
  };
  // Dereferencing an expected that holds an error is undefined, so ASSERT ends the test before the
  // comparison can reach it.
  for (const auto& c : cases) {
    auto word = c.encode();
    ASSERT_TRUE(word.has_value()) << c.name << ": " << word.error();
    EXPECT_EQ(*word, c.word) << c.name;
  }
}

// Each detail names the check that fails first. "add immediate before registers" passes two bad
// registers and an out-of-range immediate, yet it reports the immediate. The limits shown are
// registers 0..15, a 20-bit setzi immediate, a signed 16-bit add immediate, branch targets that
// are multiples of 4 below 0x200000, 12-bit load and store offsets, and send count, direction and
// base below 64, 8 and 0x40000.
TEST(Encoders, OperandFailuresInCheckOrder) {
  struct Case {
    const char* name;
    std::function<Encoded()> encode;
    const char* detail;
  } cases[] = {
      {"setzi register", [] { return encode_setzi_m(16, 0); }, "setzi operand"},
      {"setzi immediate", [] { return encode_setzi_m(0, 0x100000); }, "setzi operand"},
      {"br register", [] { return encode_br_m(16); }, "branch register"},
      {"put register", [] { return encode_put_special_m(160, 16); }, "put source register"},
      {"add immediate high", [] { return encode_add_m_immediate(1, 2, 32768); }, "add immediate operand"},
      {"add immediate low", [] { return encode_add_m_immediate(1, 2, -32769); }, "add immediate operand"},
      {"add immediate before registers", [] { return encode_add_m_immediate(16, 16, 32768); },
       "add immediate operand"},
      {"add destination", [] { return encode_add_m_immediate(16, 0, 0); }, "add register operand"},
      {"add source", [] { return encode_add_m_immediate(0, 16, 0); }, "add register operand"},
      {"brz target too far", [] { return encode_brz_m_immediate(0, 0x200000); }, "brz operand"},
      {"brz target misaligned", [] { return encode_brz_m_immediate(0, 2); }, "brz operand"},
      {"brz register", [] { return encode_brz_m_immediate(16, 0); }, "brz operand"},
      {"call register", [] { return encode_call_m_immediate(16, 0); }, "call operand"},
      {"call target too far", [] { return encode_call_m_immediate(0, 0x200000); }, "call operand"},
      {"call target misaligned", [] { return encode_call_m_immediate(0, 6); }, "call operand"},
      {"ld32 offset", [] { return encode_ld32_m_immediate(2, 3, 15, 0x1000); }, "ld32 operand"},
      {"ld32 register", [] { return encode_ld32_m_immediate(0, 0, 16, 0); }, "ld32 operand"},
      {"st32 offset", [] { return encode_st32_m_immediate(0, 0, 0, 0x1000); }, "st32 operand"},
      {"st32 register", [] { return encode_st32_m_immediate(16, 0, 0, 0); }, "st32 operand"},
      {"send count", [] { return encode_send(64, 0, 0); }, "send instruction operand"},
      {"send direction", [] { return encode_send(0, 8, 0); }, "send instruction operand"},
      {"send base", [] { return encode_send(0, 0, 0x40000); }, "send instruction operand"},
  };
  for (const auto& c : cases) {
    auto word = c.encode();
    ASSERT_FALSE(word.has_value()) << c.name;
    // The whole error must equal ExchangeError::schedule with this detail, so the detail text is
    // part of what each case pins down.
    EXPECT_EQ(word.error(), ExchangeError::schedule(c.detail)) << c.name << ": " << word.error();
  }
}

// An advance is the number of cycles a word adds to a row's span. A delay of n gives n + 1, so
// delay(0) gives 1 and delay(0x7FFFF) gives 0x80000. PIC, XPIC and send_off words also add one to
// their first field. A send word adds one to its 6-bit count, so 0x7FE00001 (count 63) gives 64.
// Return, entry sync, sans and setzi words give zero.
TEST(Timing, AdvanceOfEachWordClass) {
  struct Case {
    uint32_t word;
    uint32_t advance;
  } cases[] = {
      {delay(0), 1},
      {delay(0x7FFFF), 0x80000},
      {delay_pic(0, 1, 5), 1},
      {delay_pic(127, 0, 0), 128},
      {0x641C0000, 113},
      {delay_xpic(0xFFF, 1, 0x1FFF), 4096},
      {send_off(4083, 3, 0), 4084},
      {send_off(0, 3, 0), 1},
      {0x7FE00001, 64},
      {0x78000001, 1},
      {return_word, 0},
      {entry_sync_word, 0},
      {sans(3), 0},
      {0x19FFFFFF, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(instruction_advance(c.word), c.advance) << std::hex << c.word;
}

// set_instruction_advance writes advance − 1 into the delay field of a delay, PIC or XPIC word and
// leaves the other fields alone. For example, delay_pic(3, 1, 0x123) set to 128 becomes 127 << 19
// | 1 << 18 | 0x123 = 0x63FC0123. A zero advance is refused before the word's kind is examined,
// since send and return words also report "zero event advance".
TEST(Timing, SetAdvanceRewritesOnlyDelayFields) {
  struct Case {
    uint32_t word;
    uint32_t advance;
    // Holds either the word expected after the rewrite or the detail of the expected failure;
    // std::get_if chooses which branch checks it.
    std::variant<uint32_t, const char*> result;  // new word or failure detail
  } cases[] = {
      {delay(0), 0x80000, 0x40A7FFFFu},
      {delay(7), 1, 0x40A00000u},
      {delay(5), 0x80001, "delay advance overflow"},
      {delay_pic(3, 1, 0x123), 128, 0x63FC0123u},
      {delay_pic(3, 1, 0x123), 129, "PIC delay advance overflow"},
      {delay_xpic(112, 1, 1600), 4096, 0x67FFE640u},
      {delay_xpic(112, 1, 1600), 4097, "XPIC delay advance overflow"},
      {0x78000001, 1, "first scheduled event is not a delay"},
      {send_off(100, 3, 0), 1, "first scheduled event is not a delay"},
      {return_word, 5, "first scheduled event is not a delay"},
      {delay(5), 0, "zero event advance"},
      {0x78000001, 0, "zero event advance"},
      {return_word, 0, "zero event advance"},
  };
  for (const auto& c : cases) {
    uint32_t word = c.word;
    auto done = set_instruction_advance(word, c.advance);
    if (auto* expected_word = std::get_if<uint32_t>(&c.result)) {
      ASSERT_TRUE(done.has_value()) << std::hex << c.word << ": " << done.error();
      EXPECT_EQ(word, *expected_word) << std::hex << c.word;
      // Reading the advance back confirms that the rewrite and instruction_advance agree on where
      // the field lies.
      EXPECT_EQ(instruction_advance(word), c.advance);
    } else {
      ASSERT_FALSE(done.has_value()) << std::hex << c.word;
      EXPECT_EQ(done.error(), ExchangeError::schedule(std::get<const char*>(c.result)));
      EXPECT_EQ(word, c.word) << "a failed rewrite must leave the word unchanged";
    }
  }
}
