/*
 * Tests how Device is opened, released and moved, its checked configuration register access, its
 * control requests, its mailbox, its initialize sequence and signal blocking, all against
 * SimulatedCard. Tests read the card's trace of system calls and register accesses, its list of
 * request numbers and captured log events to check the order of steps. They also check that every
 * failure after an acquisition leaves the window unmapped and the descriptor closed.
 */
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_common/log.hpp"
#include "ipu_driver/device.hpp"
#include "support/card.hpp"

namespace ipu_driver {
namespace {

using ipu_driver_test::CardTest;
using ipu_driver_test::open_device;
using ipu_driver_test::SimulatedCard;
using ipu_driver_test::TraceEntry;
using Kind = TraceEntry::Kind;

// Reduces the trace to entry kinds, so tests can compare the order of system calls without
// arguments.
std::vector<Kind> kinds(const SimulatedCard& card) {
  std::vector<Kind> out;
  for (const TraceEntry& entry : card.trace()) out.push_back(entry.kind);
  return out;
}

TEST(DeviceOpenTest, OpensMapsAndAttaches) {
  SimulatedCard card;
  ipu_common::log::ScopedCapture capture;
  {
    auto device = Device::open(card, "/dev/ipu0");
    ASSERT_TRUE(device) << device.error();
    // A successful open makes exactly four calls: open, map and two control requests.
    ASSERT_EQ(card.trace().size(), 4u);
    EXPECT_EQ(card.trace()[0].kind, Kind::Open);
    EXPECT_EQ(card.trace()[0].path, "/dev/ipu0");
    EXPECT_EQ(card.trace()[0].argument, 0x80002u);
    EXPECT_EQ(card.trace()[1].kind, Kind::MapWindow);
    // The mapped size 0x80000 is the configuration window whose end the register offset checks
    // refuse.
    EXPECT_EQ(card.trace()[1].argument, 0x80000u);
    EXPECT_EQ(card.requests(), (std::vector<uint64_t>{0xC008ED0A, 0xC008ED0E}));
    EXPECT_EQ(card.trace()[2].argument, 0u);
    EXPECT_EQ(card.trace()[3].argument, 0u);
    // Clears the trace so that only the release at scope exit is recorded next.
    card.clear_trace();
  }
  // Release: unmap, then close, nothing sent to the card.
  EXPECT_EQ(kinds(card), (std::vector<Kind>{Kind::UnmapWindow, Kind::Close}));
  EXPECT_FALSE(card.window_mapped());
  EXPECT_FALSE(card.descriptor_open());

  const auto& events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "opening IPU device");
  EXPECT_EQ(events[0].value("path"), "/dev/ipu0");
  EXPECT_EQ(events[1].message, "IPU device attached");
  EXPECT_EQ(events[1].value("path"), "/dev/ipu0");
}

TEST(DeviceOpenTest, NulInPathFailsAfterTheEventWithoutTouchingTheSystem) {
  SimulatedCard card;
  ipu_common::log::ScopedCapture capture;
  // The explicit length 10 keeps the embedded NUL in the string, which a C-string literal would
  // cut off.
  auto device = Device::open(card, std::string("/dev/ipu\0" "0", 10));
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().to_string(), "invalid device data: NUL in path");
  // The "opening" event is still logged, but the path is rejected before any call reaches the
  // card.
  EXPECT_TRUE(card.trace().empty());
  EXPECT_EQ(capture.sink().with_message("opening IPU device").size(), 1u);
}

// Every failure after the node was opened leaves nothing open or mapped.
TEST(DeviceOpenTest, FailuresReleaseWhatWasAcquired) {
  struct Case {
    const char* name;
    void (*inject)(SimulatedCard&);
    const char* error;
    std::vector<Kind> trace;
  };
  // Each later failure unwinds in reverse: the window is unmapped before the descriptor is closed.
  const Case cases[] = {
      {"open", [](SimulatedCard& c) { c.fail_open(ENOENT); }, "open IPU device: No such file or directory (os error 2)",
       {Kind::Open}},
      {"map", [](SimulatedCard& c) { c.fail_map(ENOMEM); }, "map configuration BAR: Cannot allocate memory (os error 12)",
       {Kind::Open, Kind::MapWindow, Kind::Close}},
      {"attach", [](SimulatedCard& c) { c.fail_request(0xC008ED0A, EPERM); },
       "attach IPU: Operation not permitted (os error 1)",
       {Kind::Open, Kind::MapWindow, Kind::Ioctl, Kind::UnmapWindow, Kind::Close}},
      {"set id", [](SimulatedCard& c) { c.fail_request(0xC008ED0E, EIO); },
       "set IPU ID: Input/output error (os error 5)",
       {Kind::Open, Kind::MapWindow, Kind::Ioctl, Kind::Ioctl, Kind::UnmapWindow, Kind::Close}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedCard card;
    c.inject(card);
    auto device = Device::open(card, "/dev/ipu0");
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().to_string(), c.error);
    EXPECT_EQ(kinds(card), c.trace);
    EXPECT_FALSE(card.window_mapped());
    EXPECT_FALSE(card.descriptor_open());
  }
}

