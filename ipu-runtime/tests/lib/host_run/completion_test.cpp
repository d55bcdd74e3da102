/*
 * Tests how the host ends a graph run and checks that it finished. finish_host_graph writes
 * acknowledgements of 1 to GS2 and waits for them to be taken. verify_runtime_completion requires
 * the completion tile's context 0 in state 3 and the completion word equal to 1. The two summary
 * functions format tile states and host-binding words for the failure text. Each test builds a
 * simulated card, wraps its tile memory, opens a device and starts from an application of tiles 9
 * and 3 with the runtime-completion output binding; tile behaviour is scripted through register
 * hooks, and waits are measured on the card's clock.
 */
#include "lib/host_run/completion.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ipu_common/fatal.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver_testing/card_tiles.hpp"
#include "ipu_driver_testing/simulated_card.hpp"
#include "support/failure.hpp"

namespace ipu_runtime::host_run {
namespace {

using namespace std::chrono_literals;
using ipu_driver::Device;
using ipu_driver_testing::SimulatedCard;
using ipu_driver_testing::SimulatedTiles;
using ipu_package::Application;
using ipu_package::Binding;
using ipu_package::RegionSlice;
using ipu_package::TileImage;
using ipu_runtime_testing::failure;

// Card register offsets: writes of 1 to gs2 are the acknowledgements counted below, and both
// values open the failure text as GS1 and GS2.
constexpr uint32_t gs1 = 0x302C;
constexpr uint32_t gs2 = 0x3030;
// The default completion binding points at this tile and word; the check compares that word with
// 1.
constexpr uint16_t completion_tile = 9;
constexpr uint32_t completion_address = 0x51FFC;

// The debug register that holds a tile's context states.
constexpr uint32_t state_register(uint16_t tile) { return 0x30000 + 0x40 * tile; }

// Aborts the whole test through fatal when opening fails, since no test can run without a device.
Device open_device(SimulatedCard& card) {
  auto device = Device::open(card, "/dev/ipu0");
  if (!device) {
    ADD_FAILURE() << device.error();
    ipu_common::fatal("open_device", "the simulated card did not open");
  }
  // Drops the register writes made while opening, so acknowledgements() counts only writes made by
  // the code under test.
  card.clear_trace();
  return std::move(*device);
}

Binding binding(std::string name, std::vector<RegionSlice> slices) {
  // Every plain binding is a single f32; only its slices vary between tests.
  return Binding{std::move(name), "f32", {1}, std::move(slices)};
}

Binding completion_binding(uint32_t tile = completion_tile, uint32_t address = completion_address) {
  // One 4-byte slice at file offset 0, the shape the completion checks read from.
  return Binding{"runtime-completion", "u32", {1}, {RegionSlice{tile, address, 0, 4}}};
}

Application app_with_tiles(std::vector<uint32_t> tiles) {
  Application app;
  // Each tile uses diagnostic address 0x52000; the summary tests place milestone words at 0x52004.
  for (uint32_t tile : tiles) app.tiles.push_back(TileImage{.physical_tile = tile, .diagnostic_address = 0x52000, .segments = {}});
  app.outputs.push_back(completion_binding());
  return app;
}

// GS2 writes of 1, in order.
std::size_t acknowledgements(const SimulatedCard& card) {
  std::size_t count = 0;
  for (auto [offset, value] : card.writes())
    if (offset == gs2 && value == 1) ++count;
  return count;
}

// Members initialise in declaration order, so the card exists before the tile view wraps it and
// the device opens it.
struct CompletionTest : ::testing::Test {
  SimulatedCard card;
  SimulatedTiles tiles{card};
  Device device = open_device(card);
  Application app = app_with_tiles({completion_tile, 3});

  void trap_completion_tile(uint32_t word) {
    tiles.set_word(completion_tile, completion_address, word);
    // Context 0 is the supervisor; only its state 3 counts as the trap being reached.
    tiles.set_context_state(completion_tile, 0, 3);
  }

