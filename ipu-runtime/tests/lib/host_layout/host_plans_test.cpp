/*
 * Tests how one tile's static host plans are laid out and then written. HostPhases::build turns a
 * layout's host inputs and outputs into numbered phases. layout_tile_host_plans places the tile's
 * idle plan, phase plans, packets, run tables and run state upward from a plan end address.
 * write_static_host_plans then fills regions with their words. The helpers chain these steps, so
 * most tests build phases, lay out one physical tile and read little-endian words back from the
 * written region. Expected plans and packets come from the ipu_exchange assemblers and wrappers,
 * so the checks are on placement, sharing and descriptor packing rather than on instruction
 * encodings.
 */
#include "lib/host_layout/host_plans.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/failure.hpp"

#include "ipu_exchange/host_programs.hpp"
#include "ipu_exchange/topology.hpp"

namespace {

using ipu_runtime_testing::failure;

using ipu_runtime::AddressRange;
using ipu_runtime::Error;
using ipu_runtime::HostDirection;
using ipu_runtime::HostPacketCopy;
using ipu_runtime::HostPhases;
using ipu_runtime::StaticHostLayout;
using ipu_runtime::StaticHostTransfer;
using ipu_runtime::StaticRegion;
using ipu_runtime::TileHostPhase;
using ipu_runtime::TileHostPlans;
using Words = std::vector<uint32_t>;

// Physical tiles: 4 is its own request tile; 6 is the target of request tile 4 (6 & 0x3D); 10 takes
// part in neither's transfers (its request tile is 8).
constexpr uint16_t own = 4;
constexpr uint16_t target = 6;
constexpr uint16_t bystander = 10;
// A tile with no active phase gets exactly these words, both as its idle plan object and from
// host_phase_instructions.
constexpr uint32_t idle_words[] = {0x40C00001, 0x41800001, 0x43A00000};

// When copy is set it is the chunk's final tile address, and tile_address is the staging buffer
// that the packets fill first.
StaticHostTransfer in(uint16_t tile, uint32_t address, uint32_t host_offset, uint32_t bytes,
                      std::optional<uint32_t> copy = std::nullopt) {
  return {HostDirection::ToTile, tile, address, host_offset, bytes, copy};
}
StaticHostTransfer out(uint16_t tile, uint32_t address, uint32_t host_offset, uint32_t bytes) {
  return {HostDirection::ToHost, tile, address, host_offset, bytes, std::nullopt};
}

// Assumes the build succeeds; tests that expect failure call the runtime functions directly.
HostPhases phases(std::vector<StaticHostTransfer> inputs, std::vector<StaticHostTransfer> outputs = {}) {
  StaticHostLayout layout;
  layout.inputs = std::move(inputs);
  layout.outputs = std::move(outputs);
  return HostPhases::build(layout).value();
}

// Inverse of the C600 logical-to-physical table, because the layout takes a logical tile while the
// tests name physical ones. A missing id records a non-fatal failure and yields tile 0.
uint16_t logical_of(uint16_t physical) {
  const auto table = ipu_exchange::Topology::c600().logical_to_physical;
  for (uint16_t logical = 0; logical < table.size(); ++logical)
    if (table[logical] == physical) return logical;
  ADD_FAILURE() << "no logical tile for physical " << physical;
  return 0;
}

// The plan area starts at plan_end rounded up to 64, so the default 0x58000 is used as it stands
// and 0x58010 becomes 0x58040.
ipu_runtime::Result<TileHostPlans> layout(uint16_t physical, const HostPhases& host, uint32_t plan_end = 0x58000) {
  return ipu_runtime::layout_tile_host_plans(logical_of(physical), plan_end, ipu_exchange::Topology::c600(), host);
}

// The tile's plans written at their provisional addresses into one region that spans them.
struct Written {
  TileHostPlans plans;
  StaticRegion region;