TEST(DeviceOpenTest, MovedDeviceReleasesOnce) {
  SimulatedCard card;
  {
    Device first = open_device(card);
    Device second = std::move(first);
    // The moved-from device holds descriptor -1, so only the second device releases: one unmap and
    // one close in all.
    EXPECT_EQ(first.fd(), -1);
    EXPECT_EQ(second.fd(), SimulatedCard::card_fd);
  }
  EXPECT_EQ(kinds(card), (std::vector<Kind>{Kind::UnmapWindow, Kind::Close}));
}

using RegisterAccessTest = CardTest;

TEST_F(RegisterAccessTest, OffsetsAreCheckedBeforeAnyAccess) {
  struct Case {
    uint32_t offset;
    const char* error;  // null: accepted
  };
  // 0 and 0x7FFFC are the first and last words of the window. 0x80000 is past it, 0x2002 is not
  // 4-byte aligned and 0xFFFFFFFC is far outside.
  const Case cases[] = {{0, nullptr},
                        {0x7FFFC, nullptr},
                        {0x80000, "invalid device data: configuration offset 0x80000"},
                        {0x2002, "invalid device data: configuration offset 0x2002"},
                        {0xFFFFFFFC, "invalid device data: configuration offset 0xfffffffc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    card.clear_trace();
    auto checked = Device::check_offset(c.offset);
    auto written = device.write_config(c.offset, 0x1234);
    auto read = device.read_config(c.offset);
    if (c.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().to_string(), c.error);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().to_string(), c.error);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().to_string(), c.error);
      EXPECT_EQ(card.register_accesses(), 0u);
    } else {
      EXPECT_TRUE(checked);
      EXPECT_TRUE(written);
      ASSERT_TRUE(read);
      // The read returns 0x1234 because the simulated card keeps the value just written.
      EXPECT_EQ(*read, 0x1234u);
      EXPECT_EQ(card.writes(), (std::vector<std::pair<uint32_t, uint32_t>>{{c.offset, 0x1234}}));
      // One write and one read make two accesses. A refused offset makes none.
      EXPECT_EQ(card.register_accesses(), 2u);
    }
  }
}

TEST_F(RegisterAccessTest, WriteNeverReadsBack) {
  ASSERT_TRUE(device.write_config(0x100, 7));
  ASSERT_EQ(card.trace().size(), 1u);
  EXPECT_EQ(card.trace()[0].kind, Kind::Write);
}

TEST_F(RegisterAccessTest, FaultedAccessIsAnIoError) {
  card.fail_register(0x100, EIO);
  auto read = device.read_config(0x100);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), DriverError::Kind::Io);
  EXPECT_EQ(read.error().to_string(), "configuration register access: Input/output error (os error 5)");
}

using ControlRequestTest = CardTest;

// A request that returns a positive value without setting errno fails, and its error does not
// carry whatever errno held before the call.
TEST_F(ControlRequestTest, NonZeroResultIsAFailureWithoutAStaleError) {
  // Result 1 with errno 0 is still a failure.
  card.fail_request(0xED22, /*error_number=*/0, /*result=*/1);
  // ENOENT is set beforehand so that the message showing os error 0 proves the error was not taken
  // from stale errno.
  errno = ENOENT;
  auto result = device.ioctl_value(0xED22, 0, "stop monitoring");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "stop monitoring: Success (os error 0)");
}

TEST_F(ControlRequestTest, ZeroIsSuccessAndTheArgumentReachesTheCard) {
  uint64_t record = 0;
  card.on_request(0xED99, [](SimulatedCard&, uint64_t) { return 0; });
  EXPECT_TRUE(device.ioctl_pointer(0xED99, &record, "probe"));
  // The pointer request passes the record's address itself as the argument.
  EXPECT_EQ(card.trace().back().argument, reinterpret_cast<uintptr_t>(&record));
  // A request number with no handler on the simulated card fails with ENOTTY.
  auto unknown = device.ioctl_value(0xED98, 5, "unknown request");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "unknown request: Inappropriate ioctl for device (os error 25)");
}

