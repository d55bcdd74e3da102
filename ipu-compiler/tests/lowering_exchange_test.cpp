// Exchange lowering: rows, slot timing, staging lifetimes, tile programs of a phase and failures.

#include <ipu_compiler/lowering.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <ipu_common/log.hpp>
#include <ipu_common/text.hpp>
#include <ipu_exchange/topology.hpp>

#include "lowering_fixtures.hpp"

namespace ipu_compiler {
namespace {

using namespace ipu_compiler::lowering_fixtures;

using ipu_exchange::ExchangeRow;
using ipu_exchange::Topology;
using Words = std::vector<uint32_t>;

// Phases 0..3 compute nothing; exchange phase 4 moves tensor 7 (64 bytes) from its home on tile 2 to
// tile 1 and on to tile 0, each of which holds a staging place for it.
Schedule worked_example(uint16_t tile_count = 3) {
  // Schedule phases are indexed by their position, so the four compute phases pushed first make
  // the exchange land at phase 4. The staging places below are live from 4 until 5, which covers
  // only that phase.
  Schedule schedule;
  schedule.tile_count = tile_count;
  // Each compute phase gets an empty input list, so it adds nothing that the exchange lowering has
  // to place.
  for (uint64_t p = 0; p < 4; ++p) schedule.phases.push_back(Phase::compute(OpId{p}, {}));
  // The second transfer forwards from tile 1's staging place, which is filled by the first
  // transfer in the same phase. That makes the two groups dependent, so g1 is timed after g0
  // rather than alongside it.
  schedule.phases.push_back(Phase::exchange({transfer(2, 1, 7), transfer(1, 0, 7)}));
  // The last argument of each staging call is the phase that fills the place, here 4. Tile 2 has
  // only a home copy, so it is the group g0 source.
  schedule.allocations = {home({.tensor = 7, .tile = 2, .address = 0xA0000}),
                          staging({.tensor = 7, .tile = 1, .address = 0x50040, .live_from = 4, .live_until = 5}, 4),
                          staging({.tensor = 7, .tile = 0, .address = 0x50080, .live_from = 4, .live_until = 5}, 4)};
  return schedule;
}

// The worked example's rows, derived by hand from the row layouts and the C600 timing (logical 0, 1, 2
// are physical 0, 2, 64).
// g0, 2 -> 1 in slot 0, point to point: mux time -26, sender delay 137, send of 16 words from 0xA0000.
const ExchangeRow g0_sender = {0x41800003, 0x40A00089, 0x79F40001, 0x43A00000, 0, 0, 0, 0, 0};
// Selector 64 at cycle 112, closing XPIC after 16 words, PIC delay 35 with receive slot 0x10 (0x50040).
const ExchangeRow g0_receiver = {0x41800003, 0x641C0040, 0x6403C640, 0x61194010, 0x40A00014, 0x43A00000, 0, 0, 0};
// g1, 1 -> 0 in slot 1: a one-receiver multicast (mux time -29, start cycle 29) delayed by 187 cycles,
// sending from tile 1's staging place 0x50040 into tile 0's at 0x50080.
const ExchangeRow g1_sender = {0x41800003, 0x40A000BA, 0x40A0001C, 0x79EA0081, 0x43A00000, 0, 0, 0, 0};
// g1's receiver row is also tile 0's whole program, since tile 0 takes part only in g1.
// tile0_program is these words without the trailing zeros.
const ExchangeRow g1_receiver = {0x41800003, 0x40A000BA, 0x64000002, 0x6403C640, 0x61194020,
                                 0x40A00014, 0x43A00000, 0,          0};
// Spans: g0 154 and 186, g1 232 and 261; the phase horizon is 261.
const Words tile0_program = {0x41800003, 0x40A000BA, 0x64000002, 0x6403C640, 0x61194020, 0x40A00014, 0x43A00000};
// Receiver row first; the sender's leading delay shrinks to the one cycle left after 186; padded by 29.
const Words tile1_program = {0x41800003, 0x641C0040, 0x6403C640, 0x61194010, 0x40A00014,
                             0x40A00000, 0x40A0001C, 0x79EA0081, 0x40A0001C, 0x43A00000};
// Padded from 154 to 261 cycles.
const Words tile2_program = {0x41800003, 0x40A00089, 0x79F40001, 0x40A0006A, 0x43A00000};

// Renders a row the same way the lowering logs it, so rows can be compared against log values as
// text.
std::string row_text(const ExchangeRow& row) { return ipu_common::debug_list(row); }

// Checks every output of the lowering for the worked example: groups, per-tile programs, cost and
// the three log events.
TEST(LowerExchanges, WorkedExample) {
  // The capture collects log events emitted while it is alive, so the later with_message queries
  // see only this test's lowering.
  ipu_common::log::ScopedCapture capture;
  const auto lowered = worked_example().lower_exchanges(c600());
  // On failure, the streamed message prints the lowering error instead of a bare has_value
  // failure.
  ASSERT_TRUE(lowered.has_value()) << lowered.error().to_string();
  // Only exchange phases produce entries, so the four compute phases contribute nothing and one
  // entry remains.
  ASSERT_EQ(lowered->size(), 1u);
  const LoweredExchangePhase& phase = lowered->front();
  EXPECT_EQ(phase.phase, 4u);
  // Payload is 32 words because each of the two groups moves 64 bytes, which is 16 words. 261 is
  // the phase horizon named above. The phase and its only epoch carry the same cost.
  const ExchangeCost cost{1, 261, 32};
  EXPECT_EQ(phase.cost, cost);
  ASSERT_EQ(phase.epochs.size(), 1u);
  const LoweredExchangeEpoch& epoch = phase.epochs.front();
  EXPECT_EQ(epoch.cost, cost);

  // Groups are listed in transfer order: source tile, destination tiles, tensor, byte size,
  // addressing mode, sender row and one receiver row per destination.
  const std::vector<LoweredExchangeGroup> groups = {
      {2, {1}, TensorId{7}, 64, ExchangeAddressing::Absolute, g0_sender, {g0_receiver}},
      {1, {0}, TensorId{7}, 64, ExchangeAddressing::Absolute, g1_sender, {g1_receiver}},
  };
  EXPECT_EQ(epoch.groups, groups);
  // Only tiles that send or receive get a program, keyed by logical tile. Tile 1 both receives in
  // g0 and sends in g1, so its program joins two rows.
  const std::map<uint16_t, Words> tile_rows = {{0, tile0_program}, {1, tile1_program}, {2, tile2_program}};
  EXPECT_EQ(epoch.tile_rows, tile_rows);

  // One "lowered multicast rows" event is logged per group, in group order, even for a single
  // destination.
  const auto rows_events = capture.sink().with_message("lowered multicast rows");
  ASSERT_EQ(rows_events.size(), 2u);
  EXPECT_EQ(rows_events[0]->target, "ipu_compiler");
  EXPECT_EQ(rows_events[0]->value("source"), "2");
  EXPECT_EQ(rows_events[0]->value("destinations"), "[1]");
  // 327744 is 0x50040 written in decimal, the staging place on tile 1.
  EXPECT_EQ(rows_events[0]->value("destination_addresses"), "[327744]");
  EXPECT_EQ(rows_events[0]->value("sender"), row_text(g0_sender));
  EXPECT_EQ(rows_events[0]->value("receivers"), fmt::format("[{}]", row_text(g0_receiver)));
  EXPECT_EQ(rows_events[1]->value("source"), "1");
  // 327808 is 0x50080 in decimal, tile 0's staging place.
  EXPECT_EQ(rows_events[1]->value("destination_addresses"), "[327808]");

  const auto composed = capture.sink().with_message("composed exchange programs");
  ASSERT_EQ(composed.size(), 1u);
  // The composed programs are logged at Debug level, while the final summary below uses Info.
  EXPECT_EQ(composed[0]->level, ipu_common::log::Level::Debug);
  EXPECT_EQ(composed[0]->value("horizon"), "261");
  EXPECT_EQ(composed[0]->value("tile_rows"),
            fmt::format("{{0: {}, 1: {}, 2: {}}}", ipu_common::debug_list(tile0_program),
                        ipu_common::debug_list(tile1_program), ipu_common::debug_list(tile2_program)));
  const auto done = capture.sink().with_message("lowered exchange schedule");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]->level, ipu_common::log::Level::Info);
  // phases counts the exchange phases lowered; launches is 1 here, one for the single epoch.
  EXPECT_EQ(done[0]->value("phases"), "1");
  EXPECT_EQ(done[0]->value("launches"), "1");
}

