#include "lib/host_layout/host_layout.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_compiler_testing/allocations.hpp"
#include "ipu_exchange/topology.hpp"
#include "support/failure.hpp"

namespace {

using ipu_runtime_testing::failure;

using ipu_compiler::Allocation;
using ipu_compiler::Schedule;
using ipu_compiler_testing::home;
using ipu_compiler_testing::staging;
using ipu_package::Binding;
using ipu_package::HostExchange;
using ipu_package::HostSlice;
using ipu_package::RegionSlice;
using ipu_runtime::AddressRange;
using ipu_runtime::Error;
using ipu_runtime::ExecutableGraph;
using ipu_runtime::HostDirection;
using ipu_runtime::StaticHostTransfer;

constexpr auto ToTile = HostDirection::ToTile;
constexpr auto ToHost = HostDirection::ToHost;

Binding binding(std::string name, std::vector<RegionSlice> slices) {
  return Binding{std::move(name), "f32", {}, std::move(slices)};
}

// The C600 logical tile whose physical id is `physical`.
uint16_t logical_of(uint16_t physical) {
  const auto table = ipu_exchange::Topology::c600().logical_to_physical;
  for (uint16_t logical = 0; logical < table.size(); ++logical)
    if (table[logical] == physical) return logical;
  ADD_FAILURE() << "no logical tile for physical " << physical;
  return 0;
}

ExecutableGraph graph(std::vector<Binding> inputs, std::vector<Binding> outputs = {},
                      std::vector<Allocation> allocations = {}) {
  ExecutableGraph g;
  g.schedule.tile_count = 1472;
  g.schedule.allocations = std::move(allocations);
  g.host_inputs = std::move(inputs);
  g.host_outputs = std::move(outputs);
  return g;
}

std::vector<ipu_package::HostPage> pages(uint32_t count) {
  std::vector<ipu_package::HostPage> result;
  for (uint32_t i = 0; i < count; ++i) result.push_back({i, 4096});
  return result;
}

template <class T>
std::string message_of(const ipu_runtime::Result<T>& result) {
  return result ? std::string("(success)") : result.error().to_string();
}

}  // namespace

TEST(HostLayout, WorkedExampleCutsAtPagesAndBuildsTheTables) {
  const auto layout = ipu_runtime::build_static_host_layout(graph({binding("input", {{5, 0x50200, 0, 8192}})}));
  ASSERT_TRUE(layout) << layout.error().to_string();
  const std::vector<StaticHostTransfer> inputs{{ToTile, 5, 0x50200, 64, 4032, std::nullopt},
                                               {ToTile, 5, 0x511C0, 4096, 4096, std::nullopt},
                                               {ToTile, 5, 0x521C0, 8192, 64, std::nullopt}};
  EXPECT_EQ(layout->inputs, inputs);
  EXPECT_TRUE(layout->outputs.empty());

  HostExchange expected;
  expected.pages = pages(4);
  expected.attach_order = {3, 0, 1, 2};
  expected.calls = {{"graph", 0, 5, {{0, 64, 0, 4032}, {1, 0, 4032, 4096}, {2, 0, 8128, 64}}, {}}};
  expected.command_page = 3;
  expected.command_offset = 0;
  expected.startup_mark = 23;
  EXPECT_EQ(layout->protocol, expected);
}

TEST(HostLayout, NoBindingsGiveAnEmptyHostExchange) {
  const auto layout = ipu_runtime::build_static_host_layout(graph({}));
  ASSERT_TRUE(layout);
  EXPECT_TRUE(layout->inputs.empty());
  EXPECT_TRUE(layout->outputs.empty());
  EXPECT_EQ(layout->protocol, HostExchange{});
}

