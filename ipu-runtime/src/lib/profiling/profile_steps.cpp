#include "lib/profiling/profile_steps.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "ipu_common/fatal.hpp"
#include "lib/profiling/compact_steps.hpp"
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

using profiling::IndexedName;
using profiling::StepWriter;
using profiling::TextInterner;
using profiling::ValueForm;
using profiling::Word;

constexpr uint32_t id(Word word) { return TextInterner::id(word); }

// The lowering never produces these cases; meeting one means the lowered programs and the schedule
// disagree, and no profile built from them could be trusted.
[[noreturn]] void unreachable(const char* what) { ipu_common::fatal("entered unreachable code", what); }

std::string decimal(uint64_t value) { return fmt::format_int(value).str(); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The dimensions in decimal joined by "x"; empty for none.
std::string shape_text(std::span<const uint64_t> shape) {
  std::string text;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += 'x';
    const fmt::format_int digits(shape[i]);
    text.append(digits.data(), digits.size());
  }
  return text;
}

// Phase and epoch indices are machine words; 2^32 phases could not be held in memory, so the
// 32-bit step fields never lose anything.
void begin_step(StepWriter& out, uint32_t local_index, uint64_t phase, uint64_t epoch, ProfileStepKind kind,
                uint32_t operation, uint32_t kernel) {
  out.begin(local_index, static_cast<uint32_t>(phase), static_cast<uint32_t>(epoch), kind, operation, kernel);
}

// The one step a writer was given, as its record.
ProfileStep only_step(StepWriter&& out) { return std::move(out).take()[0]; }

// The command that an exchange phase feeds on the tile: the next phase's first command on the tile,
// else its first command anywhere; none when the next phase is missing or not a compute phase.
const CommandTexts* next_command(const ProfileScheduleIndex& schedule, uint16_t tile, uint64_t phase) {
  if (phase >= schedule.schedule().phases.size()) return nullptr;
  const Phase::Compute* next = schedule.compute_phase(phase + 1);
  if (next == nullptr || next->commands.empty()) return nullptr;
  const auto own = schedule.commands(phase + 1, tile);
  return &schedule.command_texts(phase + 1, own.empty() ? 0 : own.front());
}

bool kept_by_synchronization(std::string_view name) {
  return name == "active" || name == "next_kernel" || name == "next_role" || starts_with(name, "next_layer");
}

// What an exchange step tells of the command it feeds: its kernel, role and metadata but "label",
// named "next_" and the key; for its synchronization step only what kept_by_synchronization names.
void write_next_command(StepWriter& out, const CommandTexts& next, bool synchronization) {
  TextInterner& texts = out.texts();
  out.text(id(Word::next_kernel), next.operation);
  out.text(id(Word::next_role), next.role);
  for (profiling::CompactEntry entry : next.metadata) {
    if (entry.name == id(Word::label)) continue;
    entry.name = texts.next(entry.name);
    if (!synchronization || kept_by_synchronization(texts[entry.name])) out.entry(entry);
  }
}

void write_compute(StepWriter& out, uint32_t local_index, const LoweredComputeCommand& command,
                   const CommandTexts& texts) {
  const SpecializationKey& key = command.specialization();
  uint32_t label = texts.operation;
  if (texts.label)
    label = *texts.label;
  else if (!key.role.empty())
    label = out.texts()(key.operation + " (" + key.role + ")");
  begin_step(out, local_index, command.phase, 0, ProfileStepKind::Compute, label, texts.operation);
  out.text(id(Word::role), texts.role);
  out.text(id(Word::shape), texts.shape);
  out.decimal(id(Word::worker_count), texts.worker_count);
  out.decimal(id(Word::alignment), texts.alignment);
  out.decimal(id(Word::output_tensor), command.output().value);
  out.hex(id(Word::output_address), command.output_address);
  const std::size_t inputs = std::min(command.inputs().size(), command.input_addresses.size());
  for (std::size_t i = 0; i < inputs; ++i) {
    out.decimal(out.texts().indexed(IndexedName::input_tensor, i), command.inputs()[i].value);
    out.hex(out.texts().indexed(IndexedName::input_address, i), command.input_addresses[i]);
  }
  for (std::size_t i = 0; i < command.arguments().size(); ++i)
    out.decimal(out.texts().indexed(IndexedName::argument, i), command.arguments()[i]);
  for (const profiling::CompactEntry& entry : texts.metadata) out.entry(entry);
}

