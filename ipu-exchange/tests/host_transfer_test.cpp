/*
 * Checks the host-transfer packet layer: the hierarchy lookup, classification of packet sizes,
 * address-length words, the header words of both directions and of zero-byte reads, and the
 * planners that split a transfer into chunks at page and packet-form boundaries. Failure tables
 * fix the accepted ranges, each refusal giving host_packet.
 */
#include <vector>

#include <gtest/gtest.h>

#include "ipu_exchange/host_transfer.hpp"
#include "ipu_exchange/topology.hpp"

using namespace ipu_exchange;

namespace {

// (tile address, host offset, bytes) of each chunk.
struct Cut {
  uint32_t tile_address, host_offset, bytes;
};

void expect_cuts(const std::vector<HostTransferChunk>& chunks, const std::vector<Cut>& cuts) {
  // ASSERT stops the test on a length mismatch so the loop below never indexes past either vector;
  // headers are not compared here.
  ASSERT_EQ(chunks.size(), cuts.size());
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    EXPECT_EQ(chunks[i].tile_address, cuts[i].tile_address) << i;
    EXPECT_EQ(chunks[i].host_offset, cuts[i].host_offset) << i;
    EXPECT_EQ(chunks[i].bytes, cuts[i].bytes) << i;
  }
}

}  // namespace

TEST(HostHierarchy, RequestTileIsRowZeroOfTheColumnGroup) {
  // The first field is the tile with bits 1 and 6 and up cleared: 1471 & 0x3D gives 61 and 66
  // gives 0, the same term host_mux_for_tile adds to 1536.
  EXPECT_EQ(host_hierarchy(1471).value(), (HostHierarchy{61, 1471}));
  EXPECT_EQ(host_hierarchy(66).value(), (HostHierarchy{0, 66}));
  EXPECT_EQ(host_hierarchy(4095).value(), (HostHierarchy{61, 4095}));
  EXPECT_EQ(host_hierarchy(4096).error(), ExchangeError::host_packet());
  EXPECT_TRUE(validate_host_tile(4095).has_value());
  EXPECT_EQ(validate_host_tile(4096).error(), ExchangeError::host_packet());
}

TEST(HostPackets, SizesAndAddressLengthWords) {
  struct SizeCase {
    uint32_t host_offset, bytes;
    std::optional<HostPacketSize> size;
  } sizes[] = {
      {0, 4, HostPacketSize::Short},   {4, 60, HostPacketSize::Short},   {0, 64, HostPacketSize::Long},
      {64, 1024, HostPacketSize::Long}, {32, 64, std::nullopt},           {0, 1088, std::nullopt},
      {0, 100, std::nullopt},          {0, 2, std::nullopt},             {0, 0, std::nullopt},
      {2, 4, std::nullopt},
  };
  for (const auto& c : sizes) {
    auto size = host_packet_size(c.host_offset, c.bytes);
    if (c.size)
      EXPECT_EQ(size.value(), *c.size) << c.host_offset << "+" << c.bytes;
    else
      EXPECT_EQ(size.error(), ExchangeError::host_packet()) << c.host_offset << "+" << c.bytes;
  }

  struct WordCase {
    uint32_t host_offset, bytes;
    HostPacketSize size;
    std::optional<uint32_t> word;
  } words[] = {
      {8, 12, HostPacketSize::Short, 0x23},
      {64, 1024, HostPacketSize::Long, 0x10},
      {0x1FFFFFFC, 4, HostPacketSize::Short, 0x7FFFFFF1},
      {0x20000000, 4, HostPacketSize::Short, std::nullopt},
      {0xFFFFFFC0, 64, HostPacketSize::Long, 0x3FFFFFF1},
      // A size the form cannot carry would spill into the offset bits or cut the offset.
      {0, 64, HostPacketSize::Short, std::nullopt},
      {0, 60, HostPacketSize::Long, std::nullopt},
      {32, 64, HostPacketSize::Long, std::nullopt},
  };
  for (const auto& c : words) {
    auto word = host_address_length(c.host_offset, c.bytes, c.size);
    if (c.word)
      EXPECT_EQ(word.value(), *c.word) << std::hex << c.host_offset;
    else
      EXPECT_EQ(word.error(), ExchangeError::host_packet()) << std::hex << c.host_offset;
  }
}