  // Offsets are taken from region.base, and at() throws if a read leaves the region.
  Words words(uint32_t address, std::size_t count) const {
    Words result;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = address - region.base + 4 * i;
      // The top byte is cast before the 24-bit shift because uint8_t promotes to int, where a byte
      // of 0x80 or more would reach the sign bit.
      result.push_back(region.bytes.at(at) | region.bytes.at(at + 1) << 8 | region.bytes.at(at + 2) << 16 |
                       static_cast<uint32_t>(region.bytes.at(at + 3)) << 24);
    }
    return result;
  }
};

// Lays the tile out, makes one zeroed region of exactly [start, end), writes into it and copies
// the result back. A failed write is only an expectation failure, so the returned words stay zero.
Written write(uint16_t physical, const HostPhases& host, uint32_t plan_end = 0x58000) {
  Written written{layout(physical, host, plan_end).value(), {}};
  written.region = {written.plans.start, std::vector<uint8_t>(written.plans.end - written.plans.start)};
  std::vector<StaticRegion> regions{written.region};
  // The writer takes the physical tile, while the layout took the logical one.
  const auto result =
      ipu_runtime::write_static_host_plans(physical, {host, written.plans}, regions);
  EXPECT_TRUE(result) << result.error().to_string();
  // The writer filled the vector in place; without this copy written.region would keep its zeros.
  written.region = regions[0];
  return written;
}

// Expected plan and packet words come from this assembler, so the tests do not depend on its
// encoding. packet_address is where the tile's packet copy lands.
ipu_exchange::TileToHostProgram to_tile_program(const StaticHostTransfer& t, uint32_t packet_address) {
  return ipu_exchange::assemble_host_to_tile_target_program(t.physical_tile, t.tile_address, t.host_offset, t.bytes,
                                                            packet_address)
      .value();
}

Words concat(Words a, const Words& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Byte length, used to step from one object's address to the next in the expectations.
uint32_t bytes_of(const Words& words) { return static_cast<uint32_t>(4 * words.size()); }

}  // namespace

// Both phases involve only tiles 6 and 4, so tile 10 gets the 12-byte idle plan and an 8-byte run
// state right after it. Every phase then maps to the idle address, with no packet copy and no run
// table.
TEST(HostPlans, IdleTileGetsOnlyTheIdlePlanAndRunState) {
  const HostPhases host = phases({in(target, 0x50200, 64, 64)}, {out(target, 0x60000, 4096, 64)});
  const Written written = write(bystander, host);
  TileHostPlans expected;
  expected.start = 0x58000;
  expected.ordinary_objects = {{0x58000, 0x5800C}};
  expected.data_objects = {{0x5800C, 0x58014}};
  expected.idle_address = 0x58000;
  expected.run_state = 0x5800C;
  expected.end = 0x58014;
  EXPECT_EQ(written.plans, expected);
  for (uint32_t phase : {0u, 1u}) {
    EXPECT_EQ(written.plans.address(phase), 0x58000u);
    EXPECT_FALSE(written.plans.packet_copy(phase));
    EXPECT_FALSE(written.plans.run_table(phase));
  }
  // The three idle words, followed by the two zero words of the run state.
  EXPECT_EQ(written.words(0x58000, 5), (Words{0x40C00001, 0x41800001, 0x43A00000, 0, 0}));
}