// A command of the index's schedule has its texts there (`cached`); any other gets its own.
void write_compute(StepWriter& out, uint32_t local_index, const LoweredComputeCommand& command,
                   const CommandTexts* cached) {
  if (cached != nullptr) return write_compute(out, local_index, command, *cached);
  std::vector<profiling::CompactEntry> entries;
  write_compute(out, local_index, command, command_texts(out.texts(), *command.command, entries));
}

void write_idle(StepWriter& out, const ProfileScheduleIndex& schedule, uint32_t local_index, OpId op,
                uint64_t phase) {
  const Phase::Compute* compute = schedule.compute_phase(phase);
  if (compute == nullptr || compute->commands.empty()) {
    begin_step(out, local_index, phase, 0, ProfileStepKind::Idle, out.texts()("idle compute op " + decimal(op.value)),
               id(Word::empty));
    out.text(id(Word::active), id(Word::false_text));
    return;
  }
  const SpecializationKey& key = compute->commands.front().specialization;
  const CommandTexts& first = schedule.command_texts(phase, 0);
  begin_step(out, local_index, phase, 0, ProfileStepKind::Idle,
             out.texts()("idle during " + key.operation + " (" + key.role + ")"), id(Word::empty));
  out.text(id(Word::active), id(Word::false_text));
  out.text(id(Word::scheduled_kernel), first.operation);
  out.text(id(Word::scheduled_role), first.role);
  out.text(id(Word::scheduled_shape), first.shape);
  for (const profiling::CompactEntry& entry : schedule.shared_metadata(phase)) out.entry(entry);
}

void write_phase_compute(StepWriter& out, const ProfileScheduleIndex& schedule, uint16_t tile, uint32_t local_index,
                         uint64_t phase) {
  const Phase::Compute* compute = schedule.compute_phase(phase);
  if (compute == nullptr) unreachable("expected a compute phase");
  const auto own = schedule.commands(phase, tile);
  if (own.empty()) return write_idle(out, schedule, local_index, compute->op, phase);

  const CommandTexts& first = schedule.command_texts(phase, own.front());
  begin_step(out, local_index, phase, 0, ProfileStepKind::Compute, first.label.value_or(first.operation),
             first.operation);
  out.text(id(Word::role), first.role);
  out.text(id(Word::shape), first.shape);
  out.decimal(id(Word::worker_count), first.worker_count);
  out.decimal(id(Word::active_commands), own.size());
  for (const profiling::CompactEntry& entry : first.metadata)
    if (entry.name != id(Word::label)) out.entry(entry);
}

// The exchange step; compacted, without the per-transfer entries (every other entry of an exchange
// step is one that compaction keeps).
void write_exchange(StepWriter& out, const ProfileScheduleIndex& schedule, uint16_t tile, uint32_t local_index,
                    uint64_t phase, uint64_t epoch, bool active, const CommandTexts* next, bool compact) {
  const Phase::Exchange* exchange = schedule.exchange_phase(phase);
  std::span<const uint32_t> sends, receives;
  if (exchange != nullptr) {
    sends = schedule.sends(phase, tile);
    receives = schedule.receives(phase, tile);
  }
  TextInterner& texts = out.texts();
  begin_step(out, local_index, phase, epoch, ProfileStepKind::Exchange,
             next != nullptr ? next->exchange_label : texts("exchange phase " + decimal(phase)), id(Word::empty));

  uint64_t send_bytes = 0;
  uint64_t receive_bytes = 0;
  for (uint32_t s : sends) send_bytes += exchange->transfers[s].bytes;
  for (uint32_t r : receives) receive_bytes += exchange->transfers[r].bytes;
  out.text(id(Word::active), id(active ? Word::true_text : Word::false_text));
  out.decimal(id(Word::send_count), sends.size());
  out.decimal(id(Word::receive_count), receives.size());
  out.decimal(id(Word::send_bytes), send_bytes);
  out.decimal(id(Word::receive_bytes), receive_bytes);
  if (!compact) {
    for (std::size_t i = 0; i < sends.size(); ++i) {
      const auto& transfer = exchange->transfers[sends[i]];
      out.transfer(texts.indexed(IndexedName::send, i), ValueForm::Send, transfer.tensor.value,
                   transfer.destination_tile, transfer.bytes);
    }
    for (std::size_t i = 0; i < receives.size(); ++i) {
      const auto& transfer = exchange->transfers[receives[i]];
      out.transfer(texts.indexed(IndexedName::receive, i), ValueForm::Receive, transfer.tensor.value,
                   transfer.source_tile, transfer.bytes);
    }
  }
  if (next != nullptr) write_next_command(out, *next, false);
}

