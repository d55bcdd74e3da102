/*
 * Checks every ExchangeError factory against its kind, display text, debug text and stream output,
 * then the payload accessors and equality.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "ipu_exchange/error.hpp"

using ipu_exchange::ExchangeError;

TEST(ExchangeError, DisplayAndDebugFormsOfEveryVariant) {
  // Each case fixes both text forms: a schedule detail appears raw in the display but quoted and
  // escaped in the debug form, and an address appears in lowercase hex in the display but in
  // decimal in the debug form.
  struct Case {
    ExchangeError error;
    ExchangeError::Kind kind;
    const char* display;
    const char* debug;
  } cases[] = {
      {ExchangeError::tile(1472), ExchangeError::Kind::Tile, "logical tile 1472 is out of range", "Tile(1472)"},
      {ExchangeError::duplicate_tile(), ExchangeError::Kind::DuplicateTile, "exchange endpoints must be distinct",
       "DuplicateTile"},
      {ExchangeError::count(0), ExchangeError::Kind::Count, "exchange count 0 is outside 1..=4148", "Count(0)"},
      {ExchangeError::count(4149), ExchangeError::Kind::Count, "exchange count 4149 is outside 1..=4148",
       "Count(4149)"},
      {ExchangeError::receiver_set(), ExchangeError::Kind::ReceiverSet, "invalid multicast receiver set",
       "ReceiverSet"},
      {ExchangeError::schedule("setzi operand"), ExchangeError::Kind::Schedule,
       "exchange schedule is not encodable: setzi operand", "Schedule(\"setzi operand\")"},
      {ExchangeError::schedule("a \"q\"\n"), ExchangeError::Kind::Schedule,
       "exchange schedule is not encodable: a \"q\"\n", "Schedule(\"a \\\"q\\\"\\n\")"},
      {ExchangeError::address(0x50002), ExchangeError::Kind::Address, "tile address 0x50002 is not encodable",
       "Address(327682)"},
      {ExchangeError::address(0xABCDEF), ExchangeError::Kind::Address, "tile address 0xabcdef is not encodable",
       "Address(11259375)"},
      {ExchangeError::host_packet(), ExchangeError::Kind::HostPacket,
       "host exchange address or length is not encodable", "HostPacket"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.debug;
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    std::ostringstream out;
    // Streaming an error must produce exactly its display text.
    out << c.error;
    EXPECT_EQ(out.str(), c.display);
  }
}

TEST(ExchangeError, PayloadsAndEquality) {
  EXPECT_EQ(ExchangeError::tile(7).logical_tile(), 7);
  EXPECT_EQ(ExchangeError::count(9).word_count(), 9u);
  EXPECT_EQ(ExchangeError::address(0x4C000).byte_address(), 0x4C000u);
  EXPECT_EQ(ExchangeError::schedule("brz operand").detail(), "brz operand");
  // Schedule errors compare by their detail text, so the same text is equal and a different text
  // is not.
  EXPECT_EQ(ExchangeError::schedule("brz operand"), ExchangeError::schedule("brz operand"));
  EXPECT_NE(ExchangeError::schedule("brz operand"), ExchangeError::schedule("call operand"));
  // Equal payloads under different kinds stay unequal, as do two payload-free kinds.
  EXPECT_NE(ExchangeError::tile(1), ExchangeError::count(1));
  EXPECT_NE(ExchangeError::duplicate_tile(), ExchangeError::receiver_set());
}
