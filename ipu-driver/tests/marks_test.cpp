/*
 * Exercises the device's host synchronization marks and configuration replay against a simulated
 * card whose trace records each register read, write and pause, and whose clock is virtual.
 * Writing a mark checks the value and then the register, writes it and reads it back. Waiting
 * polls one register with pauses until its low 16 bits match or a deadline passes. Clearing zeroes
 * GS1 and then GS2, checking each read-back. Replay validates the whole image before any access,
 * writes the entries that are not sync registers, and clears the marks last.
 */
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_common/log.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver_testing/configuration_image.hpp"
#include "support/card.hpp"

namespace ipu_driver {
namespace {

using namespace std::chrono_literals;
using ipu_driver_test::CardTest;
using ipu_driver_test::TraceEntry;
using ipu_driver_testing::configuration_image;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

using SyncMarkTest = CardTest;

// Only 0x302C and 0x3030 take marks, and a mark must fit in 16 bits; a rejected write must not
// touch the card at all, and an accepted one is exactly one write and one read-back of the same
// register.
TEST_F(SyncMarkTest, WriteIsCheckedThenWrittenAndReadBack) {
  struct Case {
    uint32_t sync_register;
    uint32_t mark;
    const char* error;  // null: written
  };
  const Case cases[] = {
      {0x3030, 0xFFFF, nullptr},
      {0x302C, 1, nullptr},
      {0x302C, 0x10000, "invalid device data: HSP mark out of range"},
      // The mark is judged before the register.
      {0x2000, 0x10000, "invalid device data: HSP mark out of range"},
      {0x2000, 1, "invalid device data: 0x2000 is not an HSP synchronization control register"},
      {0x3034, 0, "invalid device data: 0x3034 is not an HSP synchronization control register"},
  };
  for (const Case& c : cases) {
    // Labels any failure inside the loop with the case's expected error.
    SCOPED_TRACE(c.error ? c.error : "written");
    // Cleared per case so the trace and access count reflect only this call.
    card.clear_trace();
    auto result = device.write_sync_mark(c.sync_register, c.mark);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), c.error);
      EXPECT_EQ(card.register_accesses(), 0u);
    } else {
      EXPECT_TRUE(result);
      ASSERT_EQ(card.trace().size(), 2u);
      EXPECT_EQ(card.trace()[0].kind, TraceEntry::Kind::Write);
      EXPECT_EQ(card.trace()[0].offset, c.sync_register);
      EXPECT_EQ(card.trace()[0].value, c.mark);
      EXPECT_EQ(card.trace()[1].kind, TraceEntry::Kind::Read);
      EXPECT_EQ(card.trace()[1].offset, c.sync_register);
    }
  }
}

// card.writes() lists only writes, so the set_mark read-back does not appear here.
TEST_F(SyncMarkTest, SetMarkWritesGs1) {
  ASSERT_TRUE(device.set_mark(0x55));
  EXPECT_EQ(card.writes(), (Writes{{0x302C, 0x55}}));
}

TEST_F(SyncMarkTest, FailedReadBackIsReported) {
  // An EIO on 0x3030 must surface as an Io error, not as a written mark.
  card.fail_register(0x3030, EIO);
  auto result = device.write_sync_mark(0x3030, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), DriverError::Kind::Io);
}

using WaitMarkTest = CardTest;

TEST_F(WaitMarkTest, SucceedsAfterOneReadOnceTheTileConsumedTheMark) {
  // The simulated tile clears the cell after one read, so the first read inside wait_mark already
  // sees 0 and no pause is needed.
  card.tile_clears_after(0x302C, 1);  // the set_mark read-back still sees the mark
  ASSERT_TRUE(device.set_mark(9));
  card.clear_trace();
  ipu_common::log::ScopedCapture capture;
  ASSERT_TRUE(device.wait_mark(0x302C, 0, 10s));
  ASSERT_EQ(card.trace().size(), 1u);
  EXPECT_EQ(card.trace()[0].kind, TraceEntry::Kind::Read);

  const auto waiting = capture.sink().with_message("waiting for HSP mark");
  ASSERT_EQ(waiting.size(), 1u);
  // The register is logged in lowercase hex, the timeout in whole milliseconds (10 s gives 10000).
  EXPECT_EQ(waiting[0]->value("register"), "0x302c");
  EXPECT_EQ(waiting[0]->value("expected"), "0");
  EXPECT_EQ(waiting[0]->value("timeout_ms"), "10000");
  const auto observed = capture.sink().with_message("observed HSP mark");
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0]->value("register"), "0x302c");
  EXPECT_EQ(observed[0]->value("observed"), "0");
}