  // The tile program takes each acknowledgement (GS2 back to 0 on the next read) and, from the
  // `trap_at`-th one on (counted from 1), stops in its completion trap with `word` stored.
  void tile_program(std::optional<int> trap_at, uint32_t word = 1) {
    // The read hook returns GS2 and clears it, so the host sees each acknowledgement taken on its
    // next poll. The write hook counts nonzero writes in its own mutable `taken` and traps from
    // the trap_at-th on; with nullopt it never traps.
    card.on_registers(gs2, gs2,
                      {[](SimulatedCard& c, uint32_t at) {
                         const uint32_t value = c.cell(at);
                         c.set_cell(at, 0);
                         return value;
                       },
                       [this, trap_at, word, taken = 0](SimulatedCard& c, uint32_t at, uint32_t value) mutable {
                         c.set_cell(at, value);
                         if (value != 0 && trap_at && ++taken >= *trap_at) trap_completion_tile(word);
                       }});
  }
};

TEST_F(CompletionTest, ReachedOnlyInStateThree) {
  for (uint32_t state : {0u, 1u, 2u, 3u}) {
    // Context 1 is set to 3 on every pass, so a result of true can only come from the supervisor
    // reaching state 3.
    tiles.set_context_state(completion_tile, 0, state);
    // A worker in state 3 must not count.
    tiles.set_context_state(completion_tile, 1, 3);
    auto reached = completion_reached(device, completion_tile);
    ASSERT_TRUE(reached) << reached.error();
    EXPECT_EQ(*reached, state == 3) << state;
  }
}

TEST_F(CompletionTest, AFailedStateReadThatIsNoTimeOutIsReturned) {
  // An EIO state read must surface as an Io error rather than be treated as a poll that has not
  // finished yet.
  card.fail_register(state_register(completion_tile), EIO);
  const auto error = failure(completion_reached(device, completion_tile));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ipu_driver::DriverErrorKind::Io);
}

TEST_F(CompletionTest, FinishWritesNoAcknowledgementWhenTheTrapIsAlreadyReached) {
  // The trap is already reached before finish starts, so no acknowledgement is written at all.
  trap_completion_tile(1);
  auto finished = finish_host_graph(device, app);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(acknowledgements(card), 0u);
}

TEST_F(CompletionTest, FinishSucceedsOnceTheTrapFollowsTheAcknowledgement) {
  // The first acknowledgement triggers the trap, so exactly one write of 1 is made and the
  // completion word 1 then passes.
  tile_program(1);
  auto finished = finish_host_graph(device, app);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(acknowledgements(card), 1u);
  EXPECT_TRUE(verify_runtime_completion(device, app));
}

TEST_F(CompletionTest, FinishOffersTheAcknowledgementTwiceAndTheCheckWaitsASecondMore) {
  // The trap never comes, yet finish still succeeds after offering the acknowledgement a second
  // time; the completion check is what fails.
  tile_program(std::nullopt);
  auto finished = finish_host_graph(device, app);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(acknowledgements(card), 2u);

  card.hold_register(gs1, 23);
  const auto before = card.now();
  const auto error = failure(verify_runtime_completion(device, app));
  ASSERT_TRUE(error);
  // The wait is measured on the card's clock and must last one second but stay under 1.1 s.
  EXPECT_GE(card.now() - before, 1s);
  EXPECT_LT(card.now() - before, 1100ms);
  const std::string text = error->to_string();
  const std::string head = "host graph did not complete; HSP GS1=Ok(23) GS2=Ok(0); supervisor states: ";
  ASSERT_EQ(text.substr(0, head.size()), head);
  // Both summaries follow, the supervisor states first.
  EXPECT_EQ(text.substr(head.size()),
            supervisor_state_summary(device, app) + "; device outputs: " + host_source_summary(device, app));
  // Both tiles, 9 and 3, are still in state 0 and are listed in package order.
  EXPECT_NE(text.find("0=2 [9, 3], 1=0 []"), std::string::npos);
}

TEST_F(CompletionTest, FinishGivesUpWhenTheAcknowledgementIsNeverTaken) {
  // GS2 is never cleared, so the first acknowledgement stays pending; the wait gives up after
  // about a second without writing a second one.
  card.tile_clears_after(gs2, std::nullopt);
  const auto before = card.now();
  const auto error = failure(finish_host_graph(device, app));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->to_string(), "host graph did not consume its final acknowledgement");
  EXPECT_GE(card.now() - before, 1s);
  EXPECT_LT(card.now() - before, 1100ms);
  EXPECT_EQ(acknowledgements(card), 1u);
}