// The wait before the exchange step of the same arguments: its label after "sync before ", and of its
// entries only those that kept_by_synchronization names.
void write_synchronization(StepWriter& out, uint32_t local_index, uint64_t phase, uint64_t epoch, bool active,
                           const CommandTexts* next) {
  TextInterner& texts = out.texts();
  begin_step(out, local_index, phase, epoch, ProfileStepKind::Synchronization,
             next != nullptr ? next->synchronization_label : texts("sync before exchange phase " + decimal(phase)),
             id(Word::empty));
  out.text(id(Word::active), id(active ? Word::true_text : Word::false_text));
  if (next != nullptr) write_next_command(out, *next, true);
}

// The synchronization and exchange steps of lowered exchange step `step_index`, numbered from
// `local_index`, and both of its flags.
void write_exchange_profile(StepWriter& out, const ProfileScheduleIndex& schedule, const LoweredTileProgram& program,
                            std::vector<ProfileBoundary>& boundaries, std::size_t step_index, uint32_t local_index,
                            bool compact) {
  const LoweredTileStep::Exchange* lowered =
      step_index < program.steps.size() ? program.steps[step_index].as_exchange() : nullptr;
  if (lowered == nullptr) unreachable("expected a lowered exchange step");
  const bool active = exchange_row_is_active(lowered->row);
  const CommandTexts* next = next_command(schedule, program.tile, lowered->phase);
  write_synchronization(out, local_index, lowered->phase, lowered->epoch, active, next);
  boundaries[step_index].after_sync = true;
  write_exchange(out, schedule, program.tile, local_index + 1, lowered->phase, lowered->epoch, active, next, compact);
  boundaries[step_index].after_step = true;
}

}  // namespace

CommandTexts command_texts(TextInterner& texts, const KernelCommand& command,
                           std::vector<profiling::CompactEntry>& entries) {
  // Commands of one schedule mostly share their operation, role and keys: each has its own place of
  // recurrence, so that most of them cost a comparison instead of a lookup.
  CommandTexts made;
  const SpecializationKey& key = command.specialization;
  made.operation = texts.recurring(0, key.operation);
  made.role = texts.recurring(1, key.role);
  made.shape = texts.recurring(2, shape_text(key.shape));
  made.worker_count = key.worker_count;
  made.alignment = key.alignment;
  const std::size_t first = entries.size();
  std::size_t place = 3;
  for (const auto& [name, value] : command.metadata) {
    const uint32_t key = texts.recurring(place++, name);
    if (key != id(Word::label)) {
      entries.push_back(profiling::compact_entry(texts, key, value));
      continue;
    }
    made.label = texts.once(value);
    entries.push_back(profiling::CompactEntry{key, *made.label, ValueForm::Text});
  }
  made.metadata = std::span(entries).subspan(first);
  return made;
}

