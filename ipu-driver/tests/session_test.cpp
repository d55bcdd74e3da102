#include "ipu_driver/session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "ipu_common/fatal.hpp"
#include "ipu_common/log.hpp"
#include "ipu_driver_testing/card_session.hpp"
#include "support/card.hpp"

namespace ipu_driver {
namespace {

using namespace std::chrono_literals;
using ipu_driver_test::CardTest;
using ipu_driver_test::SimulatedCard;
using ipu_driver_test::TraceEntry;
using ipu_driver_testing::CardSession;
using ipu_package::HostCall;
using ipu_package::HostExchange;
using ipu_package::HostPage;
using ipu_package::HostSlice;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t startup_mark = 23;
constexpr uint32_t graph_command = 0x1234ABCD;
constexpr uint64_t detach_request = 0xC008ED0C;

HostExchange exchange(std::vector<HostPage> pages, std::vector<uint32_t> attach_order, uint32_t command_page,
                      std::vector<HostCall> calls) {
  HostExchange protocol;
  protocol.pages = std::move(pages);
  protocol.attach_order = std::move(attach_order);
  protocol.command_page = command_page;
  protocol.calls = std::move(calls);
  protocol.startup_mark = startup_mark;
  return protocol;
}

// Input image of 100 bytes from pages 0 and 1; output image of 48 bytes with gaps [0, 8) and
// [24, 40), its second slice over bytes [20, 28) of the first input slice.
HostCall graph_call(std::string name = "graph", uint32_t command = graph_command, uint32_t phases = 3) {
  return HostCall{std::move(name), command, phases, {{0, 0, 0, 60}, {1, 10, 60, 40}}, {{2, 0, 8, 16}, {0, 20, 40, 8}}};
}

// Three 4096-byte data pages and the command page 3, attached first, as packaging lays them out.
HostExchange graph_exchange(std::vector<HostCall> calls = {graph_call()}) {
  return exchange({{0, 4096}, {1, 4096}, {2, 4096}, {3, 4096}}, {3, 0, 1, 2}, 3, std::move(calls));
}

Bytes counting(std::size_t size, uint8_t first) {
  Bytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

uint32_t le32(std::span<const uint8_t> bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// The card's trace as short lines: "W 0x3044=0x800", "R 0x3030=0", "ioctl 0xed12", "sleep 1000".
std::vector<std::string> traffic(const SimulatedCard& card) {
  std::vector<std::string> lines;
  for (const TraceEntry& entry : card.trace()) {
    switch (entry.kind) {
      case TraceEntry::Kind::Read:
        lines.push_back(fmt::format("R 0x{:x}={}", entry.offset, entry.value));
        break;
      case TraceEntry::Kind::Write:
        lines.push_back(fmt::format("W 0x{:x}=0x{:x}", entry.offset, entry.value));
        break;
      case TraceEntry::Kind::Ioctl:
        lines.push_back(entry.request == detach_request ? fmt::format("detach {}", entry.argument)
                                                        : fmt::format("ioctl 0x{:x}", entry.request));
        break;
      case TraceEntry::Kind::Sleep:
        lines.push_back(fmt::format("sleep {}", entry.argument));
        break;
      default:
        lines.push_back("other");
    }
  }
  return lines;
}

std::vector<uint64_t> detached(const SimulatedCard& card) {
  std::vector<uint64_t> indices;
  for (const TraceEntry& entry : card.trace())
    if (entry.kind == TraceEntry::Kind::Ioctl && entry.request == detach_request) indices.push_back(entry.argument);
  return indices;
}

struct SessionTest : CardTest {
  // The tile side for `protocol`, past loading: the loader's last mark has been taken.
  CardSession loaded_card(const HostExchange& protocol) {
    CardSession tiles(card, protocol);
    EXPECT_TRUE(device.set_mark(protocol.startup_mark));
    EXPECT_EQ(tiles.stage(), CardSession::Stage::Loaded);
    card.clear_trace();
    return tiles;
  }

  HostSession session(const HostExchange& protocol) {
    auto created = HostSession::create(device, protocol);
    if (!created) {
      ADD_FAILURE() << created.error();
      ipu_common::fatal("session", "the host session was not created");
    }
    return std::move(*created);
  }

  // A started session over a loaded card; the card's trace is cleared.
  HostSession started(const HostExchange& protocol) {
    HostSession host = session(protocol);
    auto result = host.start();
    EXPECT_TRUE(result) << result.error();
    card.clear_trace();
    return host;
  }
};

TEST_F(SessionTest, ArenaPutsEachPageOnASystemPageBoundaryInListOrder) {
  struct Case {
    std::size_t system_page;
    std::vector<HostPage> pages;
    std::vector<HostPageRange> ranges;  // in list order
    std::size_t arena;
  };
  const Case cases[] = {
      {4096, {{0, 4096}, {1, 100}, {2, 4096}}, {{0, 4096}, {4096, 100}, {8192, 4096}}, 12288},
      // List order, not index or attach order, decides.
      {4096, {{5, 100}, {1, 4097}, {0, 1}}, {{0, 100}, {4096, 4097}, {12288, 1}}, 12289},
      {16384, {{0, 4096}, {1, 100}, {2, 4096}}, {{0, 4096}, {16384, 100}, {32768, 4096}}, 36864},
      // An empty page takes no room; the next starts where it would have.
      {4096, {{0, 0}, {1, 10}}, {{0, 0}, {0, 10}}, 10},
      {4096, {}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arena);
    card.set_page_size(c.system_page);
    HostSession host = session(exchange(c.pages, {}, 0, {}));
    ASSERT_EQ(host.pages().size(), c.pages.size());
    for (std::size_t i = 0; i < c.pages.size(); ++i) EXPECT_EQ(host.pages().at(c.pages[i].index), c.ranges[i]) << i;
    EXPECT_EQ(host.arena().size(), c.arena);
    EXPECT_EQ(std::count(host.arena().begin(), host.arena().end(), 0), static_cast<std::ptrdiff_t>(c.arena));
    EXPECT_TRUE(host.attached_pages().empty());
    EXPECT_FALSE(host.write_jitter());
  }
  EXPECT_TRUE(card.trace().empty());  // creating a session touches no register
}

TEST_F(SessionTest, CreationFailures) {
  struct Case {
    std::size_t system_page;
    std::vector<HostPage> pages;
    std::string error;
  };
  const Case cases[] = {
      {0, {}, "invalid device data: invalid host page size"},
      {3000, {}, "invalid device data: invalid host page size"},
      {SIZE_MAX, {}, "invalid device data: invalid host page size"},  // what a failed sysconf turns into
      // Rounding the cursor up after the first page overflows.
      {4096, {{0, UINT64_MAX - 100}, {1, 1}}, "invalid device data: host page arena is too large"},
      // Adding the second page's size overflows.
      {4096, {{0, 4096}, {1, UINT64_MAX - 4095}}, "invalid device data: host page arena is too large"},
      {4096, {{0, uint64_t{1} << 62}}, "allocate pinned host buffer: Cannot allocate memory (os error 12)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    card.set_page_size(c.system_page);
    auto created = HostSession::create(device, exchange(c.pages, {}, 0, {}));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().to_string(), c.error);
  }
}

TEST_F(SessionTest, StartupRendezvousRegisterTraffic) {
  CardSession tiles = loaded_card(graph_exchange());
  HostSession host = session(graph_exchange());
  ipu_common::log::ScopedCapture capture;
  ASSERT_TRUE(host.start());

  const std::vector<std::string> expected = {
      "W 0x3044=0x800", "W 0x302c=0x1",     "R 0x302c=0",  // GS1 <- 1, read back (the tile side took it)
      "R 0x3030=0",                                        // GS2 already clear
      "ioctl 0xed12",                                      // detach all
      "W 0x3044=0x800", "ioctl 0xc008ed0b", "W 0x3044=0x800", "ioctl 0xc008ed0b", "W 0x3044=0x800", "ioctl 0xc008ed0b",
      "W 0x3044=0x800", "ioctl 0xc008ed0b", "W 0x3030=0x1",   "R 0x3030=1",  // the acknowledgement, read back
      "R 0x3030=0",                                                          // taken by the tile side
  };
  EXPECT_EQ(traffic(card), expected);
  EXPECT_TRUE(tiles.faults().empty()) << tiles.faults()[0];
  EXPECT_EQ(tiles.stage(), CardSession::Stage::Started);
  EXPECT_EQ(tiles.attached_order(), (std::vector<uint32_t>{3, 0, 1, 2}));
  EXPECT_EQ(host.attached_pages(), (std::vector<uint32_t>{3, 0, 1, 2}));
  // Each page attached under its index at its place in the arena.
  const auto base = reinterpret_cast<uintptr_t>(host.arena().data());
  for (uint32_t index = 0; index < 4; ++index)
    EXPECT_EQ(card.attachments().at(index), (ipu_driver_testing::Attachment{index, 4096, base + 4096 * index}));

  const auto starting = capture.sink().with_message("starting host exchange session");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0]->level, ipu_common::log::Level::Info);
  EXPECT_EQ(starting[0]->target, "ipu_driver");
  EXPECT_EQ(starting[0]->value("startup_mark"), "23");
  const auto attaching = capture.sink().with_message("attaching host exchange pages");
  ASSERT_EQ(attaching.size(), 1u);
  EXPECT_EQ(attaching[0]->value("pages"), "4");
  ASSERT_EQ(capture.sink().with_message("host exchange session started").size(), 1u);
  EXPECT_TRUE(capture.sink().with_message("host exchange session started")[0]->fields.empty());
  EXPECT_TRUE(capture.sink().with_message("delaying host synchronization write").empty());
}

TEST_F(SessionTest, WithoutPagesTheRendezvousStillRuns) {
  const HostExchange empty = exchange({}, {}, 0, {});
  CardSession tiles = loaded_card(empty);
  HostSession host = session(empty);
  EXPECT_EQ(host.arena().size(), 1u);
  ASSERT_TRUE(host.start());
  EXPECT_EQ(traffic(card), (std::vector<std::string>{"W 0x3044=0x800", "W 0x302c=0x1", "R 0x302c=0", "R 0x3030=0",
                                                     "ioctl 0xed12", "W 0x3030=0x1", "R 0x3030=1", "R 0x3030=0"}));
  EXPECT_TRUE(tiles.faults().empty());
  // Past the attachment check: the call is looked up.
  auto invoked = host.invoke_deferred("graph", {});
  ASSERT_FALSE(invoked);
  EXPECT_EQ(invoked.error().to_string(), "invalid device data: unknown host call graph");
}

TEST_F(SessionTest, AttachFailures) {
  struct Case {
    const char* name;
    std::vector<HostPage> pages;
    std::vector<uint32_t> order;
    std::optional<std::size_t> card_refuses;  // position in the attach sequence
    std::string error;
    std::vector<uint32_t> still_attached;  // listed by the session
    std::vector<uint64_t> rolled_back;     // detached at once, in order
  };
  const std::vector<HostPage> pages = {{0, 4096}, {1, 4096}, {2, 4096}, {3, 4096}};
  const Case cases[] = {
      {"card refuses the third",
       pages,
       {3, 0, 1, 2},
       2,
       "attach host buffer: Cannot allocate memory (os error 12)",
       {},
       {0, 3}},
      {"empty page", {{0, 4096}, {1, 0}}, {0, 1}, std::nullopt, "invalid device data: empty host buffer", {}, {0}},
      // A page the attach order names but the table lacks: the earlier pages stay attached.
      {"missing page", pages, {3, 0, 7, 1}, std::nullopt, "invalid device data: missing host page 7", {3, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedCard fresh;
    Device opened = ipu_driver_test::open_device(fresh);
    CardSession tiles(fresh, exchange(c.pages, c.order, 0, {}));
    ASSERT_TRUE(opened.set_mark(startup_mark));
    if (c.card_refuses) tiles.fail_attach(*c.card_refuses, ENOMEM);
    auto created = HostSession::create(opened, exchange(c.pages, c.order, 0, {}));
    ASSERT_TRUE(created);
    HostSession host = std::move(*created);
    fresh.clear_trace();

    auto started = host.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().to_string(), c.error);
    EXPECT_EQ(detached(fresh), c.rolled_back);
    EXPECT_EQ(host.attached_pages(), c.still_attached);
    // Nothing after the failure: no acknowledgement.
    EXPECT_NE(traffic(fresh).back(), "W 0x3030=0x1");

    auto invoked = host.invoke_deferred("graph", {});
    ASSERT_FALSE(invoked);
    EXPECT_EQ(invoked.error().to_string(), "invalid device data: host session not attached");
  }
}

TEST_F(SessionTest, DetachAllFailureIsReturned) {
  CardSession tiles = loaded_card(graph_exchange());
  HostSession host = session(graph_exchange());
  card.fail_request(0xED12, EIO);
  auto started = host.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), "detach all host buffers: Input/output error (os error 5)");
  EXPECT_TRUE(card.attachments().empty());
}

TEST_F(SessionTest, RendezvousWaitsFailUnchanged) {
  // GS2 still holds an acknowledgement nobody takes: the wait before attaching times out.
  {
    CardSession tiles = loaded_card(graph_exchange());
    ASSERT_TRUE(device.write_config(0x3030, 1));
    HostSession host = session(graph_exchange());
    auto started = host.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), DriverError::Kind::Timeout);
    EXPECT_EQ(started.error().to_string(), "device timeout: HSP register 0x3030: expected 0, observed 1");
    EXPECT_TRUE(host.attached_pages().empty());
  }
}