TEST(HostPackets, Headers) {
  EXPECT_EQ(host_to_tile_packet(2, 0x50000, 64, 1024).value(), (HostPacketHeader{0xEC010200, 0x00000010}));
  EXPECT_EQ(host_to_tile_packet(1, 0x50020, 4, 8).value(), (HostPacketHeader{0xCC008201, 0x80000012}));
  EXPECT_EQ(tile_to_host_packet(3, 8, 12).value(), (HostPacketHeader{0x80018000, 0x80000023}));
  EXPECT_EQ(tile_to_host_packet(0, 0x1FFFFFFC, 4).value(), (HostPacketHeader{0x80000000, 0x7FFFFFF1}));
  EXPECT_EQ(tile_to_host_packet(0, 0xFFFFFFC0, 64).value(), (HostPacketHeader{0xA0000000, 0x3FFFFFF1}));
  EXPECT_EQ(zero_byte_read_packet(0, 0x50160).value(), (HostPacketHeader{0xCC00020B, 0}));
  // 1471 >> 1 = 735 = 0x2DF lands in bits 16 and up, and the odd tile sets 0x8000, giving
  // 0x02DF8000.
  EXPECT_EQ(host_route_word0(1471), 0x02DF8000u);
  EXPECT_EQ(host_route_word1(1471), 0x80000000u);

  struct Case {
    const char* what;
    std::expected<HostPacketHeader, ExchangeError> header;
  } failures[] = {
      {"short offset beyond 31 bits", tile_to_host_packet(0, 0x20000000, 4)},
      {"below the staging window", host_to_tile_packet(0, 0x4FFE0, 0, 32)},
      {"off a slot", host_to_tile_packet(0, 0x50010, 0, 16)},
      {"past the staging window", host_to_tile_packet(0, 0x54000, 0, 32)},
      {"size of neither form", host_to_tile_packet(0, 0x50000, 0, 100)},
      {"zero-byte read off a slot", zero_byte_read_packet(0, 0x50164)},
      {"zero-byte read past the window", zero_byte_read_packet(0, 0x54000)},
  };
  for (const auto& c : failures) EXPECT_EQ(c.header.error(), ExchangeError::host_packet()) << c.what;
}

// The route puts bits 10..0 of t >> 1 into bits 26..16, and bit 26 is also a fixed bit of the packet
// kind: from 2048 on a host-to-tile header would name tile t - 2048 and a tile-to-host header would
// change kind. Those ids are refused; the hierarchy and the host link keep the 4095 bound.
TEST(HostPackets, HeadersOnlyNameTilesBelow2048) {
  for (uint16_t tile : {uint16_t{0}, uint16_t{1471}, uint16_t{2047}}) {
    EXPECT_TRUE(host_to_tile_packet(tile, 0x50000, 0, 64).has_value()) << tile;
    EXPECT_TRUE(tile_to_host_packet(tile, 0, 64).has_value()) << tile;
    EXPECT_TRUE(zero_byte_read_packet(tile, 0x50000).has_value()) << tile;
  }
  for (uint16_t tile : {uint16_t{2048}, uint16_t{2049}, uint16_t{4095}, uint16_t{4096}}) {
    EXPECT_EQ(host_to_tile_packet(tile, 0x50000, 0, 64).error(), ExchangeError::host_packet()) << tile;
    EXPECT_EQ(tile_to_host_packet(tile, 0, 64).error(), ExchangeError::host_packet()) << tile;
    EXPECT_EQ(zero_byte_read_packet(tile, 0x50000).error(), ExchangeError::host_packet()) << tile;
    // The planner refuses these ids too, since each chunk carries a header.
    EXPECT_EQ(plan_tile_to_host(tile, 0x60000, 0, 64).error(), ExchangeError::host_packet()) << tile;
  }
  EXPECT_TRUE(host_hierarchy(4095).has_value());
  EXPECT_TRUE(host_mux_for_tile(4095).has_value());
  // Distinct C600 tiles never share a header.
  EXPECT_NE(host_to_tile_packet(2047, 0x50000, 0, 64).value(), host_to_tile_packet(2046, 0x50000, 0, 64).value());
}