TEST_F(CompletionTest, FinishSucceedsWhenTheTrapComesWhileTheAcknowledgementIsPending) {
  // GS2 is never cleared, yet the tile stops: the trap decides.
  card.hold_register(gs2, 1);
  // The first three state reads return 1 and every later read returns 3, so the trap is found
  // while GS2 still holds 1.
  card.on_registers(state_register(completion_tile), state_register(completion_tile),
                    {[reads = 0](SimulatedCard&, uint32_t) mutable { return ++reads > 3 ? 3u : 1u; }, nullptr});
  auto finished = finish_host_graph(device, app);
  ASSERT_TRUE(finished) << finished.error();
}

TEST_F(CompletionTest, ATrapWithoutTheCompletionWordFails) {
  // Both 0 and 2 are refused, so the word must equal 1 exactly, not merely be nonzero.
  for (uint32_t word : {0u, 2u}) {
    trap_completion_tile(word);
    const auto error = failure(verify_runtime_completion(device, app));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->to_string(), "host graph reached its completion trap before storing completion");
  }
  trap_completion_tile(1);
  EXPECT_TRUE(verify_runtime_completion(device, app));
}

TEST_F(CompletionTest, TheCompletionWordIsReadAtTheBindingsAddress) {
  trap_completion_tile(1);
  // The word at 0x51FFC still holds 1; the check fails only because it reads the 0 at 0x51FFC − 4
  // that the binding now names.
  tiles.set_word(completion_tile, completion_address - 4, 0);
  app.outputs = {completion_binding(completion_tile, completion_address - 4)};
  EXPECT_FALSE(verify_runtime_completion(device, app));
}

TEST_F(CompletionTest, BothStepsNeedTheCompletionBinding) {
  trap_completion_tile(1);
  Application no_binding = app;
  // Same tile and address as the completion binding, but a different name, so it is not found.
  no_binding.outputs = {binding("output", {{completion_tile, completion_address, 0, 4}})};
  // Among the inputs it does not count.
  no_binding.inputs = {completion_binding()};
  Application no_slice = app;
  // The right name with no slices is refused the same way as a missing binding.
  no_slice.outputs = {Binding{"runtime-completion", "u32", {1}, {}}};
  for (const Application* broken : {&no_binding, &no_slice}) {
    for (const auto& error : {failure(finish_host_graph(device, *broken)), failure(verify_runtime_completion(device, *broken))}) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->to_string(), "application has no runtime completion binding");
    }
  }
}

TEST_F(CompletionTest, TheFirstCompletionBindingAndItsFirstSliceCount) {
  trap_completion_tile(1);
  // The second completion binding and the extra slice both point at tile 3, which never traps; the
  // check still passes because only the first slice of the first binding is read.
  app.outputs = {completion_binding(completion_tile, completion_address),
                 completion_binding(3, completion_address)};
  app.outputs[0].slices.push_back(RegionSlice{3, completion_address, 4, 4});
  EXPECT_TRUE(verify_runtime_completion(device, app));
}

TEST_F(CompletionTest, ATileBeyondSixteenBitsIsRefusedNotCut) {
  trap_completion_tile(1);
  // 0x10009 cut to 16 bits would be tile 9, which has trapped; both steps must refuse it instead.
  app.outputs = {completion_binding(0x10000 + completion_tile)};
  EXPECT_FALSE(verify_runtime_completion(device, app));
  EXPECT_FALSE(finish_host_graph(device, app));
}

// ---- Host source summary ----