// Tile 4 is its own request tile, so its one plan wraps the target program as a combined
// operation. Its packet puts two words in front of the program's own packet words.
TEST(HostPlans, CombinedRoleSendsItsOwnRequestFirst) {
  const StaticHostTransfer transfer = in(own, 0x50200, 64, 64);
  const HostPhases host = phases({transfer});
  const Written written = write(own, host, 0x58010);

  const auto program = to_tile_program(transfer, 0x50008);
  const Words plan = ipu_exchange::wrap_combined_host_operation(own, program.instructions, 0x50000).value();
  const Words packet = concat({1, 0}, program.packet_words);
  // Idle plan at 0x58040 (0x58010 rounded up to 64); the plan 8-aligned after it, the packet, the run
  // table and the run state 4-aligned after each other.
  const uint32_t plan_at = 0x58050;
  const uint32_t packet_at = plan_at + bytes_of(plan);
  const uint32_t table_at = packet_at + bytes_of(packet);
  TileHostPlans expected;
  expected.start = 0x58040;
  expected.ordinary_objects = {{0x58040, 0x5804C}, {plan_at, packet_at}};
  // Packet, a single 20-byte descriptor table and the 8-byte run state follow back to back.
  expected.data_objects = {{packet_at, table_at}, {table_at, table_at + 20}, {table_at + 20, table_at + 28}};
  expected.idle_address = 0x58040;
  // Four words land at 0x50000: the two leading words, then the program's packet assembled for
  // 0x50008.
  expected.active = {TileHostPhase{0, plan_at, HostPacketCopy{packet_at, 0x50000, 4}, table_at}};
  expected.run_state = table_at + 20;
  expected.end = table_at + 28;
  EXPECT_EQ(written.plans, expected);

  EXPECT_EQ(written.words(plan_at, plan.size()), plan);
  EXPECT_EQ(written.words(packet_at, packet.size()), packet);
  EXPECT_EQ(written.words(packet_at, 2), (Words{1, 0}));
  // The descriptor holds the plan address, two zero words where a staged copy's destination and
  // source would go, the packet word count in the top byte, and the packet source.
  EXPECT_EQ(written.words(table_at, 5), (Words{plan_at, 0, 0, 4u << 24, packet_at}));
  // No phase is inactive here: the idle plan object stays zero.
  EXPECT_EQ(written.words(0x58040, 3), (Words{0, 0, 0}));
}

// As target, tile 6 runs the wrapped target program and its packet goes to 0x50008. As request
// tile, tile 4 runs an xreq program aimed at tile 6 and its packet goes to 0x50000. The
// descriptor's fourth word carries 0x800000 only in the target case, ORed with the word count in
// the top byte.
TEST(HostPlans, TargetAndRequestTilesEachGetTheirPacket) {
  const StaticHostTransfer transfer = in(target, 0x50200, 64, 64);
  const HostPhases host = phases({transfer});

  const auto program = to_tile_program(transfer, 0x50008);
  const Words target_plan = ipu_exchange::wrap_host_target_operation(target, program.instructions).value();
  const auto request = ipu_exchange::assemble_host_xreq_program(target, 0x50000).value();
  const Words request_plan = ipu_exchange::wrap_host_xreq_operation(own, request.instructions).value();

  struct Case {
    uint16_t tile;
    Words plan;
    Words packet;
    uint32_t destination;
    uint32_t select;
  };
  for (const Case& c : {Case{target, target_plan, program.packet_words, 0x50008, 0x800000},
                        Case{own, request_plan, request.packet_words, 0x50000, 0}}) {
    const Written written = write(c.tile, host);
    ASSERT_EQ(written.plans.active.size(), 1u) << c.tile;
    const TileHostPhase& phase = written.plans.active[0];
    ASSERT_TRUE(phase.packet_copy && phase.run_table) << c.tile;
    const HostPacketCopy copy = *phase.packet_copy;
    EXPECT_EQ(copy.destination, c.destination) << c.tile;
    EXPECT_EQ(copy.words, c.packet.size()) << c.tile;
    EXPECT_EQ(written.words(phase.address, c.plan.size()), c.plan) << c.tile;
    EXPECT_EQ(written.words(copy.source, c.packet.size()), c.packet) << c.tile;
    EXPECT_EQ(written.words(*phase.run_table, 5),
              (Words{phase.address, 0, 0, c.select | static_cast<uint32_t>(c.packet.size()) << 24, copy.source}))
        << c.tile;
  }
}