TEST(HostChunkPlans, SplitAtPagesAndPacketForms) {
  auto out = plan_tile_to_host(0, 0x60000, 0, 1000).value();
  // Tile-to-host long chunks here stop at 256 bytes: 1000 bytes give three of 256, one of 192,
  // then a short 40 at 0x3C0.
  expect_cuts(out, {{0x60000, 0, 256}, {0x60100, 0x100, 256}, {0x60200, 0x200, 256}, {0x60300, 0x300, 192},
                    {0x603C0, 0x3C0, 40}});
  EXPECT_EQ(out.back().header, (HostPacketHeader{0x80000000, 0x00000F0A}));
  EXPECT_EQ(out[0].header, (HostPacketHeader{0xA0000000, 0x00000004}));

  auto in = plan_host_to_tile(2, 0x50000, 64, 2048).value();
  // Host-to-tile long chunks reach 1024 bytes, so 2048 bytes take two.
  EXPECT_EQ(in, (std::vector<HostTransferChunk>{{0x50000, 64, 1024, {0xEC010200, 0x10}},
                                                {0x50400, 1088, 1024, {0xEC010220, 0x110}}}));

  // From host offset 0x20 a 32-byte short chunk reaches the 64-byte boundary at 0x40, then 128
  // bytes go long to 0xC0 and the last 40 short.
  expect_cuts(plan_host_to_tile(1, 0x50000, 0x20, 200).value(),
              {{0x50000, 0x20, 32}, {0x50020, 0x40, 128}, {0x500A0, 0xC0, 40}});
  // An offset of 4 modulo 64 never reaches a long packet.
  expect_cuts(plan_tile_to_host(1, 0x60004, 4, 200).value(),
              {{0x60004, 4, 32}, {0x60024, 36, 32}, {0x60044, 68, 32}, {0x60064, 100, 32}, {0x60084, 132, 32},
               {0x600A4, 164, 40}});
  // The page end cuts the first chunk short.
  expect_cuts(plan_tile_to_host(5, 0x60000, 0xFF0, 100).value(),
              {{0x60000, 0xFF0, 16}, {0x60010, 0x1000, 64}, {0x60050, 0x1040, 20}});
}

TEST(HostChunkPlans, FailuresReturnNoChunks) {
  struct Case {
    const char* what;
    std::expected<std::vector<HostTransferChunk>, ExchangeError> plan;
  } cases[] = {
      {"zero bytes", plan_host_to_tile(0, 0x50000, 0, 0)},
      {"two bytes", plan_tile_to_host(0, 0x60000, 0, 2)},
      {"tile address off a slot", plan_host_to_tile(0, 0x50010, 0, 16)},
      {"misaligned tile address", plan_tile_to_host(0, 0x60002, 0, 4)},
      {"misaligned host offset", plan_tile_to_host(0, 0x60000, 2, 4)},
      // The page end leaves the second chunk at 0x50010, off a slot.
      {"second chunk off a slot", plan_host_to_tile(5, 0x50000, 0xFF0, 100)},
      {"host offset wraps", plan_tile_to_host(0, 0x60000, 0xFFFFFFC0, 64)},
      {"tile address wraps", plan_tile_to_host(0, 0xFFFFFFFC, 0, 4)},
      {"tile beyond the host bound", plan_tile_to_host(4096, 0x60000, 0, 4)},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.plan.has_value()) << c.what;
    EXPECT_EQ(c.plan.error(), ExchangeError::host_packet()) << c.what;
  }
}

// A chunk that starts inside the staging window must also end inside it, else it would overwrite
// the exchange receive area beyond 0x54000.
TEST(HostChunkPlans, HostToTileChunksEndWithinTheStagingWindow) {
  // 0x53FE0 + 1024 runs past 0x54000, and 0x53C00 + 2048 would end at 0x54400.
  EXPECT_EQ(plan_host_to_tile(2, 0x53FE0, 0, 1024).error(), ExchangeError::host_packet());
  EXPECT_EQ(plan_host_to_tile(2, 0x53C00, 0, 2048).error(), ExchangeError::host_packet());
  EXPECT_EQ(host_to_tile_packet(2, 0x53FE0, 0, 64).error(), ExchangeError::host_packet());
  // Ending exactly at 0x54000 is allowed: 0x53FE0 + 32 and 0x53C00 + 1024 both reach it.
  expect_cuts(plan_host_to_tile(2, 0x53FE0, 0, 32).value(), {{0x53FE0, 0, 32}});
  expect_cuts(plan_host_to_tile(2, 0x53C00, 0, 1024).value(), {{0x53C00, 0, 1024}});
  // 0x4000 bytes fill the whole window as sixteen 1024-byte chunks.
  EXPECT_EQ(plan_host_to_tile(2, 0x50000, 0, 0x4000).value().size(), 16u);
}