// An exchange phase with no transfers still yields an entry and still logs its composed programs,
// with horizon 0 and no tile rows.
TEST(LowerExchanges, EmptyPhaseHasNoEpochAndZeroCost) {
  ipu_common::log::ScopedCapture capture;
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.phases = {Phase::exchange({})};
  const auto lowered = schedule.lower_exchanges(c600());
  ASSERT_TRUE(lowered.has_value()) << lowered.error().to_string();
  // Expected: phase index 0, no epochs, and an all-default cost.
  const std::vector<LoweredExchangePhase> expected = {LoweredExchangePhase{0, {}, ExchangeCost{}}};
  EXPECT_EQ(*lowered, expected);
  const auto composed = capture.sink().with_message("composed exchange programs");
  ASSERT_EQ(composed.size(), 1u);
  EXPECT_EQ(composed[0]->value("horizon"), "0");
  EXPECT_EQ(composed[0]->value("tile_rows"), "{}");
  const auto done = capture.sink().with_message("lowered exchange schedule");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]->value("phases"), "1");
  // With no epochs there is nothing to launch, so launches is 0 while phases is still 1.
  EXPECT_EQ(done[0]->value("launches"), "0");
}

// A schedule with no phases lowers to an empty list rather than an error. After that, compute
// phases are skipped and each exchange phase, empty or not, keeps its schedule index.
TEST(LowerExchanges, OneEntryPerExchangePhaseInPhaseOrder) {
  Schedule schedule;
  schedule.tile_count = 2;
  EXPECT_EQ(schedule.lower_exchanges(c600()), std::vector<LoweredExchangePhase>{});
  schedule.phases = {Phase::compute(OpId{0}, {}), Phase::exchange({}), Phase::compute(OpId{2}, {}),
                     Phase::exchange({transfer(0, 1, 7)}), Phase::exchange({})};
  // The staging place is live only at phase 3, the only phase carrying a transfer.
  schedule.allocations = {home({.tensor = 7, .tile = 0, .address = 0xA0000}),
                          staging({.tensor = 7, .tile = 1, .address = 0x50000, .live_from = 3, .live_until = 4}, 3)};
  const auto lowered = schedule.lower_exchanges(c600());
  ASSERT_TRUE(lowered.has_value()) << lowered.error().to_string();
  ASSERT_EQ(lowered->size(), 3u);
  EXPECT_EQ((*lowered)[0].phase, 1u);
  EXPECT_EQ((*lowered)[1].phase, 3u);
  EXPECT_EQ((*lowered)[2].phase, 4u);
  // Empty exchange phases 1 and 4 keep their entries but have no epochs.
  EXPECT_TRUE((*lowered)[0].epochs.empty());
  EXPECT_EQ((*lowered)[1].epochs.size(), 1u);
  EXPECT_TRUE((*lowered)[2].epochs.empty());
}