TEST(HostPlans, EqualPlansAndPacketsShareOneObject) {
  // Two 64-byte chunks for tile 6: its two target plans are word for word equal but the packets name
  // different addresses; the request tile's plan and request mask are equal in both phases.
  const HostPhases host = phases({in(target, 0x50200, 64, 64), in(target, 0x50240, 128, 64)});

  // The request tile's plan and packet are equal in both phases, so both phases point at one copy
  // of each.
  const TileHostPlans request = layout(own, host).value();
  ASSERT_EQ(request.active.size(), 2u);
  EXPECT_EQ(request.active[0].address, request.active[1].address);
  EXPECT_EQ(request.active[0].packet_copy->source, request.active[1].packet_copy->source);
  EXPECT_EQ(request.ordinary_objects.size(), 2u);  // idle plan, one request plan
  EXPECT_EQ(request.data_objects.size(), 3u);      // one packet, one run table, the run state

  const TileHostPlans targeted = layout(target, host).value();
  ASSERT_EQ(targeted.active.size(), 2u);
  EXPECT_EQ(targeted.active[0].address, targeted.active[1].address);
  // The packets differ, so tile 6 keeps two packet objects besides one run table and the run
  // state.
  EXPECT_NE(targeted.active[0].packet_copy->source, targeted.active[1].packet_copy->source);
  EXPECT_EQ(targeted.ordinary_objects.size(), 2u);
  EXPECT_EQ(targeted.data_objects.size(), 4u);
}

// Tile 4 is active in all five phases, three inputs then two outputs. Consecutive active phases of
// one direction share a run table, reported only at the run's first phase, so only phases 0 and 3
// have one.
TEST(HostPlans, RunTablesSplitAtTheDirectionChange) {
  const HostPhases host =
      phases({in(own, 0x50200, 64, 64), in(own, 0x50240, 128, 64), in(own, 0x50280, 192, 64)},
             {out(own, 0x60000, 256, 64), out(own, 0x60040, 320, 64)});
  const Written written = write(own, host);
  const TileHostPlans& plans = written.plans;
  ASSERT_EQ(plans.active.size(), 5u);
  const std::optional<uint32_t> tables[] = {plans.run_table(0), plans.run_table(1), plans.run_table(2),
                                            plans.run_table(3), plans.run_table(4)};
  ASSERT_TRUE(tables[0] && tables[3]);
  EXPECT_FALSE(tables[1] || tables[2] || tables[4]);
  // The table objects hold exactly 3 and 2 descriptors.
  EXPECT_NE(std::ranges::find(plans.data_objects, AddressRange{*tables[0], *tables[0] + 60}), plans.data_objects.end());
  EXPECT_NE(std::ranges::find(plans.data_objects, AddressRange{*tables[3], *tables[3] + 40}), plans.data_objects.end());

  // The copy fields stay zero, and the select is zero because every chunk here is unstaged and
  // tile 4 has the combined role.
  const auto descriptor = [&](uint32_t phase) {
    const HostPacketCopy copy = *plans.packet_copy(phase);
    return Words{plans.address(phase), 0, 0, copy.words << 24, copy.source};
  };
  EXPECT_EQ(written.words(*tables[0], 15), concat(concat(descriptor(0), descriptor(1)), descriptor(2)));
  EXPECT_EQ(written.words(*tables[3], 10), concat(descriptor(3), descriptor(4)));
}

TEST(HostPlans, AnInactivePhaseSplitsARun) {
  // The middle chunk targets tile 10, whose request tile is 8. Phase 1 is therefore inactive on
  // tile 4 and breaks the inputs into two one-phase runs.
  const HostPhases host = phases({in(own, 0x50200, 64, 64), in(bystander, 0x50200, 128, 64), in(own, 0x50240, 192, 64)});
  const Written written = write(own, host);
  const TileHostPlans& plans = written.plans;
  ASSERT_TRUE(plans.run_table(0) && plans.run_table(2));
  EXPECT_FALSE(plans.run_table(1));
  EXPECT_EQ(plans.address(1), plans.idle_address);
  EXPECT_NE(std::ranges::find(plans.data_objects, AddressRange{*plans.run_table(0), *plans.run_table(0) + 20}),
            plans.data_objects.end());
  // The first descriptor table ends before phase 2's: the run of phase 0 holds phase 0 alone.
  const HostPacketCopy first = *plans.packet_copy(0);
  EXPECT_EQ(written.words(*plans.run_table(0), 5), (Words{plans.address(0), 0, 0, first.words << 24, first.source}));
  // Phase 1 is inactive here, so the idle plan is written.
  EXPECT_EQ(written.words(plans.idle_address, 3), (Words{0x40C00001, 0x41800001, 0x43A00000}));
}

