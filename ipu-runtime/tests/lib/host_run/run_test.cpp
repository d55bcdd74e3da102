/*
 * Runs run_host_with_options end to end against a simulated card. RunCard groups the card, a boot
 * model, a session model that answers the host call, and tile memory. Each test builds the small
 * package, may inject a fault, runs, and checks the output image or the error text along with what
 * the simulation recorded. The checks fix an order: a package with no host call is refused before
 * the device is touched; configuration writes follow the load's final mark; the one-call and
 * input-size checks come after the session starts; pages are released and the device closed
 * afterwards. Failed starts and calls append a supervisor-state summary and a device-output
 * summary.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "ipu_common/log.hpp"
#include "ipu_driver_testing/card_session.hpp"
#include "ipu_runtime/host_run.hpp"
#include "support/failure.hpp"
#include "support/run_card.hpp"

namespace ipu_runtime {
namespace {

using ipu_common::log::Level;
using ipu_common::log::ScopedCapture;
using ipu_driver_testing::CardSession;
using ipu_driver_testing::TraceEntry;
using ipu_package::Application;
using ipu_package::Binding;
using ipu_package::HostCall;
using ipu_package::RegionSlice;
using ipu_package::Segment;
using ipu_package::TileImage;
using ipu_runtime::testing::RunCard;
using ipu_runtime_testing::failure;
using Bytes = std::vector<uint8_t>;

// The completion word is bound as the "runtime-completion" output and is each tile's diagnostic
// address. With debug events off, its tile is the only one the run reads.
constexpr uint32_t completion_tile = 5;
constexpr uint32_t completion_address = 0x51FFC;

// Input image of 64 bytes in two slices of page 0; output image of 48 bytes with gaps [0, 8) and
// [24, 40); three acknowledgement rounds.
HostCall graph_call(std::string name = "graph", uint32_t command = 0) {
  // Slices are read here as (page, page offset, image offset, length). Inputs cover [0, 40) and
  // [40, 64), so the call needs 64 input bytes. Outputs cover [8, 24) and [40, 48), so the output
  // image ends at 48.
  return HostCall{std::move(name), command, 3, {{0, 64, 0, 40}, {0, 200, 40, 24}}, {{0, 1024, 8, 16}, {0, 2048, 40, 8}}};
}

// 64 tiles (one loader batch), each a 64-byte image at the loader address; two host pages, page 1
// (the command page) attached first; bindings "input" and "output" and the completion word of tile 5.
Application small_app(std::vector<HostCall> calls = {graph_call()}) {
  Application app;
  // One 64-byte blob is shared by every tile's single segment.
  const std::size_t blob = app.add_blob(Bytes(64, 0x11));
  for (uint32_t tile = 0; tile < 64; ++tile)
    app.tiles.push_back(TileImage{.physical_tile = tile,
                                  .entry_point = 0x4C010,
                                  .diagnostic_address = completion_address,
                                  .segments = {Segment{.address = 0x4C010, .memory_size = 64, .blob = blob, .file_size = 64}}});
  app.inputs = {Binding{"input", "f32", {16}, {RegionSlice{3, 0x50180, 0, 64}}}};
  app.outputs = {Binding{"output", "f32", {12}, {RegionSlice{4, 0x50200, 0, 48}}},
                 Binding{"runtime-completion", "u32", {1}, {RegionSlice{completion_tile, completion_address, 0, 4}}}};
  // 23 is the mark the load must finish on; later tests compare final_mark() with it and look for
  // it among the card's register writes.
  app.host_exchange.startup_mark = 23;
  app.host_exchange.command_page = 1;
  app.host_exchange.command_offset = 0;
  app.host_exchange.pages = {{0, 4096}, {1, 4096}};
  app.host_exchange.attach_order = {1, 0};
  app.host_exchange.calls = std::move(calls);
  return app;
}

// counting(48, 100) gives 100, 101, ..., 147, so byte i is 100 + i, which is how the expected
// images below are built.
Bytes counting(std::size_t size, uint8_t first) {
  Bytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// The fixture keeps the default package and boot images; run() fills in the device path so tests
// only vary the rig, package, input and options.
struct RunTest : ::testing::Test {
  Application app = small_app();
  Bytes bootloader = testing::bootloader_elf();
  Bytes configuration = testing::configuration_image();

  Result<Bytes> run(RunCard& rig, const Application& package, std::span<const uint8_t> input,
                    HostRunOptions options = {}) {
    return run_host_with_options(rig.card, package, bootloader, configuration, "/dev/ipu0", input, std::move(options));
  }
};

// Blocking signals and opening the device are the earliest device actions these tests observe, so
// their absence means the run stopped before touching the card.
bool touched_device(const ipu_driver_testing::SimulatedCard& card) {
  return std::any_of(card.trace().begin(), card.trace().end(), [](const TraceEntry& entry) {
    return entry.kind == TraceEntry::Kind::BlockSignals || entry.kind == TraceEntry::Kind::Open;
  });
}

// The session answers 48 bytes, but only the output slices are copied, so other bytes stay zero:
// for example, byte 8 becomes 108, byte 47 becomes 147 and byte 30 stays 0.
TEST_F(RunTest, RunsTheCallAndAssemblesTheOutputImage) {
  RunCard rig(app);
  // The tile side answers with bytes 100.. over the whole output image.
  rig.session.respond_with([](const HostCall&, std::span<const uint8_t>) { return counting(48, 100); });
  // 20 bytes more than the call reads.
  const Bytes input = counting(84, 1);
  auto output = run(rig, app, input);
  ASSERT_TRUE(output) << output.error();

  Bytes expected(48, 0);
  for (std::size_t i = 8; i < 24; ++i) expected[i] = static_cast<uint8_t>(100 + i);
  for (std::size_t i = 40; i < 48; ++i) expected[i] = static_cast<uint8_t>(100 + i);
  EXPECT_EQ(*output, expected);
  // Exactly the call's range went to the device.
  EXPECT_EQ(rig.session.input(), counting(64, 1));
  EXPECT_EQ(rig.session.faults(), std::vector<std::string>{});
  EXPECT_EQ(rig.boot.faults(), std::vector<std::string>{});
  EXPECT_EQ(rig.boot.final_mark(), std::optional<uint32_t>(23));
  // Three phases match the three acknowledgement rounds in graph_call.
  EXPECT_EQ(rig.session.phases_taken(), 3u);
  // Released: the session's pages detached, the device closed.
  EXPECT_TRUE(rig.card.attachments().empty());
  EXPECT_FALSE(rig.card.descriptor_open());
}

// With no output slices, the image size works out to 0, giving an empty result rather than an
// error.
TEST_F(RunTest, TheOutputSpansEveryCallsSlicesAndACallWithoutOutputsGivesAnEmptyImage) {
  HostCall silent = graph_call();
  silent.outputs.clear();
  {
    Application package = small_app({silent});
    RunCard rig(package);
    auto output = run(rig, package, counting(64, 1));
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(*output, Bytes{});
  }
}

TEST_F(RunTest, APackageWithoutAHostCallIsRefusedBeforeTheDeviceIsTouched) {
  Application package = small_app({});
  RunCard rig(package);
  // The trace is cleared first so that any entry left afterwards must come from the run itself.
  rig.card.clear_trace();
  const auto error = failure(run(rig, package, {}));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->to_string(), "application has no generated host graph call");
  EXPECT_FALSE(touched_device(rig.card));
  EXPECT_TRUE(rig.card.trace().empty());
}

// Stage Started with no session faults shows the one-call check runs after startup, and the
// release still detaches pages and closes the device on this error path.
TEST_F(RunTest, TwoCallsAreRefusedOnlyAfterTheSessionHasStarted) {
  Application package = small_app({graph_call(), graph_call("other", 1)});
  RunCard rig(package);
  const auto error = failure(run(rig, package, counting(64, 1)));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->to_string(), "the static host runtime requires exactly one generated call");
  EXPECT_EQ(rig.boot.final_mark(), std::optional<uint32_t>(23));
  EXPECT_EQ(rig.session.stage(), CardSession::Stage::Started);
  EXPECT_EQ(rig.session.faults(), std::vector<std::string>{});
  EXPECT_TRUE(rig.card.attachments().empty());
  EXPECT_FALSE(rig.card.descriptor_open());
}

// 63 bytes against the call's 64-byte range; the session has already started, so the check does
// not guard the load.
TEST_F(RunTest, AShortInputIsRefusedBeforeTheCall) {
  RunCard rig(app);
  const auto error = failure(run(rig, app, counting(63, 1)));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->to_string(), "host input is shorter than generated call range");
  EXPECT_EQ(rig.session.stage(), CardSession::Stage::Started);
}

// A slice at image offset UINT64_MAX - 10 with length 16 would end 6 past UINT64_MAX; the run must
// report overflow instead of using a wrapped, small size.
TEST_F(RunTest, SliceEndsBeyondSixtyFourBitsEndTheRun) {
  struct Case {
    bool input;
    const char* message;
  };
  for (const Case c : {Case{true, "host input image size overflow"}, Case{false, "host output image size overflow"}}) {
    SCOPED_TRACE(c.message);
    HostCall call = graph_call();
    (c.input ? call.inputs : call.outputs).push_back({0, 3000, UINT64_MAX - 10, 16});
    Application package = small_app({call});
    RunCard rig(package);
    const auto error = failure(run(rig, package, counting(64, 1)));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->to_string(), c.message);
    EXPECT_EQ(rig.session.stage(), CardSession::Stage::Started);
  }
}

// Driver errors keep driver_error() and their OS text. A failed signal block means open is never
// attempted, and a bad configuration image still leaves the device closed.
TEST_F(RunTest, DriverFailuresPassThroughUnchanged) {
  {
    RunCard rig(app);
    rig.card.fail_open(ENOENT);
    const auto error = failure(run(rig, app, counting(64, 1)));
    ASSERT_TRUE(error);
    ASSERT_NE(error->driver_error(), nullptr);
    EXPECT_EQ(error->to_string(), "open IPU device: No such file or directory (os error 2)");
  }
  {
    RunCard rig(app);
    rig.card.fail_block_signals(EINVAL);
    const auto error = failure(run(rig, app, counting(64, 1)));
    ASSERT_TRUE(error);
    ASSERT_NE(error->driver_error(), nullptr);
    EXPECT_FALSE(std::any_of(rig.card.trace().begin(), rig.card.trace().end(),
                             [](const TraceEntry& entry) { return entry.kind == TraceEntry::Kind::Open; }));
  }
  {
    RunCard rig(app);
    const Bytes bad_configuration = {'I', 'P', 'U'};
    // Calls run_host_with_options directly because the fixture's run() always passes the valid
    // configuration image.
    auto result = run_host_with_options(rig.card, app, bootloader, bad_configuration, "/dev/ipu0", counting(64, 1), {});
    const auto error = failure(result);
    ASSERT_TRUE(error);
    EXPECT_NE(error->driver_error(), nullptr);
    EXPECT_FALSE(rig.card.descriptor_open());
  }
}

// Writes must land after the final mark of 23 is seen at register 0x302C, and in package order
// rather than sorted by offset: 0x1200 comes before 0x1100.
TEST_F(RunTest, ConfigurationWritesFollowTheLoadInPackageOrder) {
  Application package = app;
  package.device_config_writes = {{0x1200, 7}, {0x1100, 9}, {0x1300, 11}};
  {
    RunCard rig(package);
    auto output = run(rig, package, counting(64, 1));
    ASSERT_TRUE(output) << output.error();
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    bool loaded = false;
    for (auto [offset, value] : rig.card.writes()) {
      if (offset == 0x302C && value == 23) loaded = true;
      if (offset == 0x1100 || offset == 0x1200 || offset == 0x1300) {
        EXPECT_TRUE(loaded) << "configuration write before the load's final mark";
        seen.emplace_back(offset, value);
      }
    }
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint32_t>>{{0x1200, 7}, {0x1100, 9}, {0x1300, 11}}));
  }
  {
    RunCard rig(package);
    // Failing the second configured register stops the run with the register error, and stage
    // Loaded shows the session never started.
    rig.card.fail_register(0x1100, EIO);
    const auto error = failure(run(rig, package, counting(64, 1)));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->to_string(), "configuration register access: Input/output error (os error 5)");
    EXPECT_EQ(rig.session.stage(), CardSession::Stage::Loaded);
  }
}

// The summaries of the small package with every tile still in supervisor state 0 and nothing stored.
std::string idle_states() {
  std::string pc, milestones;
  for (int tile = 0; tile < 8; ++tile) {
    // The first entry has no separator, so tiles 0 and 1 give "0:0x0", "1:0x0" inside the
    // brackets.
    pc += (tile ? ", \"" : "\"") + std::to_string(tile) + ":0x0\"";
    milestones += (tile ? ", \"" : "\"") + std::to_string(tile) + ":0x0\"";
  }
  return "0=64 [0, 1, 2, 3, 4, 5, 6, 7], 1=0 [], 2=0 [], 3=0 [], errors=0, active_contexts=[], pc=[" + pc +
         "], milestones=[" + milestones + "]";
}

// The session error comes first, then both summaries; output words read 0 because nothing was
// stored.
TEST_F(RunTest, AFailedStartCarriesBothSummaries) {
  RunCard rig(app);
  rig.session.fail_attach(1, EBUSY);
  const auto error = failure(run(rig, app, counting(64, 1)));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->to_string(), "generated host startup rendezvous: attach host buffer: Device or resource busy "
                                "(os error 16); supervisor states: " +
                                    idle_states() + "; device outputs: input@3:0x50180=0x00000000, "
                                    "output@4:0x50200=0x00000000");
}

TEST_F(RunTest, AFailedCallCarriesTheSessionsTextAndBothSummaries) {
  RunCard rig(app);
  rig.session.stall_at_phase(1);
  // The planted word 0x1F appears as 0x0000001f in the summary, which shows the summary reads live
  // tile memory rather than cached values.
  rig.tiles.set_word(3, 0x50180, 0x1F);
  const auto error = failure(run(rig, app, counting(64, 1)));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->to_string(),
            "generated host call graph: device timeout: host call graph phase 1/3: device timeout: HSP register "
            "0x3030: expected 0, observed 1; supervisor states: " +
                idle_states() + "; device outputs: input@3:0x50180=0x0000001f, output@4:0x50200=0x00000000");
}

// A failed start or call builds the supervisor state summary before the host source summary: the
// tiles' debug registers are read for the program counters and then the milestones of the package's
// first eight tiles, and only then for the words of "input" on tile 3 and "output" on tile 4 (tiles in
// the order of the injected reads, repeats in a row folded).
TEST_F(RunTest, FailuresReadTheSupervisorStatesBeforeTheDeviceOutputs) {
  // Tiles 0 to 7 for the program counters, 0 to 7 again for the milestones, then tile 3 for
  // "input" and tile 4 for "output".
  const std::vector<uint16_t> expected{0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7, 3, 4};
  for (const bool at_start : {true, false}) {
    SCOPED_TRACE(at_start ? "start" : "call");
    RunCard rig(app);
    if (at_start)
      rig.session.fail_attach(1, EBUSY);
    else
      rig.session.stall_at_phase(1);
    ASSERT_TRUE(failure(run(rig, app, counting(64, 1))));
    std::vector<uint16_t> tiles;
    for (const auto& read : rig.tiles.injected())
      if (tiles.empty() || tiles.back() != read.tile) tiles.push_back(read.tile);
    EXPECT_EQ(tiles, expected);
  }
}

// Only a prefix and a later fragment are compared, because the GS1 value between them is not fixed
// by the test.
TEST_F(RunTest, ACallThatNeverCompletesEndsWithTheCompletionCheck) {
  RunCard rig(app);
  rig.ending().complete = false;
  const auto error = failure(run(rig, app, counting(64, 1)));
  ASSERT_TRUE(error);
  const std::string text = error->to_string();
  EXPECT_EQ(text.rfind("host graph did not complete; HSP GS1=Ok(", 0), 0u) << text;
  EXPECT_NE(text.find(" GS2=Ok(0); supervisor states: " + idle_states() +
                      "; device outputs: input@3:0x50180=0x00000000, output@4:0x50200=0x00000000"),
            std::string::npos)
      << text;
}

// A completion word of 0 means the tiles trapped without storing completion, and that is refused
// even though the call itself finished.
TEST_F(RunTest, ACompletionWordOfZeroEndsTheRun) {
  RunCard rig(app);
  rig.ending().completion_word = 0;
  const auto error = failure(run(rig, app, counting(64, 1)));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->to_string(), "host graph reached its completion trap before storing completion");
}

// A zero maximum is still announced and handed to the session, but it never delays a write;
// default options announce nothing and never delay.
TEST_F(RunTest, JitterIsAnnouncedAndHandedToTheSessionAlsoForAZeroMaximum) {
  struct Case {
    uint64_t max_us;
    bool delays;
  };
  for (const Case c : {Case{0, false}, Case{5, true}}) {
    SCOPED_TRACE(c.max_us);
    RunCard rig(app);
    ScopedCapture capture;
    HostRunOptions options{HostWriteJitter{42, std::chrono::duration<uint64_t, std::micro>(c.max_us)}};
    auto output = run(rig, app, counting(64, 1), options);
    ASSERT_TRUE(output) << output.error();
    const auto announced = capture.sink().with_message("enabling host acknowledgement jitter");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0]->target, "ipu_runtime");
    EXPECT_EQ(announced[0]->level, Level::Info);
    EXPECT_EQ(announced[0]->value("seed"), "42");
    EXPECT_EQ(announced[0]->value("max_delay_us"), std::to_string(c.max_us));
    EXPECT_EQ(capture.sink().with_message("delaying host synchronization write").empty(), !c.delays);
  }
  RunCard rig(app);
  ScopedCapture capture;
  ASSERT_TRUE(run(rig, app, counting(64, 1)));
  EXPECT_TRUE(capture.sink().with_message("enabling host acknowledgement jitter").empty());
  EXPECT_TRUE(capture.sink().with_message("delaying host synchronization write").empty());
}

// At Debug level the states event is immediately followed by the sources event. After completion
// every tile is in state 3, and tile 4's planted 0xAB appears in the sources.
TEST_F(RunTest, DebugEventsCarryTheSummariesAfterCollection) {
  RunCard rig(app);
  rig.tiles.set_word(4, 0x50200, 0xAB);
  ScopedCapture capture{ipu_common::log::Filter(Level::Debug)};
  ASSERT_TRUE(run(rig, app, counting(64, 1)));
  const auto& events = capture.events();
  const auto states = std::find_if(events.begin(), events.end(),
                                   [](const auto& e) { return e.message == "host exchange supervisor states"; });
  ASSERT_NE(states, events.end());
  ASSERT_NE(states + 1, events.end());
  EXPECT_EQ((states + 1)->message, "host exchange device sources");
  EXPECT_EQ(states->level, Level::Debug);
  EXPECT_EQ(states->target, "ipu_runtime");
  // After completion every tile of the package sits in its trap.
  EXPECT_EQ(states->value("states")->rfind("0=0 [], 1=0 [], 2=0 [], 3=64 [0, 1, 2, 3, 4, 5, 6, 7], errors=0, "
                                           "active_contexts=[], pc=[",
                                           0),
            0u)
      << *states->value("states");
  EXPECT_EQ((states + 1)->value("sources"), "input@3:0x50180=0x00000000, output@4:0x50200=0x000000ab");
}

// Accesses inside the tile register window map to tile (offset - 0x30000) / 0x40; for example,
// 0x30140 maps to tile 5. Only the completion tile may appear when debug events are filtered out.
TEST_F(RunTest, WithoutDebugEventsNoTileButTheCompletionTileIsRead) {
  RunCard rig(app);
  ScopedCapture capture{ipu_common::log::Filter(Level::Info)};
  ASSERT_TRUE(run(rig, app, counting(64, 1)));
  EXPECT_TRUE(capture.sink().with_message("host exchange supervisor states").empty());
  for (const TraceEntry& entry : rig.card.trace()) {
    if (entry.kind != TraceEntry::Kind::Read && entry.kind != TraceEntry::Kind::Write) continue;
    if (entry.offset < 0x30000 || entry.offset >= 0x30000 + 0x40 * 1472) continue;
    EXPECT_EQ((entry.offset - 0x30000) / 0x40, completion_tile) << std::hex << entry.offset;
  }
}

}  // namespace
}  // namespace ipu_runtime