TEST(LowerExchanges, TopologyMustCoverTheSchedulesTiles) {
  Schedule schedule;  // no phases at all
  schedule.tile_count = 3;
  // The topology lists only two physical tiles for a three-tile schedule. The check fails even
  // though no phase needs tile 2, so the tile count is checked before any phase.
  const auto short_topology = schedule.lower_exchanges(Topology{{0, 2}});
  ASSERT_FALSE(short_topology.has_value());
  EXPECT_EQ(short_topology.error().to_string(), "invalid graph: exchange topology has too few tiles");
  // lower_tile_programs applies the same topology check and reports an equal error.
  const auto programs = schedule.lower_tile_programs(Topology{{0, 2}});
  ASSERT_FALSE(programs.has_value());
  EXPECT_EQ(programs.error(), short_topology.error());
  // The three physical tiles 0, 2 and 64 are enough for three logical tiles.
  EXPECT_TRUE(schedule.lower_exchanges(Topology{{0, 2, 64}}).has_value());
  // The worked example fits a three-tile topology exactly.
  EXPECT_TRUE(worked_example().lower_exchanges(Topology{{0, 2, 64}}).has_value());
}

// A lone transfer has nothing to wait for, so it starts the epoch's timing at cycle zero.
TEST(LowerExchanges, SingleTransferIsPointToPointFromCycleZero) {
  Schedule schedule;
  schedule.tile_count = 8;
  // The fourth argument is the byte size; 4 bytes is one word, below the 64-byte size the other
  // tests use when they omit it.
  schedule.phases = {Phase::exchange({transfer(0, 1, 7, 4)})};
  schedule.allocations = {home({.tensor = 7, .tile = 0, .address = 0xA0000}),
                          staging({.tensor = 7, .tile = 1, .address = 0x50000, .live_from = 0, .live_until = 1}, 0)};
  const auto lowered = schedule.lower_exchanges(c600());
  ASSERT_TRUE(lowered.has_value()) << lowered.error().to_string();
  const LoweredExchangeEpoch& epoch = lowered->at(0).epochs.at(0);
  // One word from logical 0 to 1: the rows of the one-word point-to-point plan, addresses patched.
  const LoweredExchangeGroup expected{
      0,
      {1},
      TensorId{7},
      4,
      ExchangeAddressing::Absolute,
      {0x41800003, 0x40A0008B, 0x78140001, 0x43A00000, 0, 0, 0, 0, 0},
      {{0x41800003, 0x641C0000, 0x64000640, 0x61914000, 0x40A00005, 0x43A00000, 0, 0, 0}}};
  EXPECT_EQ(epoch.groups, std::vector<LoweredExchangeGroup>{expected});
  // The payload is the single word. 171 is the estimated cycle span of this one point-to-point
  // group.
  EXPECT_EQ(epoch.cost, (ExchangeCost{1, 171, 1}));
  // Of the eight tiles, only the sender and the receiver get rows.
  ASSERT_EQ(epoch.tile_rows.size(), 2u);
  EXPECT_TRUE(epoch.tile_rows.contains(0));
  EXPECT_TRUE(epoch.tile_rows.contains(1));
}

