/*
 * Tests the driver's host-buffer attach and detach requests, the BufferAttachment owner and the
 * exchange-buffer guard against the simulated card. Each test makes calls through the fixture's
 * device, then checks the card's trace, its recorded attachments and the register cells left
 * behind. The guard tests pin down the exact write sequence: parking every exchange-buffer
 * instance and clearing two CCSR bits, restoring instances 0 to 7, restoring all sixteen plus the
 * saved CCSR, and restoring again on release. The last test checks the release order of a buffer,
 * its attachment and a guard used together.
 */
#include <array>
#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_driver/buffer.hpp"
#include "support/card.hpp"

namespace ipu_driver {
namespace {

using ipu_driver_test::CardTest;
using ipu_driver_test::SimulatedCard;
using ipu_driver_test::TraceEntry;
using ipu_driver_testing::Attachment;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

using AttachTest = CardTest;

// The attach record carries the index, size and host address, which the card copies in and stores
// as an Attachment keyed by index.
TEST_F(AttachTest, CardDecodesTheAttachRecord) {
  std::array<uint8_t, 64> memory{};
  ASSERT_TRUE(device.attach_buffer(7, memory.data(), memory.size()));
  ASSERT_EQ(card.requests(), std::vector<uint64_t>{0xC008ED0B});
  ASSERT_EQ(card.attachments().size(), 1u);
  EXPECT_EQ(card.attachments().at(7), (Attachment{7, 64, reinterpret_cast<uintptr_t>(memory.data())}));
}

TEST_F(AttachTest, SizeLimitsAreCheckedBeforeTheRequest) {
  std::array<uint8_t, 1> memory{};
  struct Case {
    uint64_t size;
    const char* error;  // null: sent to the card
  };
  // The size must be non-zero and fit in 32 bits. 0x100000000 is one past the limit, while
  // 0xFFFFFFFF reaches the card even though only one byte backs it, because the card's attach
  // handler never reads the buffer.
  const Case cases[] = {{0x100000000, "invalid device data: host buffer too large"},
                        {0, "invalid device data: empty host buffer"},
                        {0xFFFFFFFF, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    card.clear_trace();
    auto result = device.attach_buffer(1, memory.data(), c.size);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), c.error);
      EXPECT_TRUE(card.requests().empty());
    } else {
      EXPECT_TRUE(result);
      EXPECT_EQ(card.attachments().at(1).size, 0xFFFFFFFFu);
    }
  }
}

TEST_F(AttachTest, RefusedAttachIsAnIoError) {
  std::array<uint8_t, 8> memory{};
  ASSERT_TRUE(device.attach_buffer(0, memory.data(), memory.size()));
  auto again = device.attach_buffer(0, memory.data(), memory.size());  // the card refuses a second attach
  ASSERT_FALSE(again);
  // The error text joins the action to the system's errno text and number, here EBUSY.
  EXPECT_EQ(again.error().to_string(), "attach host buffer: Device or resource busy (os error 16)");
}

TEST_F(AttachTest, DetachOneIgnoresTheResultAndDetachAllReportsIt) {
  std::array<uint8_t, 8> memory{};
  ASSERT_TRUE(device.attach_buffer(3, memory.data(), memory.size()));
  device.detach_buffer(3);
  device.detach_buffer(3);  // no longer attached: the card refuses, the driver does not care
  EXPECT_TRUE(card.attachments().empty());
  // The last trace entry is the second detach, sent with index 3 and refused.
  EXPECT_EQ(card.trace().back().argument, 3u);
  EXPECT_FALSE(card.trace().back().ok);

  ASSERT_TRUE(device.attach_buffer(4, memory.data(), memory.size()));
  ASSERT_TRUE(device.detach_all_buffers());
  EXPECT_TRUE(card.attachments().empty());
  EXPECT_EQ(card.requests().back(), 0xED12u);
  // An injected EIO on detach-all surfaces as an error, unlike a failed single detach.
  card.fail_request(0xED12, EIO);
  auto failed = device.detach_all_buffers();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "detach all host buffers: Input/output error (os error 5)");
}

using BufferAttachmentTest = CardTest;

