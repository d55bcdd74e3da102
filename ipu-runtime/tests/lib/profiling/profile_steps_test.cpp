/*
 * Checks how profile steps and their boundary flags are built from a compiler Schedule and its
 * lowered per-tile programs. Each test builds a ProfileScheduleIndex once from a schedule and
 * passes it to the step builders for compute, exchange, synchronization, phase-summary and idle
 * steps. profile_steps runs these builders over a whole LoweredTileProgram at Graph, Phase or Step
 * granularity. It returns the steps and one ProfileBoundary per lowered step, whose after_sync and
 * after_step flags mark where a profile step ends. The helpers build a four-tile schedule and
 * HeldCommand-based lowered steps so that expected metadata can be traced by hand, down to entry
 * order.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipu_compiler/mlp.hpp"
#include "ipu_exchange/topology.hpp"
#include "lib/profiling/profile_steps.hpp"
#include "static_codegen/control_program.hpp"
#include "support/lowered_steps.hpp"

using namespace ipu_runtime;
using ipu_compiler::CommandMetadata;
using ipu_compiler::KernelCommand;
using ipu_runtime::testing::HeldCommand;
using ipu_compiler::LoweredTileProgram;
using ipu_compiler::LoweredTileStep;
using ipu_compiler::OpId;
using ipu_compiler::Phase;
using ipu_compiler::Schedule;
using ipu_compiler::SpecializationKey;
using ipu_compiler::TensorId;
using ipu_compiler::Transfer;
using ipu_package::ProfileMetadata;
using ipu_package::ProfileStep;
using ipu_package::ProfileStepKind;
using Meta = std::vector<ProfileMetadata>;

namespace {

// Every gemm key has kernel "gemm_f32", shape {64, 32} and a third field of 6; the expected
// metadata renders these as "64x32" and worker_count "6". Alignment defaults to 8, which appears
// as "alignment" "8" unless a test overrides it.
SpecializationKey gemm(std::string role, uint32_t alignment = 8) {
  return SpecializationKey{"gemm_f32", {64, 32}, 6, std::move(role), alignment};
}

// The two brace-initialised members between the output and the key stay empty. Commands made here
// therefore carry no inputs unless a test fills them in on the lowered copy.
KernelCommand command(uint16_t tile, uint64_t output, SpecializationKey key, CommandMetadata metadata) {
  return KernelCommand{tile, TensorId{output}, {}, {}, std::move(key), std::move(metadata)};
}

// Phase 0 moves three tensors around tiles 0..3; phase 1 runs a GEMM on tiles 1 (one command) and 0
// (three commands), tile 2 and 3 have none; phase 2, the last, sends one tensor back to tile 0.
Schedule fixture() {
  // With four tiles, tiles 2 and 3 have no phase-1 command, so the idle and "first command of the
  // phase" fallbacks can be exercised on them.
  Schedule schedule;
  schedule.tile_count = 4;
  // Each Transfer reads as source, destination, tensor and bytes, judging by the expected "send_0"
  // text for tile 0 ("tensor=7,destination_tile=1,bytes=64"). So tile 0 sends 64 + 16 = 80 bytes
  // and receives 32 from tile 2.
  schedule.phases.push_back(Phase::exchange(
      {Transfer{0, 1, TensorId{7}, 64}, Transfer{2, 0, TensorId{8}, 32}, Transfer{0, 3, TensorId{9}, 16}}));
  // Command order matters: tile 1's lhs command is the phase's first. Tile 0's first command is
  // therefore output 21 (rhs, output_block_row 3), and only two of the four commands have a label.
  schedule.phases.push_back(Phase::compute(
      OpId{1}, {command(1, 20, gemm("lhs"), {{"label", "layer 0 gemm"}, {"layer", "0"}, {"output_block_row", "2"}}),
                command(0, 21, gemm("rhs"), {{"layer", "0"}, {"output_block_row", "3"}}),
                command(0, 22, gemm("rhs"), {{"label", "second"}, {"layer", "0"}, {"output_block_row", "4"}}),
                command(0, 23, gemm("rhs"), {{"layer", "0"}, {"output_block_row", "5"}})}));
  // No phase follows this one, so every exchange or sync step for phase 2 is named "exchange phase
  // 2" and carries no next_ entries.
  schedule.phases.push_back(Phase::exchange({Transfer{1, 0, TensorId{20}, 128}}));
  return schedule;
}

// A row the tests expect to read as an active exchange; lowered exchange steps share it through a
// shared pointer.
const ipu_compiler::SharedRow active_row =
    std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{0x41800003, 0x43A00000});
// A copy of the compiler's inactive row words; exchange steps carrying it report "active" "false"
// in both their sync and exchange steps.
const ipu_compiler::SharedRow inactive_row = std::make_shared<const std::vector<uint32_t>>(
    std::vector<uint32_t>(std::begin(ipu_compiler::inactive_row_words), std::end(ipu_compiler::inactive_row_words)));

// The row defaults to active_row and the epoch to 0. PhaseGranularityTwoEpochsOfOnePhase passes
// epoch 1 to check that the epoch reaches the profile step.
LoweredTileStep exchange(uint64_t phase, const ipu_compiler::SharedRow& row = active_row, uint64_t epoch = 0) {
  return LoweredTileStep{LoweredTileStep::Exchange{phase, epoch, row}};
}

// The op id and the phase are both kept, so an idle step can name its op when the phase gives no
// commands to describe.
LoweredTileStep idle(uint64_t op, uint64_t phase) {
  return LoweredTileStep{LoweredTileStep::IdleCompute{OpId{op}, phase}};
}

// Only op, phase, output, specialization and metadata are copied from the schedule; inputs, input
// addresses and arguments stay empty until a test sets them. The output address is 0xA0040 + index
// * 0x100, so index 1 gives 0xA0140, seen as "0xa0140" in the metadata.
HeldCommand lowered(const Schedule& schedule, uint64_t phase, std::size_t index) {
  const KernelCommand& c = schedule.phases[phase].as_compute()->commands[index];
  HeldCommand l;
  l.op = schedule.phases[phase].as_compute()->op;
  l.phase = phase;
  l.command.output = c.output;
  l.output_address = 0xA0040 + static_cast<uint32_t>(index) * 0x100;
  l.command.specialization = c.specialization;
  l.command.metadata = c.metadata;
  return l;
}

// Wraps a held command into a lowered compute step through the shared testing helper, so
// profile_steps sees it as a compute step of the held phase.
LoweredTileStep compute(HeldCommand c) { return ipu_runtime::testing::compute_step(std::move(c)); }

// Builds expected metadata in the given order; comparisons are on whole vectors, so order and
// duplicates both count.
Meta meta(std::initializer_list<std::pair<const char*, const char*>> entries) {
  Meta out;
  for (const auto& [name, value] : entries) out.push_back(ProfileMetadata{name, value});
  return out;
}

// Reduces boundaries to (after_sync, after_step) pairs so that whole boundary lists can be
// compared in one expectation.
std::vector<std::pair<bool, bool>> flags(const std::vector<ProfileBoundary>& boundaries) {
  std::vector<std::pair<bool, bool>> out;
  for (const auto& b : boundaries) out.emplace_back(b.after_sync, b.after_step);
  return out;
}

// Counts set flags across all boundaries. The tests expect this to equal the number of profile
// steps; for example, sync plus exchange sets two flags and a compute step sets one.
std::size_t set_flags(const std::vector<ProfileBoundary>& boundaries) {
  std::size_t n = 0;
  for (const auto& b : boundaries) n += b.after_sync + b.after_step;
  return n;
}

// Expected steps built here always have epoch 0; epoch checks are made field by field elsewhere.
ProfileStep step_of(uint32_t local_index, uint32_t phase, ProfileStepKind kind, std::string operation,
                    std::string kernel, Meta metadata) {
  return ProfileStep{local_index, phase, 0, std::move(operation), kind, std::move(kernel), std::move(metadata)};
}

// What a tile without a command of the fixture's compute phase 1 is told: the phase's first command (tile
// 1's, role lhs) and the one entry every command carries with one value.
ProfileStep idle_in_phase_1(uint32_t local_index) {
  // Entries come from the phase's first command, tile 1's lhs gemm. "layer" is kept because all
  // four commands say "0". output_block_row differs (2, 3, 4, 5) and the label is on only some
  // commands, so neither is kept.
  return step_of(local_index, 1, ProfileStepKind::Idle, "idle during gemm_f32 (lhs)", "",
                 meta({{"active", "false"},
                       {"scheduled_kernel", "gemm_f32"},
                       {"scheduled_role", "lhs"},
                       {"scheduled_shape", "64x32"},
                       {"layer", "0"}}));
}

}  // namespace

TEST(ProfileSteps, ComputeStepOfOneCommand) {
  const Schedule schedule = fixture();
  // Index 1 of phase 1 is tile 0's first command: output 21, role rhs, output_block_row 3, output
  // address 0xA0140.
  HeldCommand c = lowered(schedule, 1, 1);
  c.command.inputs = {TensorId{8}, TensorId{9}};
  c.input_addresses = {0x50000, 0xA1000};
  // Arguments are printed in decimal, including the largest 32-bit value.
  c.command.arguments = {5, 4294967295u};
  // Overriding the alignment shows that the "alignment" entry comes from the specialization key,
  // not from the default of 8.
  c.command.specialization.alignment = 16;
  // The first argument becomes local_index; phase and epoch come from the lowered command, with
  // epoch 0 here.
  const ProfileStep step = compute_profile_step(4, c.lowered());
  EXPECT_EQ(step.local_index, 4u);
  EXPECT_EQ(step.phase, 1u);
  EXPECT_EQ(step.epoch, 0u);
  EXPECT_EQ(step.kind, ProfileStepKind::Compute);
  EXPECT_EQ(step.kernel, "gemm_f32");
  EXPECT_EQ(step.operation, "gemm_f32 (rhs)");
  // The entries run role, shape, worker_count, alignment, output tensor and address, each input's
  // tensor and address, each argument, then the command's own metadata. Tensors are decimal and
  // addresses lower-case hex. There is no "label" entry because this command has none.
  EXPECT_EQ(step.metadata, meta({{"role", "rhs"},
                                 {"shape", "64x32"},
                                 {"worker_count", "6"},
                                 {"alignment", "16"},
                                 {"output_tensor", "21"},
                                 {"output_address", "0xa0140"},
                                 {"input_0_tensor", "8"},
                                 {"input_0_address", "0x50000"},
                                 {"input_1_tensor", "9"},
                                 {"input_1_address", "0xa1000"},
                                 {"argument_0", "5"},
                                 {"argument_1", "4294967295"},
                                 {"layer", "0"},
                                 {"output_block_row", "3"}}));
}

TEST(ProfileSteps, ComputeStepInputsStopAtTheShorterList) {
  const Schedule schedule = fixture();
  HeldCommand c = lowered(schedule, 1, 0);
  // Inputs and addresses are paired by position: with two inputs and one address, only input 0 is
  // listed.
  c.command.inputs = {TensorId{7}, TensorId{3}};
  c.input_addresses = {0x50020};
  // Clearing the metadata makes the expected list end right after the input entries.
  c.command.metadata = {};
  const Meta expected = meta({{"role", "lhs"},
                              {"shape", "64x32"},
                              {"worker_count", "6"},
                              {"alignment", "8"},
                              {"output_tensor", "20"},
                              {"output_address", "0xa0040"},
                              {"input_0_tensor", "7"},
                              {"input_0_address", "0x50020"}});
  EXPECT_EQ(compute_profile_step(0, c.lowered()).metadata, expected);
  // With the lengths reversed (one input, two addresses), the result is the same, so the shorter
  // list bounds the pairs either way.
  c.command.inputs = {TensorId{7}};
  c.input_addresses = {0x50020, 0x60000};
  EXPECT_EQ(compute_profile_step(0, c.lowered()).metadata, expected);
}

// The operation is the label when one exists, even an empty one. Otherwise it is the kernel,
// followed by " (role)" only when the role is non-empty. The shape is joined with "x", and an
// empty shape gives an empty text.
TEST(ProfileSteps, ComputeLabelsAndShapes) {
  struct Case {
    std::string role;
    CommandMetadata metadata;
    std::vector<uint64_t> shape;
    std::string label;
    std::string shape_text;
  } cases[] = {
      {"", {}, {}, "gelu", ""},
      {"lhs", {}, {64, 32}, "gelu (lhs)", "64x32"},
      {"lhs", {{"label", "layer 3 activation"}}, {7}, "layer 3 activation", "7"},
      {"", {{"label", ""}}, {1, 2, 3}, "", "1x2x3"},
  };
  for (const Case& c : cases) {
    HeldCommand command;
    command.command.specialization = SpecializationKey{"gelu", c.shape, 1, c.role, 4};
    command.command.metadata = c.metadata;
    const ProfileStep step = compute_profile_step(0, command.lowered());
    EXPECT_EQ(step.operation, c.label) << c.label;
    // Role comes first and shape second in a compute step's metadata, so index 1 is the shape
    // entry.
    ASSERT_GE(step.metadata.size(), 2u);
    EXPECT_EQ(step.metadata[1], (ProfileMetadata{"shape", c.shape_text}));
  }
}

TEST(ProfileSteps, ExchangeStepListsSendsReceivesAndTheCommandItFeeds) {
  const Schedule schedule = fixture();
  const ProfileScheduleIndex index(schedule);
  // Tile 0, local index 1, phase 0, epoch 0, active. Tile 0 sends tensors 7 and 9 (64 + 16 = 80
  // bytes) and receives tensor 8 (32 bytes). The next_ entries copy its first phase-1 command's
  // kernel, role and metadata.
  const ProfileStep step = exchange_profile_step(index, 0, 1, 0, 0, true);
  EXPECT_EQ(step.local_index, 1u);
  EXPECT_EQ(step.phase, 0u);
  EXPECT_EQ(step.kind, ProfileStepKind::Exchange);
  EXPECT_EQ(step.kernel, "");
  // Tile 0's first command of the next phase has the role rhs (the phase's first command is lhs).
  EXPECT_EQ(step.operation, "exchange for gemm_f32 (rhs)");
  EXPECT_EQ(step.metadata, meta({{"active", "true"},
                                 {"send_count", "2"},
                                 {"receive_count", "1"},
                                 {"send_bytes", "80"},
                                 {"receive_bytes", "32"},
                                 {"send_0", "tensor=7,destination_tile=1,bytes=64"},
                                 {"send_1", "tensor=9,destination_tile=3,bytes=16"},
                                 {"receive_0", "tensor=8,source_tile=2,bytes=32"},
                                 {"next_kernel", "gemm_f32"},
                                 {"next_role", "rhs"},
                                 {"next_layer", "0"},
                                 {"next_output_block_row", "3"}}));

  // A tile without a command in the next phase names the phase's first command.
  const ProfileStep other = exchange_profile_step(index, 2, 0, 0, 0, true);
  // Tile 2 borrows tile 1's lhs command, so next_output_block_row is 2. That command's label does
  // not become a next_ entry.
  EXPECT_EQ(other.operation, "exchange for gemm_f32 (lhs)");
  EXPECT_EQ(other.metadata, meta({{"active", "true"},
                                  {"send_count", "1"},
                                  {"receive_count", "0"},
                                  {"send_bytes", "32"},
                                  {"receive_bytes", "0"},
                                  {"send_0", "tensor=8,destination_tile=0,bytes=32"},
                                  {"next_kernel", "gemm_f32"},
                                  {"next_role", "lhs"},
                                  {"next_layer", "0"},
                                  {"next_output_block_row", "2"}}));

  // Sparse senders (0, 2, 5) and receivers (2, 4, 7): tile 2 is not the phase's third sender or receiver.
  Schedule sparse;
  // Tile 2 sends 16 + 24 = 40 bytes, in transfer order, and receives 32 from tile 5. Without a
  // following phase, the list ends after the transfer entries.
  sparse.tile_count = 8;
  sparse.phases.push_back(Phase::exchange({Transfer{0, 4, TensorId{10}, 8}, Transfer{2, 7, TensorId{11}, 16},
                                           Transfer{5, 2, TensorId{12}, 32}, Transfer{2, 4, TensorId{13}, 24}}));
  const ProfileScheduleIndex sparse_index(sparse);
  EXPECT_EQ(exchange_profile_step(sparse_index, 2, 0, 0, 0, true).metadata,
            meta({{"active", "true"},
                  {"send_count", "2"},
                  {"receive_count", "1"},
                  {"send_bytes", "40"},
                  {"receive_bytes", "32"},
                  {"send_0", "tensor=11,destination_tile=7,bytes=16"},
                  {"send_1", "tensor=13,destination_tile=4,bytes=24"},
                  {"receive_0", "tensor=12,source_tile=5,bytes=32"}}));
}

TEST(ProfileSteps, SynchronizationStepKeepsOnlyActiveAndTheNextCommand) {
  const Schedule schedule = fixture();
  const ProfileScheduleIndex index(schedule);
  // Arguments are tile 0, local index 3, phase 0, epoch 1, active; the epoch argument lands in
  // step.epoch.
  const ProfileStep step = synchronization_profile_step(index, 0, 3, 0, 1, true);
  EXPECT_EQ(step.local_index, 3u);
  EXPECT_EQ(step.phase, 0u);
  EXPECT_EQ(step.epoch, 1u);
  EXPECT_EQ(step.kind, ProfileStepKind::Synchronization);
  EXPECT_EQ(step.kernel, "");
  // The sync step's operation is "sync before " followed by the exchange step's operation. Its
  // metadata drops counts, transfers and next_output_block_row, but keeps next_layer.
  EXPECT_EQ(step.operation, "sync before exchange for gemm_f32 (rhs)");
  EXPECT_EQ(step.metadata,
            meta({{"active", "true"}, {"next_kernel", "gemm_f32"}, {"next_role", "rhs"}, {"next_layer", "0"}}));
}

TEST(ProfileSteps, SynchronizationKeepsNextLayerEntriesByPrefix) {
  // Tile 1 receives one tensor for a command whose metadata keys start with "layer" or only contain it.
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.phases.push_back(Phase::exchange({Transfer{0, 1, TensorId{1}, 4}}));
  schedule.phases.push_back(Phase::compute(
      OpId{1}, {command(1, 2, gemm("lhs"), {{"label", "l"}, {"layer_kind", "gemm"}, {"layering", "2"}, {"player", "p"}})}));
  const ProfileScheduleIndex index(schedule);
  // The exchange step prefixes every command key except the label with "next_", including
  // "player".
  EXPECT_EQ(exchange_profile_step(index, 1, 1, 0, 0, true).metadata, meta({{"active", "true"},
                                                                           {"send_count", "0"},
                                                                           {"receive_count", "1"},
                                                                           {"send_bytes", "0"},
                                                                           {"receive_bytes", "4"},
                                                                           {"receive_0", "tensor=1,source_tile=0,bytes=4"},
                                                                           {"next_kernel", "gemm_f32"},
                                                                           {"next_role", "lhs"},
                                                                           {"next_layer_kind", "gemm"},
                                                                           {"next_layering", "2"},
                                                                           {"next_player", "p"}}));
  // The sync step keeps next_ entries whose command key starts with "layer". "player" only
  // contains it, so next_player is dropped here.
  EXPECT_EQ(synchronization_profile_step(index, 1, 0, 0, 0, true).metadata,
            meta({{"active", "true"},
                  {"next_kernel", "gemm_f32"},
                  {"next_role", "lhs"},
                  {"next_layer_kind", "gemm"},
                  {"next_layering", "2"}}));
}

TEST(ProfileSteps, ExchangeInTheLastPhaseHasNoNextCommand) {
  const Schedule schedule = fixture();
  const ProfileScheduleIndex index(schedule);
  // Phase 2 is the schedule's last, so the name falls back to "exchange phase 2" and no next_
  // entries follow the transfers.
  const ProfileStep step = exchange_profile_step(index, 0, 0, 2, 0, true);
  EXPECT_EQ(step.operation, "exchange phase 2");
  EXPECT_EQ(step.metadata, meta({{"active", "true"},
                                 {"send_count", "0"},
                                 {"receive_count", "1"},
                                 {"send_bytes", "0"},
                                 {"receive_bytes", "128"},
                                 {"receive_0", "tensor=20,source_tile=1,bytes=128"}}));
  const ProfileStep sync = synchronization_profile_step(index, 0, 0, 2, 0, true);
  EXPECT_EQ(sync.operation, "sync before exchange phase 2");
  // With no next command, the sync step keeps only "active".
  EXPECT_EQ(sync.metadata, meta({{"active", "true"}}));
}

TEST(ProfileSteps, ExchangeBeforeAnExchangeOrAnEmptyComputePhaseHasNoNextCommand) {
  Schedule schedule = fixture();
  // After the insert, the phases are 0 exchange, 1 empty exchange, 2 compute, 3 exchange, and then
  // the empty compute phase 4 added next.
  schedule.phases.insert(schedule.phases.begin() + 1, Phase::exchange({}));
  schedule.phases.push_back(Phase::compute(OpId{4}, {}));
  const ProfileScheduleIndex index(schedule);
  // Phase 0 is now followed by an exchange phase, so it has no next command.
  EXPECT_EQ(exchange_profile_step(index, 0, 0, 0, 0, true).operation, "exchange phase 0");
  // Phase 3 is followed by the compute phase 4, which has no commands, so it too falls back to the
  // phase number.
  EXPECT_EQ(exchange_profile_step(index, 0, 0, 3, 0, true).operation, "exchange phase 3");
  // An exchange phase without transfers, and a phase that is not an exchange phase, move nothing.
  EXPECT_EQ(exchange_profile_step(index, 1, 0, 1, 0, false).metadata, meta({{"active", "false"},
                                                                            {"send_count", "0"},
                                                                            {"receive_count", "0"},
                                                                            {"send_bytes", "0"},
                                                                            {"receive_bytes", "0"},
                                                                            {"next_kernel", "gemm_f32"},
                                                                            {"next_role", "lhs"},
                                                                            {"next_layer", "0"},
                                                                            {"next_output_block_row", "2"}}));
  // Phase 2 is a compute phase: no transfers are counted. Phase 3, which follows it, is an
  // exchange phase, so no next_ entries appear.
  const ProfileStep not_exchange = exchange_profile_step(index, 1, 0, 2, 0, true);
  EXPECT_EQ(not_exchange.operation, "exchange phase 2");
  EXPECT_EQ(not_exchange.metadata, meta({{"active", "true"},
                                         {"send_count", "0"},
                                         {"receive_count", "0"},
                                         {"send_bytes", "0"},
                                         {"receive_bytes", "0"}}));
}

TEST(ProfileSteps, CompactionDropsOnlyPerTransferEntries) {
  ProfileStep step;
  step.metadata = meta({{"active", "true"},
                        {"send_count", "2"},
                        {"receive_count", "1"},
                        {"send_bytes", "80"},
                        {"receive_bytes", "32"},
                        {"send_0", "a"},
                        {"send_1", "b"},
                        {"receive_0", "c"},
                        {"sender", "d"},
                        {"next_kernel", "gemm_f32"},
                        {"next_output_block_row", "3"}});
  // Only indexed per-transfer entries go. send_count, send_bytes and "sender" share a prefix with
  // send_0 but stay, and so do all next_ entries.
  compact_exchange_profile(step);
  EXPECT_EQ(step.metadata, meta({{"active", "true"},
                                 {"send_count", "2"},
                                 {"receive_count", "1"},
                                 {"send_bytes", "80"},
                                 {"receive_bytes", "32"},
                                 {"next_kernel", "gemm_f32"},
                                 {"next_output_block_row", "3"}}));
}

TEST(ProfileSteps, PhaseComputeStepSummarisesTheTilesCommands) {
  const Schedule schedule = fixture();
  const ProfileScheduleIndex index(schedule);
  // Arguments are tile 0, local index 2, phase 1. The summary takes role, shape and worker count
  // from the tile's first command, counts the tile's commands in active_commands, and appends that
  // first command's metadata.
  const ProfileStep step = phase_compute_profile_step(index, 0, 2, 1);
  EXPECT_EQ(step.local_index, 2u);
  EXPECT_EQ(step.phase, 1u);
  EXPECT_EQ(step.epoch, 0u);
  EXPECT_EQ(step.kind, ProfileStepKind::Compute);
  EXPECT_EQ(step.kernel, "gemm_f32");
  // There is no role suffix, unlike a single command's step, and alignment, output and inputs are
  // not listed.
  EXPECT_EQ(step.operation, "gemm_f32");  // no role suffix
  EXPECT_EQ(step.metadata, meta({{"role", "rhs"},
                                 {"shape", "64x32"},
                                 {"worker_count", "6"},
                                 {"active_commands", "3"},
                                 {"layer", "0"},
                                 {"output_block_row", "3"}}));
  // The first command's label names the step; the label itself is not repeated in the metadata.
  const ProfileStep labelled = phase_compute_profile_step(index, 1, 0, 1);
  EXPECT_EQ(labelled.operation, "layer 0 gemm");
  EXPECT_EQ(labelled.metadata, meta({{"role", "lhs"},
                                     {"shape", "64x32"},
                                     {"worker_count", "6"},
                                     {"active_commands", "1"},
                                     {"layer", "0"},
                                     {"output_block_row", "2"}}));
}

TEST(ProfileSteps, IdleStepsNameWhatTheOtherTilesRun) {
  const Schedule schedule = fixture();
  const ProfileScheduleIndex index(schedule);
  // Only "layer" is carried by every command with one value.
  const Meta during = meta({{"active", "false"},
                            {"scheduled_kernel", "gemm_f32"},
                            {"scheduled_role", "lhs"},
                            {"scheduled_shape", "64x32"},
                            {"layer", "0"}});
  // A tile without commands gets the same idle step from idle_compute_profile_step as from
  // phase_compute_profile_step: local index 5, phase 1.
  for (const ProfileStep& step :
       {idle_compute_profile_step(index, 5, OpId{1}, 1), phase_compute_profile_step(index, 3, 5, 1)}) {
    EXPECT_EQ(step.local_index, 5u);
    EXPECT_EQ(step.phase, 1u);
    EXPECT_EQ(step.epoch, 0u);
    EXPECT_EQ(step.kind, ProfileStepKind::Idle);
    EXPECT_EQ(step.kernel, "");
    // The operation is "idle during " plus the phase's first command's kernel and role.
    EXPECT_EQ(step.operation, "idle during gemm_f32 (lhs)");
    EXPECT_EQ(step.metadata, during);
  }
}

TEST(ProfileSteps, IdleStepsWithoutCommands) {
  Schedule schedule = fixture();
  // Phase 3 is an empty compute phase, and phase 4 has one gelu command on tile 2 with an empty
  // role and shape.
  schedule.phases.push_back(Phase::compute(OpId{3}, {}));
  schedule.phases.push_back(
      Phase::compute(OpId{4}, {command(2, 30, SpecializationKey{"gelu", {}, 1, "", 4}, {{"layer", "1"}})}));
  const ProfileScheduleIndex index(schedule);
  // A compute phase without commands, a phase that is not a compute phase, and one past the end.
  for (uint64_t phase : {3u, 2u, 9u}) {
    // Phase 3 has no commands, phase 2 is an exchange phase, and phase 9 is past the end. All
    // three fall back to the given op id with only "active" "false".
    const ProfileStep step = idle_compute_profile_step(index, 0, OpId{5}, phase);
    EXPECT_EQ(step.operation, "idle compute op 5");
    EXPECT_EQ(step.kind, ProfileStepKind::Idle);
    EXPECT_EQ(step.metadata, meta({{"active", "false"}}));
  }
  // An empty role keeps its parentheses.
  const ProfileStep step = idle_compute_profile_step(index, 0, OpId{4}, 4);
  // This differs from a compute step, where an empty role drops the parentheses (the "gelu" case
  // in ComputeLabelsAndShapes). scheduled_shape is empty for the empty shape.
  EXPECT_EQ(step.operation, "idle during gelu ()");
  EXPECT_EQ(step.metadata, meta({{"active", "false"},
                                 {"scheduled_kernel", "gelu"},
                                 {"scheduled_role", ""},
                                 {"scheduled_shape", ""},
                                 {"layer", "1"}}));
}

TEST(ProfileSteps, StepGranularityMeasuresEveryLoweredStep) {
  const Schedule schedule = fixture();
  const ProfileScheduleIndex index(schedule);
  // The program is tile 1's: an exchange of phase 0 followed by its own phase-1 command.
  const LoweredTileProgram program{1, {exchange(0), compute(lowered(schedule, 1, 0))}};
  const auto [steps, boundaries] = profile_steps(index, program, ProfileGranularity::Step);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].kind, ProfileStepKind::Synchronization);
  EXPECT_EQ(steps[1].kind, ProfileStepKind::Exchange);
  EXPECT_EQ(steps[2].kind, ProfileStepKind::Compute);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(steps[i].local_index, i);
  // The exchange's boundary sets both flags (sync step and exchange step); the compute step's
  // boundary sets only after_step.
  EXPECT_EQ(flags(boundaries), (std::vector<std::pair<bool, bool>>{{true, true}, {false, true}}));
  // Tile 1 receives tensor 7 for its own command of phase 1; per-transfer entries stay in this
  // granularity.
  EXPECT_EQ(steps[1], step_of(1, 0, ProfileStepKind::Exchange, "exchange for gemm_f32 (lhs)", "",
                              meta({{"active", "true"},
                                    {"send_count", "0"},
                                    {"receive_count", "1"},
                                    {"send_bytes", "0"},
                                    {"receive_bytes", "64"},
                                    {"receive_0", "tensor=7,source_tile=0,bytes=64"},
                                    {"next_kernel", "gemm_f32"},
                                    {"next_role", "lhs"},
                                    {"next_layer", "0"},
                                    {"next_output_block_row", "2"}})));
  // In Step granularity the compute step is compute_profile_step's output, so the command's label
  // does appear as a metadata entry, unlike the phase summary.
  EXPECT_EQ(steps[2], step_of(2, 1, ProfileStepKind::Compute, "layer 0 gemm", "gemm_f32",
                              meta({{"role", "lhs"},
                                    {"shape", "64x32"},
                                    {"worker_count", "6"},
                                    {"alignment", "8"},
                                    {"output_tensor", "20"},
                                    {"output_address", "0xa0040"},
                                    {"label", "layer 0 gemm"},
                                    {"layer", "0"},
                                    {"output_block_row", "2"}})));
}

TEST(ProfileSteps, StepGranularityIdleAndInactiveExchange) {
  const Schedule schedule = fixture();
  const ProfileScheduleIndex index(schedule);
  // Tile 3 has no phase-1 command; it gets two inactive exchanges around an idle step of phase 1.
  const LoweredTileProgram program{3, {exchange(0, inactive_row), idle(1, 1), exchange(2, inactive_row)}};
  const auto [steps, boundaries] = profile_steps(index, program, ProfileGranularity::Step);
  // There are two steps per exchange plus one for the idle step, making 5.
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0].metadata.front(), (ProfileMetadata{"active", "false"}));
  EXPECT_EQ(steps[1].metadata.front(), (ProfileMetadata{"active", "false"}));
  // The idle lowered step produces the same idle step that idle_compute_profile_step builds for
  // phase 1, with local index 2.
  EXPECT_EQ(steps[2], idle_in_phase_1(2));
  EXPECT_EQ(steps[3].local_index, 3u);
  EXPECT_EQ(steps[3].operation, "sync before exchange phase 2");
  EXPECT_EQ(steps[4].local_index, 4u);
  EXPECT_EQ(flags(boundaries), (std::vector<std::pair<bool, bool>>{{true, true}, {false, true}, {true, true}}));
}

TEST(ProfileSteps, ActiveUnlessTheRowIsTheInactiveOne) {
  const Schedule schedule = fixture();
  const ProfileScheduleIndex index(schedule);
  // Whether a step is active comes from the lowered step's row; only the first case is expected to
  // read as inactive.
  struct Case {
    std::vector<uint32_t> row;
    const char* active;
  } cases[] = {
      {{0x40C00000, 0x41800001, 0x43A00000}, "false"},
      {{0x40C00001, 0x43A00000}, "true"},  // another selector: a real exchange
      {{0x41800003, 0x40C00000}, "true"},  // only the first word decides
      {{}, "true"},
  };
  for (const Case& c : cases) {
    // The lowered exchange step holds its row through a shared pointer, so each case wraps its
    // words the same way.
    const auto row = std::make_shared<const std::vector<uint32_t>>(c.row);
    const LoweredTileProgram program{0, {exchange(0, row)}};
    // Activeness must not depend on granularity; Phase granularity compacts entries but keeps
    // "active" first.
    for (auto granularity : {ProfileGranularity::Step, ProfileGranularity::Phase}) {
      const auto [steps, boundaries] = profile_steps(index, program, granularity);
      ASSERT_EQ(steps.size(), 2u);
      EXPECT_EQ(steps[0].metadata.front(), (ProfileMetadata{"active", c.active}));
      EXPECT_EQ(steps[1].metadata.front(), (ProfileMetadata{"active", c.active}));
    }
  }
}

TEST(ProfileSteps, PhaseGranularityOneStepPerComputeRunAndCompactExchanges) {
  const Schedule schedule = fixture();
  const ProfileScheduleIndex index(schedule);
  // Tile 0's program: exchange 0, its three phase-1 commands in a row, then exchange 2.
  const LoweredTileProgram program{0,
                                   {exchange(0), compute(lowered(schedule, 1, 1)), compute(lowered(schedule, 1, 2)),
                                    compute(lowered(schedule, 1, 3)), exchange(2)}};
  const auto [steps, boundaries] = profile_steps(index, program, ProfileGranularity::Phase);
  ASSERT_EQ(steps.size(), 5u);
  // Tile 0's exchange feeds its first command of phase 1 (role rhs); compacted, it keeps the counts.
  EXPECT_EQ(steps[0], step_of(0, 0, ProfileStepKind::Synchronization, "sync before exchange for gemm_f32 (rhs)", "",
                              meta({{"active", "true"},
                                    {"next_kernel", "gemm_f32"},
                                    {"next_role", "rhs"},
                                    {"next_layer", "0"}})));
  EXPECT_EQ(steps[1], step_of(1, 0, ProfileStepKind::Exchange, "exchange for gemm_f32 (rhs)", "",
                              meta({{"active", "true"},
                                    {"send_count", "2"},
                                    {"receive_count", "1"},
                                    {"send_bytes", "80"},
                                    {"receive_bytes", "32"},
                                    {"next_kernel", "gemm_f32"},
                                    {"next_role", "rhs"},
                                    {"next_layer", "0"},
                                    {"next_output_block_row", "3"}})));
  // The tile's three commands of phase 1 are one step, named by the first (which has no label).
  EXPECT_EQ(steps[2], step_of(2, 1, ProfileStepKind::Compute, "gemm_f32", "gemm_f32",
                              meta({{"role", "rhs"},
                                    {"shape", "64x32"},
                                    {"worker_count", "6"},
                                    {"active_commands", "3"},
                                    {"layer", "0"},
                                    {"output_block_row", "3"}})));
  // Three compute lowered steps become one profile step, so the final exchange's sync and exchange
  // take local indices 3 and 4.
  EXPECT_EQ(steps[3].local_index, 3u);
  EXPECT_EQ(steps[4].local_index, 4u);
  EXPECT_EQ(steps[4].operation, "exchange phase 2");
  // Inside a run of one phase, only the last lowered step sets after_step. The flag total is 2 + 0
  // + 0 + 1 + 2 = 5, one per profile step.
  EXPECT_EQ(flags(boundaries), (std::vector<std::pair<bool, bool>>{
                                   {true, true}, {false, false}, {false, false}, {false, true}, {true, true}}));
  EXPECT_EQ(set_flags(boundaries), steps.size());
}

TEST(ProfileSteps, PhaseGranularityIdleRunsAndARepeatedPhaseStartsANewRun) {
  const Schedule schedule = fixture();
  const ProfileScheduleIndex index(schedule);
  // Tile 3 goes idle, idle, exchange, idle; the last idle of phase 1 is not adjacent to the first
  // two.
  const LoweredTileProgram program{3, {idle(1, 1), idle(1, 1), exchange(2), idle(1, 1)}};
  const auto [steps, boundaries] = profile_steps(index, program, ProfileGranularity::Phase);
  ASSERT_EQ(steps.size(), 4u);
  // The first two idle steps of phase 1 merge into one step, with local index 0.
  EXPECT_EQ(steps[0], idle_in_phase_1(0));
  EXPECT_EQ(steps[1].kind, ProfileStepKind::Synchronization);
  EXPECT_EQ(steps[2].kind, ProfileStepKind::Exchange);
  // The repeated phase after the exchange starts a new run, and its step gets local index 3.
  EXPECT_EQ(steps[3], idle_in_phase_1(3));
  // The first idle lowered step sets no flag, and the second ends the run with after_step.
  EXPECT_EQ(flags(boundaries),
            (std::vector<std::pair<bool, bool>>{{false, false}, {false, true}, {true, true}, {false, true}}));
}

TEST(ProfileSteps, PhaseGranularityTwoEpochsOfOnePhase) {
  const Schedule schedule = fixture();
  const ProfileScheduleIndex index(schedule);
  // Two exchanges of the same phase with epochs 0 and 1 are not merged into one run.
  const LoweredTileProgram program{0, {exchange(0, active_row, 0), exchange(0, active_row, 1)}};
  const auto [steps, boundaries] = profile_steps(index, program, ProfileGranularity::Phase);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[2].epoch, 1u);
  EXPECT_EQ(steps[3].epoch, 1u);
  EXPECT_EQ(steps[3].local_index, 3u);
  // Each exchange keeps its own sync and exchange steps and both flags.
  EXPECT_EQ(flags(boundaries), (std::vector<std::pair<bool, bool>>{{true, true}, {true, true}}));
}

TEST(ProfileSteps, GraphGranularityAndEmptyPrograms) {
  const Schedule schedule = fixture();
  const ProfileScheduleIndex index(schedule);
  const LoweredTileProgram program{0, {exchange(0), compute(lowered(schedule, 1, 1)), idle(1, 1)}};
  // Graph granularity emits no steps but still gives one boundary per lowered step, all flags
  // clear.
  const auto [steps, boundaries] = profile_steps(index, program, ProfileGranularity::Graph);
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(flags(boundaries), (std::vector<std::pair<bool, bool>>(3, {false, false})));
  for (auto granularity : {ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step}) {
    // An empty program gives neither steps nor boundaries at any granularity.
    const auto [none, no_boundaries] = profile_steps(index, LoweredTileProgram{2, {}}, granularity);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(no_boundaries.empty());
  }
}

TEST(ProfileSteps, AppendExchangeProfileSetsBothFlagsOfTheStep) {
  const Schedule schedule = fixture();
  const ProfileScheduleIndex index(schedule);
  const LoweredTileProgram program{0, {idle(1, 1), exchange(2)}};
  // One step is already present, so the appended sync and exchange take local indices 1 and 2,
  // counted from the list's length.
  std::vector<ProfileStep> steps(1);
  std::vector<ProfileBoundary> boundaries(2);
  // Appends for lowered step 1 (the phase-2 exchange); with false as the last argument the
  // expected step keeps its receive_0 entry.
  append_exchange_profile(index, program, steps, boundaries, 1, false);
  ASSERT_EQ(steps.size(), 3u);
  // Phase 2 is the last: tile 0 receives tensor 20 and no command follows; the entries stay whole.
  EXPECT_EQ(steps[1], step_of(1, 2, ProfileStepKind::Synchronization, "sync before exchange phase 2", "",
                              meta({{"active", "true"}})));
  EXPECT_EQ(steps[2], step_of(2, 2, ProfileStepKind::Exchange, "exchange phase 2", "",
                              meta({{"active", "true"},
                                    {"send_count", "0"},
                                    {"receive_count", "1"},
                                    {"send_bytes", "0"},
                                    {"receive_bytes", "128"},
                                    {"receive_0", "tensor=20,source_tile=1,bytes=128"}})));
  // Only the boundary of the lowered step passed in is set; boundary 0 stays as it was.
  EXPECT_EQ(flags(boundaries), (std::vector<std::pair<bool, bool>>{{false, false}, {true, true}}));
}

TEST(ProfileSteps, LoweredStepPhase) {
  const Schedule schedule = fixture();
  // step_phase reads the phase from any step kind: the exchange's phase, the held command's phase,
  // and an idle step's second argument (4, not the op 9).
  EXPECT_EQ(static_codegen::step_phase(exchange(2)), 2u);
  EXPECT_EQ(static_codegen::step_phase(compute(lowered(schedule, 1, 0))), 1u);
  EXPECT_EQ(static_codegen::step_phase(idle(9, 4)), 4u);
}

TEST(ProfileSteps, MetadataValueForms) {
  // Strings and C strings pass through, and bools become "true" or "false".
  EXPECT_EQ(profile_metadata("role", std::string("lhs")), (ProfileMetadata{"role", "lhs"}));
  EXPECT_EQ(profile_metadata("active", true), (ProfileMetadata{"active", "true"}));
  EXPECT_EQ(profile_metadata("active", false), (ProfileMetadata{"active", "false"}));
  EXPECT_EQ(profile_metadata("active", "false"), (ProfileMetadata{"active", "false"}));
  // Integers of every width print in decimal: a uint8_t 6 prints as "6", not as a character, and
  // 2^40 prints as 1099511627776.
  EXPECT_EQ(profile_metadata("worker_count", uint8_t{6}), (ProfileMetadata{"worker_count", "6"}));
  EXPECT_EQ(profile_metadata("alignment", uint32_t{4294967295u}), (ProfileMetadata{"alignment", "4294967295"}));
  EXPECT_EQ(profile_metadata("send_bytes", uint64_t{1} << 40), (ProfileMetadata{"send_bytes", "1099511627776"}));
}

TEST(ProfileSteps, LoweredSmallMlpKeepsOneSamplePerStep) {
  // Three small layers over 8 tiles, lowered as packaging lowers them.
  const auto plan = ipu_compiler::plan_blocked_mlp(
      ipu_compiler::BlockedMlpConfig{24, 128, 3, 64, 64, 12, 8, 0xA0000, 0xE8000, ipu_compiler::GemmDataType::f32()});
  ASSERT_TRUE(plan) << plan.error();
  // Lowering targets the C600 topology and gives one program per tile.
  const auto programs = plan->schedule.lower_tile_programs(ipu_exchange::Topology::c600());
  ASSERT_TRUE(programs) << programs.error();
  const ProfileScheduleIndex index(plan->schedule);
  std::size_t compute_phases = 0;
  // Counts compute phases; in Phase granularity every tile is expected to give one step per
  // compute phase, computing or idle.
  for (const Phase& phase : plan->schedule.phases) compute_phases += phase.is_compute();
  ASSERT_GT(compute_phases, 0u);
  for (const LoweredTileProgram& program : *programs) {
    std::size_t exchanges = 0;
    // Each lowered exchange step gives a sync and an exchange profile step at both granularities.
    for (const LoweredTileStep& step : program.steps) exchanges += step.as_exchange() != nullptr;
    ASSERT_GT(exchanges, 0u);
    for (auto granularity : {ProfileGranularity::Phase, ProfileGranularity::Step}) {
      const auto [steps, boundaries] = profile_steps(index, program, granularity);
      // Boundaries always match lowered steps one to one, and the set flags match profile steps.
      ASSERT_EQ(boundaries.size(), program.steps.size());
      EXPECT_EQ(set_flags(boundaries), steps.size());
      for (std::size_t i = 0; i < steps.size(); ++i) ASSERT_EQ(steps[i].local_index, i);
      // Every exchange gives a synchronization and an exchange step; in Phase granularity every
      // compute phase gives one step, in Step granularity every compute or idle step one.
      const std::size_t compute_steps =
          granularity == ProfileGranularity::Step ? program.steps.size() - exchanges : compute_phases;
      EXPECT_EQ(steps.size(), 2 * exchanges + compute_steps) << "tile " << program.tile;
    }
  }
}

// Metadata values appear exactly as the command gives them, also those that look almost like numbers.
TEST(ProfileSteps, MetadataValuesPassUnchanged) {
  // Leading zeros, signs, spaces, values past 64 bits and empty values are all kept, in the given
  // order.
  const CommandMetadata metadata = {{"a", "007"},
                                    {"b", "-1"},
                                    {"c", "0"},
                                    {"d", ""},
                                    {"e", " 5"},
                                    {"f", "9999999999999999999"},
                                    {"g", "18446744073709551615"},
                                    {"h", "99999999999999999999"},
                                    {"i", "5x"},
                                    {"j", "9999999999"},
                                    {"k", "4294967296"}};
  Schedule schedule;
  schedule.tile_count = 1;
  schedule.phases.push_back(Phase::compute(OpId{1}, {command(0, 20, gemm("lhs"), metadata)}));
  const ProfileScheduleIndex index(schedule);
  Meta expected;
  for (const auto& [name, value] : metadata) expected.push_back(ProfileMetadata{std::string(name), std::string(value)});

  const Meta phase_step = phase_compute_profile_step(index, 0, 0, 0).metadata;
  // The phase summary puts role, shape, worker_count and active_commands before the command's
  // metadata.
  ASSERT_EQ(phase_step.size(), 4 + expected.size());
  EXPECT_EQ(Meta(phase_step.begin() + 4, phase_step.end()), expected);
  const Meta own_step = compute_profile_step(0, lowered(schedule, 0, 0).lowered()).metadata;
  // The single command has no inputs or arguments, so six fixed entries (role, shape,
  // worker_count, alignment, output tensor, output address) come first.
  ASSERT_EQ(own_step.size(), 6 + expected.size());
  EXPECT_EQ(Meta(own_step.begin() + 6, own_step.end()), expected);
}

// An entry is shared by the phase only when every command has the same text: 7 and 07 differ.
TEST(ProfileSteps, IdleStepsShareOnlyEqualTexts) {
  Schedule schedule;
  schedule.tile_count = 3;
  schedule.phases.push_back(Phase::compute(
      OpId{1}, {command(0, 20, gemm("lhs"), {{"a", "7"}, {"b", "7"}, {"c", "x"}}),
                command(1, 21, gemm("lhs"), {{"a", "07"}, {"b", "7"}, {"c", "x"}})}));
  const ProfileScheduleIndex index(schedule);
  // "a" differs ("7" against "07") and is dropped; "b" and "c" match and are kept in command order
  // after the scheduled_ entries.
  EXPECT_EQ(idle_compute_profile_step(index, 0, OpId{1}, 0).metadata, meta({{"active", "false"},
                                                                            {"scheduled_kernel", "gemm_f32"},
                                                                            {"scheduled_role", "lhs"},
                                                                            {"scheduled_shape", "64x32"},
                                                                            {"b", "7"},
                                                                            {"c", "x"}}));
}

// The synchronization step keeps entries by their names in the exchange step: a command key "kernel"
// or "role" gives a second "next_kernel" or "next_role", which it keeps too.
TEST(ProfileSteps, SynchronizationKeepsNextKernelAndRoleFromTheCommandsKeys) {
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.phases.push_back(Phase::exchange({Transfer{0, 1, TensorId{1}, 4}}));
  schedule.phases.push_back(Phase::compute(
      OpId{1}, {command(1, 2, gemm("lhs"), {{"kernel", "k"}, {"role", "r"}, {"roles", "s"}, {"wave", "1"}})}));
  const ProfileScheduleIndex index(schedule);
  // "roles" and "wave" give next_roles and next_wave, which the sync step drops; the next_kernel
  // and next_role entries appear twice.
  EXPECT_EQ(synchronization_profile_step(index, 1, 0, 0, 0, true).metadata, meta({{"active", "true"},
                                                                                  {"next_kernel", "gemm_f32"},
                                                                                  {"next_role", "lhs"},
                                                                                  {"next_kernel", "k"},
                                                                                  {"next_role", "r"}}));
}

// Step granularity over a lowered schedule takes each command's texts from the index; the steps are the
// ones built for the command on its own.
TEST(ProfileSteps, StepGranularityOfALoweredScheduleMatchesEachCommandOnItsOwn) {
  const auto plan = ipu_compiler::plan_blocked_mlp(
      ipu_compiler::BlockedMlpConfig{24, 128, 2, 64, 64, 12, 8, 0xA0000, 0xE8000, ipu_compiler::GemmDataType::f32()});
  ASSERT_TRUE(plan) << plan.error();
  const auto programs = plan->schedule.lower_tile_programs(ipu_exchange::Topology::c600());
  ASSERT_TRUE(programs) << programs.error();
  const ProfileScheduleIndex index(plan->schedule);
  std::size_t compared = 0;
  for (const LoweredTileProgram& program : *programs) {
    // Step granularity over the lowered program of every tile.
    const auto [steps, boundaries] = profile_steps(index, program, ProfileGranularity::Step);
    std::size_t k = 0;  // profile step of lowered step i
    for (const LoweredTileStep& step : program.steps) {
      if (const auto* compute = step.as_compute()) {
        // Each compute step must equal the command's own step at the same local index.
        ASSERT_EQ(steps[k], compute_profile_step(static_cast<uint32_t>(k), *compute->command)) << program.tile;
        ++compared;
      }
      // An exchange takes two profile slots (sync and exchange); compute and idle steps take one.
      k += step.as_exchange() != nullptr ? 2 : 1;
    }
  }
  EXPECT_GT(compared, 0u);
}

TEST(ProfileStepsDeathTest, InconsistentLoweringStopsTheProgram) {
  // Threadsafe style runs each death statement in a fresh process, so the abort does not end the
  // whole run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Schedule schedule = fixture();
  const ProfileScheduleIndex index(schedule);
  // An exchange and a compute step that both claim phase 1.
  const LoweredTileProgram mixed{0, {exchange(1), compute(lowered(schedule, 1, 1))}};
  // In Phase granularity, one phase lowered to two step kinds aborts.
  EXPECT_DEATH(profile_steps(index, mixed, ProfileGranularity::Phase),
               "internal error: entered unreachable code: one phase lowered to mixed step kinds");
  std::vector<ProfileStep> steps;
  std::vector<ProfileBoundary> boundaries(2);
  // Lowered step 1 is a compute step, so appending an exchange for it aborts.
  EXPECT_DEATH(append_exchange_profile(index, mixed, steps, boundaries, 1, false),
               "internal error: entered unreachable code: expected a lowered exchange step");
  // Phase 0 is an exchange phase, so asking for its compute summary aborts.
  EXPECT_DEATH(phase_compute_profile_step(index, 0, 0, 0),
               "internal error: entered unreachable code: expected a compute phase");
}