TEST(HostPlans, StagedChunkDescribesItsCopyOnTheTargetOnly) {
  // 1024 bytes staged at 0x50180 for 0x60000: one long packet (two packet words) on either tile.
  const HostPhases host = phases({in(target, 0x50180, 1024, 1024, 0x60000)});
  const Written on_target = write(target, host);
  EXPECT_EQ(on_target.words(*on_target.plans.run_table(0), 4),
            (Words{on_target.plans.address(0), 0x60000, 0x50180, 0x02800100}));
  const Written on_request = write(own, host);
  EXPECT_EQ(on_request.words(*on_request.plans.run_table(0), 4),
            (Words{on_request.plans.address(0), 0, 0, 0x02000000}));
}

TEST(HostPlans, RunStateWithoutHostTransfers) {
  const HostPhases host = phases({});
  struct Case {
    uint32_t plan_end;
    uint32_t idle;
  };
  // The run state follows the idle plan, never sharing its start: with the plan end at 0x58000 both
  // would start there, and at 0x58038 the runtime block after an 8-byte run state would.
  for (const Case& c : {Case{0x58000, 0x58000}, Case{0x58038, 0x58040}, Case{0x58010, 0x58040}}) {
    TileHostPlans expected;
    expected.start = c.idle;
    expected.ordinary_objects = {{c.idle, c.idle + 12}};
    expected.data_objects = {{c.idle + 12, c.idle + 20}};
    expected.idle_address = c.idle;
    expected.run_state = c.idle + 12;
    expected.end = c.idle + 20;
    // start always equals the idle address here, because nothing else is laid out before it.
    EXPECT_EQ(layout(bystander, host, c.plan_end).value(), expected) << std::hex << c.plan_end;
  }
}

TEST(HostPlans, PacketCopiesMustFitTheDescriptor) {
  // Output of 4064 bytes from host offset 4: 127 packets of 32 bytes, 256 packet words with the
  // closing packet. 4032 bytes: 126 packets, 254 words.
  const HostPhases too_many = phases({}, {out(target, 0x60000, 4, 4064)});
  const TileHostPlans plans = layout(target, too_many).value();
  // The layout accepts 256 words; only the write checks the count against the descriptor's top
  // byte.
  ASSERT_EQ(plans.packet_copy(0)->words, 256u);
  std::vector<StaticRegion> regions{{plans.start, std::vector<uint8_t>(plans.end - plans.start)}};
  // A count of 256 does not fit the eight-bit field at the top of the descriptor word, while 254
  // does.
  EXPECT_EQ(failure(ipu_runtime::write_static_host_plans(target, {too_many, plans}, regions)),
            Error::message("host descriptor copy count exceeds packed field"));

  const HostPhases fitting = phases({}, {out(target, 0x60000, 4, 4032)});
  const Written written = write(target, fitting);
  EXPECT_EQ(written.plans.packet_copy(0)->words, 254u);
}

TEST(HostPlans, InputPacketsEndAtTheCommandWord) {
  // From host offset 4 every host-to-tile packet carries 32 bytes. 43 packets (86 words) end exactly
  // at 0x50160 from 0x50008, as do 88 words from 0x50000 on a combined tile; 44 packets run past it.
  const std::string past = "host input packets run past the host command word at 0x50160";
  // The check is made during layout, so no region is written.
  const auto result = [](uint16_t tile, const HostPhases& host) {
    const auto plans = layout(tile, host);
    return plans ? std::string("(success)") : plans.error().to_string();
  };
  EXPECT_EQ(result(target, phases({in(target, 0x50200, 4, 1376)})), "(success)");
  EXPECT_EQ(result(own, phases({in(own, 0x50200, 4, 1376)})), "(success)");
  EXPECT_EQ(result(target, phases({in(target, 0x50200, 4, 1408)})), past);
  EXPECT_EQ(result(own, phases({in(own, 0x50200, 4, 1408)})), past);
  // The request tile's own packet is two words; output phases have no staging buffer to protect.
  EXPECT_EQ(result(own, phases({in(target, 0x50200, 4, 1408)})), "(success)");
  EXPECT_EQ(result(target, phases({}, {out(target, 0x60000, 4, 1408)})), "(success)");
}