// Moving the attachment moves the duty to detach, so leaving the scope sends exactly one detach
// request.
TEST_F(BufferAttachmentTest, DetachesItsIndexOnRelease) {
  std::array<uint8_t, 8> memory{};
  {
    auto attachment = BufferAttachment::create(device, 2, memory.data(), memory.size());
    ASSERT_TRUE(attachment) << attachment.error();
    BufferAttachment moved = std::move(*attachment);
    EXPECT_EQ(moved.index(), 2u);
    EXPECT_EQ(card.attachments().size(), 1u);
  }
  EXPECT_TRUE(card.attachments().empty());
  EXPECT_EQ(card.requests(), (std::vector<uint64_t>{0xC008ED0B, 0xC008ED0C}));
}

// A failed create sends no detach request when its result goes out of scope.
TEST_F(BufferAttachmentTest, FailedAttachLeavesNothingToDetach) {
  card.fail_request(0xC008ED0B, ENOMEM);
  std::array<uint8_t, 8> memory{};
  {
    auto attachment = BufferAttachment::create(device, 0, memory.data(), memory.size());
    ASSERT_FALSE(attachment);
    EXPECT_EQ(attachment.error().to_string(), "attach host buffer: Cannot allocate memory (os error 12)");
  }
  EXPECT_EQ(card.requests(), std::vector<uint64_t>{0xC008ED0B});
}

// Instances 0, 1 and 7 lie 0x400 apart from 0x5404, and 8, 9 and 15 lie 0x400 apart from 0x1B804.
// Request ids 64 and 65 give the same control words as 0 and 1.
TEST(ExchangeBufferWordsTest, AddressesAndControlWords) {
  const std::pair<uint32_t, uint32_t> addresses[] = {{0, 0x5404}, {1, 0x5804}, {7, 0x7004},
                                                     {8, 0x1B804}, {9, 0x1BC04}, {15, 0x1D404}};
  for (auto [instance, offset] : addresses) EXPECT_EQ(xb::address(instance), offset) << instance;
  const std::pair<uint32_t, uint32_t> controls[] = {{0, 0x2}, {1, 0x20820A}, {63, 0x7FFFFFA}, {64, 0x2}, {65, 0x20820A}};
  for (auto [request_id, word] : controls) EXPECT_EQ(xb::control(request_id), word) << request_id;
}

// The writes of parking: every instance to the parking word, then the CCSR without bits 1 and 10.
Writes parking_writes(uint32_t ccsr) {
  Writes writes;
  for (uint32_t i = 0; i < 16; ++i) writes.emplace_back(xb::address(i), 0x7FFFFFA);
  writes.emplace_back(0x2000, ccsr & ~0x402u);
  return writes;
}

// Instances below 8 get 0x2, the control word of request 0; the rest get 0x20820A, that of request
// 1.
Writes restoring_writes(uint32_t first, uint32_t last) {
  Writes writes;
  for (uint32_t i = first; i <= last; ++i) writes.emplace_back(xb::address(i), i < 8 ? 0x2u : 0x20820Au);
  return writes;
}

using GuardTest = CardTest;

TEST_F(GuardTest, ParksRestoresPrimaryThenAllAndAgainOnRelease) {
  // With every CCSR bit set, parking writes 0xFFFFFFFF with bits 1 and 10 cleared, which is
  // 0xFFFFFBFD, and each restore of all instances writes back the saved 0xFFFFFFFF.
  card.set_cell(0x2000, 0xFFFFFFFF);
  {
    auto guard = ExchangeBufferGuard::create(device);
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_EQ(guard->saved_ccsr(), 0xFFFFFFFFu);
    EXPECT_EQ(card.writes(), parking_writes(0xFFFFFFFF));
    EXPECT_EQ(card.cell(0x2000), 0xFFFFFBFDu);
    // CCSR read first, read back last.
    EXPECT_EQ(card.trace().front().kind, TraceEntry::Kind::Read);
    EXPECT_EQ(card.trace().back().kind, TraceEntry::Kind::Read);
    EXPECT_EQ(card.trace().back().offset, 0x2000u);

    card.clear_trace();
    ASSERT_TRUE(guard->restore_primary());
    EXPECT_EQ(card.writes(), restoring_writes(0, 7));
    EXPECT_EQ(card.register_accesses(), 8u);  // no read-back
    for (uint32_t i = 8; i < 16; ++i) EXPECT_EQ(card.cell(xb::address(i)), 0x7FFFFFAu) << i;
    EXPECT_EQ(card.cell(0x2000), 0xFFFFFBFDu);

    card.clear_trace();
    ASSERT_TRUE(guard->restore_all());
    Writes all = restoring_writes(0, 15);
    all.emplace_back(0x2000, 0xFFFFFFFF);
    EXPECT_EQ(card.writes(), all);
    EXPECT_EQ(card.trace().back().kind, TraceEntry::Kind::Read);
    card.clear_trace();
  }
  // Release restores once more with the same values.
  Writes all = restoring_writes(0, 15);
  all.emplace_back(0x2000, 0xFFFFFFFF);
  EXPECT_EQ(card.writes(), all);
}