TEST(HostLayout, DataPagesCoverTheCursor) {
  struct Case {
    uint64_t size;
    uint32_t data_pages;
    uint32_t phases;
  };
  // 4 bytes end the cursor at 68: one data page. 8128 bytes end it exactly at 8192: two, not three.
  // 8132 bytes end it at 8196: three.
  for (const Case& c : {Case{4, 1, 1}, Case{8128, 2, 3}, Case{8132, 3, 5}}) {
    const auto layout = ipu_runtime::build_static_host_layout(graph({binding("input", {{5, 0x50200, 0, c.size}})}));
    ASSERT_TRUE(layout) << c.size << ": " << layout.error().to_string();
    const HostExchange& protocol = layout->protocol;
    EXPECT_EQ(protocol.pages, pages(c.data_pages + 1)) << c.size;
    std::vector<uint32_t> attach{c.data_pages};
    for (uint32_t page = 0; page < c.data_pages; ++page) attach.push_back(page);
    EXPECT_EQ(protocol.attach_order, attach) << c.size;
    EXPECT_EQ(protocol.command_page, c.data_pages) << c.size;
    ASSERT_EQ(protocol.calls.size(), 1u);
    EXPECT_EQ(protocol.calls[0].phases, c.phases) << c.size;
  }
  const auto single = ipu_runtime::build_static_host_layout(graph({binding("input", {{5, 0x50200, 0, 4}})}));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->inputs, (std::vector<StaticHostTransfer>{{ToTile, 5, 0x50200, 64, 4, std::nullopt}}));
  EXPECT_EQ(single->protocol.calls[0].inputs, (std::vector<HostSlice>{{0, 64, 0, 4}}));
}

TEST(HostLayout, BindingsFollowEachOtherAndOutputsFollowInputs) {
  // Input A: 4 bytes at base 64. Input B starts at 128 (68 rounded up to 64) with file offsets from
  // A's size 4; its slices come out of order and leave a hole, so it is 40 bytes long. The output
  // starts at 192 (168 rounded up) with file offsets from 0 again.
  const auto layout = ipu_runtime::build_static_host_layout(
      graph({binding("a", {{5, 0x50200, 0, 4}}), binding("b", {{5, 0x50400, 32, 8}, {5, 0x50440, 0, 8}})},
            {binding("out", {{7, 0x60000, 0, 16}})}));
  ASSERT_TRUE(layout) << layout.error().to_string();
  EXPECT_EQ(layout->inputs, (std::vector<StaticHostTransfer>{{ToTile, 5, 0x50200, 64, 4, std::nullopt},
                                                             {ToTile, 5, 0x50400, 160, 8, std::nullopt},
                                                             {ToTile, 5, 0x50440, 128, 8, std::nullopt}}));
  EXPECT_EQ(layout->outputs, (std::vector<StaticHostTransfer>{{ToHost, 7, 0x60000, 192, 16, std::nullopt}}));
  ASSERT_EQ(layout->protocol.calls.size(), 1u);
  const ipu_package::HostCall& call = layout->protocol.calls[0];
  EXPECT_EQ(call.inputs, (std::vector<HostSlice>{{0, 64, 0, 4}, {0, 160, 36, 8}, {0, 128, 4, 8}}));
  EXPECT_EQ(call.outputs, (std::vector<HostSlice>{{0, 192, 0, 16}}));
  EXPECT_EQ(call.phases, 7u);
  EXPECT_EQ(layout->protocol.pages, pages(2));
}

TEST(HostLayout, SlicesAreCutAtEveryPageBoundary) {
  std::vector<HostSlice> slices;
  ASSERT_TRUE(ipu_runtime::append_host_slices(slices, 4000, 10, 8300));
  EXPECT_EQ(slices, (std::vector<HostSlice>{{0, 4000, 10, 96}, {1, 0, 106, 4096}, {2, 0, 4202, 4096}, {3, 0, 8298, 12}}));
  slices.clear();
  ASSERT_TRUE(ipu_runtime::append_host_slices(slices, 64, 0, 0));
  EXPECT_TRUE(slices.empty());
}

TEST(HostLayout, StagesInputsEndingPastTheHostWindow) {
  // Ends exactly at 0x54000: written directly. Ends at 0x54004: staged at the first free 32-byte step.
  const auto layout = ipu_runtime::build_static_host_layout(
      graph({binding("direct", {{5, 0x53F00, 0, 256}}), binding("staged", {{6, 0x53F04, 0, 256}})}));
  ASSERT_TRUE(layout) << layout.error().to_string();
  EXPECT_EQ(layout->inputs, (std::vector<StaticHostTransfer>{{ToTile, 5, 0x53F00, 64, 256, std::nullopt},
                                                             {ToTile, 6, 0x50180, 320, 256, 0x53F04}}));
}