namespace {

// Entries of the phase's first command, other than "label", that every command carries with the same
// value. Equal values have equal entries: a text is either always a number or always the same id.
std::vector<profiling::CompactEntry> shared_entries(std::span<const CommandTexts> commands) {
  const auto same = [](const profiling::CompactEntry& a, const profiling::CompactEntry& b) {
    return a.name == b.name && a.form == b.form && a.value == b.value;
  };
  std::vector<profiling::CompactEntry> shared;
  const std::span<const profiling::CompactEntry> first = commands.front().metadata;
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (first[i].name == id(Word::label)) continue;
    // Commands of one phase mostly have the same keys: the entry is looked for at its own place first.
    const bool everywhere = std::ranges::all_of(commands, [&](const CommandTexts& command) {
      const std::span<const profiling::CompactEntry> other = command.metadata;
      return (i < other.size() && same(other[i], first[i])) ||
             std::ranges::any_of(other, [&](const profiling::CompactEntry& o) { return same(o, first[i]); });
    });
    if (everywhere) shared.push_back(first[i]);
  }
  return shared;
}

}  // namespace

ProfileScheduleIndex::ProfileScheduleIndex(const Schedule& schedule)
    : schedule_(&schedule),
      commands_(profiling::PhaseTileIndex::commands(schedule)),
      sends_(profiling::PhaseTileIndex::sends(schedule)),
      receives_(profiling::PhaseTileIndex::receives(schedule)),
      shared_metadata_(schedule.phases.size()),
      command_base_(schedule.phases.size()) {
  // The entries are counted first, so that the commands' views of them never move.
  std::size_t commands = 0;
  std::size_t entries = 0;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    command_base_[p] = commands;
    if (const Phase::Compute* compute = schedule.phases[p].as_compute()) {
      commands += compute->commands.size();
      for (const KernelCommand& command : compute->commands) entries += command.metadata.size();
    }
  }
  command_texts_.reserve(commands);
  command_entries_.reserve(entries);
  // The exchange labels by (operation << 32 | role): few pairs serve many commands.
  std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>> exchange_labels;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const Phase::Compute* compute = schedule.phases[p].as_compute();
    if (compute == nullptr || compute->commands.empty()) continue;
    for (const KernelCommand& command : compute->commands) {
      CommandTexts made = ipu_runtime::command_texts(texts_, command, command_entries_);
      auto [labels, added] = exchange_labels.try_emplace(uint64_t{made.operation} << 32 | made.role);
      if (added) {
        const SpecializationKey& key = command.specialization;
        const std::string exchange = "exchange for " + key.operation + " (" + key.role + ")";
        labels->second = {texts_(exchange), texts_("sync before " + exchange)};
      }
      std::tie(made.exchange_label, made.synchronization_label) = labels->second;
      command_texts_.push_back(made);
    }
    shared_metadata_[p] = shared_entries(std::span(command_texts_).subspan(command_base_[p], compute->commands.size()));
  }
}

const Phase::Compute* ProfileScheduleIndex::compute_phase(uint64_t phase) const {
  return phase < schedule_->phases.size() ? schedule_->phases[phase].as_compute() : nullptr;
}

const Phase::Exchange* ProfileScheduleIndex::exchange_phase(uint64_t phase) const {
  return phase < schedule_->phases.size() ? schedule_->phases[phase].as_exchange() : nullptr;
}

std::span<const profiling::CompactEntry> ProfileScheduleIndex::shared_metadata(uint64_t phase) const {
  if (phase >= shared_metadata_.size()) return {};
  return shared_metadata_[phase];
}

const CommandTexts* ProfileScheduleIndex::command_texts(const LoweredComputeCommand& command) const {
  const Phase::Compute* compute = compute_phase(command.phase);
  if (compute == nullptr) return nullptr;
  const KernelCommand* first = compute->commands.data();
  const std::less<const KernelCommand*> before;
  if (before(command.command, first) || !before(command.command, first + compute->commands.size())) return nullptr;
  return &command_texts(command.phase, static_cast<std::size_t>(command.command - first));
}

ProfileStep compute_profile_step(uint32_t local_index, const LoweredComputeCommand& command) {
  TextInterner texts;
  StepWriter out(texts);
  write_compute(out, local_index, command, nullptr);
  return only_step(std::move(out));
}

ProfileStep phase_compute_profile_step(const ProfileScheduleIndex& schedule, uint16_t tile, uint32_t local_index,
                                       uint64_t phase) {
  StepWriter out(schedule.texts());
  write_phase_compute(out, schedule, tile, local_index, phase);
  return only_step(std::move(out));
}