// Destinations are sorted ascending whatever order the transfers are given in, and receiver rows
// follow that order.
TEST(LowerExchanges, MulticastReceiversFollowTheAscendingDestinations) {
  Schedule schedule;
  schedule.tile_count = 8;
  // Both transfers share source tile 1 and tensor 7, so they merge into one multicast group.
  schedule.phases = {Phase::exchange({transfer(1, 5, 7), transfer(1, 3, 7)})};
  schedule.allocations = {home({.tensor = 7, .tile = 1, .address = 0xA0000}),
                          staging({.tensor = 7, .tile = 5, .address = 0x50200, .live_from = 0, .live_until = 1}, 0),
                          staging({.tensor = 7, .tile = 3, .address = 0x50100, .live_from = 0, .live_until = 1}, 0),
                          // Only the first place of tile 3 is written.
                          staging({.tensor = 7, .tile = 3, .address = 0x50300, .live_from = 0, .live_until = 1}, 0)};
  const auto lowered = schedule.lower_exchanges(c600());
  ASSERT_TRUE(lowered.has_value()) << lowered.error().to_string();
  const LoweredExchangeEpoch& epoch = lowered->at(0).epochs.at(0);
  ASSERT_EQ(epoch.groups.size(), 1u);
  const LoweredExchangeGroup& group = epoch.groups[0];
  // Tile 3 comes first although the transfer to tile 5 was listed first.
  EXPECT_EQ(group.destination_tiles, (std::vector<uint16_t>{3, 5}));
  ASSERT_EQ(group.receivers.size(), 2u);
  // Each receiver row takes in from the sender (physical 2) and writes its own tile's staging slot.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(group.receivers[i][1] & 0x1FFF, 2u);
    // The low bits of the fourth word give the receive slot. Tile 3's place 0x50100 gives 0x40 and
    // tile 5's 0x50200 gives 0x80, matching the worked example where 0x50040 gave 0x10.
    EXPECT_EQ(group.receivers[i][3] & 0x1FFF, i == 0 ? 0x40u : 0x80u);
  }
  // A multicast counts its 16 words once, not once per receiver.
  EXPECT_EQ(epoch.cost.payload_words, 16u);
  std::vector<uint16_t> keys;
  for (const auto& entry : epoch.tile_rows) keys.push_back(entry.first);
  // tile_rows is an ordered map, so iteration gives the sender and receivers in ascending tile
  // order.
  EXPECT_EQ(keys, (std::vector<uint16_t>{1, 3, 5}));
}