TEST(HostLayout, OneStagingAddressIsFreeOnEveryStagedTile) {
  // Tile 6 holds [0x50180, 0x50200) and tile 9 [0x502C0, 0x50300): 256 bytes first fit at 0x50300 on
  // both (128 bytes, the smaller chunk, would fit at 0x50200). Staging allocations and tiles without
  // staged inputs do not count.
  const auto layout = ipu_runtime::build_static_host_layout(
      graph({binding("a", {{6, 0x60000, 0, 256}}), binding("b", {{9, 0x60100, 0, 128}})}, {},
            {home({.tile = logical_of(6), .address = 0x50180, .size = 0x80}),
             home({.tile = logical_of(9), .address = 0x502C0, .size = 0x40}),
             staging({.tile = logical_of(6), .address = 0x50300, .size = 0x100}, 2),
             home({.tile = logical_of(7), .address = 0x50300, .size = 0x100})}));
  ASSERT_TRUE(layout) << layout.error().to_string();
  EXPECT_EQ(layout->inputs, (std::vector<StaticHostTransfer>{{ToTile, 6, 0x50300, 64, 256, 0x60000},
                                                             {ToTile, 9, 0x50300, 320, 128, 0x60100}}));
}

TEST(HostLayout, AddedOutputsFollowTheGraphsOwnAndAddedAllocationsBlockStaging) {
  // Tile 6 stages 64 bytes; an added Home allocation holds [0x50180, 0x501A0) there, so the buffer
  // takes the next 32-byte step. The added output follows the graph's output in the host arena (its
  // base rounded up to 64) and in the output image.
  const std::vector<Allocation> added_allocations{home({.tile = logical_of(6), .address = 0x50180, .size = 0x20})};
  const std::vector<Binding> added_outputs{binding("added", {{9, 0x60000, 0, 8}})};
  const auto layout = ipu_runtime::build_static_host_layout(
      graph({binding("in", {{6, 0x60000, 0, 64}})}, {binding("out", {{7, 0xA0000, 0, 16}})}),
      {.allocations = added_allocations, .host_outputs = added_outputs});
  ASSERT_TRUE(layout) << layout.error().to_string();
  EXPECT_EQ(layout->inputs, (std::vector<StaticHostTransfer>{{ToTile, 6, 0x501A0, 64, 64, 0x60000}}));
  EXPECT_EQ(layout->outputs, (std::vector<StaticHostTransfer>{{ToHost, 7, 0xA0000, 128, 16, std::nullopt},
                                                              {ToHost, 9, 0x60000, 192, 8, std::nullopt}}));
  ASSERT_EQ(layout->protocol.calls.size(), 1u);
  EXPECT_EQ(layout->protocol.calls[0].outputs, (std::vector<HostSlice>{{0, 128, 0, 16}, {0, 192, 16, 8}}));
  EXPECT_EQ(layout->protocol.calls[0].phases, 5u);  // three chunks
}

TEST(HostLayout, StagingAvoidsTheStagedTilesOwnDirectInputs) {
  // Tile 5 receives 64 bytes directly at 0x50180 and stages 128 bytes: the buffer goes after the
  // direct input. Tile 7's direct input at 0x50200 is on a tile without staging and does not count.
  const auto layout = ipu_runtime::build_static_host_layout(graph({binding("direct", {{5, 0x50180, 0, 64}}),
                                                                   binding("other", {{7, 0x50200, 0, 64}}),
                                                                   binding("staged", {{5, 0x60000, 0, 128}})}));
  ASSERT_TRUE(layout) << layout.error().to_string();
  ASSERT_EQ(layout->inputs.size(), 3u);
  EXPECT_EQ(layout->inputs[2], (StaticHostTransfer{ToTile, 5, 0x501C0, 192, 128, 0x60000}));
}

TEST(HostLayout, StagingNeverCoversAStagedChunksOwnDestination) {
  // Tile 5 stages 128 bytes for [0x53FA0, 0x54020), which begins inside the window. Its Home allocation
  // leaves [0x53F40, 0x54000) free, but every 128-byte buffer there would be copied onto itself.
  const auto layout =
      ipu_runtime::build_static_host_layout(graph({binding("staged", {{5, 0x53FA0, 0, 128}})}, {},
                                                  {home({.tile = logical_of(5), .address = 0x50180, .size = 0x3DC0})}));
  EXPECT_EQ(message_of(layout), "no exchange-window range is available for host runtime data");
  // With the allocation ending lower, the buffer fits below the destination.
  const auto fits =
      ipu_runtime::build_static_host_layout(graph({binding("staged", {{5, 0x53FA0, 0, 128}})}, {},
                                                  {home({.tile = logical_of(5), .address = 0x50180, .size = 0x3D80})}));
  ASSERT_TRUE(fits) << fits.error().to_string();
  EXPECT_EQ(fits->inputs, (std::vector<StaticHostTransfer>{{ToTile, 5, 0x53F00, 64, 128, 0x53FA0}}));
}