TEST_F(WaitMarkTest, PollsWithPausesUntilTheMarkIsConsumed) {
  // The first three reads still see the mark: the write's read-back is one, so the wait reads
  // twice more with the mark present and sees 0 on its third read.
  card.tile_clears_after(0x3030, 3);
  ASSERT_TRUE(device.write_sync_mark(0x3030, 2));  // one read of the three
  card.clear_trace();
  ASSERT_TRUE(device.wait_mark(0x3030, 0, 1s));
  std::vector<TraceEntry::Kind> kinds;
  for (const TraceEntry& entry : card.trace()) kinds.push_back(entry.kind);
  using K = TraceEntry::Kind;
  EXPECT_EQ(kinds, (std::vector<K>{K::Read, K::Sleep, K::Read, K::Sleep, K::Read}));
  // Pause arguments are in nanoseconds.
  EXPECT_EQ(card.trace()[1].argument, 100'000u);  // 100 microseconds
}

// The tile never clears GS1, so the wait runs the full ten virtual seconds; the error carries
// decimal values and the last value read.
TEST_F(WaitMarkTest, TimesOutAfterTenVirtualSecondsWithTheLastObservedValue) {
  ASSERT_TRUE(device.set_mark(5));  // the tile side never answers
  const auto start = card.now();
  auto result = device.wait_mark(0x302C, 0, 10s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), DriverError::Kind::Timeout);
  EXPECT_EQ(result.error().to_string(), "device timeout: HSP register 0x302c: expected 0, observed 5");
  // The upper bound checks that the wait does not pause past the deadline by more than a fraction
  // of a pause.
  EXPECT_GE(card.now() - start, 10s);
  EXPECT_LT(card.now() - start, 10s + 1ms);
}

// The card's clock lands exactly on the deadline after the last read: the wait gives up there and
// does not pause for one more read. After k reads the clock has moved k access steps and k - 1 pauses.
TEST(WaitMarkDeadline, FailsAfterTheReadThatReachesTheDeadlineExactly) {
  struct Case {
    std::chrono::nanoseconds access_step;
    std::chrono::nanoseconds timeout;
    std::size_t reads;
  };
  const Case cases[] = {
      {0us, 0us, 1},     // the deadline is now: one read
      {0us, 300us, 4},   // three pauses reach it
      {50us, 200us, 2},  // 2 x 50 + 100
      {100us, 300us, 2}, // 2 x 100 + 100
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.access_step.count() << " ns per access, " << c.timeout.count() << " ns");
    // A fresh card per case, so clock and trace start at zero; set_access_step makes each register
    // access advance the virtual clock.
    ipu_driver_test::SimulatedCard card;
    Device device = ipu_driver_test::open_device(card);
    card.set_cell(0x302C, 7);
    card.set_access_step(c.access_step);
    const auto start = card.now();
    auto result = device.wait_mark(0x302C, 0, c.timeout);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "device timeout: HSP register 0x302c: expected 0, observed 7");
    std::size_t reads = 0, sleeps = 0;
    for (const TraceEntry& entry : card.trace()) {
      reads += entry.kind == TraceEntry::Kind::Read;
      sleeps += entry.kind == TraceEntry::Kind::Sleep;
    }
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(sleeps, c.reads - 1);
    // Elapsed time equals the timeout exactly, e.g. 50 µs steps and 200 µs: read at 50, pause to
    // 150, read at 200, stop.
    EXPECT_EQ(card.now() - start, c.timeout);
  }
}

TEST_F(WaitMarkTest, OnlyTheLowHalfIsCompared) {
  // Upper half set, low half 0, so the expected 0 matches on the only read a zero timeout allows.
  card.set_cell(0x3030, 0x00010000);
  EXPECT_TRUE(device.wait_mark(0x3030, 0, 0s));
  EXPECT_EQ(card.register_accesses(), 1u);
}