// Transfers with different sources and tensors form two independent groups, and neither waits for
// the other.
TEST(LowerExchanges, DisjointGroupsRunTogetherFromCycleZero) {
  Schedule schedule;
  schedule.tile_count = 8;
  schedule.phases = {Phase::exchange({transfer(0, 1, 7), transfer(2, 3, 8)})};
  schedule.allocations = {home({.tensor = 7, .tile = 0, .address = 0xA0000}),
                          home({.tensor = 8, .tile = 2, .address = 0xA0000}),
                          staging({.tensor = 7, .tile = 1, .address = 0x50000, .live_from = 0, .live_until = 1}, 0),
                          staging({.tensor = 8, .tile = 3, .address = 0x50000, .live_from = 0, .live_until = 1}, 0)};
  const auto lowered = schedule.lower_exchanges(c600());
  ASSERT_TRUE(lowered.has_value()) << lowered.error().to_string();
  const LoweredExchangeEpoch& epoch = lowered->at(0).epochs.at(0);
  ASSERT_EQ(epoch.groups.size(), 2u);
  // Both are finished point-to-point receivers: selector of the sender at cycle 112, no leading delay.
  EXPECT_EQ(epoch.groups[0].receivers[0][1], 0x641C0000u | 0u);
  EXPECT_EQ(epoch.groups[1].receivers[0][1], 0x641C0000u | 64u);
  // Point-to-point receivers span 170 + words + twice the receiver's row: physical 2 and 66.
  EXPECT_EQ(epoch.cost.estimated_cycles, 170u + 16u + 2u);
  // Two groups of 16 words each give 32.
  EXPECT_EQ(epoch.cost.payload_words, 32u);
}

// Tensor 7 was staged on tile 1 by exchange phase 0 and is forwarded from tile 1 to tile 0 by the
// exchange phase `forward` (every phase before it is an empty exchange).
struct SourceCase {
  const char* name;
  std::vector<Allocation> tile1;  // tile 1's allocations of tensor 7
  // Index of the forwarding exchange phase, which is also the number of empty exchange phases
  // placed before it.
  uint64_t forward;
  std::variant<uint32_t, std::string> result;  // the address tile 1 sends from, or the error text
};