TEST(HostLayout, RefusesInputsTheTilesCannotTakeSafely) {
  struct Case {
    uint32_t tile_address;
    uint64_t size;
    std::string message;
  };
  const std::string packet_area = "host input overlaps the host packet area below 0x50180";
  const std::string unaligned = "host staging copy destination is not a multiple of 4";
  const Case cases[] = {
      {0x50000, 32, packet_area},
      {0x50160, 32, packet_area},
      {0x50180, 32, "(success)"},
      {0x60002, 256, unaligned},
      {0x60004, 256, "(success)"},
      {0x50010, 32, "host exchange address or length is not encodable"},
  };
  for (const Case& c : cases) {
    const auto layout = ipu_runtime::build_static_host_layout(graph({binding("in", {{5, c.tile_address, 0, c.size}})}));
    EXPECT_EQ(message_of(layout), c.message) << std::hex << c.tile_address;
  }
}

// Before every host phase the runtime of the phase's target and request tiles puts the packet words at
// 0x50000 and 0x50008 (and a tile-to-host target reads the command word into 0x50160). A host output
// there would lose its first bytes to its own packets; initial data and plain outputs on such a tile
// would not outlive the input or output phases. Tiles without host phases keep the area to themselves.
TEST(HostLayout, RefusesDataThatHostPhasesWouldOverwrite) {
  const std::string output = "host output overlaps the host packet area below 0x50180";
  const std::string initial = "initial data overlaps the host packet area below 0x50180 of a host transfer tile";
  const std::string plain = "output overlaps the host packet area below 0x50180 of a host transfer tile";
  // Tile 66 takes an input; its request tile is 0 (66 & 0x3D). Tile 9 has no host phase.
  const Binding input = binding("in", {{66, 0x50200, 0, 32}});
  struct Case {
    const char* what;
    std::vector<Binding> outputs;
    std::vector<ipu_runtime::InitialBuffer> initial_buffers;
    std::vector<Binding> plain_outputs;
    std::string message;
  };
  const auto words = [](std::size_t count) { return std::vector<uint32_t>(count, 7); };
  const Case cases[] = {
      {"64-byte output at 0x50010", {binding("out", {{7, 0x50010, 0, 64}})}, {}, {}, output},
      {"output over the command word", {binding("out", {{7, 0x50160, 0, 4}})}, {}, {}, output},
      {"output ending at 0x50004", {binding("out", {{7, 0x4FFE4, 0, 32}})}, {}, {}, output},
      {"output ending at 0x50000", {binding("out", {{7, 0x4FFE0, 0, 32}})}, {}, {}, "(success)"},
      {"output from 0x50180", {binding("out", {{7, 0x50180, 0, 64}})}, {}, {}, "(success)"},
      {"initial data on the target", {}, {{logical_of(66), 0x50170, words(4)}}, {}, initial},
      {"initial data on the request tile", {}, {{logical_of(0), 0x50000, words(1)}}, {}, initial},
      {"initial data from 0x50180", {}, {{logical_of(66), 0x50180, words(4)}}, {}, "(success)"},
      {"initial data on a tile without host phases", {}, {{logical_of(9), 0x50000, words(8)}}, {}, "(success)"},
      {"plain output on the target", {}, {}, {binding("result", {{66, 0x50100, 0, 16}})}, plain},
      {"plain output on the request tile", {}, {}, {binding("result", {{0, 0x50170, 0, 32}})}, plain},
      {"plain output on a tile without host phases", {}, {}, {binding("result", {{9, 0x50100, 0, 16}})},
       "(success)"},
  };
  for (const Case& c : cases) {
    ExecutableGraph g = graph({input}, c.outputs);
    g.initial_buffers = c.initial_buffers;
    g.outputs = c.plain_outputs;
    EXPECT_EQ(message_of(ipu_runtime::build_static_host_layout(g)), c.message) << c.what;
  }
}

TEST(HostLayout, OutputChunksAreCheckedWithTheTileToHostPlanner) {
  const auto layout = ipu_runtime::build_static_host_layout(graph({}, {binding("out", {{7, 0x60002, 0, 16}})}));
  ASSERT_FALSE(layout);
  ASSERT_NE(layout.error().exchange_error(), nullptr);
  EXPECT_EQ(*layout.error().exchange_error(), ipu_exchange::ExchangeError::host_packet());
}

