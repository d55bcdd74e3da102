/*
 * Checks the host-exchange program assemblers word for word: request programs with a
 * one-bit-per-tile packet, host-to-tile and tile-to-host target programs with their packet
 * headers, and the wrappers placed around a target or request program. Failure tables fix which
 * error each bad input gives and, where several inputs are bad at once, which check runs first.
 */
#include <vector>

#include <gtest/gtest.h>

#include "ipu_exchange/host_programs.hpp"
#include "ipu_exchange/instructions.hpp"

using namespace ipu_exchange;

using Words = std::vector<uint32_t>;

TEST(HostRequestProgram, OneBitPerTileOfTheColumnGroup) {
  auto program = assemble_host_xreq_program(1410, 0x50000);
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_EQ(program->instructions, (Words{0x782A0003, 0x43A00000}));
  // Every expected packet here fits one rule: rows 0..11 use two bits each of the first word and
  // rows 12..27 two bits each of the second, the bit chosen by whether the tile is at offset 0 or
  // 2 in its row; tile 1410 is row 22 at offset 2, bit (22 - 12) * 2 + 1 = 21, which is 0x200000.
  EXPECT_EQ(program->packet_words, (Words{0, 0x200000}));

  struct Case {
    uint16_t target;
    Words packet;
  } cases[] = {
      {0, {1, 0}},
      {1, {1, 0}},
      {2, {2, 0}},
      {64 * 11 + 2, {1u << 23, 0}},
      {64 * 12, {0, 1}},
      {64 * 27 + 2, {0, 1u << 31}},  // the last tile the two words can name
  };
  // Odd tile 1 gets the same bit as tile 0.
  for (const auto& c : cases) EXPECT_EQ(assemble_host_xreq_program(c.target, 0x50000).value().packet_words, c.packet);
}

// Rows from 28 on would need a shift of 32 or more; those targets, the tiles beyond the host bound and
// misaligned packets are refused.
TEST(HostRequestProgram, RefusesWhatItCannotEncode) {
  // 64 * 28 is the first row past the second packet word; 4095 and 4096 are refused with the same
  // error.
  for (uint16_t target : {uint16_t{64 * 28}, uint16_t{64 * 28 + 2}, uint16_t{4095}, uint16_t{4096}})
    EXPECT_EQ(assemble_host_xreq_program(target, 0x50000).error(), ExchangeError::host_packet()) << target;
  EXPECT_EQ(assemble_host_xreq_program(0, 0x50004).error(), ExchangeError::host_packet());
  // A misaligned packet address is a host packet error, but one beyond the send instruction's
  // reach is a schedule error.
  EXPECT_EQ(assemble_host_xreq_program(0, 0x100000).error(), ExchangeError::schedule("send instruction operand"));
}

TEST(HostTargetPrograms, HostToTileWordForWord) {
  auto program = assemble_host_to_tile_target_program(2, 0x50000, 64, 2048, 0x50008);
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_EQ(program->instructions, (Words{0x19800200, 0x438080A6, 0x782A0013, 0x70200003, 0x41800000, 0x43A00000}));
  EXPECT_EQ(program->packet_words, (Words{0xE0010200, 0x10, 0xEC010220, 0x110}));

  // The wrapper keeps the program up to but not including its return word, places words before and
  // after it, and ends with a return word of its own.
  auto wrapped = wrap_host_target_operation(2, program->instructions);
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error();
  EXPECT_EQ(*wrapped, (Words{0x19800600, 0x438080A0, 0x41800007, 0x19800200, 0x438080A6, 0x782A0013, 0x70200003,
                             0x41800000, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000}));
  // The request wrapper has the same shape but a different third prefix word.
  auto request = wrap_host_xreq_operation(0, assemble_host_xreq_program(2, 0x50000).value().instructions);
  EXPECT_EQ(request.value(),
            (Words{0x19800600, 0x438080A0, 0x4180000F, 0x782A0003, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000}));
}