ProfileStep idle_compute_profile_step(const ProfileScheduleIndex& schedule, uint32_t local_index, OpId op,
                                      uint64_t phase) {
  StepWriter out(schedule.texts());
  write_idle(out, schedule, local_index, op, phase);
  return only_step(std::move(out));
}

ProfileStep exchange_profile_step(const ProfileScheduleIndex& schedule, uint16_t tile, uint32_t local_index,
                                  uint64_t phase, uint64_t epoch, bool active) {
  StepWriter out(schedule.texts());
  write_exchange(out, schedule, tile, local_index, phase, epoch, active, next_command(schedule, tile, phase), false);
  return only_step(std::move(out));
}

ProfileStep synchronization_profile_step(const ProfileScheduleIndex& schedule, uint16_t tile, uint32_t local_index,
                                         uint64_t phase, uint64_t epoch, bool active) {
  StepWriter out(schedule.texts());
  write_synchronization(out, local_index, phase, epoch, active, next_command(schedule, tile, phase));
  return only_step(std::move(out));
}

void compact_exchange_profile(ProfileStep& step) {
  std::erase_if(step.metadata, [](const ProfileMetadata& entry) {
    const std::string& name = entry.name;
    return !(name == "active" || name == "send_count" || name == "receive_count" || name == "send_bytes" ||
             name == "receive_bytes" || starts_with(name, "next_"));
  });
}

void append_exchange_profile(const ProfileScheduleIndex& schedule, const LoweredTileProgram& program,
                             std::vector<ProfileStep>& steps, std::vector<ProfileBoundary>& boundaries,
                             std::size_t step_index, bool compact) {
  StepWriter out(schedule.texts());
  write_exchange_profile(out, schedule, program, boundaries, step_index, static_cast<uint32_t>(steps.size()), compact);
  for (ProfileStep step : std::move(out).take()) steps.push_back(std::move(step));
}

std::pair<ProfileSteps, std::vector<ProfileBoundary>> profile_steps(const ProfileScheduleIndex& schedule,
                                                                    const LoweredTileProgram& program,
                                                                    ProfileGranularity granularity) {
  StepWriter out(schedule.texts());
  std::vector<ProfileBoundary> boundaries(program.steps.size());
  const std::size_t n = program.steps.size();
  // Each step's local index is the number of steps before it, narrowed to 32 bits.
  const auto count = [&out] { return static_cast<uint32_t>(out.size()); };
  switch (granularity) {
    case ProfileGranularity::Graph: break;
    case ProfileGranularity::Step:
      for (std::size_t i = 0; i < n; ++i) {
        const LoweredTileStep& lowered = program.steps[i];
        if (lowered.as_exchange() != nullptr) {
          write_exchange_profile(out, schedule, program, boundaries, i, count(), false);
        } else if (const auto* compute = lowered.as_compute()) {
          const LoweredComputeCommand& command = *compute->command;
          write_compute(out, count(), command, schedule.command_texts(command));
          boundaries[i].after_step = true;
        } else {
          const auto* idle = lowered.as_idle_compute();
          write_idle(out, schedule, count(), idle->op, idle->phase);
          boundaries[i].after_step = true;
        }
      }
      break;
    case ProfileGranularity::Phase:
      for (std::size_t start = 0; start < n;) {
        const uint64_t phase = static_codegen::step_phase(program.steps[start]);
        std::size_t end = start + 1;
        while (end < n && static_codegen::step_phase(program.steps[end]) == phase) ++end;
        if (program.steps[start].as_exchange() == nullptr) {
          write_phase_compute(out, schedule, program.tile, count(), phase);
          boundaries[end - 1].after_step = true;
        } else {
          for (std::size_t j = start; j < end; ++j) {
            if (program.steps[j].as_exchange() == nullptr) unreachable("one phase lowered to mixed step kinds");
            write_exchange_profile(out, schedule, program, boundaries, j, count(), true);
          }
        }
        start = end;
      }
      break;
  }
  return {std::move(out).take(), std::move(boundaries)};
}

}  // namespace ipu_runtime