TEST(HostLayout, OverflowsAndConversionsFail) {
  struct Case {
    RegionSlice slice;
    Error error;
  };
  const Case cases[] = {
      {{5, 0x50200, 0xFFFFFFC0, 4}, Error::message("host binding offset overflow")},
      {{5, 0x50200, 0x100000000, 4}, Error::integer_conversion()},
      {{5, 0x50200, 0, 0x100000000}, Error::integer_conversion()},
      {{0x10000, 0x50200, 0, 4}, Error::integer_conversion()},
      {{5, 0xFFFFFFE0, 0, 32}, Error::message("host transfer tile range overflow")},
      {{5, 0x50200, 0xFFFFEFC0, 4096}, Error::message("host page offset overflow")},
  };
  for (const Case& c : cases) {
    const auto layout = ipu_runtime::build_static_host_layout(graph({binding("in", {c.slice})}));
    ASSERT_FALSE(layout) << c.error;
    EXPECT_EQ(failure(layout), c.error);
  }

  std::vector<HostSlice> slices;
  EXPECT_EQ(failure(ipu_runtime::append_host_slices(slices, 64, std::numeric_limits<uint64_t>::max() - 1, 4)),
            Error::message("host file offset overflow"));
  EXPECT_EQ(failure(ipu_runtime::binding_size(binding("x", {{5, 0, std::numeric_limits<uint64_t>::max(), 1}}))),
            Error::message("host binding size overflow"));
}

TEST(HostLayout, FileCursorOverflowIsNamed) {
  uint32_t host_cursor = 64;
  uint64_t file_cursor = std::numeric_limits<uint64_t>::max() - 4;
  std::vector<StaticHostTransfer> transfers;
  std::vector<HostSlice> slices;
  const std::vector<Binding> bindings{binding("in", {{5, 0x50200, 8, 0}})};
  EXPECT_EQ(failure(ipu_runtime::append_host_bindings(bindings, ToTile, host_cursor, file_cursor, transfers, slices)),
            Error::message("host binding file range overflow"));
}

TEST(HostLayout, BindingSizeIsTheFurthestSliceEnd) {
  EXPECT_EQ(ipu_runtime::binding_size(binding("x", {})).value(), 0u);
  EXPECT_EQ(ipu_runtime::binding_size(binding("x", {{1, 0, 100, 20}, {1, 0, 0, 8}})).value(), 120u);
}

TEST(HostLayout, PhaseCountIsTwiceTheChunksLessOne) {
  EXPECT_EQ(ipu_runtime::host_transfer_phase_count(0).value(), 0u);
  EXPECT_EQ(ipu_runtime::host_transfer_phase_count(1).value(), 1u);
  EXPECT_EQ(ipu_runtime::host_transfer_phase_count(3).value(), 5u);
  EXPECT_EQ(ipu_runtime::host_transfer_phase_count(0x80000000).value(), 0xFFFFFFFFu);
  EXPECT_EQ(failure(ipu_runtime::host_transfer_phase_count(0x80000001)), Error::message("host phase count overflow"));
}

TEST(HostLayout, LowRuntimeRangeSearch) {
  const auto search = [](std::vector<Allocation> allocations, uint32_t size, std::set<uint16_t> tiles,
                         std::vector<AddressRange> reserved = {}) {
    Schedule schedule;
    schedule.tile_count = 1472;
    schedule.allocations = std::move(allocations);
    return ipu_runtime::allocate_low_runtime_range(schedule, size, tiles, reserved);
  };
  const std::string none = "no exchange-window range is available for host runtime data";
  // The whole range fits exactly; one byte more does not.
  EXPECT_EQ(search({}, 0x3E80, {5}).value(), 0x50180u);
  EXPECT_EQ(message_of(search({}, 0x3E81, {5})), none);
  EXPECT_EQ(message_of(search({}, 0xFFFFFFFF, {5})), "low runtime allocation overflow");
  // Reserved ranges are avoided like allocations; touching is not overlapping.
  EXPECT_EQ(search({}, 64, {5}, {{0x50180, 0x501A1}}).value(), 0x501C0u);
  EXPECT_EQ(search({home({.tile = logical_of(5), .address = 0x501A0, .size = 0x20})}, 32, {5}).value(), 0x50180u);
  // An allocation whose end passes 2^32 reaches to the top instead of wrapping round.
  EXPECT_EQ(message_of(search({home({.tile = logical_of(5), .address = 0x50000, .size = 0xFFFFFFFF})}, 32, {5})), none);
  // An allocation on a logical tile with no physical tile blocks everything.
  Allocation stray = home({.tile = logical_of(5), .address = 0xA0000, .size = 4});
  stray.tile = 1472;
  EXPECT_EQ(message_of(search({stray}, 32, {5})), none);
}
