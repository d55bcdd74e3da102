// Tile program lowering: steps per phase, shared rows, resolved command addresses and failures.

#include <ipu_compiler/lowering.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include <ipu_common/log.hpp>
#include <ipu_compiler/mlp.hpp>
#include <ipu_exchange/program_builder.hpp>
#include <ipu_exchange/topology.hpp>

#include "lowering_fixtures.hpp"

namespace ipu_compiler {
namespace {

using namespace ipu_compiler::lowering_fixtures;

using ipu_exchange::Topology;
using Words = std::vector<uint32_t>;

KernelCommand command(uint16_t tile, uint64_t output, std::vector<uint64_t> inputs) {
  KernelCommand c;
  c.tile = tile;
  c.output = TensorId{output};
  for (uint64_t input : inputs) c.inputs.push_back(TensorId{input});
  c.arguments = {static_cast<uint32_t>(output), 3};
  c.specialization = SpecializationKey{"gemm", {12, 64}, 6, "block", 8};
  c.metadata = CommandMetadata{{"label", "out" + std::to_string(output)}};
  return c;
}

// Row expected for any tile that takes no part in an epoch. Rows are compared against it by value,
// and the tests below also check that all such rows are one shared object.
const Words inactive = {0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};

// With no phases, each tile still gets a program, numbered in tile order and holding no steps. The
// capture must exist before lowering so the summary event is recorded.
TEST(LowerTilePrograms, NoPhasesGivesEmptyProgramsInTileOrder) {
  ipu_common::log::ScopedCapture capture;
  Schedule schedule;
  schedule.tile_count = 3;
  const auto programs = schedule.lower_tile_programs(c600());
  ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
  const std::vector<LoweredTileProgram> expected = {{0, {}}, {1, {}}, {2, {}}};
  EXPECT_EQ(*programs, expected);
  // Three tiles yield a single event, so the summary is logged once per lowering call and not once
  // per tile.
  const auto events = capture.sink().with_message("lowered per-tile programs");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->level, ipu_common::log::Level::Info);
  EXPECT_EQ(events[0]->value("tiles"), "3");
}

// Phases: 0 compute (no commands), 1 exchange of tensor 7 from tile 2 to 1 and on to 0, 2 exchange
// without transfers, 3 exchange of tensor 8 from tile 0 to 1, over five tiles.
Schedule exchanges_schedule() {
  Schedule schedule;
  schedule.tile_count = 5;
  schedule.phases = {Phase::compute(OpId{0}, {}), Phase::exchange({transfer(2, 1, 7), transfer(1, 0, 7)}),
                     Phase::exchange({}), Phase::exchange({transfer(0, 1, 8)})};
  // Each staging copy's trailing argument equals the exchange phase that delivers it. Tensor 7's
  // staged copies on tiles 1 and 0 live over phases 1 to 2, and tensor 8's copy on tile 1 lives
  // over phases 3 to 4.
  schedule.allocations = {home({.tensor = 7, .tile = 2, .address = 0xA0000}),
                          staging({.tensor = 7, .tile = 1, .address = 0x50040, .live_from = 1, .live_until = 2}, 1),
                          staging({.tensor = 7, .tile = 0, .address = 0x50080, .live_from = 1, .live_until = 2}, 1),
                          home({.tensor = 8, .tile = 0, .address = 0xA1000}),
                          staging({.tensor = 8, .tile = 1, .address = 0x50100, .live_from = 3, .live_until = 4}, 3)};
  return schedule;
}

TEST(LowerTilePrograms, ExchangeStepsTakeEachTilesRowOrTheSharedInactiveRow) {
  const Schedule schedule = exchanges_schedule();
  // Exchanges are lowered on their own here so that their rows can serve as the expected values
  // for the tile programs.
  const auto exchanges = schedule.lower_exchanges(c600());
  ASSERT_TRUE(exchanges.has_value()) << exchanges.error().to_string();
  const auto programs = schedule.lower_tile_programs(c600());
  ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
  ASSERT_EQ(programs->size(), 5u);

  // Index 0 holds phase 1 and index 2 holds phase 3. The lowered list therefore has one entry per
  // exchange phase, with the empty phase 2 at index 1.
  const auto& first_rows = exchanges->at(0).epochs.at(0).tile_rows;
  const auto& second_rows = exchanges->at(2).epochs.at(0).tile_rows;
  // Records the address of the first inactive row seen. Every later inactive row must have that
  // same address, which shows idle tiles share one row instead of each getting its own.
  const Words* shared_inactive = nullptr;
  for (uint16_t tile = 0; tile < 5; ++tile) {
    SCOPED_TRACE(tile);
    const LoweredTileProgram& program = (*programs)[tile];
    EXPECT_EQ(program.tile, tile);
    // The idle compute phase, then one step per epoch; the empty exchange phase leaves no step.
    ASSERT_EQ(program.steps.size(), 3u);
    const auto* idle = program.steps[0].as_idle_compute();
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(idle->op, OpId{0});
    EXPECT_EQ(idle->phase, 0u);

    const auto* first = program.steps[1].as_exchange();
    const auto* second = program.steps[2].as_exchange();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->phase, 1u);
    EXPECT_EQ(first->epoch, 0u);
    EXPECT_EQ(second->phase, 3u);
    EXPECT_EQ(second->epoch, 0u);
    // tile_rows is keyed by tile. A tile missing from it is idle in that epoch and must carry the
    // inactive row.
    EXPECT_EQ(*first->row, first_rows.contains(tile) ? first_rows.at(tile) : inactive);
    EXPECT_EQ(*second->row, second_rows.contains(tile) ? second_rows.at(tile) : inactive);

    // Every idle tile of every epoch points at the same inactive row.
    for (const auto* step : {first, second}) {
      // Rows that differ from the inactive row belong to working tiles and are outside the sharing
      // check.
      if (*step->row != inactive) continue;
      if (shared_inactive == nullptr) shared_inactive = step->row.get();
      EXPECT_EQ(step->row.get(), shared_inactive);
    }
  }
  // Fails if no tile was idle, since the identity check above would then never have run.
  ASSERT_NE(shared_inactive, nullptr);
  // Tiles 3 and 4 are idle in both epochs, tile 2 in the second.
  EXPECT_EQ((*programs)[2].steps[2].as_exchange()->row.get(), shared_inactive);
  EXPECT_EQ((*programs)[4].steps[1].as_exchange()->row.get(), shared_inactive);
}