TEST_F(WaitMarkTest, ZeroTimeoutReadsOnceAndFails) {
  card.set_cell(0x2000, 0x12345);
  // Expected 0x2346 is 9030; the low half of 0x12345 is 0x2345, 9029, so the single read fails.
  auto result = device.wait_mark(0x2000, 0x2345 + 1, 0s);  // any register can be awaited
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "device timeout: HSP register 0x2000: expected 9030, observed 9029");
  EXPECT_EQ(card.register_accesses(), 1u);
}

TEST_F(WaitMarkTest, ExpectedAboveSixteenBitsNeverMatches) {
  // 0x10000 can never equal a 16-bit low half, which here reads as 0.
  card.set_cell(0x302C, 0x10000);
  auto result = device.wait_mark(0x302C, 0x10000, 1ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "device timeout: HSP register 0x302c: expected 65536, observed 0");
}

TEST_F(WaitMarkTest, RefusedOffsetEndsTheWait) {
  // An offset the device refuses fails with that error instead of being waited on until a timeout.
  auto result = device.wait_mark(0x3031, 0, 1s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "invalid device data: configuration offset 0x3031");
}

TEST_F(WaitMarkTest, HugeTimeoutDoesNotOverflowTheDeadline) {
  // The mark clears only on the third read, so the wait must pause and read again; a deadline that
  // wrapped around would already be past after the first read.
  card.tile_clears_after(0x302C, 2);
  ASSERT_TRUE(device.set_mark(1));
  EXPECT_TRUE(device.wait_mark(0x302C, 0, std::chrono::nanoseconds::max()));
}

using ClearMarksTest = CardTest;

TEST_F(ClearMarksTest, ZeroesBothRegisters) {
  card.set_cell(0x302C, 3);
  card.set_cell(0x3030, 4);
  ASSERT_TRUE(device.clear_host_sync_marks());
  // GS1 is cleared before GS2.
  EXPECT_EQ(card.writes(), (Writes{{0x302C, 0}, {0x3030, 0}}));
  EXPECT_EQ(card.cell(0x302C), 0u);
  EXPECT_EQ(card.cell(0x3030), 0u);
}

TEST_F(ClearMarksTest, Gs1ThatReadsBackOneLeavesGs2Untouched) {
  // hold_register keeps 0x302C at 1 whatever is written; the failure stops before GS2 is touched,
  // so every trace entry is on 0x302C.
  card.hold_register(0x302C, 1);
  auto result = device.clear_host_sync_marks();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "invalid device data: HSP register 0x302c did not clear: observed 1");
  for (const TraceEntry& entry : card.trace()) EXPECT_EQ(entry.offset, 0x302Cu);
}

TEST_F(ClearMarksTest, UpperHalfOfTheReadBackIsIgnored) {
  // Only the low 16 bits of each read-back must be zero.
  card.hold_register(0x302C, 0xABCD0000);
  card.hold_register(0x3030, 0x00020000);
  EXPECT_TRUE(device.clear_host_sync_marks());
}

TEST_F(ClearMarksTest, Gs2ThatDoesNotClearIsNamed) {
  card.hold_register(0x3030, 0xFFFF);
  auto result = device.clear_host_sync_marks();
  ASSERT_FALSE(result);
  // The observed value is reported in decimal.
  EXPECT_EQ(result.error().to_string(), "invalid device data: HSP register 0x3030 did not clear: observed 65535");
}


using ReplayTest = CardTest;

TEST_F(ReplayTest, EmptyImageOnlyClearsTheMarks) {
  ipu_common::log::ScopedCapture capture;
  // Even an empty image clears both marks and logs counts of zero.
  ASSERT_TRUE(device.replay_configuration(configuration_image({})));
  EXPECT_EQ(card.writes(), (Writes{{0x302C, 0}, {0x3030, 0}}));
  ASSERT_EQ(capture.sink().with_message("replaying device configuration").size(), 1u);
  EXPECT_EQ(capture.sink().with_message("replaying device configuration")[0]->value("register_writes"), "0");
  ASSERT_EQ(capture.sink().with_message("discarded captured HSP protocol writes").size(), 1u);
  EXPECT_EQ(capture.sink().with_message("discarded captured HSP protocol writes")[0]->value("skipped_host_sync_writes"),
            "0");
}

