/*
 * Turns one tile's lowered program into profile steps and marks, for each lowered step, where
 * profile steps end. ProfileScheduleIndex wraps the schedule with three per-tile record indexes
 * and with metadata that every command of a compute phase shares. The step builders read these to
 * label compute, idle, exchange and synchronization steps. profile_steps chooses the granularity:
 * Graph emits no steps, Step emits one profile step per lowered compute or idle step and a
 * synchronization-plus-exchange pair per exchange, and Phase folds each run of compute steps into
 * one step and keeps compacted exchange pairs.
 */
#include "lib/profiling/profile_steps.hpp"

#include "ipu_common/fatal.hpp"
#include "ipu_common/text.hpp"
#include "static_codegen/control_program.hpp"
#include "static_codegen/runs.hpp"

namespace ipu_runtime {

using ipu_compiler::KernelCommand;
using ipu_compiler::LoweredComputeCommand;
using ipu_compiler::LoweredTileProgram;
using ipu_compiler::LoweredTileStep;
using ipu_compiler::OpId;
using ipu_compiler::Phase;
using ipu_compiler::Schedule;
using ipu_compiler::SpecializationKey;
using ipu_package::ProfileMetadata;
using ipu_package::ProfileStep;
using ipu_package::ProfileStepKind;

namespace {

// The lowering never produces these cases; meeting one means the lowered programs and the schedule
// disagree, and no profile built from them could be trusted.
[[noreturn]] void unreachable(const char* what) { ipu_common::fatal("entered unreachable code", what); }

// fmt::format_int formats without a format string, which suits this frequent call.
std::string decimal(uint64_t value) { return fmt::format_int(value).str(); }

// For example, shape {2,3,4} gives "2x3x4", and an empty shape gives "".
std::string shape_text(const std::vector<uint64_t>& shape) {
  std::string text;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += 'x';
    text += decimal(shape[i]);
  }
  return text;
}

// A "label" metadata entry wins; otherwise the kernel's operation name is used.
std::string command_label(const ipu_compiler::CommandMetadata& metadata, const SpecializationKey& key) {
  if (auto label = metadata.get("label")) return std::string(*label);
  return key.operation;
}

// Phase and epoch indices are machine words; 2^32 phases could not be held in memory, so the
// 32-bit step fields never lose anything.
ProfileStep make_step(uint32_t local_index, uint64_t phase, uint64_t epoch, std::string operation, ProfileStepKind kind,
                      std::string kernel) {
  ProfileStep step;
  step.local_index = local_index;
  step.phase = static_cast<uint32_t>(phase);
  step.epoch = static_cast<uint32_t>(epoch);
  step.operation = std::move(operation);
  step.kind = kind;
  step.kernel = std::move(kernel);
  return step;
}

// The command that an exchange phase feeds on the tile: the next phase's first command on the tile,
// else its first command anywhere; none when the next phase is missing or not a compute phase.
const KernelCommand* next_command(const ProfileScheduleIndex& schedule, uint16_t tile, uint64_t phase) {
  // Also guards phase + 1 against running past the schedule before compute_phase is asked for it.
  if (phase >= schedule.schedule().phases.size()) return nullptr;
  const Phase::Compute* next = schedule.compute_phase(phase + 1);
  if (next == nullptr || next->commands.empty()) return nullptr;
  const auto own = schedule.commands(phase + 1, tile);
  // front() is the tile's lowest command position, since the index keeps positions ascending.
  return &next->commands[own.empty() ? 0 : own.front()];
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// Only a pointer to the schedule is kept, so the schedule must outlive this index and every step
// built from it.
ProfileScheduleIndex::ProfileScheduleIndex(const Schedule& schedule)
    : schedule_(&schedule),
      commands_(profiling::PhaseTileIndex::commands(schedule)),
      sends_(profiling::PhaseTileIndex::sends(schedule)),
      receives_(profiling::PhaseTileIndex::receives(schedule)),
      shared_metadata_(schedule.phases.size()) {
  // A key is shared only if every command of the phase has it with an equal value. For example, if
  // three commands all carry dtype=f16 but differ in label, only dtype is kept. Labels are always
  // skipped.
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const Phase::Compute* compute = schedule.phases[p].as_compute();
    if (compute == nullptr || compute->commands.empty()) continue;
    for (const auto& [key, value] : compute->commands.front().metadata) {
      if (key == "label") continue;
      bool everywhere = true;
      for (const KernelCommand& command : compute->commands) {
        const auto other = command.metadata.get(key);
        if (!other || *other != value) {
          everywhere = false;
          break;
        }
      }
      if (everywhere) shared_metadata_[p].push_back(profile_metadata(std::string(key), value));
    }
  }
}

const Phase::Compute* ProfileScheduleIndex::compute_phase(uint64_t phase) const {
  return phase < schedule_->phases.size() ? schedule_->phases[phase].as_compute() : nullptr;
}

const Phase::Exchange* ProfileScheduleIndex::exchange_phase(uint64_t phase) const {
  return phase < schedule_->phases.size() ? schedule_->phases[phase].as_exchange() : nullptr;
}

const std::vector<ProfileMetadata>& ProfileScheduleIndex::shared_metadata(uint64_t phase) const {
  // Out-of-range phases get a reference to this one empty list instead of an error.
  static const std::vector<ProfileMetadata> none;
  return phase < shared_metadata_.size() ? shared_metadata_[phase] : none;
}

ProfileStep compute_profile_step(uint32_t local_index, const LoweredComputeCommand& command) {
  const SpecializationKey& key = command.specialization();
  std::string label;
  // Label precedence is the "label" metadata, then the operation alone when there is no role, then
  // "operation (role)", such as "matmul (lhs)".
  if (auto text = command.metadata().get("label"))
    label = *text;
  else if (key.role.empty())
    label = key.operation;
  else
    label = key.operation + " (" + key.role + ")";

  ProfileStep step =
      make_step(local_index, command.phase, 0, std::move(label), ProfileStepKind::Compute, key.operation);
  auto& metadata = step.metadata;
  // Six fixed entries, two per input, one per argument and one per metadata entry; the count is
  // exact when every input has an address.
  metadata.reserve(6 + 2 * command.inputs().size() + command.arguments().size() + command.metadata().size());
  metadata.push_back(profile_metadata("role", key.role));
  metadata.push_back(profile_metadata("shape", shape_text(key.shape)));
  metadata.push_back(profile_metadata("worker_count", key.worker_count));
  metadata.push_back(profile_metadata("alignment", key.alignment));
  metadata.push_back(profile_metadata("output_tensor", command.output().value));
  metadata.push_back(profile_metadata("output_address", ipu_common::hex(command.output_address)));
  // Only inputs that also have an address are listed, so extra entries on either side are dropped.
  const std::size_t inputs = std::min(command.inputs().size(), command.input_addresses.size());
  for (std::size_t i = 0; i < inputs; ++i) {
    metadata.push_back(profile_metadata(fmt::format("input_{}_tensor", i), command.inputs()[i].value));
    metadata.push_back(
        profile_metadata(fmt::format("input_{}_address", i), ipu_common::hex(command.input_addresses[i])));
  }
  for (std::size_t i = 0; i < command.arguments().size(); ++i)
    metadata.push_back(profile_metadata(fmt::format("argument_{}", i), command.arguments()[i]));
  // Every metadata entry is copied as is, including "label".
  for (const auto& [name, value] : command.metadata()) metadata.push_back(profile_metadata(std::string(name), value));
  return step;
}

ProfileStep phase_compute_profile_step(const ProfileScheduleIndex& schedule, uint16_t tile, uint32_t local_index,
                                       uint64_t phase) {
  const Phase::Compute* compute = schedule.compute_phase(phase);
  if (compute == nullptr) unreachable("expected a compute phase");
  const auto own = schedule.commands(phase, tile);
  // A tile with no command in this compute phase is reported as idle for the phase.
  if (own.empty()) return idle_compute_profile_step(schedule, local_index, compute->op, phase);

  // The step describes the tile's first command; active_commands records how many of its commands
  // were folded into it.
  const KernelCommand& first = compute->commands[own.front()];
  const SpecializationKey& key = first.specialization;
  ProfileStep step =
      make_step(local_index, phase, 0, command_label(first.metadata, key), ProfileStepKind::Compute, key.operation);
  auto& metadata = step.metadata;
  metadata.push_back(profile_metadata("role", key.role));
  metadata.push_back(profile_metadata("shape", shape_text(key.shape)));
  metadata.push_back(profile_metadata("worker_count", key.worker_count));
  metadata.push_back(profile_metadata("active_commands", own.size()));
  for (const auto& [name, value] : first.metadata)
    if (name != "label") metadata.push_back(profile_metadata(std::string(name), value));
  return step;
}

ProfileStep idle_compute_profile_step(const ProfileScheduleIndex& schedule, uint32_t local_index, OpId op,
                                      uint64_t phase) {
  const Phase::Compute* compute = schedule.compute_phase(phase);
  // Without any command to describe, the label falls back to the op's number.
  if (compute == nullptr || compute->commands.empty()) {
    ProfileStep step =
        make_step(local_index, phase, 0, "idle compute op " + decimal(op.value), ProfileStepKind::Idle, "");
    step.metadata.push_back(profile_metadata("active", "false"));
    return step;
  }
  // An idle tile has no command of its own, so the phase's first command anywhere supplies the
  // scheduled kernel.
  const SpecializationKey& key = compute->commands.front().specialization;
  ProfileStep step = make_step(local_index, phase, 0, "idle during " + key.operation + " (" + key.role + ")",
                               ProfileStepKind::Idle, "");
  auto& metadata = step.metadata;
  metadata.push_back(profile_metadata("active", "false"));
  metadata.push_back(profile_metadata("scheduled_kernel", key.operation));
  metadata.push_back(profile_metadata("scheduled_role", key.role));
  metadata.push_back(profile_metadata("scheduled_shape", shape_text(key.shape)));
  const auto& shared = schedule.shared_metadata(phase);
  metadata.insert(metadata.end(), shared.begin(), shared.end());
  return step;
}

ProfileStep exchange_profile_step(const ProfileScheduleIndex& schedule, uint16_t tile, uint32_t local_index,
                                  uint64_t phase, uint64_t epoch, bool active) {
  const Phase::Exchange* exchange = schedule.exchange_phase(phase);
  std::span<const uint32_t> sends, receives;
  // When the phase is not an exchange, both spans stay empty, so the loops below never read the
  // null exchange.
  if (exchange != nullptr) {
    sends = schedule.sends(phase, tile);
    receives = schedule.receives(phase, tile);
  }
  const KernelCommand* next = next_command(schedule, tile, phase);

  // For example, a next command "matmul" with role "lhs" gives "exchange for matmul (lhs)"; with
  // no next compute command, phase 7 gives "exchange phase 7".
  std::string label = next != nullptr
                          ? "exchange for " + next->specialization.operation + " (" + next->specialization.role + ")"
                          : "exchange phase " + decimal(phase);
  ProfileStep step = make_step(local_index, phase, epoch, std::move(label), ProfileStepKind::Exchange, "");

  uint64_t send_bytes = 0;
  uint64_t receive_bytes = 0;
  for (uint32_t s : sends) send_bytes += exchange->transfers[s].bytes;
  for (uint32_t r : receives) receive_bytes += exchange->transfers[r].bytes;

  auto& metadata = step.metadata;
  metadata.reserve(5 + sends.size() + receives.size() + (next != nullptr ? 2 + next->metadata.size() : 0));
  metadata.push_back(profile_metadata("active", active));
  metadata.push_back(profile_metadata("send_count", sends.size()));
  metadata.push_back(profile_metadata("receive_count", receives.size()));
  metadata.push_back(profile_metadata("send_bytes", send_bytes));
  metadata.push_back(profile_metadata("receive_bytes", receive_bytes));
  // send_i numbers the tile's own transfers in position order, not the transfer's index within the
  // phase.
  for (std::size_t i = 0; i < sends.size(); ++i) {
    const auto& transfer = exchange->transfers[sends[i]];
    metadata.push_back(profile_metadata(fmt::format("send_{}", i),
                                        fmt::format("tensor={},destination_tile={},bytes={}", transfer.tensor.value,
                                                    transfer.destination_tile, transfer.bytes)));
  }
  for (std::size_t i = 0; i < receives.size(); ++i) {
    const auto& transfer = exchange->transfers[receives[i]];
    metadata.push_back(profile_metadata(
        fmt::format("receive_{}", i),
        fmt::format("tensor={},source_tile={},bytes={}", transfer.tensor.value, transfer.source_tile, transfer.bytes)));
  }
  if (next != nullptr) {
    metadata.push_back(profile_metadata("next_kernel", next->specialization.operation));
    metadata.push_back(profile_metadata("next_role", next->specialization.role));
    // Every key of the next command except "label" is prefixed with "next_", which is what later
    // filters match on.
    for (const auto& [name, value] : next->metadata)
      if (name != "label") metadata.push_back(profile_metadata("next_" + std::string(name), value));
  }
  return step;
}

namespace {

// The synchronization step that precedes an exchange step built for the same tile and arguments.
ProfileStep synchronization_before(const ProfileStep& exchange, uint32_t local_index) {
  // The copied kernel field is the exchange step's own, which exchange_profile_step leaves empty.
  ProfileStep step;
  step.local_index = local_index;
  step.phase = exchange.phase;
  step.epoch = exchange.epoch;
  step.operation = "sync before " + exchange.operation;
  step.kind = ProfileStepKind::Synchronization;
  step.kernel = exchange.kernel;
  // Keeps only the activity flag and the next-kernel facts, dropping the counts, byte totals and
  // per-transfer entries.
  for (const ProfileMetadata& entry : exchange.metadata)
    if (entry.name == "active" || entry.name == "next_kernel" || entry.name == "next_role" ||
        starts_with(entry.name, "next_layer"))
      step.metadata.push_back(entry);
  return step;
}

}  // namespace

ProfileStep synchronization_profile_step(const ProfileScheduleIndex& schedule, uint16_t tile, uint32_t local_index,
                                         uint64_t phase, uint64_t epoch, bool active) {
  // Builds a whole exchange step only to derive the synchronization from it.
  return synchronization_before(exchange_profile_step(schedule, tile, local_index, phase, epoch, active), local_index);
}

void compact_exchange_profile(ProfileStep& step) {
  // Keeps "active", the four totals and every "next_" entry, and drops the per-transfer send_i and
  // receive_i entries.
  std::erase_if(step.metadata, [](const ProfileMetadata& entry) {
    const std::string& name = entry.name;
    return !(name == "active" || name == "send_count" || name == "receive_count" || name == "send_bytes" ||
             name == "receive_bytes" || starts_with(name, "next_"));
  });
  // Every tile keeps its steps until the profile is decoded; give back the per-transfer room.
  step.metadata.shrink_to_fit();
}

void append_exchange_profile(const ProfileScheduleIndex& schedule, const LoweredTileProgram& program,
                             std::vector<ProfileStep>& steps, std::vector<ProfileBoundary>& boundaries,
                             std::size_t step_index, bool compact) {
  // A step index out of range and a non-exchange step end the run in the same way.
  const LoweredTileStep::Exchange* lowered =
      step_index < program.steps.size() ? program.steps[step_index].as_exchange() : nullptr;
  if (lowered == nullptr) unreachable("expected a lowered exchange step");
  const bool active = exchange_row_is_active(lowered->row);

  // Both steps describe the same exchange: build it once and take the synchronization from it.
  const auto k = static_cast<uint32_t>(steps.size());
  // The synchronization takes local index k and the exchange takes k + 1, so the pair occupies two
  // consecutive profile slots.
  ProfileStep exchange = exchange_profile_step(schedule, program.tile, k + 1, lowered->phase, lowered->epoch, active);
  steps.push_back(synchronization_before(exchange, k));
  boundaries[step_index].after_sync = true;
  // Compaction runs after the synchronization step has been taken from the full exchange step.
  if (compact) compact_exchange_profile(exchange);
  steps.push_back(std::move(exchange));
  // Both marks fall on the same lowered step: one profile step ends after its synchronization and
  // another after its transfer.
  boundaries[step_index].after_step = true;
}

std::pair<std::vector<ProfileStep>, std::vector<ProfileBoundary>> profile_steps(const ProfileScheduleIndex& schedule,
                                                                                const LoweredTileProgram& program,
                                                                                ProfileGranularity granularity) {
  std::vector<ProfileStep> steps;
  // One boundary per lowered step, all false until a profile step ends there.
  std::vector<ProfileBoundary> boundaries(program.steps.size());
  const std::size_t n = program.steps.size();
  switch (granularity) {
    // Graph granularity emits no steps, and every boundary stays false.
    case ProfileGranularity::Graph: break;
    case ProfileGranularity::Step:
      for (std::size_t i = 0; i < n; ++i) {
        const LoweredTileStep& lowered = program.steps[i];
        // The index the next profile step will take, used as its local index.
        const auto count = static_cast<uint32_t>(steps.size());
        if (lowered.as_exchange() != nullptr) {
          append_exchange_profile(schedule, program, steps, boundaries, i, false);
        } else if (const auto* compute = lowered.as_compute()) {
          steps.push_back(compute_profile_step(count, *compute->command));
          boundaries[i].after_step = true;
        } else {
          const auto* idle = lowered.as_idle_compute();
          steps.push_back(idle_compute_profile_step(schedule, count, idle->op, idle->phase));
          boundaries[i].after_step = true;
        }
      }
      break;
    case ProfileGranularity::Phase:
      // Splits the program into runs of consecutive steps of one phase. Phases 4,4,5,5,5 give runs
      // [0,2) and [2,5).
      for (std::size_t start = 0; start < n;) {
        const uint64_t phase = static_codegen::step_phase(program.steps[start]);
        std::size_t end = start + 1;
        while (end < n && static_codegen::step_phase(program.steps[end]) == phase) ++end;
        // The run's first step decides its kind. A compute run becomes one step whose boundary is
        // the run's last lowered step.
        if (program.steps[start].as_exchange() == nullptr) {
          steps.push_back(
              phase_compute_profile_step(schedule, program.tile, static_cast<uint32_t>(steps.size()), phase));
          boundaries[end - 1].after_step = true;
        } else {
          // Each exchange step in the run keeps its own compacted synchronization-plus-exchange
          // pair, and a non-exchange step in the run ends the run through fatal.
          for (std::size_t j = start; j < end; ++j) {
            if (program.steps[j].as_exchange() == nullptr) unreachable("one phase lowered to mixed step kinds");
            append_exchange_profile(schedule, program, steps, boundaries, j, true);
          }
        }
        start = end;
      }
      break;
  }
  return {std::move(steps), std::move(boundaries)};
}

}  // namespace ipu_runtime