// Lifetimes are half-open, from live_from up to but not including live_until. A staged copy on
// tile 1 is used when live at the forwarding phase; otherwise a home copy is used, and with
// neither the lowering fails.
TEST(LowerExchanges, StagedSourcesFollowTheirLifetimes) {
  // The lowering prefixes this text with the failing phase, as in "exchange phase 2 ".
  const std::string missing = "staging dependencies contain a cycle or missing source: tensor 7 on tile 1";
  const std::vector<SourceCase> cases = {
      {"a live staged copy wins over the home copy",
       {home({.tensor = 7, .tile = 1, .address = 0xA1000}),
        staging({.tensor = 7, .tile = 1, .address = 0x50100, .live_from = 0, .live_until = 3}, 0)},
       2,
       0x50100u},
      {"a live staged copy alone",
       {staging({.tensor = 7, .tile = 1, .address = 0x50100, .live_from = 0, .live_until = 3}, 0)},
       2,
       0x50100u},
      {"a copy ending at the phase falls back to home",
       {staging({.tensor = 7, .tile = 1, .address = 0x50100, .live_from = 0, .live_until = 2}, 0),
        home({.tensor = 7, .tile = 1, .address = 0xA1000})},
       2,
       0xA1000u},
      {"a copy ending at the phase is gone",
       {staging({.tensor = 7, .tile = 1, .address = 0x50100, .live_from = 0, .live_until = 2}, 0)},
       2,
       "exchange phase 2 " + missing},
      {"a copy ending right after its filling phase never serves",
       {staging({.tensor = 7, .tile = 1, .address = 0x50100, .live_from = 0, .live_until = 1}, 0)},
       1,
       "exchange phase 1 " + missing},
      {"a copy becomes valid at its live_from, not before",
       {staging({.tensor = 7, .tile = 1, .address = 0x50100, .live_from = 3, .live_until = 6}, 0)},
       2,
       "exchange phase 2 " + missing},
      {"a copy becomes valid at its live_from",
       {staging({.tensor = 7, .tile = 1, .address = 0x50100, .live_from = 3, .live_until = 6}, 0)},
       3,
       0x50100u},
      {"a copy that lives for ever",
       {staging({.tensor = 7, .tile = 1, .address = 0x50100, .live_from = 0, .live_until = live_forever}, 0)},
       6,
       0x50100u},
      {"a second copy of the location outlives the first",
       {staging({.tensor = 7, .tile = 1, .address = 0x50100, .live_from = 0, .live_until = 3}, 0),
        staging({.tensor = 7, .tile = 1, .address = 0x50200, .live_from = 0, .live_until = 6}, 0)},
       4,
       0x50200u},
      {"a copy replaced by another at the same phase",
       {staging({.tensor = 7, .tile = 1, .address = 0x50100, .live_from = 0, .live_until = 2}, 0),
        staging({.tensor = 7, .tile = 1, .address = 0x50200, .live_from = 1, .live_until = 6}, 1)},
       2,
       0x50200u},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule;
    schedule.tile_count = 3;
    // Empty exchange phases pad the schedule so the forwarding transfer sits at phase index
    // forward.
    for (uint64_t p = 0; p < c.forward; ++p) schedule.phases.push_back(Phase::exchange({}));
    schedule.phases.push_back(Phase::exchange({transfer(1, 0, 7)}));
    schedule.allocations = c.tile1;
    // Tile 0's staging place is live exactly at the forwarding phase, so every case's outcome
    // rests on tile 1's allocations alone.
    schedule.allocations.push_back(staging(
        {.tensor = 7, .tile = 0, .address = 0x50080, .live_from = c.forward, .live_until = c.forward + 1}, c.forward));
    const auto lowered = schedule.lower_exchanges(c600());
    if (const auto* error = std::get_if<std::string>(&c.result)) {
      ASSERT_FALSE(lowered.has_value());
      // message() omits the category prefix that to_string() adds, such as "invalid graph: ".
      EXPECT_EQ(lowered.error().message(), *error);
      continue;
    }
    ASSERT_TRUE(lowered.has_value()) << lowered.error().to_string();
    // back() is the forwarding phase, since the padding phases before it have no epochs.
    const ExchangeRow& sender = lowered->back().epochs.at(0).groups.at(0).sender;
    // The send word's address field holds the word address.
    const uint32_t send = sender[2];
    // The send word holds a word address, so the expected byte address is divided by 4. For
    // example, 0x50100 is expected as 0x14040.
    EXPECT_EQ((send >> 3) & 0x3FFFF, std::get<uint32_t>(c.result) / 4);
  }
}