TEST_F(ReplayTest, SyncRegisterEntriesAreCountedAndSkipped) {
  ipu_common::log::ScopedCapture capture;
  // Entries for 0x302C and 0x3030 are not written but counted as skipped, two here.
  ASSERT_TRUE(device.replay_configuration(configuration_image({{0x302C, 5}, {0x100, 7}, {0x3030, 9}, {0x100, 8}})));
  // Same offset twice: both writes happen, in order; the marks are cleared last.
  EXPECT_EQ(card.writes(), (Writes{{0x100, 7}, {0x100, 8}, {0x302C, 0}, {0x3030, 0}}));
  EXPECT_EQ(capture.sink().with_message("discarded captured HSP protocol writes")[0]->value("skipped_host_sync_writes"),
            "2");
}

TEST_F(ReplayTest, MalformedImagesAreRefusedBeforeAnyAccess) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  // The header is 12 bytes, the last of its first eight a zero, then a 32-bit count at bytes 8 to
  // 11, each entry 8 bytes: one entry makes 20 bytes.
  std::vector<uint8_t> one = configuration_image({{0x100, 1}});
  std::vector<uint8_t> short_one(one.begin(), one.end() - 1);  // 19 bytes
  std::vector<uint8_t> long_one = one;
  long_one.push_back(0);  // 21 bytes
  std::vector<uint8_t> bad_magic = configuration_image({});
  bad_magic[7] = '!';
  std::vector<uint8_t> huge_count = configuration_image({});
  // A count of 0xFFFFFFFF must fail the size check without the expected length wrapping.
  huge_count[8] = huge_count[9] = huge_count[10] = huge_count[11] = 0xFF;
  const Case cases[] = {
      {"19 bytes for one entry", short_one, "invalid device data: bad configuration image size"},
      {"21 bytes for one entry", long_one, "invalid device data: bad configuration image size"},
      {"count 0xFFFFFFFF", huge_count, "invalid device data: bad configuration image size"},
      {"magic not ending in zero", bad_magic, "invalid device data: bad configuration image"},
      {"shorter than the header", std::vector<uint8_t>(one.begin(), one.begin() + 11),
       "invalid device data: bad configuration image"},
      {"empty", {}, "invalid device data: bad configuration image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    card.clear_trace();
    ipu_common::log::ScopedCapture capture;
    auto result = device.replay_configuration(c.bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.error);
    EXPECT_EQ(card.register_accesses(), 0u);
    // The count is announced once the header has been read, before the size is judged.
    const bool header_read = std::string(c.error).ends_with("size");
    EXPECT_EQ(capture.sink().with_message("replaying device configuration").size(), header_read ? 1u : 0u);
  }
}

// A bad offset anywhere in the image is found before the first write, so the card is never left
// partly configured.
TEST_F(ReplayTest, BadOffsetIsRefusedBeforeAnyWrite) {
  // 0x80000 lies past the register window and 0x2002 is not 4-byte aligned; both come third, after
  // two valid entries, yet nothing is written.
  for (uint32_t bad : {0x80000u, 0x2002u}) {
    SCOPED_TRACE(bad);
    card.clear_trace();
    auto result = device.replay_configuration(configuration_image({{0x100, 1}, {0x104, 2}, {bad, 3}, {0x108, 4}}));
    ASSERT_FALSE(result);
    // The offset is printed in lowercase hex without leading zeros.
    EXPECT_EQ(result.error().to_string(), std::string("invalid device data: configuration offset 0x") + (bad == 0x80000 ? "80000" : "2002"));
    EXPECT_EQ(card.register_accesses(), 0u);
  }
}

// read_u32 reads four little-endian bytes at any byte offset and fails unless offset + 4 fits
// inside the data.
TEST(ReadU32Test, LittleEndianWithinBounds) {
  const std::vector<uint8_t> bytes = {0x78, 0x56, 0x34, 0x12, 0xAA};
  EXPECT_EQ(read_u32(bytes, 0).value(), 0x12345678u);
  // From offset 1 the bytes are 56 34 12 AA, giving 0xAA123456.
  EXPECT_EQ(read_u32(bytes, 1).value(), 0xAA123456u);
  // Offset 2 needs 6 bytes of 5; the largest offset checks that adding 4 does not wrap past the
  // bound.
  for (uint64_t offset : {2ull, 5ull, 6ull, 0xFFFFFFFFFFFFFFFEull}) {
    SCOPED_TRACE(offset);
    auto result = read_u32(bytes, offset);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "invalid device data: truncated data");
  }
}

}  // namespace
}  // namespace ipu_driver