// Starts from a valid layout and breaks one field at a time. The writer rebuilds each active
// phase's packet and plan, compares them with the layout, and fails at the first mismatch.
TEST(HostPlans, WritingRefusesALayoutThatNoLongerFits) {
  const HostPhases host = phases({in(target, 0x50200, 64, 64)});
  const TileHostPlans plans = layout(target, host).value();
  const auto write_with = [&](TileHostPlans changed) {
    std::vector<StaticRegion> regions{{changed.start, std::vector<uint8_t>(changed.end - changed.start)}};
    const auto result = ipu_runtime::write_static_host_plans(target, {host, changed}, regions);
    return result ? std::string("(success)") : result.error().to_string();
  };
  TileHostPlans no_copy = plans;
  no_copy.active[0].packet_copy.reset();
  EXPECT_EQ(write_with(no_copy), "active host phase has no packet copy");
  TileHostPlans resized = plans;
  resized.active[0].packet_copy->words += 1;
  EXPECT_EQ(write_with(resized), "host packet copy size changed after layout");
  TileHostPlans moved = plans;
  // The destination is checked for encodability when writing, not only during layout.
  moved.active[0].packet_copy->destination = 0x50010;
  EXPECT_EQ(write_with(moved), "host packet destination is not encodable");
  TileHostPlans outside = plans;
  // An address at end lies just past the single region, which spans [start, end).
  outside.active[0].address = outside.end;
  EXPECT_EQ(write_with(outside), "static data object is outside its packed regions");
}

TEST(HostPlans, PhaseInstructionsByRole) {
  const StaticHostTransfer output = out(target, 0x60000, 4096, 64);
  // Packets go to 0x50008, and 0x50160 is where the tile-to-host program reads the command word.
  const auto program = ipu_exchange::assemble_tile_to_host_target_program(target, 0x60000, 4096, 64, 0x50008, 0x50160)
                           .value();
  const auto request = ipu_exchange::assemble_host_xreq_program(target, 0x50000).value();
  struct Case {
    uint16_t tile;
    Words plan;
    std::optional<Words> packet;
  };
  const Case cases[] = {
      {target, ipu_exchange::wrap_host_target_operation(target, program.instructions).value(), program.packet_words},
      {own, ipu_exchange::wrap_host_xreq_operation(own, request.instructions).value(), request.packet_words},
      {bystander, Words(std::begin(idle_words), std::end(idle_words)), std::nullopt},
  };
  for (const Case& c : cases) {
    // 0x50000 is passed as the request packet's address, matching the xreq program assembled
    // above.
    const auto instructions = ipu_runtime::host_phase_instructions(c.tile, output, 0x50000);
    ASSERT_TRUE(instructions) << c.tile;
    EXPECT_EQ(instructions->plan, c.plan) << c.tile;
    EXPECT_EQ(instructions->packet, c.packet) << c.tile;
    EXPECT_EQ(ipu_runtime::host_phase_is_active(c.tile, output), c.packet.has_value()) << c.tile;
  }
  // The target program is built whatever the role, so a chunk it cannot carry fails on every tile.
  const auto broken = ipu_runtime::host_phase_instructions(bystander, in(target, 0x50210, 64, 64), 0x50000);
  ASSERT_FALSE(broken);
  ASSERT_NE(broken.error().exchange_error(), nullptr);
  EXPECT_EQ(*broken.error().exchange_error(), ipu_exchange::ExchangeError::host_packet());
}

