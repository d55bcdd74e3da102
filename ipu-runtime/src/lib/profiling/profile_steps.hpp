#pragma once
// Which profile steps one tile's lowered program has at a granularity, and after which lowered steps
// a cycle sample is taken. Sample k + 1 closes step k: one tile's set flags, in program order with
// after_sync before after_step, are exactly as many as its steps.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ipu_compiler/lowering.hpp"
#include "ipu_compiler/schedule.hpp"
#include "ipu_package/profile.hpp"
#include "ipu_runtime/profiling.hpp"
#include "lib/profiling/compact_steps.hpp"
#include "lib/profiling/phase_tile_index.hpp"
#include "lib/profiling/profile_dictionary.hpp"

namespace ipu_runtime {

// Whether a sample follows a lowered step's synchronization, and whether one follows the step.
struct ProfileBoundary {
  bool after_sync = false;
  bool after_step = false;
  friend bool operator==(const ProfileBoundary&, const ProfileBoundary&) = default;
};

// The texts that steps take from one command, each interned once.
struct CommandTexts {
  // Of the specialization.
  uint32_t operation = 0;
  uint32_t role = 0;
  uint32_t shape = 0;  // the dimensions in decimal joined by "x"
  uint8_t worker_count = 0;
  uint32_t alignment = 0;
  std::optional<uint32_t> label;                     // its "label" entry
  std::span<const profiling::CompactEntry> metadata;  // in key order
  // "exchange for " operation " (" role ")", and the same after "sync before "; made by the index only.
  uint32_t exchange_label = 0;
  uint32_t synchronization_label = 0;
};

// The command's texts, its metadata appended to `entries` (which must not move while they are used).
CommandTexts command_texts(profiling::TextInterner& texts, const ipu_compiler::KernelCommand& command,
                           std::vector<profiling::CompactEntry>& entries);

// A schedule with the per-phase, per-tile lookups that building every tile's steps needs, built once
// so that the steps of all tiles cost about one pass over the schedule, with the texts of every
// command and the dictionary that the steps built with it share. Borrows the schedule, which must
// outlive it unchanged.
class ProfileScheduleIndex {
 public:
  explicit ProfileScheduleIndex(const ipu_compiler::Schedule& schedule);
  explicit ProfileScheduleIndex(ipu_compiler::Schedule&&) = delete;
  // The commands' texts view entries that the index holds.
  ProfileScheduleIndex(const ProfileScheduleIndex&) = delete;
  ProfileScheduleIndex& operator=(const ProfileScheduleIndex&) = delete;

  const ipu_compiler::Schedule& schedule() const { return *schedule_; }
  // The phase when it exists and is of that kind, else null.
  const ipu_compiler::Phase::Compute* compute_phase(uint64_t phase) const;
  const ipu_compiler::Phase::Exchange* exchange_phase(uint64_t phase) const;
  // Positions of a compute phase's commands on the tile, in command order.
  std::span<const uint32_t> commands(uint64_t phase, uint16_t tile) const { return commands_.find(phase, tile); }
  // Positions of an exchange phase's transfers from / to the tile, in transfer order.
  std::span<const uint32_t> sends(uint64_t phase, uint16_t tile) const { return sends_.find(phase, tile); }
  std::span<const uint32_t> receives(uint64_t phase, uint16_t tile) const { return receives_.find(phase, tile); }
  // Entries of the compute phase's first command's metadata, other than "label", that every command
  // of the phase carries with the same value, in key order; empty for other phases.
  std::span<const profiling::CompactEntry> shared_metadata(uint64_t phase) const;

  // Steps intern their texts here; the lookups above never change.
  profiling::TextInterner& texts() const { return texts_; }
  // The texts of the command at `position` of compute phase `phase`.
  const CommandTexts& command_texts(uint64_t phase, std::size_t position) const {
    return command_texts_[command_base_[phase] + position];
  }
  // The same for a lowered command of this schedule; null for a command that lives elsewhere.
  const CommandTexts* command_texts(const ipu_compiler::LoweredComputeCommand& command) const;

 private:
  const ipu_compiler::Schedule* schedule_;
  profiling::PhaseTileIndex commands_;
  profiling::PhaseTileIndex sends_;
  profiling::PhaseTileIndex receives_;
  mutable profiling::TextInterner texts_;
  std::vector<std::vector<profiling::CompactEntry>> shared_metadata_;  // by phase
  std::vector<std::size_t> command_base_;      // by phase: the number of commands in earlier phases
  std::vector<profiling::CompactEntry> command_entries_;
  std::vector<CommandTexts> command_texts_;    // by command_base_ + position
};

// A name and a value in its plain display form: text unchanged, bool "true"/"false", integers in
// decimal (an unsigned 8-bit value too, not as a character).
template <class T>
ipu_package::ProfileMetadata profile_metadata(std::string name, const T& value) {
  if constexpr (std::same_as<T, bool>) {
    return {std::move(name), value ? "true" : "false"};
  } else if constexpr (std::integral<T>) {
    if constexpr (std::is_signed_v<T>)
      return {std::move(name), fmt::format_int(static_cast<int64_t>(value)).str()};
    else
      return {std::move(name), fmt::format_int(static_cast<uint64_t>(value)).str()};
  } else {
    return {std::move(name), std::string(std::string_view(value))};
  }
}

// One lowered compute command as its own step.
ipu_package::ProfileStep compute_profile_step(uint32_t local_index, const ipu_compiler::LoweredComputeCommand& command);
// All of one tile's commands in a compute phase as one step (idle when the tile has none). A phase
// that is not a compute phase stops the program: the lowering never asks for one.
ipu_package::ProfileStep phase_compute_profile_step(const ProfileScheduleIndex& schedule, uint16_t tile,
                                                    uint32_t local_index, uint64_t phase);
// A tile without a command in a compute phase.
ipu_package::ProfileStep idle_compute_profile_step(const ProfileScheduleIndex& schedule, uint32_t local_index,
                                                   ipu_compiler::OpId op, uint64_t phase);
// One tile's part of an exchange epoch, with its sends, receives and the command it feeds.
ipu_package::ProfileStep exchange_profile_step(const ProfileScheduleIndex& schedule, uint16_t tile,
                                               uint32_t local_index, uint64_t phase, uint64_t epoch, bool active);
// The wait before that exchange.
ipu_package::ProfileStep synchronization_profile_step(const ProfileScheduleIndex& schedule, uint16_t tile,
                                                      uint32_t local_index, uint64_t phase, uint64_t epoch,
                                                      bool active);
// Drops the per-transfer entries of an exchange step.
void compact_exchange_profile(ipu_package::ProfileStep& step);
// Appends the synchronization and exchange steps of lowered exchange step `step_index` and sets both
// of its flags. Any other kind of step stops the program.
void append_exchange_profile(const ProfileScheduleIndex& schedule, const ipu_compiler::LoweredTileProgram& program,
                             std::vector<ipu_package::ProfileStep>& steps, std::vector<ProfileBoundary>& boundaries,
                             std::size_t step_index, bool compact);

// The tile's steps and one boundary per lowered step. In Graph granularity there are no steps and no
// flags (profiled packaging adds the single whole-program step itself). The steps share the index's
// text table.
std::pair<ProfileSteps, std::vector<ProfileBoundary>> profile_steps(const ProfileScheduleIndex& schedule,
                                                                    const ipu_compiler::LoweredTileProgram& program,
                                                                    ProfileGranularity granularity);

}  // namespace ipu_runtime