// Tile 1 sets the low route bits of both header words; three chunks (32 bytes short, 128 long, 40
// short) leave a header in the middle whose packet-size bits are cleared like the first one's.
TEST(HostTargetPrograms, HostToTileMiddleHeadersOnAnOddTile) {
  auto program = assemble_host_to_tile_target_program(1, 0x50000, 0x20, 200, 0x50008);
  ASSERT_TRUE(program.has_value()) << program.error();
  // With three chunks the program holds two 0x70200003 words where the two-chunk program above
  // holds one.
  EXPECT_EQ(program->instructions, (Words{0x19800032, 0x438080A6, 0x782A0013, 0x70200003, 0x70200003, 0x41800000,
                                          0x43A00000}));
  EXPECT_EQ(program->packet_words,
            (Words{0xC0008200, 0x80000088, 0xE0008201, 0x80000012, 0xCC008205, 0x8000030A}));
}

TEST(HostTargetPrograms, TileToHostOnAnOddTile) {
  auto program = assemble_tile_to_host_target_program(3, 0x60000, 0x40, 100, 0x50008, 0x50160);
  ASSERT_TRUE(program.has_value()) << program.error();
  // 64 bytes long at 0x40, then 36 bytes short at 0x80; the data sends carry 16 and 9 words.
  EXPECT_EQ(program->packet_words,
            (Words{0xA0018000, 0x80000011, 0x80018000, 0x80000209, 0xCC01820B, 0x80000000}));
  EXPECT_EQ(program->instructions, (Words{0x19800001, 0x438080A6, 0x782A0013, 0x79EC0003, 0x782A0023, 0x790C0083,
                                          0x40A00001, 0x782A0033, 0x41800000, 0x43A00000}));
}

TEST(HostTargetPrograms, TileToHostWordForWord) {
  // 1000 bytes from offset 0 split into five chunks, each given its own send word after the first.
  auto program = assemble_tile_to_host_target_program(0, 0x60000, 0, 1000, 0x50008, 0x50160);
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_EQ(program->instructions,
            (Words{0x19800001, 0x438080A6, 0x782A0013, 0x7FEC0003, 0x782A0023, 0x7FEC0203, 0x782A0033, 0x7FEC0403,
                   0x782A0043, 0x7DEC0603, 0x782A0053, 0x792C0783, 0x40A00001, 0x782A0063, 0x41800000, 0x43A00000}));
  // Four long headers (offsets 0, 0x100, 0x200, 0x300 in 64-byte units; 4, 4, 4 and 3 units), the
  // short one of 40 bytes at 0x3C0 (ten 4-byte units), then the closing read of slot 11.
  EXPECT_EQ(program->packet_words, (Words{0xA0000000, 0x04, 0xA0000000, 0x44, 0xA0000000, 0x84, 0xA0000000, 0xC3,
                                          0x80000000, 0xF0A, 0xCC00020B, 0}));
  // The closing read is sent from right after the five headers.
  EXPECT_EQ(program->instructions[13], encode_send(1, 3, 0x50030 / 4).value());
}

TEST(HostTargetPrograms, Failures) {
  struct Case {
    const char* what;
    std::expected<TileToHostProgram, ExchangeError> program;
    ExchangeError error;
  } cases[] = {
      {"host-to-tile plan", assemble_host_to_tile_target_program(2, 0x50000, 0, 0, 0x50008), ExchangeError::host_packet()},
      {"host-to-tile packet alignment", assemble_host_to_tile_target_program(2, 0x50000, 0, 64, 0x50004),
       ExchangeError::host_packet()},
      {"host-to-tile packet address", assemble_host_to_tile_target_program(2, 0x50000, 0, 64, 0x100000),
       ExchangeError::schedule("send instruction operand")},
      {"tile-to-host plan", assemble_tile_to_host_target_program(0, 0x60000, 0, 2, 0x50008, 0x50160),
       ExchangeError::host_packet()},
      {"tile-to-host packet alignment", assemble_tile_to_host_target_program(0, 0x60000, 0, 64, 0x50004, 0x50160),
       ExchangeError::host_packet()},
      {"close address wraps", assemble_tile_to_host_target_program(0, 0x60000, 0, 64, 0xFFFFFFF8, 0x50160),
       ExchangeError::host_packet()},
      {"command address outside the window", assemble_tile_to_host_target_program(0, 0x60000, 0, 64, 0x50008, 0x54000),
       ExchangeError::host_packet()},
      {"data beyond send reach", assemble_tile_to_host_target_program(0, 0x100000, 0, 64, 0x50008, 0x50160),
       ExchangeError::schedule("send instruction operand")},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.program.has_value()) << c.what;
    EXPECT_EQ(c.program.error(), c.error) << c.what;
  }
  // A chunk that passes the list and alignment checks, so the last call reaches send encoding.
  const HostTransferChunk big{0x60000, 0, 512, {0xA0000000, 0}};
  // An empty chunk list is refused first, then a misaligned close address.
  EXPECT_EQ(tile_to_host_target_instructions({}, 0x50008, 0x50010).error(), ExchangeError::host_packet());
  EXPECT_EQ(tile_to_host_target_instructions(std::vector{big}, 0x50004, 0x50010).error(), ExchangeError::host_packet());
  EXPECT_EQ(tile_to_host_target_instructions(std::vector{big}, 0x50008, 0x50010).error(),
            ExchangeError::schedule("send instruction operand"));
}