// Inputs are numbered before outputs, so the outputs are phases 2 and 3. Tile 4 takes part in
// phase 0 as request tile, in 1 as combined tile and in 3 as tile 6's request tile. Tile 6 takes
// part in phases 0 and 3.
TEST(HostPlans, PhasesListWhoTakesPart) {
  const HostPhases host = phases({in(target, 0x50200, 64, 64), in(own, 0x50200, 128, 64)},
                                 {out(5000, 0x60000, 192, 64), out(target, 0x60000, 256, 64)});
  EXPECT_EQ(host.count(), 4u);
  EXPECT_EQ(host.input_count(), 2u);
  EXPECT_EQ(std::vector<uint32_t>(host.active_phases(own).begin(), host.active_phases(own).end()),
            (std::vector<uint32_t>{0, 1, 3}));
  EXPECT_EQ(std::vector<uint32_t>(host.active_phases(target).begin(), host.active_phases(target).end()),
            (std::vector<uint32_t>{0, 3}));
  // A target above 4095 has no host hierarchy: nobody takes part in its phase.
  EXPECT_TRUE(host.active_phases(5000).empty());
  EXPECT_TRUE(host.active_phases(8).empty());
  // Tile 8 is not involved in phase 2 either, since its target has no hierarchy.
  EXPECT_FALSE(ipu_runtime::host_phase_is_active(8, out(5000, 0x60000, 192, 64)));
  EXPECT_TRUE(host.is_active(own, 3));
  EXPECT_FALSE(host.is_active(target, 1));
}

// Logical tile 1472 has no C600 physical tile, so the exchange layer's tile error is passed up. A
// plan end of 0xFFFFFFC1 overflows when it is rounded up to 64.
TEST(HostPlans, LayoutFailuresPassThrough) {
  const HostPhases host = phases({});
  const auto unknown = ipu_runtime::layout_tile_host_plans(1472, 0x58000, ipu_exchange::Topology::c600(), host);
  ASSERT_FALSE(unknown);
  ASSERT_NE(unknown.error().exchange_error(), nullptr);
  EXPECT_EQ(*unknown.error().exchange_error(), ipu_exchange::ExchangeError::tile(1472));
  EXPECT_EQ(failure(layout(bystander, host, 0xFFFFFFC1)), Error::message("static host plan address overflow"));
}

// write_plan_bytes takes the buffer as starting at 0x58000. Address 0x5800C fills its last four
// bytes, 0x5800D would run one byte past the end, and 0x57FFC lies before the start.
// write_region_bytes is given its base explicitly.
TEST(RegionWrites, WritesLandInsideTheirRegion) {
  std::vector<uint8_t> plan_region(16);
  const uint8_t four[] = {1, 2, 3, 4};
  ASSERT_TRUE(ipu_runtime::write_plan_bytes(plan_region, 0x5800C, four));
  EXPECT_EQ(plan_region, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(failure(ipu_runtime::write_plan_bytes(plan_region, 0x5800D, four)),
            Error::message("static plan exceeds reserved plan region"));
  EXPECT_EQ(failure(ipu_runtime::write_plan_bytes(plan_region, 0x57FFC, four)),
            Error::message("static data address precedes its region"));
  ASSERT_TRUE(ipu_runtime::write_region_bytes(plan_region, 0x60000, 0x60004, four));
  EXPECT_EQ(plan_region[4], 1);

  // Two adjacent regions, and a third whose 32 bytes would run past 2^32.
  std::vector<StaticRegion> regions{{0x60000, std::vector<uint8_t>(16)}, {0x60010, std::vector<uint8_t>(16)},
                                    {0xFFFFFFF0, std::vector<uint8_t>(32)}};
  // 0x6001C is 12 bytes into the second region, so the write fills bytes 12 to 15 there.
  ASSERT_TRUE(ipu_runtime::write_sparse_region_bytes(regions, 0x6001C, four));
  EXPECT_EQ(regions[1].bytes[12], 1);
  EXPECT_EQ(regions[1].bytes[15], 4);
  // The first region takes a write that ends exactly at its boundary.
  ASSERT_TRUE(ipu_runtime::write_sparse_region_bytes(regions, 0x6000C, four));
  EXPECT_EQ(regions[0].bytes[12], 1);
  const std::string outside = "static data object is outside its packed regions";
  // Across two regions, and past 2^32.
  EXPECT_EQ(failure(ipu_runtime::write_sparse_region_bytes(regions, 0x6000E, four)), Error::message(outside));
  EXPECT_EQ(failure(ipu_runtime::write_sparse_region_bytes(regions, 0xFFFFFFFE, four)), Error::message(outside));
}