// Phase 0 stages tensor 7 on tile 1; compute phase 1 reads it there, and reads tensor 8 at home.
Schedule compute_schedule() {
  Schedule schedule;
  schedule.tile_count = 4;
  schedule.phases = {Phase::exchange({transfer(0, 1, 7)}),
                     Phase::compute(OpId{1}, {command(1, 9, {7, 8}), command(2, 11, {8}), command(1, 10, {7})})};
  // Tile 1 holds tensor 7 both as a staged copy live in phases 0 to 1 and at home at 0xB0000. The
  // compute phase is expected to read the staged address. Tensor 8 has a home on tiles 1 and 2,
  // and each command reads the copy on its own tile.
  schedule.allocations = {home({.tensor = 7, .tile = 0, .address = 0xA0000}),
                          staging({.tensor = 7, .tile = 1, .address = 0x50000, .live_from = 0, .live_until = 1}, 0),
                          home({.tensor = 7, .tile = 1, .address = 0xB0000}),
                          home({.tensor = 8, .tile = 1, .address = 0xA0400}),
                          home({.tensor = 8, .tile = 2, .address = 0xA0800}),
                          home({.tensor = 9, .tile = 1, .address = 0xC0000}),
                          home({.tensor = 10, .tile = 1, .address = 0xC0400}),
                          home({.tensor = 11, .tile = 2, .address = 0xC0800})};
  return schedule;
}