TEST_F(SessionTest, TileSideRefusesPagesOutOfAttachOrder) {
  // The tile side expects the command page last; the host attaches it first and waits in vain.
  HostExchange tile_view = graph_exchange();
  tile_view.attach_order = {0, 1, 2, 3};
  CardSession tiles = loaded_card(tile_view);
  HostSession host = session(graph_exchange());
  auto started = host.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), "device timeout: HSP register 0x3030: expected 0, observed 1");
  EXPECT_EQ(tiles.faults(), std::vector<std::string>{"pages attached in order [3, 0, 1, 2], expected [0, 1, 2, 3]"});
  // The pages stay attached and are released with the session.
  EXPECT_EQ(host.attached_pages(), (std::vector<uint32_t>{3, 0, 1, 2}));
}

// The tile side holds the host to the rendezvous: 0x3044 <- 0x800 of its own before the mark and
// before every attach, and no acknowledgement over one it has not cleared.
TEST_F(SessionTest, TileSideNoticesRendezvousSlips) {
  const HostExchange one_page = exchange({{0, 4096}}, {0}, 0, {});
  {
    SCOPED_TRACE("mark without 0x3044");
    CardSession tiles = loaded_card(one_page);
    ASSERT_TRUE(device.set_mark(1));
    EXPECT_EQ(tiles.faults(), std::vector<std::string>{"startup rendezvous without 0x3044 <- 0x800 before it"});
  }
  {
    SCOPED_TRACE("the loader's 0x3044 write does not count");
    SimulatedCard fresh;
    Device opened = ipu_driver_test::open_device(fresh);
    CardSession tiles(fresh, one_page);
    ASSERT_TRUE(opened.write_config(0x3044, 0x800));
    ASSERT_TRUE(opened.set_mark(startup_mark));
    ASSERT_TRUE(opened.set_mark(1));
    EXPECT_EQ(tiles.faults(), std::vector<std::string>{"startup rendezvous without 0x3044 <- 0x800 before it"});
  }
  {
    SCOPED_TRACE("the first attach without its own 0x3044");
    SimulatedCard fresh;
    Device opened = ipu_driver_test::open_device(fresh);
    CardSession tiles(fresh, one_page);
    ASSERT_TRUE(opened.set_mark(startup_mark));
    auto host = HostSession::create(opened, one_page);
    ASSERT_TRUE(host);
    ASSERT_TRUE(opened.write_config(0x3044, 0x800));
    ASSERT_TRUE(opened.set_mark(1));
    ASSERT_TRUE(opened.detach_all_buffers());
    ASSERT_TRUE(opened.attach_buffer(0, host->arena().data(), 4096));
    EXPECT_EQ(tiles.faults(), std::vector<std::string>{"attach 0 without 0x3044 <- 0x800 before it"});
  }
  {
    SCOPED_TRACE("a mark other than the rendezvous");
    SimulatedCard fresh;
    Device opened = ipu_driver_test::open_device(fresh);
    CardSession tiles(fresh, one_page);
    ASSERT_TRUE(opened.set_mark(startup_mark));
    ASSERT_TRUE(opened.write_config(0x3044, 0x800));
    ASSERT_TRUE(opened.set_mark(5));
    EXPECT_EQ(tiles.faults(), std::vector<std::string>{"mark 5 on GS1 where the startup rendezvous was due"});
    EXPECT_EQ(tiles.stage(), CardSession::Stage::Loaded);
  }
  {
    SCOPED_TRACE("an acknowledgement over one not yet cleared");
    CardSession tiles = loaded_card(one_page);
    HostSession host = session(one_page);
    ASSERT_TRUE(device.write_config(0x3044, 0x800));
    ASSERT_TRUE(device.set_mark(1));
    ASSERT_TRUE(device.detach_all_buffers());
    ASSERT_TRUE(device.write_config(0x3044, 0x800));
    ASSERT_TRUE(device.attach_buffer(0, host.arena().data(), 4096));
    ASSERT_TRUE(device.write_sync_mark(0x3030, 1));  // taken; its read-back still sees it
    ASSERT_TRUE(device.write_sync_mark(0x3030, 1));
    EXPECT_EQ(tiles.faults(), std::vector<std::string>{"acknowledgement written while GS2 still held one"});
    EXPECT_FALSE(device.wait_mark(0x3030, 0, 1ms));  // never taken
    ASSERT_TRUE(device.detach_all_buffers());
  }
}