// Each case builds a one-phase schedule of six tiles, and the lowering must fail with the given
// display and debug forms.
TEST(LowerExchanges, Failures) {
  struct Case {
    const char* name;
    std::vector<Transfer> transfers;
    std::vector<Allocation> allocations;
    // display is the to_string() text with category prefix, and debug is the debug_string() form
    // naming the error variant.
    std::string display;
    std::string debug;
  };
  // Shared allocations: a home copy on tile 1 and staging places on tiles 3 and 5, each live only
  // at phase 0.
  const std::vector<Allocation> staged = {
      home({.tensor = 7, .tile = 1, .address = 0xA0000}),
      staging({.tensor = 7, .tile = 3, .address = 0x50000, .live_from = 0, .live_until = 1}, 0),
      staging({.tensor = 7, .tile = 5, .address = 0x50100, .live_from = 0, .live_until = 1}, 0)};
  const std::vector<Case> cases = {
      {"part of a word",
       {transfer(1, 3, 7, 6)},
       staged,
       "invalid graph: tensor 7 exchange size is not whole words",
       "Graph(\"tensor 7 exchange size is not whole words\")"},
      {"no staging place on two destinations: the lower one is named",
       {transfer(1, 5, 7), transfer(1, 4, 7), transfer(1, 2, 7)},
       staged,
       "SRAM allocation failed: missing staging allocation for tensor 7 on tile 2",
       "Memory(\"missing staging allocation for tensor 7 on tile 2\")"},
      {"4149 words",
       {transfer(1, 3, 7, 4149 * 4)},
       staged,
       "exchange lowering failed: exchange count 4149 is outside 1..=4148",
       "Exchange(Count(4149))"},
      {"a receive place outside the receive window",
       {transfer(1, 3, 7)},
       {home({.tensor = 7, .tile = 1, .address = 0xA0000}),
        staging({.tensor = 7, .tile = 3, .address = 0xA0000, .live_from = 0, .live_until = 1}, 0)},
       "exchange lowering failed: tile address 0xa0000 is not encodable",
       "Exchange(Address(655360))"},
      {"a transfer to a tile beyond the schedule",
       {transfer(1, 3, 7), transfer(1, 6, 7)},
       staged,
       "invalid graph: exchange transfer tile 6 exceeds tile count 6",
       "Graph(\"exchange transfer tile 6 exceeds tile count 6\")"},
      {"a transfer to its own tile",
       {transfer(1, 1, 7)},
       staged,
       "invalid graph: invalid exchange transfer",
       "Graph(\"invalid exchange transfer\")"},
      {"mutual forwarding",
       {transfer(3, 5, 7), transfer(5, 3, 7)},
       staged,
       "invalid graph: exchange phase 0 staging dependencies contain a cycle or missing source: "
       "tensor 7 on tile 3, tensor 7 on tile 5",
       "Graph(\"exchange phase 0 staging dependencies contain a cycle or missing source: "
       "tensor 7 on tile 3, tensor 7 on tile 5\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule;
    // Valid logical tiles are 0 to 5, so a transfer to tile 6 is out of range even though c600 has
    // more tiles.
    schedule.tile_count = 6;
    schedule.phases = {Phase::exchange(c.transfers)};
    schedule.allocations = c.allocations;
    // The topology has tiles to spare: the schedule's own count is what bounds a transfer.
    const auto lowered = schedule.lower_exchanges(c600());
    ASSERT_FALSE(lowered.has_value());
    EXPECT_EQ(lowered.error().to_string(), c.display);
    EXPECT_EQ(lowered.error().debug_string(), c.debug);
  }
}

// 4148 words is the upper end of the range 1..=4148 named in the 4149-word failure, and it lowers
// into one group.
TEST(LowerExchanges, LargestTransferFits) {
  Schedule schedule;
  schedule.tile_count = 6;
  schedule.phases = {Phase::exchange({transfer(1, 3, 7, 4148 * 4)})};
  schedule.allocations = {home({.tensor = 7, .tile = 1, .address = 0xA0000}),
                          staging({.tensor = 7, .tile = 3, .address = 0x50000, .live_from = 0, .live_until = 1}, 0)};
  const auto lowered = schedule.lower_exchanges(c600());
  ASSERT_TRUE(lowered.has_value()) << lowered.error().to_string();
  // 4148 words is 16592 bytes, passed to transfer as 4148 * 4.
  EXPECT_EQ(lowered->at(0).cost.payload_words, 4148u);
}

}  // namespace
}  // namespace ipu_compiler