TEST(LowerTilePrograms, ComputeStepsResolveAddressesAndIdleTheRest) {
  const Schedule schedule = compute_schedule();
  const auto programs = schedule.lower_tile_programs(c600());
  ASSERT_TRUE(programs.has_value()) << programs.error().to_string();

  // The expected commands and addresses live here, as the schedule's commands live in the schedule.
  std::deque<KernelCommand> sources;
  // Deques keep earlier elements in place as new ones are appended. The pointer to each source
  // command and the reference to each address list therefore stay valid while later expected steps
  // are built.
  std::deque<std::vector<uint32_t>> addresses;
  auto lowered = [&](uint64_t output, std::vector<uint64_t> inputs, uint32_t output_address,
                     std::vector<uint32_t> input_addresses) {
    const KernelCommand& source = sources.emplace_back(command(0, output, inputs));
    const std::vector<uint32_t>& held = addresses.emplace_back(std::move(input_addresses));
    const LoweredComputeCommand c{OpId{1}, 1, &source, output_address, held};
    return LoweredTileStep{LoweredTileStep::Compute{std::make_shared<const LoweredComputeCommand>(c)}};
  };
  // Tiles 0 and 3 have no command in phase 1, so each gets exactly one idle step carrying op 1 and
  // phase 1.
  const LoweredTileStep idle{LoweredTileStep::IdleCompute{OpId{1}, 1}};

  struct Expected {
    uint16_t tile;
    std::vector<LoweredTileStep> compute_steps;
  };
  const std::vector<Expected> expected = {
      {0, {idle}},
      // Two commands in command order; the staged copy of 7 is read where phase 0 put it.
      {1, {lowered(9, {7, 8}, 0xC0000, {0x50000, 0xA0400}), lowered(10, {7}, 0xC0400, {0x50000})}},
      {2, {lowered(11, {8}, 0xC0800, {0xA0800})}},
      {3, {idle}},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.tile);
    const auto& steps = (*programs)[e.tile].steps;
    // The first step is tile 1's share of exchange phase 0, present on every tile. It is followed
    // by that tile's commands in schedule order, so tile 1 sees output 9 and then output 10 even
    // though tile 2's command lies between them.
    ASSERT_EQ(steps.size(), 1 + e.compute_steps.size());
    EXPECT_NE(steps[0].as_exchange(), nullptr);
    EXPECT_EQ(std::vector<LoweredTileStep>(steps.begin() + 1, steps.end()), e.compute_steps);
  }
}

// Lowered commands are not copies: each refers to its command in the schedule, and a compute phase's
// steps share one block; a temporary schedule, which would leave them dangling, cannot be lowered.
template <typename S>
concept lowerable = requires(S&& schedule) { std::forward<S>(schedule).lower_tile_programs(c600()); };
// Lowering is callable only on lvalue schedules. A Schedule rvalue, const or not, is rejected at
// compile time because the lowered steps point into the schedule's commands.
static_assert(lowerable<const Schedule&> && lowerable<Schedule&>);
static_assert(!lowerable<Schedule> && !lowerable<const Schedule>);

TEST(LowerTilePrograms, ComputeStepsReferToTheSchedulesCommands) {
  const Schedule schedule = compute_schedule();
  const auto programs = schedule.lower_tile_programs(c600());
  ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
  const auto& commands = schedule.phases[1].as_compute()->commands;
  const LoweredTileStep::Compute* first = (*programs)[1].steps[1].as_compute();
  const LoweredTileStep::Compute* second = (*programs)[1].steps[2].as_compute();
  const LoweredTileStep::Compute* third = (*programs)[2].steps[1].as_compute();
  ASSERT_TRUE(first && second && third);
  // Tile 1's second step points at commands[2], since commands[1] belongs to tile 2. Identity is
  // checked by address, not by equal contents.
  EXPECT_EQ(first->command->command, &commands[0]);
  EXPECT_EQ(second->command->command, &commands[2]);
  EXPECT_EQ(third->command->command, &commands[1]);
  // One owner for the phase's commands.
  for (const auto* other : {second, third})
    EXPECT_FALSE(first->command.owner_before(other->command) || other->command.owner_before(first->command));
  EXPECT_EQ(first->command->output(), TensorId{9});
  EXPECT_EQ(first->command->metadata().get("label"), "out9");
}