TEST_F(SessionTest, InvokeBeforeStartIsRefused) {
  HostSession host = session(graph_exchange());
  auto invoked = host.invoke_deferred("graph", Bytes(100));
  ASSERT_FALSE(invoked);
  EXPECT_EQ(invoked.error().to_string(), "invalid device data: host session not attached");
  EXPECT_TRUE(card.trace().empty());
}

TEST_F(SessionTest, InputImageMustEndExactlyAtTheLastInputSlice) {
  const HostCall empty{"empty", 5, 0, {}, {}};
  CardSession tiles = loaded_card(graph_exchange({graph_call("graph", graph_command, 0), empty}));
  HostSession host = started(graph_exchange({graph_call("graph", graph_command, 0), empty}));
  struct Case {
    const char* call;
    std::size_t length;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"graph", 99, "invalid device data: graph expects 100 bytes"},
      {"graph", 100, nullptr},
      {"graph", 101, "invalid device data: graph expects 100 bytes"},
      {"empty", 0, nullptr},
      {"empty", 1, "invalid device data: empty expects 0 bytes"},
      {"nope", 0, "invalid device data: unknown host call nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.call << " " << c.length);
    auto invoked = host.invoke_deferred(c.call, Bytes(c.length, 0x11));
    if (c.error) {
      ASSERT_FALSE(invoked);
      EXPECT_EQ(invoked.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(invoked) << invoked.error();
      EXPECT_EQ(invoked->name, c.call);
    }
  }
}

TEST_F(SessionTest, CallWithoutPhasesWritesTheCommandWordAndTouchesNoRegister) {
  HostExchange protocol = graph_exchange({graph_call("quiet", 0xC0FFEE01, 0)});
  protocol.command_offset = 0x20;
  CardSession tiles = loaded_card(protocol);
  HostSession host = started(protocol);
  ipu_common::log::ScopedCapture capture;
  auto invoked = host.invoke_deferred("quiet", counting(100, 0));
  ASSERT_TRUE(invoked) << invoked.error();
  EXPECT_EQ(*invoked, graph_call("quiet", 0xC0FFEE01, 0));
  EXPECT_TRUE(card.trace().empty());
  // Command page 3 lies at 3 x 4096; the word is little-endian at offset 0x20 in it.
  const auto arena = host.arena();
  EXPECT_EQ(le32(arena, 3 * 4096 + 0x20), 0xC0FFEE01u);
  EXPECT_EQ(arena[3 * 4096 + 0x20], 0x01);
  EXPECT_EQ(le32(arena, 3 * 4096), 0u);
  const auto invoking = capture.sink().with_message("invoking host exchange call");
  ASSERT_EQ(invoking.size(), 1u);
  EXPECT_EQ(invoking[0]->value("call"), "quiet");
  EXPECT_EQ(invoking[0]->value("command"), std::to_string(0xC0FFEE01u));
  EXPECT_EQ(invoking[0]->value("phases"), "0");
}

// Inputs land in their slices, outputs are poisoned after them, and with no tile side writing the
// collected image shows poison where an output slice lies and zeros in its gaps.
TEST_F(SessionTest, InputsThenPoisonAndCollectedGapsStayZero) {
  CardSession tiles = loaded_card(graph_exchange({graph_call("graph", graph_command, 0)}));
  HostSession host = started(graph_exchange({graph_call("graph", graph_command, 0)}));
  const Bytes input = counting(100, 1);
  auto call = host.invoke_deferred("graph", input);
  ASSERT_TRUE(call);

  const auto arena = host.arena();
  // Input slice {page 0, offset 0, file 0, 60}, with the output slice {page 0, offset 20, 8 bytes} over it.
  for (std::size_t i = 0; i < 60; ++i) EXPECT_EQ(arena[i], i >= 20 && i < 28 ? 0xA5 : input[i]) << i;
  EXPECT_EQ(arena[60], 0);
  // Input slice {page 1, offset 10, file 60, 40}.
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(arena[4096 + 10 + i], input[60 + i]) << i;
  EXPECT_EQ(arena[4096 + 9], 0);
  EXPECT_EQ(arena[4096 + 50], 0);
  // Output slice {page 2, offset 0, 16 bytes}.
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(arena[2 * 4096 + i], 0xA5) << i;
  EXPECT_EQ(arena[2 * 4096 + 16], 0);

  auto output = host.collect(*call);
  ASSERT_TRUE(output);
  Bytes expected(48, 0);
  std::fill(expected.begin() + 8, expected.begin() + 24, 0xA5);
  std::fill(expected.begin() + 40, expected.begin() + 48, 0xA5);
  EXPECT_EQ(*output, expected);
}

TEST_F(SessionTest, CallDrivesOnePhaseHandshakePerPhaseAndCollectsTheTileOutputs) {
  CardSession tiles = loaded_card(graph_exchange());
  const Bytes response = counting(48, 0x40);
  Bytes seen;
  tiles.respond_with([&](const HostCall& call, std::span<const uint8_t> input) {
    EXPECT_EQ(call.name, "graph");
    seen.assign(input.begin(), input.end());
    return response;
  });
  HostSession host = started(graph_exchange());
  const Bytes input = counting(100, 1);
  auto call = host.invoke_deferred("graph", input);
  ASSERT_TRUE(call) << call.error();
  EXPECT_TRUE(tiles.faults().empty()) << tiles.faults()[0];
  EXPECT_EQ(tiles.command(), graph_command);
  // The tile side reads the pages as the host left them: poison where the output slice lies over
  // the first input slice.
  Bytes read = input;
  std::fill(read.begin() + 20, read.begin() + 28, 0xA5);
  EXPECT_EQ(seen, read);
  EXPECT_EQ(tiles.phases_taken(), 3u);

  std::vector<std::string> expected;
  for (int phase = 0; phase < 3; ++phase)
    expected.insert(expected.end(), {"R 0x3030=0", "W 0x3030=0x1", "R 0x3030=1", "R 0x3030=0"});
  EXPECT_EQ(traffic(card), expected);

  auto output = host.collect(*call);
  ASSERT_TRUE(output);
  Bytes wanted(48, 0);
  std::copy(response.begin() + 8, response.begin() + 24, wanted.begin() + 8);
  std::copy(response.begin() + 40, response.begin() + 48, wanted.begin() + 40);
  EXPECT_EQ(*output, wanted);
}

// Pages listed out of index order, of sizes that are not whole system pages, attached in yet another
// order: each is attached at its place in the arena, and the call's data reaches the tile side and
// comes back through those places.
TEST_F(SessionTest, PagesTravelAtTheirArenaPlacesWhateverTheirIndices) {
  // With 4096-byte system pages: page 2 at 0 (100 bytes), page 0 at 4096, page 1 at 8192 (5000 bytes).
  const HostCall call{"graph", 0x0BADCAFE, 2, {{1, 4990, 0, 10}, {0, 0, 10, 20}}, {{2, 0, 0, 16}, {1, 0, 16, 8}}};
  HostExchange protocol = exchange({{2, 100}, {0, 4096}, {1, 5000}}, {1, 2, 0}, 2, {call});
  protocol.command_offset = 96;
  CardSession tiles = loaded_card(protocol);
  const Bytes response = counting(24, 0x80);
  Bytes seen;
  tiles.respond_with([&](const HostCall&, std::span<const uint8_t> input) {
    seen.assign(input.begin(), input.end());
    return response;
  });
  HostSession host = started(protocol);
  EXPECT_EQ(host.arena().size(), 8192u + 5000);
  const auto base = reinterpret_cast<uintptr_t>(host.arena().data());
  EXPECT_EQ(card.attachments().at(2), (ipu_driver_testing::Attachment{2, 100, base}));
  EXPECT_EQ(card.attachments().at(0), (ipu_driver_testing::Attachment{0, 4096, base + 4096}));
  EXPECT_EQ(card.attachments().at(1), (ipu_driver_testing::Attachment{1, 5000, base + 8192}));

  const Bytes input = counting(30, 1);
  auto invoked = host.invoke_deferred("graph", input);
  ASSERT_TRUE(invoked) << invoked.error();
  EXPECT_TRUE(tiles.faults().empty()) << tiles.faults()[0];
  EXPECT_EQ(tiles.command(), 0x0BADCAFEu);
  EXPECT_EQ(le32(host.arena(), 96), 0x0BADCAFEu);
  EXPECT_EQ(seen, input);
  EXPECT_EQ(tiles.phases_taken(), 2u);
  // Input bytes 0 to 9 at the end of page 1, 10 to 29 at the start of page 0.
  EXPECT_TRUE(std::equal(input.begin(), input.begin() + 10, host.arena().begin() + 8192 + 4990));
  EXPECT_TRUE(std::equal(input.begin() + 10, input.end(), host.arena().begin() + 4096));

  auto output = host.collect(*invoked);
  ASSERT_TRUE(output);
  EXPECT_EQ(*output, response);
}

TEST_F(SessionTest, PhaseTimeOutNamesCallAndPhaseFromZero) {
  struct Case {
    uint32_t stall;
    std::string error;
  };
  const Case cases[] = {
      {0, "device timeout: host call graph phase 0/3: device timeout: HSP register 0x3030: expected 0, observed 1"},
      {2, "device timeout: host call graph phase 2/3: device timeout: HSP register 0x3030: expected 0, observed 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stall);
    SimulatedCard fresh;
    Device opened = ipu_driver_test::open_device(fresh);
    CardSession tiles(fresh, graph_exchange());
    ASSERT_TRUE(opened.set_mark(startup_mark));
    tiles.stall_at_phase(c.stall);
    auto created = HostSession::create(opened, graph_exchange());
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->start());
    const auto before = fresh.now();
    auto invoked = created->invoke_deferred("graph", Bytes(100));
    ASSERT_FALSE(invoked);
    EXPECT_EQ(invoked.error().kind(), DriverError::Kind::Timeout);
    EXPECT_EQ(invoked.error().to_string(), c.error);
    EXPECT_GE(fresh.now() - before, 10s);
    EXPECT_LT(fresh.now() - before, 11s);

    // The next call finds GS2 still set before its first acknowledgement: that wait fails unchanged.
    auto again = created->invoke_deferred("graph", Bytes(100));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "device timeout: HSP register 0x3030: expected 0, observed 1");
  }
}