TEST(HostWrappers, CombinedRequestAndTarget) {
  auto target = assemble_host_to_tile_target_program(0, 0x50000, 0, 64, 0x50008).value();
  auto combined = wrap_combined_host_operation(0, target.instructions, 0x50000);
  ASSERT_TRUE(combined.has_value()) << combined.error();
  EXPECT_EQ(*combined, (Words{0x19800600, 0x438080A0, 0x4180000F, 0x19800010, 0x438080A6, 0x782A0003, 0x782A0013,
                              0x41800000, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000}));
}

TEST(HostWrappers, FailuresInCheckOrder) {
  // A return word behind a two-word prefix, enough to pass the combined wrapper's prefix check.
  const Words two_words{0x19800010, 0x438080A6, 0x43A00000};
  struct Case {
    const char* what;
    std::expected<Words, ExchangeError> words;
    ExchangeError error;
  } cases[] = {
      {"target without return", wrap_host_target_operation(0, Words{0x41800000}),
       ExchangeError::schedule("host target operation return")},
      {"empty target", wrap_host_target_operation(0, Words{}), ExchangeError::schedule("host target operation return")},
      {"return checked before the host link", wrap_host_xreq_operation(4096, Words{0x41800000}),
       ExchangeError::schedule("host target operation return")},
      {"host link beyond the bound", wrap_host_target_operation(4096, Words{0x43A00000}), ExchangeError::host_packet()},
      {"combined without return", wrap_combined_host_operation(0, Words{1, 2}, 0x50000),
       ExchangeError::schedule("local host operation return")},
      {"combined, return only", wrap_combined_host_operation(0, Words{0x43A00000}, 0x50000),
       ExchangeError::schedule("local host operation prefix")},
      {"combined, one-word prefix", wrap_combined_host_operation(0, Words{1, 0x43A00000}, 0x50000),
       ExchangeError::schedule("local host operation prefix")},
      {"combined, misaligned request packet", wrap_combined_host_operation(0, two_words, 0x50004),
       ExchangeError::host_packet()},
      {"combined, prefix checked before the request packet",
       wrap_combined_host_operation(0, Words{1, 0x43A00000}, 0x50004),
       ExchangeError::schedule("local host operation prefix")},
      {"combined, return checked before the host link", wrap_combined_host_operation(4096, Words{1, 2}, 0x50000),
       ExchangeError::schedule("local host operation return")},
      {"combined, prefix checked before the host link", wrap_combined_host_operation(4096, Words{0x43A00000}, 0x50000),
       ExchangeError::schedule("local host operation prefix")},
      {"combined, alignment checked before the host link", wrap_combined_host_operation(4096, two_words, 0x50004),
       ExchangeError::host_packet()},
      {"combined, host link beyond the bound", wrap_combined_host_operation(4096, two_words, 0x50000),
       ExchangeError::host_packet()},
      {"combined, request beyond send reach", wrap_combined_host_operation(0, two_words, 0x100000),
       ExchangeError::schedule("send instruction operand")},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.words.has_value()) << c.what;
    EXPECT_EQ(c.words.error(), c.error) << c.what;
  }
}