// Tile 1 has both a home copy of 7 and a staged copy live in phases 0 to 1.
TEST(LowerTilePrograms, StagedInputAgainstHomeInput) {
  // The same input on the same tile, read by the compute phase right after the staging exchange and
  // by a later one: first from the staged place, then from home.
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.phases = {Phase::exchange({transfer(0, 1, 7)}), Phase::compute(OpId{1}, {command(1, 9, {7})}),
                     Phase::compute(OpId{2}, {command(1, 10, {7})})};
  schedule.allocations = {
      home({.tensor = 7, .tile = 0, .address = 0xA0000}), home({.tensor = 7, .tile = 1, .address = 0xB0000}),
      staging({.tensor = 7, .tile = 1, .address = 0x50000, .live_from = 0, .live_until = 1}, 0),
      home({.tensor = 9, .tile = 1, .address = 0xC0000}), home({.tensor = 10, .tile = 1, .address = 0xC0400})};
  const auto programs = schedule.lower_tile_programs(c600());
  ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
  const auto& steps = (*programs)[1].steps;
  ASSERT_EQ(steps.size(), 3u);
  const auto addresses = [&](std::size_t s) {
    const auto held = steps[s].as_compute()->command->input_addresses;
    return std::vector<uint32_t>(held.begin(), held.end());
  };
  // Compute phase 1 lies within the staged copy's lifetime and reads 0x50000. Phase 2 is past
  // live_until 1, so it falls back to the home at 0xB0000.
  EXPECT_EQ(addresses(1), (std::vector<uint32_t>{0x50000}));
  EXPECT_EQ(addresses(2), (std::vector<uint32_t>{0xB0000}));
}

// The cases fix the order of checks for each command: the tile against the tile count, then the
// output's home on that tile, then each input. The first failure is the one reported.
TEST(LowerTilePrograms, Failures) {
  struct Case {
    const char* name;
    std::vector<KernelCommand> commands;
    std::vector<Allocation> allocations;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"a command beyond the tile count",
       {command(1, 9, {8}), command(4, 9, {8})},
       {home({.tensor = 9, .tile = 1, .address = 0xC0000}), home({.tensor = 8, .tile = 1, .address = 0xA0000})},
       "invalid graph: compute command tile 4 exceeds tile count 4"},
      {"the tile is checked before the output",
       {command(5, 9, {8})},
       {},
       "invalid graph: compute command tile 5 exceeds tile count 4"},
      {"an output without a home",
       {command(1, 9, {8})},
       {home({.tensor = 8, .tile = 1, .address = 0xA0000})},
       "SRAM allocation failed: missing home allocation for tensor 9 on tile 1"},
      {"the output is checked before the inputs",
       {command(1, 9, {8})},
       {},
       "SRAM allocation failed: missing home allocation for tensor 9 on tile 1"},
      {"an input with neither a live staged copy nor a home",
       {command(1, 9, {8})},
       {home({.tensor = 9, .tile = 1, .address = 0xC0000}),
        staging({.tensor = 8, .tile = 1, .address = 0x50000, .live_from = 0, .live_until = 0}, 0)},
       "SRAM allocation failed: missing home allocation for tensor 8 on tile 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule;
    schedule.tile_count = 4;
    // The leading empty exchange puts the commands in phase 1. That makes the staged input in the
    // last case, live only in phase 0, too old to be read, so the lookup falls back to a home that
    // is missing.
    schedule.phases = {Phase::exchange({}), Phase::compute(OpId{1}, c.commands)};
    schedule.allocations = c.allocations;
    const auto programs = schedule.lower_tile_programs(c600());
    ASSERT_FALSE(programs.has_value());
    EXPECT_EQ(programs.error().to_string(), c.display);
  }
}

