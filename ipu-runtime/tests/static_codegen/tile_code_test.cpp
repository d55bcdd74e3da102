/*
 * Checks the tile code encoder: each emitting method of TileCode appends encoded 32-bit words to
 * its public words vector and returns a result that is either success or an ExchangeError schedule
 * error naming the bad operand. The tests also cover symbol lookup in a SymbolTable, the address
 * arithmetic for generated code, and the two cycle-sample helpers that combine lookup with
 * emission. Failing cases assert both the exact error and how many words, if any, were appended
 * before the failure.
 */
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "static_codegen/tile_code.hpp"
#include "support/failure.hpp"

using ipu_exchange::ExchangeError;
using ipu_runtime::Error;
using ipu_runtime::SymbolTable;
using ipu_runtime::TileCode;
using ipu_runtime_testing::failure;
using Words = std::vector<uint32_t>;

namespace {

using Emit = std::function<ipu_runtime::EncodeResult(TileCode&)>;

}  // namespace

TEST(TileCode, WordsOfEachForm) {
  struct Case {
    std::string name;
    Emit emit;
    Words words;
  };
  // Ranges are probed at their accepted edges: add_immediate at -32768 and 32767, the ld32 offset
  // at 0xFFF, setzi at 0xFFFFF, and call and brz at 0x1FFFFC, the highest word-aligned target
  // below the limit that the next test rejects.
  const Case cases[] = {
      {"add_immediate m11, m11, -16", [](TileCode& c) { return c.add_immediate(11, 11, -16); }, {0x22BBFFF0}},
      {"add_immediate m11, m9, 32767", [](TileCode& c) { return c.add_immediate(11, 9, 32767); }, {0x229B7FFF}},
      {"add_immediate m2, m3, -32768", [](TileCode& c) { return c.add_immediate(2, 3, -32768); }, {0x22328000}},
      {"ld32 m2, m11, m15, 0", [](TileCode& c) { return c.ld32(2, 11, 15, 0); }, {0x01B2F000}},
      {"ld32 m3, m1, m15, 0xFFF", [](TileCode& c) { return c.ld32(3, 1, 15, 0xFFF); }, {0x0113FFFF}},
      {"st32 m2, m11, m15, 0", [](TileCode& c) { return c.st32(2, 11, 15, 0); }, {0x4FB2F000}},
      {"st32 m4, m1, m15, 5", [](TileCode& c) { return c.st32(4, 1, 15, 5); }, {0x4F14F005}},
      {"put_special 167, m15", [](TileCode& c) { return c.put_special(167, 15); }, {0x43F080A7}},
      {"put_special 166, m8", [](TileCode& c) { return c.put_special(166, 8); }, {0x438080A6}},
      {"setzi m8, 1", [](TileCode& c) { return c.setzi(8, 1); }, {0x19800001}},
      {"setzi m2, 0xFFFFF", [](TileCode& c) { return c.setzi(2, 0xFFFFF); }, {0x192FFFFF}},
      {"jump 0x5A000", [](TileCode& c) { return c.jump(0x5A000); }, {0x1905A000, 0x43000000}},
      {"call 0x1FFFFC, m10", [](TileCode& c) { return c.call(0x1FFFFC, 10); }, {0x18A7FFFF}},
      {"call 0x5A000, m7", [](TileCode& c) { return c.call(0x5A000, 7); }, {0x18716800}},
      {"branch m10", [](TileCode& c) { return c.branch(10); }, {0x43A00000}},
      {"brz m0, 0x60000", [](TileCode& c) { return c.brz(0, 0x60000); }, {0x13018000}},
      {"brz m3, 0x1FFFFC", [](TileCode& c) { return c.brz(3, 0x1FFFFC); }, {0x1337FFFF}},
      {"instruction",
       [](TileCode& c) {
         // instruction appends a raw word and reports nothing, so the lambda returns a
         // default-constructed result, which holds success.
         c.instruction(0x41800003);
         return ipu_runtime::EncodeResult{};
       },
       {0x41800003}},
  };
  for (const Case& c : cases) {
    TileCode code;
    // A sentinel word first proves that each method appends after existing words rather than
    // replacing or clearing them.
    code.instruction(0xAAAAAAAA);
    ASSERT_TRUE(c.emit(code)) << c.name;
    Words expected = {0xAAAAAAAA};
    // The expected vector is the sentinel followed by the case's words; jump is the only case that
    // produces two words.
    expected.insert(expected.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(code.words, expected) << c.name;
  }
}

TEST(TileCode, OperandFailuresAppendNothing) {
  struct Case {
    std::string name;
    Emit emit;
    std::string_view detail;
  };
  // Register operands accept m0 to m15, so 16 is the first invalid one. Call and brz targets must
  // be below 0x200000 and a multiple of 4, so 0x5A002 fails. A bad jump target reports the setzi
  // detail. With both a bad immediate and a bad register, add_immediate(16, 16, 32768) reports the
  // immediate, so that check comes first.
  const Case cases[] = {
      {"setzi 0x100000", [](TileCode& c) { return c.setzi(8, 0x100000); }, "setzi operand"},
      {"setzi m16", [](TileCode& c) { return c.setzi(16, 0); }, "setzi operand"},
      {"jump 0x100000", [](TileCode& c) { return c.jump(0x100000); }, "setzi operand"},
      {"call 0x200000", [](TileCode& c) { return c.call(0x200000, 10); }, "call operand"},
      {"call 2 mod 4", [](TileCode& c) { return c.call(0x5A002, 10); }, "call operand"},
      {"call link m16", [](TileCode& c) { return c.call(0x5A000, 16); }, "call operand"},
      {"branch m16", [](TileCode& c) { return c.branch(16); }, "branch register"},
      {"brz 0x200000", [](TileCode& c) { return c.brz(0, 0x200000); }, "brz operand"},
      {"brz 2 mod 4", [](TileCode& c) { return c.brz(0, 0x60002); }, "brz operand"},
      {"brz m16", [](TileCode& c) { return c.brz(16, 0x60000); }, "brz operand"},
      {"ld32 m16", [](TileCode& c) { return c.ld32(16, 11, 15, 0); }, "ld32 operand"},
      {"ld32 base m16", [](TileCode& c) { return c.ld32(2, 16, 15, 0); }, "ld32 operand"},
      {"ld32 index m16", [](TileCode& c) { return c.ld32(2, 11, 16, 0); }, "ld32 operand"},
      {"ld32 offset 0x1000", [](TileCode& c) { return c.ld32(2, 11, 15, 0x1000); }, "ld32 operand"},
      {"st32 m16", [](TileCode& c) { return c.st32(16, 11, 15, 0); }, "st32 operand"},
      {"st32 offset 0x1000", [](TileCode& c) { return c.st32(2, 11, 15, 0x1000); }, "st32 operand"},
      {"add 32768", [](TileCode& c) { return c.add_immediate(11, 11, 32768); }, "add immediate operand"},
      {"add -32769", [](TileCode& c) { return c.add_immediate(11, 11, -32769); }, "add immediate operand"},
      {"add 32768 with m16", [](TileCode& c) { return c.add_immediate(16, 16, 32768); }, "add immediate operand"},
      {"add destination m16", [](TileCode& c) { return c.add_immediate(16, 11, 0); }, "add register operand"},
      {"add source m16", [](TileCode& c) { return c.add_immediate(11, 16, 0); }, "add register operand"},
      {"put m16", [](TileCode& c) { return c.put_special(167, 16); }, "put source register"},
  };
  for (const Case& c : cases) {
    TileCode code;
    code.instruction(0xAAAAAAAA);
    auto emitted = c.emit(code);
    ASSERT_FALSE(emitted) << c.name;
    EXPECT_EQ(failure(emitted), ExchangeError::schedule(c.detail)) << c.name;
    // Only the sentinel remains, so no partial word is written before an operand check fails.
    EXPECT_EQ(code.words, Words{0xAAAAAAAA}) << c.name;
  }
  // Carried inside the packaging error with the encoder's own text.
  TileCode code;
  // Error wraps the ExchangeError, and its to_string puts a fixed prefix before the schedule
  // detail.
  auto wide = code.setzi(8, 0x100000);
  ASSERT_FALSE(wide);
  EXPECT_EQ(Error(wide.error()).to_string(), "exchange schedule is not encodable: setzi operand");
}

TEST(TileCode, SymbolLookup) {
  const SymbolTable symbols = {{"tolvane_static_complete", 0x4D200}};
  // A present name yields its mapped address; a missing name yields a message error that quotes
  // the name.
  EXPECT_EQ(ipu_runtime::symbol(symbols, "tolvane_static_complete").value(), 0x4D200u);
  EXPECT_EQ(failure(ipu_runtime::symbol(symbols, "tolvane_gemm")),
            Error::message("static runtime has no tolvane_gemm symbol"));
}

TEST(GeneratedAddress, BasePlusFourPerWord) {
  // The address is the base plus four bytes per word: 0x60000 + 3 * 4 = 0x6000C. The next two
  // reach 0xFFFFFFFC, the last word-aligned 32-bit address, by the offset alone (0x3FFFFFFF * 4)
  // and by the sum alone (0xFFFFFFF8 + 4).
  EXPECT_EQ(ipu_runtime::generated_address(0x60000, 3).value(), 0x6000Cu);
  EXPECT_EQ(ipu_runtime::generated_address(0, 0x3FFFFFFF).value(), 0xFFFFFFFCu);
  EXPECT_EQ(ipu_runtime::generated_address(0xFFFFFFF8, 1).value(), 0xFFFFFFFCu);
}

TEST(GeneratedAddress, OverflowsInOrder) {
  // 0xFFFFFFFC + 4 and 0x40000000 * 4 both equal 0x100000000, one past 32 bits; the first
  // overflows in the sum, the second in the offset.
  EXPECT_EQ(failure(ipu_runtime::generated_address(0xFFFFFFFC, 1)), Error::message("generated code address overflow"));
  EXPECT_EQ(failure(ipu_runtime::generated_address(0, 0x40000000)), Error::message("generated code offset overflow"));
  // The offset is checked before the sum, and the index conversion before both.
  EXPECT_EQ(failure(ipu_runtime::generated_address(0xFFFFFFFC, 0x40000000)),
            Error::message("generated code offset overflow"));
  // An index of 2^32 does not fit 32 bits, so it fails as an integer conversion before either
  // overflow check.
  EXPECT_EQ(failure(ipu_runtime::generated_address(0xFFFFFFFC, std::size_t{1} << 32)), Error::integer_conversion());
}

TEST(CycleSample, SetsTheSlotAndCallsTheSampler) {
  const SymbolTable symbols = {{"tolvane_static_sample_cycle", 0x4D000}, {"tolvane_static_sample_cycle_next", 0x4D100}};
  TileCode code;
  // The slot address goes into m2 before the call to the sampler symbol; the next-sample call uses
  // its own symbol.
  ASSERT_TRUE(ipu_runtime::emit_cycle_sample(code, symbols, 0x60010));
  ASSERT_TRUE(ipu_runtime::emit_next_cycle_sample(code, symbols, true));
  // setzi m2, 0x60010; call 0x4D000 with link m10; call 0x4D100 with link m10.
  EXPECT_EQ(code.words, (Words{0x19260010, 0x18A13400, 0x18A13440}));
}

TEST(CycleSample, MissingSamplerFailsAfterTheSlotWord) {
  TileCode code;
  // The slot word is appended before the symbol lookup fails, so the failure leaves one word
  // behind.
  EXPECT_EQ(failure(ipu_runtime::emit_cycle_sample(code, {}, 0x60010)),
            Error::message("static runtime has no tolvane_static_sample_cycle symbol"));
  EXPECT_EQ(code.words, Words{0x19260010});

  TileCode wide;
  const SymbolTable symbols = {{"tolvane_static_sample_cycle", 0x4D000}};
  // A slot too wide for setzi fails first, before anything is appended.
  EXPECT_EQ(failure(ipu_runtime::emit_cycle_sample(wide, symbols, 0x100000)),
            Error(ExchangeError::schedule("setzi operand")));
  EXPECT_TRUE(wide.words.empty());
}

TEST(CycleSample, NextSampleOnlyWhenEnabled) {
  // With sampling absent or disabled, nothing is emitted and no symbol is needed, so an empty
  // table still succeeds.
  for (std::optional<bool> enabled : {std::optional<bool>{}, std::optional<bool>{false}}) {
    TileCode code;
    EXPECT_TRUE(ipu_runtime::emit_next_cycle_sample(code, {}, enabled));
    EXPECT_TRUE(code.words.empty());
  }
  TileCode code;
  // Enabled but without the symbol, the lookup fails before any word is written.
  EXPECT_EQ(failure(ipu_runtime::emit_next_cycle_sample(code, {}, true)),
            Error::message("static runtime has no tolvane_static_sample_cycle_next symbol"));
  EXPECT_TRUE(code.words.empty());
}
