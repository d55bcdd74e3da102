// The simulated card's own behaviours that other tests build on.

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/card.hpp"

namespace ipu_driver {
namespace {

using ipu_driver_test::CardTest;
using ipu_driver_test::SimulatedCard;

using SimulatedCardTest = CardTest;

// What successive reads of GS1 return after the host writes mark 7.
TEST_F(SimulatedCardTest, TileSideClearsAMarkAfterItsReads) {
  // Each case gives the read count after which the tile clears the mark, with nullopt meaning it
  // never clears, and the exact values the following reads must return.
  struct Case {
    std::optional<uint32_t> clear_after;
    std::vector<uint32_t> reads;
  };
  // For example, clear_after 3 lets three reads see 7 and the fourth see 0.
  const Case cases[] = {{0, {0, 0}}, {1, {7, 0, 0}}, {3, {7, 7, 7, 0}}, {std::nullopt, {7, 7, 7, 7, 7}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clear_after.value_or(99));
    // The clear count is re-armed before every write, so no case inherits state from the previous
    // one.
    card.tile_clears_after(0x302C, c.clear_after);
    ASSERT_TRUE(device.write_config(0x302C, 7));
    std::vector<uint32_t> reads;
    for (std::size_t i = 0; i < c.reads.size(); ++i) reads.push_back(device.read_config(0x302C).value());
    EXPECT_EQ(reads, c.reads);
  }
  // Writing 0 arms nothing.
  card.tile_clears_after(0x302C, 0);
  ASSERT_TRUE(device.write_config(0x302C, 0));
  EXPECT_EQ(device.read_config(0x302C).value(), 0u);
}

TEST_F(SimulatedCardTest, LatestRangeHandlerWinsAndOthersStayPlainCells) {
  std::vector<uint32_t> written;
  // Reads anywhere in 0x30000–0x3FFFC return their own offset, and writes are recorded instead of
  // stored.
  card.on_registers(0x30000, 0x3FFFC,
                    {[](SimulatedCard&, uint32_t offset) { return offset; },
                     [&](SimulatedCard&, uint32_t, uint32_t value) { written.push_back(value); }});
  // Registered after the range handler, so this held value wins at 0x30040.
  card.hold_register(0x30040, 0xAB);
  ASSERT_TRUE(device.write_config(0x30004, 5));
  EXPECT_EQ(device.read_config(0x30004).value(), 0x30004u);
  EXPECT_EQ(device.read_config(0x30040).value(), 0xABu);
  EXPECT_EQ(written, std::vector<uint32_t>{5});
  // 0x40000 lies outside the handled range, so it keeps the written value like a plain cell.
  ASSERT_TRUE(device.write_config(0x40000, 9));
  EXPECT_EQ(device.read_config(0x40000).value(), 9u);
}

TEST_F(SimulatedCardTest, EveryRegisterAccessAdvancesTheClock) {
  const auto start = card.now();
  ASSERT_TRUE(device.read_config(0));
  ASSERT_TRUE(device.write_config(0, 1));
  // A read and a write each advance the clock by one default_access_step.
  EXPECT_EQ(card.now() - start, 2 * SimulatedCard::default_access_step);
  // The sleep adds exactly its duration on top of the access steps.
  card.sleep(std::chrono::milliseconds(3));
  EXPECT_EQ(card.now() - start, 2 * SimulatedCard::default_access_step + std::chrono::milliseconds(3));
}

}  // namespace
}  // namespace ipu_driver