TEST_F(SessionTest, MissingPagesOfACall) {
  struct Case {
    HostCall call;
    uint32_t command_page;
    std::string error;
  };
  const Case cases[] = {
      {{"graph", 1, 0, {{9, 0, 0, 4}}, {}}, 3, "invalid device data: missing input page"},
      {{"graph", 1, 0, {}, {{9, 0, 0, 4}}}, 3, "invalid device data: missing output page"},
      {{"graph", 1, 0, {}, {}}, 9, "invalid device data: missing command page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    HostExchange protocol = graph_exchange({c.call});
    protocol.command_page = c.command_page;
    SimulatedCard fresh;
    Device opened = ipu_driver_test::open_device(fresh);
    CardSession tiles(fresh, protocol);
    ASSERT_TRUE(opened.set_mark(startup_mark));
    auto host = HostSession::create(opened, protocol);
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->start());
    auto invoked = host->invoke_deferred("graph", Bytes(c.call.inputs.empty() ? 0 : 4));
    ASSERT_FALSE(invoked);
    EXPECT_EQ(invoked.error().to_string(), c.error);
  }
}

// Whatever the package says, no slice or command word reaches past its page and no image end wraps.
TEST_F(SessionTest, SliceAndCommandBoundsAreCheckedAgainstTheArena) {
  // Pages of 4096, 100 and 4096 bytes: page 1 is followed by 3996 unused arena bytes, so a slice that
  // leaves it still lies inside the arena.
  const std::vector<HostPage> pages = {{0, 4096}, {1, 100}, {2, 4096}};
  struct Case {
    const char* name;
    HostCall call;
    uint64_t command_offset;
    std::size_t input_length;
    std::string error;
  };
  const Case cases[] = {
      {"input one byte past",
       {"graph", 1, 0, {{1, 50, 0, 51}}, {}},
       0,
       51,
       "invalid device data: host call graph exceeds page bounds"},
      {"output one byte past",
       {"graph", 1, 0, {}, {{1, 100, 0, 1}}},
       0,
       0,
       "invalid device data: host call graph exceeds page bounds"},
      {"page end wraps",
       {"graph", 1, 0, {}, {{1, UINT64_MAX, 0, 2}}},
       0,
       0,
       "invalid device data: host call graph exceeds page bounds"},
      {"input end wraps",
       {"graph", 1, 0, {{1, 0, UINT64_MAX, 2}}, {}},
       0,
       0,
       "invalid device data: host input image size overflow"},
      {"command word one byte past",
       {"graph", 1, 0, {}, {}},
       97,
       0,
       "invalid device data: host command word exceeds page bounds"},
      {"command word wraps",
       {"graph", 1, 0, {}, {}},
       UINT64_MAX - 1,
       0,
       "invalid device data: host command word exceeds page bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostExchange protocol = exchange(pages, {0, 1, 2}, 1, {c.call});
    protocol.command_offset = c.command_offset;
    SimulatedCard fresh;
    Device opened = ipu_driver_test::open_device(fresh);
    CardSession tiles(fresh, protocol);
    ASSERT_TRUE(opened.set_mark(startup_mark));
    auto host = HostSession::create(opened, protocol);
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->start());
    auto invoked = host->invoke_deferred("graph", Bytes(c.input_length, 0x77));
    ASSERT_FALSE(invoked);
    EXPECT_EQ(invoked.error().to_string(), c.error);
    // Nothing was written into the unused bytes after page 1.
    const auto arena = host->arena();
    EXPECT_TRUE(std::all_of(arena.begin() + 4196, arena.begin() + 8192, [](uint8_t b) { return b == 0; }));
  }

  // The command word may end exactly at its page's end.
  HostExchange protocol = exchange(pages, {0, 1, 2}, 1, {{"graph", 0xAABBCCDD, 0, {}, {}}});
  protocol.command_offset = 96;
  CardSession tiles = loaded_card(protocol);
  HostSession host = started(protocol);
  ASSERT_TRUE(host.invoke_deferred("graph", {}));
  EXPECT_EQ(le32(host.arena(), 4096 + 96), 0xAABBCCDDu);
  EXPECT_EQ(host.arena()[4196], 0);
}