TEST_F(CompletionTest, SourceSummaryShowsTheFirstWordOfEverySliceInBindingOrder) {
  // Tile states 3, 1 and 0 are all read; the completion binding among the inputs is skipped, and
  // inputs come before outputs.
  tiles.set_context_state(5, 0, 3);
  tiles.set_word(5, 0x50180, 0x1F);
  tiles.set_context_state(6, 0, 1);
  tiles.set_word(6, 0xA0000, 0xDEADBEEF);
  tiles.set_word(6, 0xA4000, 0x0);
  tiles.set_context_state(7, 0, 0);
  tiles.set_word(7, 0xB0010, 0x12345);
  app.inputs = {binding("input", {{6, 0xA0000, 0, 16384}, {6, 0xA4000, 16384, 16384}}), completion_binding(),
                binding("layer_0_weight", {{7, 0xB0010, 0, 64}})};
  app.outputs = {binding("output", {{5, 0x50180, 0, 4}}), completion_binding()};
  EXPECT_EQ(host_source_summary(device, app),
            "input@6:0xa0000=0xdeadbeef, input@6:0xa4000=0x00000000, layer_0_weight@7:0xb0010=0x00012345, "
            "output@5:0x50180=0x0000001f");
}

// Tile 7 keeps the default state 0, while tile 8's supervisor is in state 2.
TEST_F(CompletionTest, SourceSummaryReadsAnInactiveTileThroughWorkerContextOne) {
  tiles.set_word(7, 0x50180, 0x1F);
  tiles.set_context_state(8, 0, 2);
  tiles.set_word(8, 0x50180, 0x2F);
  app.outputs = {binding("output", {{7, 0x50180, 0, 4}, {8, 0x50180, 4, 4}})};
  EXPECT_EQ(host_source_summary(device, app), "output@7:0x50180=0x0000001f, output@8:0x50180=0x0000002f");
  // Tile 7 must be read through worker context 1 and tile 8 through context 0.
  bool tile7_worker = false, tile8_supervisor = false;
  for (const auto& injected : tiles.injected()) {
    if (injected.tile == 7) {
      EXPECT_EQ(injected.context, 1u);
      tile7_worker = true;
    }
    if (injected.tile == 8) {
      EXPECT_EQ(injected.context, 0u);
      tile8_supervisor = true;
    }
  }
  EXPECT_TRUE(tile7_worker && tile8_supervisor);
}

TEST_F(CompletionTest, SourceSummaryShowsAFailedReadAsAnError) {
  tiles.set_context_state(5, 0, 3);
  // A failed TDI read and a failed state-register read both become per-slice error text, and the
  // summary goes on to the next slice.
  tiles.tdi_final_status(5, 0x5);
  card.fail_register(state_register(6), EIO);
  app.outputs = {binding("output", {{5, 0x50180, 0, 4}, {6, 0x50180, 4, 4}})};
  EXPECT_EQ(host_source_summary(device, app),
            "output@5:0x50180=error(invalid device data: TDI instruction failed with status 0x5), "
            "output@6:0x50180=error(configuration register access: Input/output error (os error 5))");
}

TEST_F(CompletionTest, SourceSummaryOfNoBindingsIsEmpty) {
  // With only the completion binding left there is nothing to show.
  app.outputs = {completion_binding()};
  EXPECT_EQ(host_source_summary(device, app), "");
}

// ---- Supervisor state summary ----