TEST_F(ControlRequestTest, MailboxPassesRequestAndReplyByAddress) {
  card.set_mailbox_reply([](const MailboxMessage& sent) {
    // The reply depends on the sent words, so the test can check that the request reached the card
    // and the reply came back.
    return MailboxMessage{{sent.words[0] + 1, sent.words[4], 3, 2, 1}};
  });
  auto reply = device.mailbox(MailboxMessage{{10, 20, 30, 40, 50}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->words, (std::array<uint32_t, 5>{11, 50, 3, 2, 1}));
  ASSERT_EQ(card.mailbox_requests().size(), 1u);
  EXPECT_EQ(card.mailbox_requests()[0].words, (std::array<uint32_t, 5>{10, 20, 30, 40, 50}));
  EXPECT_EQ(card.requests(), std::vector<uint64_t>{0xC008ED1F});
}

using InitializeTest = CardTest;

// This is the order initialize issues its requests. The operation names at InitializeFailureTest
// follow it step by step.
const std::vector<uint64_t> full_initialization = {0xED22, 0xC008ED1F, 0xED23, 0xED24, 0x4004ED2D, 0x4008ED2F};

TEST_F(InitializeTest, RequestSequenceAndMailboxWords) {
  ipu_common::log::ScopedCapture capture;
  ASSERT_TRUE(device.initialize());
  EXPECT_EQ(card.requests(), full_initialization);
  for (const TraceEntry& entry : card.trace()) EXPECT_TRUE(entry.ok);
  ASSERT_EQ(card.mailbox_requests().size(), 1u);
  // The mailbox is sent a single reset command word followed by four zero words.
  EXPECT_EQ(card.mailbox_requests()[0].words, (std::array<uint32_t, 5>{0x4078020E, 0, 0, 0, 0}));
  // The secondary id request is handed 8 zero bytes, as its request number declares.
  EXPECT_EQ(card.secondary_ids(), std::vector<uint64_t>{0});
  // Plain-number requests carry 0.
  for (const TraceEntry& entry : card.trace()) {
    // The mailbox and the secondary-ID requests carry pointers, so they are excluded from the
    // zero-argument check.
    if (entry.request != 0xC008ED1F && entry.request != 0x4008ED2F) {
      EXPECT_EQ(entry.argument, 0u);
    }
  }
  EXPECT_EQ(card.register_accesses(), 0u);
  ASSERT_EQ(capture.events().size(), 2u);
  EXPECT_EQ(capture.events()[0].message, "initializing IPU device");
  EXPECT_EQ(capture.events()[1].message, "IPU device initialized");
}

TEST(InitializeReplyTest, ReplyIsJudgedByTheUpperHalfOfItsFirstWord) {
  struct Case {
    MailboxMessage reply;
    bool accepted;
  };
  // A reply is accepted when its upper 16 bits are 0x4078, whatever the lower half and the other
  // four words hold. 0x4079020E and 0x0000020E are refused.
  const Case cases[] = {
      {{{0x4078020E, 0, 0, 0, 0}}, true},
      {{{0x4078FFFF, 1, 2, 3, 4}}, true},
      {{{0x40780000, 0xFFFFFFFF, 0, 0, 0}}, true},
      {{{0, 0, 0, 0, 0}}, false},
      {{{0x4079020E, 0, 0, 0, 0}}, false},
      {{{0x0000020E, 0, 0, 0, 0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.words[0]);
    SimulatedCard card;
    Device device = open_device(card);
    card.set_mailbox_reply([&](const MailboxMessage&) { return c.reply; });
    auto result = device.initialize();
    if (c.accepted) {
      EXPECT_TRUE(result);
      EXPECT_EQ(card.requests(), full_initialization);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), "invalid device data: unexpected ICU reset response");
      // Monitoring stays stopped: nothing after the mailbox is issued.
      EXPECT_EQ(card.requests(), (std::vector<uint64_t>{0xED22, 0xC008ED1F}));
    }
  }
}

TEST(InitializeFailureTest, EachFailingStepEndsTheSequence) {
  const char* operations[] = {"stop monitoring", "ICU mailbox transaction", "start monitoring",
                              "accumulate errors", "notify reset", "set secondary IPU ID"};
  for (std::size_t step = 0; step < full_initialization.size(); ++step) {
    SCOPED_TRACE(operations[step]);
    SimulatedCard card;
    Device device = open_device(card);
    // Fails the request at this step, so the expected list ends with that request and nothing
    // after it is issued.
    card.fail_request(full_initialization[step], EIO);
    auto result = device.initialize();
    ASSERT_FALSE(result);
    // Each error names the failing operation before the system error text.
    EXPECT_EQ(result.error().to_string(), std::string(operations[step]) + ": Input/output error (os error 5)");
    EXPECT_EQ(card.requests(),
              std::vector<uint64_t>(full_initialization.begin(), full_initialization.begin() + step + 1));
  }
}

TEST(SignalBlockingTest, FailureIsAnIoError) {
  SimulatedCard card;
  // Blocking succeeds first, then fails with the injected error once the failure is set.
  EXPECT_TRUE(block_device_interrupt_signals(card));
  card.fail_block_signals(EINVAL);
  auto result = block_device_interrupt_signals(card);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "block device interrupt signals: Invalid argument (os error 22)");
}

}  // namespace
}  // namespace ipu_driver