TEST(LowerTilePrograms, ExchangeFailuresPassThroughUnchanged) {
  // A transfer to tile 5 of a four-tile schedule would leave its receiver without a program.
  Schedule schedule;
  schedule.tile_count = 4;
  schedule.phases = {Phase::exchange({transfer(0, 5, 7)})};
  schedule.allocations = {home({.tensor = 7, .tile = 0, .address = 0xA0000}),
                          staging({.tensor = 7, .tile = 5, .address = 0x50000, .live_from = 0, .live_until = 1}, 0)};
  const auto programs = schedule.lower_tile_programs(c600());
  ASSERT_FALSE(programs.has_value());
  EXPECT_EQ(programs.error().to_string(), "invalid graph: exchange transfer tile 5 exceeds tile count 4");
  // The error from tile lowering compares equal to the one from exchange lowering, kind and
  // message included, so it is forwarded without rewording.
  EXPECT_EQ(programs.error(), schedule.lower_exchanges(c600()).error());
}

// A planned MLP: one step per epoch and per compute phase (or per command), every tile's exchange
// program of a phase spanning the same cycles.
TEST(LowerTilePrograms, PlannedMlpKeepsTheStepShape) {
  // The 8-tile blocked plan gives a schedule with several compute and exchange phases. This test
  // checks only invariants and does not check particular steps.
  const auto plan = plan_blocked_mlp(BlockedMlpConfig{.batch = 24,
                                                      .width = 128,
                                                      .layers = 3,
                                                      .block_dimension = 64,
                                                      .inner_block_dimension = 64,
                                                      .row_block_dimension = 12,
                                                      .tile_count = 8,
                                                      .data_base = 0xA0000,
                                                      .data_limit = 0xE8000,
                                                      .data_type = GemmDataType::f32()});
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  const Schedule& schedule = plan->schedule;
  const auto programs = schedule.lower_tile_programs(c600());
  ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
  ASSERT_EQ(programs->size(), schedule.tile_count);

  std::size_t epochs = 0;
  std::size_t moving_phases = 0;
  for (const Phase& phase : schedule.phases)
    if (const auto* exchange = phase.as_exchange(); exchange && !exchange->transfers.empty()) ++epochs;
  for (uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
    SCOPED_TRACE(tile);
    std::size_t expected_steps = epochs;
    for (const Phase& phase : schedule.phases) {
      const auto* compute = phase.as_compute();
      if (compute == nullptr) continue;
      std::size_t mine = 0;
      for (const KernelCommand& c : compute->commands) mine += c.tile == tile;
      // A compute phase adds one step per command on this tile, or a single idle step when the
      // tile has none.
      expected_steps += std::max<std::size_t>(mine, 1);
    }
    const LoweredTileProgram& program = (*programs)[tile];
    EXPECT_EQ(program.tile, tile);
    EXPECT_EQ(program.steps.size(), expected_steps);
    // The phases of a tile's steps never decrease, whether a step is an exchange, a compute or an
    // idle step.
    uint64_t last_phase = 0;
    for (const LoweredTileStep& step : program.steps) {
      uint64_t phase = 0;
      if (const auto* e = step.as_exchange()) {
        phase = e->phase;
        EXPECT_TRUE(schedule.phases[phase].is_exchange());
      } else {
        // A step that is not an exchange is either a compute step, whose phase comes from its
        // lowered command, or an idle step, which carries its own phase.
        phase = step.as_compute() ? step.as_compute()->command->phase : step.as_idle_compute()->phase;
        EXPECT_TRUE(schedule.phases[phase].is_compute());
      }
      EXPECT_GE(phase, last_phase);
      last_phase = phase;
    }
  }
  // Within an epoch every working tile's program spans the same number of cycles.
  for (uint64_t p = 0; p < schedule.phases.size(); ++p) {
    std::set<uint32_t> spans;
    for (const LoweredTileProgram& program : *programs)
      for (const LoweredTileStep& step : program.steps)
        if (const auto* e = step.as_exchange(); e && e->phase == p && *e->row != inactive)
          spans.insert(*ipu_exchange::plan_event_cycles(*e->row));
    if (!spans.empty()) ++moving_phases;
    EXPECT_LE(spans.size(), 1u) << "phase " << p;
  }
  // Each phase with transfers must yield at least one working row, and a phase without transfers
  // yields none, so the counts match.
  EXPECT_EQ(moving_phases, epochs);
  EXPECT_GT(epochs, 0u);
}

}  // namespace
}  // namespace ipu_compiler