TEST_F(CompletionTest, SupervisorSummaryCountsEveryTileAndListsTheFirstEightOfAState) {
  // Package order runs downwards from 51.
  std::vector<uint32_t> ids;
  // Twelve tiles, 51 down to 40, in that package order.
  for (uint32_t id = 51; id >= 40; --id) ids.push_back(id);
  app = app_with_tiles(ids);
  for (uint32_t id : ids) {
    // Each tile gets a pc of 0x4C000 + id and a milestone of 0x100 + id at 0x52004; tile 51 gives
    // 0x4c033 and 0x133.
    tiles.set_context_state(static_cast<uint16_t>(id), 0, 3);
    tiles.set_program_counter(static_cast<uint16_t>(id), 0, 0x4C000 + id);
    tiles.set_word(static_cast<uint16_t>(id), 0x52004, 0x100 + id);
  }
  tiles.set_context_state(45, 0, 1);
  tiles.set_context_state(45, 2, 3);
  tiles.set_worker_status(45, 2, 0x93);  // cause 9
  tiles.set_program_counter(45, 2, 0x4C123);
  tiles.set_context_state(44, 0, 2);
  // Tile 40's state cannot be read, so it counts under errors rather than under a state.
  card.fail_register(state_register(40), EIO);

  // Counts: state 1 is tile 45, state 2 is tile 44, and the nine tiles left in state 3 are listed
  // only as their first eight. Tile 45 alone has a worker in state 3 and so appears in
  // active_contexts. The pc and milestone lists also stop after eight tiles.
  EXPECT_EQ(supervisor_state_summary(device, app),
            "0=0 [], 1=1 [45], 2=1 [44], 3=9 [51, 50, 49, 48, 47, 46, 43, 42], errors=1, "
            R"x(active_contexts=["45:[1, 0, 3, 0, 0, 0, 0]/[\"c2:TEXCPT_INVALID_OP@0x4c123\"]"], )x"
            R"x(pc=["51:0x4c033", "50:0x4c032", "49:0x4c031", "48:0x4c030", "47:0x4c02f", "46:0x4c02e", "45:0x4c02d", "44:0x4c02c"], )x"
            R"x(milestones=["51:0x133", "50:0x132", "49:0x131", "48:0x130", "47:0x12f", "46:0x12e", "45:0x12d", "44:0x12c"])x");
}

TEST_F(CompletionTest, SupervisorSummaryOfFewTilesShowsThemAll) {
  app = app_with_tiles({3, 4});
  tiles.set_program_counter(3, 0, 0x4C010);
  tiles.set_word(3, 0x52004, 7);  // read through worker context 1: the supervisor is inactive
  tiles.set_context_state(4, 0, 3);
  tiles.set_program_counter(4, 0, 0x4C020);
  // Tile 4 still counts in state 3; its failed TDI reads show only in pc and milestones, and
  // errors stays 0.
  tiles.tdi_final_status(4, 0x5);
  EXPECT_EQ(supervisor_state_summary(device, app),
            "0=1 [3], 1=0 [], 2=0 [], 3=1 [4], errors=0, active_contexts=[], "
            R"x(pc=["3:0x4c010", "4:error(invalid device data: TDI instruction failed with status 0x5)"], )x"
            R"x(milestones=["3:0x7", "4:error(invalid device data: TDI instruction failed with status 0x5)"])x");
}

TEST_F(CompletionTest, SupervisorSummaryShowsWorkerReadsThatFailWhole) {
  app = app_with_tiles({6});
  // Workers 3 and 6 are in state 3 and are listed, while worker 5 in state 2 is not. With TDI
  // failing, each listed worker shows the failed status and pc reads in place of values.
  tiles.set_context_state(6, 0, 1);
  tiles.set_context_state(6, 3, 3);
  tiles.set_context_state(6, 6, 3);
  tiles.set_context_state(6, 5, 2);
  tiles.tdi_final_status(6, 0x5);
  const std::string failed = R"x(Err(Invalid(\\\"TDI instruction failed with status 0x5\\\")))x";
  EXPECT_EQ(supervisor_state_summary(device, app),
            "0=0 [], 1=1 [6], 2=0 [], 3=0 [], errors=0, "
            R"x(active_contexts=["6:[1, 0, 0, 3, 0, 2, 3]/[\"c3:status=)x" + failed + ",pc=" + failed +
                R"x(\", \"c6:status=)x" + failed + ",pc=" + failed + R"x(\"]"], )x"
            R"x(pc=["6:error(invalid device data: TDI instruction failed with status 0x5)"], )x"
            R"x(milestones=["6:error(invalid device data: TDI instruction failed with status 0x5)"])x");
}

}  // namespace
}  // namespace ipu_runtime::host_run