TEST_F(GuardTest, MovedGuardRestoresOnce) {
  // Parking clears both bits of 0x402, so the cell reading 0x402 at the end shows that the CCSR
  // was restored.
  card.set_cell(0x2000, 0x402);
  {
    auto guard = ExchangeBufferGuard::create(device);
    ASSERT_TRUE(guard);
    ExchangeBufferGuard moved = std::move(*guard);
    card.clear_trace();
  }
  // Sixteen instance writes plus one CCSR write: a single restore, not one per object.
  EXPECT_EQ(card.writes().size(), 17u);
  EXPECT_EQ(card.cell(0x2000), 0x402u);
}

// A failure part-way through parking still restores what was parked.
TEST_F(GuardTest, FailureWhileParkingRestoresTheParkedInstances) {
  card.set_cell(0x2000, 0x403);
  // Instance 15 is parked last, so its failing write leaves 0 to 14 parked; they must come back
  // with their restoring values while the CCSR ends as 0x403.
  card.fail_register(xb::address(15), EIO);
  auto guard = ExchangeBufferGuard::create(device);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().kind(), DriverError::Kind::Io);
  for (uint32_t i = 0; i < 15; ++i) EXPECT_EQ(card.cell(xb::address(i)), i < 8 ? 0x2u : 0x20820Au) << i;
  EXPECT_EQ(card.cell(0x2000), 0x403u);
}

TEST_F(GuardTest, FailureOnTheFirstCcsrReadWritesNothing) {
  // The CCSR is read before anything is written, so failing that read leaves every register
  // untouched.
  card.fail_register(0x2000, EIO);
  auto guard = ExchangeBufferGuard::create(device);
  ASSERT_FALSE(guard);
  EXPECT_TRUE(card.writes().empty());
}

// The order of a load: buffer, attachment, guard; released guard, attachment, buffer. The card
// reads the attached memory when it is detached, so a buffer released too early would show.
TEST(LoadOrderTest, ReleasesGuardThenAttachmentThenBuffer) {
  SimulatedCard card;
  Device device = ipu_driver_test::open_device(card);
  card.set_cell(0x2000, 0x1);
  uint8_t seen_at_detach = 0;
  // Replaces the standard detach with one that reads the first byte of the attached memory at
  // detach time and leaves the attachment in place.
  card.on_request(0xC008ED0C, [&](SimulatedCard& c, uint64_t index) {
    const Attachment& attached = c.attachments().at(static_cast<uint32_t>(index));
    seen_at_detach = *reinterpret_cast<const uint8_t*>(attached.address);
    return 0;
  });
  {
    auto buffer = HostBuffer::create(4096);
    ASSERT_TRUE(buffer);
    buffer->bytes_mut()[0] = 0x5A;
    auto attachment = BufferAttachment::create(device, 0, buffer->data(), buffer->size());
    ASSERT_TRUE(attachment);
    auto guard = ExchangeBufferGuard::create(device);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->restore_primary());
    ASSERT_TRUE(guard->restore_all());
    // Clearing the trace here leaves only the work of the scope's releases in it.
    card.clear_trace();
  }
  ASSERT_FALSE(card.trace().empty());
  // Guard first: its restoring writes and read-back, then the single detach request.
  EXPECT_EQ(card.trace().back().kind, TraceEntry::Kind::Ioctl);
  EXPECT_EQ(card.trace().back().request, 0xC008ED0Cu);
  // The detach is the only request, so releasing the buffer issues none, and the guard's 17 writes
  // come before the detach.
  EXPECT_EQ(card.requests().size(), 1u);
  EXPECT_EQ(card.writes().size(), 17u);
  EXPECT_EQ(seen_at_detach, 0x5A);
}

}  // namespace
}  // namespace ipu_driver