TEST_F(SessionTest, OutputImageEndIsChecked) {
  HostSession host = session(graph_exchange());
  struct Case {
    HostSlice slice;
    const char* error;  // null: collected
  };
  const Case cases[] = {
      {{2, 0, UINT64_MAX, 1}, "invalid device data: host output image size overflow"},
      {{2, 4095, 7, 1}, nullptr},
      {{2, 4095, 7, 2}, "invalid device data: host call graph exceeds page bounds"},
      {{9, 0, 0, 1}, "invalid device data: missing output page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error ? c.error : "collected");
    const HostCall call{"graph", 1, 0, {}, {c.slice}};
    auto output = host.collect(call);
    if (c.error) {
      ASSERT_FALSE(output);
      EXPECT_EQ(output.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(output);
      EXPECT_EQ(*output, Bytes(8, 0));
    }
  }
}

TEST_F(SessionTest, ReleaseDetachesInReverseAttachOrder) {
  // Attach order R, 0, 1, ..., R - 1 with R = 3.
  {
    CardSession tiles = loaded_card(graph_exchange());
    HostSession host = started(graph_exchange());
    HostSession moved = std::move(host);  // only the session that owns the pages detaches them
  }
  EXPECT_EQ(detached(card), (std::vector<uint64_t>{2, 1, 0, 3}));
  EXPECT_TRUE(card.attachments().empty());
}

TEST_F(SessionTest, ReleaseAfterAFailedStartDetachesWhatStayedAttached) {
  const HostExchange protocol = exchange({{0, 4096}, {1, 4096}, {2, 4096}}, {2, 0, 5, 1}, 2, {});
  {
    CardSession tiles = loaded_card(protocol);
    HostSession host = session(protocol);
    ASSERT_FALSE(host.start());
    EXPECT_TRUE(detached(card).empty());
  }
  EXPECT_EQ(detached(card), (std::vector<uint64_t>{0, 2}));
}

struct JitterRun {
  std::vector<uint64_t> traced;  // delay_micros of each TRACE event
  std::vector<uint64_t> slept;   // nanoseconds of each sleep the card saw
  std::vector<std::string> traffic;
};

// A start and one 3-phase call on a fresh card: 5 synchronisation writes.
JitterRun jittered_run(std::optional<std::pair<uint64_t, JitterDelay>> first,
                       std::optional<std::pair<uint64_t, JitterDelay>> second = std::nullopt) {
  SimulatedCard card;
  Device device = ipu_driver_test::open_device(card);
  CardSession tiles(card, graph_exchange());
  EXPECT_TRUE(device.set_mark(startup_mark));
  auto host = HostSession::create(device, graph_exchange());
  EXPECT_TRUE(host);
  if (first) host->set_write_jitter(first->first, first->second);
  if (second) host->set_write_jitter(second->first, second->second);
  card.clear_trace();
  ipu_common::log::ScopedCapture capture;
  EXPECT_TRUE(host->start());
  EXPECT_TRUE(host->invoke_deferred("graph", Bytes(100)));
  JitterRun run;
  for (const auto* event : capture.sink().with_message("delaying host synchronization write")) {
    EXPECT_EQ(event->level, ipu_common::log::Level::Trace);
    run.traced.push_back(std::stoull(event->value("delay_micros").value()));
  }
  for (const TraceEntry& entry : card.trace())
    if (entry.kind == TraceEntry::Kind::Sleep) run.slept.push_back(entry.argument);
  run.traffic = traffic(card);
  return run;
}

TEST(SessionJitterTest, ZeroMaximumMeansNoJitterAlsoAfterAnEarlierOne) {
  SimulatedCard card;
  Device device = ipu_driver_test::open_device(card);
  auto host = HostSession::create(device, graph_exchange());
  ASSERT_TRUE(host);
  host->set_write_jitter(7, 5us);
  ASSERT_TRUE(host->write_jitter());
  EXPECT_EQ(host->write_jitter()->max_delay, 5us);
  host->set_write_jitter(7, 0us);
  EXPECT_FALSE(host->write_jitter());

  for (const JitterRun& run :
       {jittered_run(std::pair(7, JitterDelay(5)), std::pair(7, JitterDelay(0))), jittered_run(std::nullopt)}) {
    EXPECT_TRUE(run.traced.empty());
    EXPECT_TRUE(run.slept.empty());
  }
}

TEST(SessionJitterTest, OneMicrosecondSleepsZeroOrOneBeforeEverySynchronisationWrite) {
  const JitterRun run = jittered_run(std::pair(99, JitterDelay(1)));
  ASSERT_EQ(run.traced.size(), 5u);  // GS1 <- 1, the start's acknowledgement, three phases
  ASSERT_EQ(run.slept.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_LE(run.traced[i], 1u);
    EXPECT_EQ(run.slept[i], run.traced[i] * 1000) << i;
  }
  // Every mark write follows its delay directly.
  for (std::size_t i = 0; i < run.traffic.size(); ++i) {
    if (run.traffic[i] == "W 0x302c=0x1" || run.traffic[i] == "W 0x3030=0x1") {
      EXPECT_EQ(run.traffic.at(i - 1).rfind("sleep ", 0), 0u) << i;
    }
  }
  // The same seed gives the same delays on every run.
  EXPECT_EQ(jittered_run(std::pair(99, JitterDelay(1))).traced, run.traced);
}

TEST(SessionJitterTest, SeedFixesTheWholeSequence) {
  // wyrand seeded with 42, drawn over [0, 1000] (values from Python, as in the generator's test).
  const std::vector<uint64_t> expected = {681, 914, 795, 919, 352};
  const JitterRun run = jittered_run(std::pair(42, JitterDelay(1000)));
  EXPECT_EQ(run.traced, expected);
  EXPECT_EQ(run.slept, (std::vector<uint64_t>{681000, 914000, 795000, 919000, 352000}));
  // A later setting replaces the generator and its maximum.
  EXPECT_EQ(jittered_run(std::pair(5, JitterDelay(3)), std::pair(42, JitterDelay(1000))).traced, expected);
}

}  // namespace
}  // namespace ipu_driver
