#pragma once
// Lowering a schedule towards tile code: each exchange phase becomes timed per-tile exchange programs
// (Schedule::lower_exchanges), and the whole schedule one step list per tile
// (Schedule::lower_tile_programs). The slot steps that order one exchange phase's transfers are public
// so that their rules can be checked on their own.

#include <cstddef>
#include <cstdint>
#include <expected>

#include <ipu_common/expected.hpp>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <unordered_set>
#include <variant>
#include <vector>

#include <ipu_compiler/error.hpp>
#include <ipu_compiler/schedule.hpp>
#include <ipu_exchange/rows.hpp>

namespace ipu_compiler {

// ---- exchange lowering results ----

struct ExchangeCost {
  uint32_t launches = 0;          // 1 when the phase moves any data
  uint64_t estimated_cycles = 0;  // the phase's horizon
  uint64_t payload_words = 0;     // each group's words once, however many destinations it has

  friend bool operator==(const ExchangeCost&, const ExchangeCost&) = default;
};

enum class ExchangeAddressing : uint8_t { Relative = 0, Absolute = 1 };

// One sender feeding one or more receivers, with its finished (offset and address-patched) rows.
struct LoweredExchangeGroup {
  uint16_t source_tile = 0;
  std::vector<uint16_t> destination_tiles;  // ascending, no repeats
  TensorId tensor;
  uint32_t bytes = 0;
  ExchangeAddressing addressing = ExchangeAddressing::Absolute;
  ipu_exchange::ExchangeRow sender{};
  std::vector<ipu_exchange::ExchangeRow> receivers;  // receivers[i] runs on destination_tiles[i]

  friend bool operator==(const LoweredExchangeGroup&, const LoweredExchangeGroup&) = default;
};

struct LoweredExchangeEpoch {
  std::vector<LoweredExchangeGroup> groups;  // slot by slot, each slot in group order
  // The phase program of every tile that sends or receives, and of no other tile.
  std::map<uint16_t, std::vector<uint32_t>> tile_rows;
  ExchangeCost cost;

  friend bool operator==(const LoweredExchangeEpoch&, const LoweredExchangeEpoch&) = default;
};

struct LoweredExchangePhase {
  uint64_t phase = 0;                        // index into Schedule::phases
  std::vector<LoweredExchangeEpoch> epochs;  // none without transfers, else exactly one
  ExchangeCost cost;

  friend bool operator==(const LoweredExchangePhase&, const LoweredExchangePhase&) = default;
};

// ---- slot steps of one exchange phase ----

// One copy of a tensor: the tensor on a logical tile.
struct Location {
  TensorId tensor;
  uint16_t tile = 0;

  friend bool operator==(const Location&, const Location&) = default;
};

struct LocationHash {
  std::size_t operator()(const Location& l) const noexcept {
    return std::hash<uint64_t>{}(l.tensor.value * 0x9E3779B97F4A7C15ull ^ l.tile);
  }
};

using LocationSet = std::unordered_set<Location, LocationHash>;

// Transfers of one source tile, tensor and byte count, travelling together.
struct PendingGroup {
  uint16_t source = 0;
  TensorId tensor;
  uint32_t bytes = 0;
  std::vector<uint16_t> destinations;  // ascending, no repeats

  friend bool operator==(const PendingGroup&, const PendingGroup&) = default;
};

// Slots in execution order; the groups of one slot run at the same time and share no tile.
using ExchangeSlots = std::vector<std::vector<PendingGroup>>;

// Checks one phase's transfers in list order, the first offender deciding: a transfer to its own tile
// or of 0 bytes, a tile at or above `tile_count`, then a second transfer of one tensor to one tile.
ipu_common::Result<void, CompileError> validate_transfers(std::span<const Transfer> transfers, uint16_t tile_count);

// True when the two groups would use a tile in common.
bool exchange_groups_conflict(uint16_t left_source, std::span<const uint16_t> left_destinations, uint16_t right_source,
                              std::span<const uint16_t> right_destinations);

// True when `set` holds the location or the tile holds a Home allocation of the tensor.
bool location_available(const LocationSet& set, const AllocationIndex& index, TensorId tensor, uint16_t tile);

// Transfers gathered by (source, tensor, bytes) in order of first appearance.
std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers);

// The whole ordering of exchange phase `phase`: validation, grouping, colouring into slots and the
// order in which the slots deliver what later slots forward. `staged` holds the locations with a valid
// staged copy when the phase begins.
ipu_common::Result<ExchangeSlots, CompileError> exchange_slots(uint64_t phase, std::span<const Transfer> transfers,
                                                          uint16_t tile_count, const LocationSet& staged,
                                                          const AllocationIndex& index);

// ---- tile programs ----

// A kernel command with its operand addresses resolved. It refers to the schedule's command instead
// of copying it, and its input addresses to the block that holds its compute phase's lowered commands:
// a lowered program is valid only while the schedule it was lowered from lives unchanged (which is why
// a temporary schedule cannot be lowered), and the step that holds the command keeps the block alive.
// The command's own fields are read through the accessors named after them.
struct LoweredComputeCommand {
  OpId op;
  uint64_t phase = 0;
  const KernelCommand* command = nullptr;  // in the lowered schedule; never null in a lowered program
  uint32_t output_address = 0;
  std::span<const uint32_t> input_addresses;  // one per input, in input order

  TensorId output() const { return command->output; }
  const std::vector<TensorId>& inputs() const { return command->inputs; }
  const std::vector<uint32_t>& arguments() const { return command->arguments; }
  const SpecializationKey& specialization() const { return command->specialization; }
  const CommandMetadata& metadata() const { return command->metadata; }

  // Compares what the command holds, not where it lives; the command's tile is not part of it.
  friend bool operator==(const LoweredComputeCommand& a, const LoweredComputeCommand& b);
};

// Immutable words shared between steps (and, for the inactive row, between tiles).
using SharedRow = std::shared_ptr<const std::vector<uint32_t>>;

// Nine words run by a tile with no part in an exchange epoch; the first word marks it inactive.
inline constexpr uint32_t inactive_row_words[9] = {0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};

struct LoweredTileStep {
  struct Exchange {
    uint64_t phase = 0;
    uint64_t epoch = 0;
    SharedRow row;
  };
  struct Compute {
    // Held apart so that steps stay small; never null. Lowering keeps a compute phase's commands in one
    // block, which every step of the phase shares.
    std::shared_ptr<const LoweredComputeCommand> command;
  };
  struct IdleCompute {
    OpId op;
    uint64_t phase = 0;
  };

  std::variant<Exchange, Compute, IdleCompute> value;

  const Exchange* as_exchange() const { return std::get_if<Exchange>(&value); }
  const Compute* as_compute() const { return std::get_if<Compute>(&value); }
  const IdleCompute* as_idle_compute() const { return std::get_if<IdleCompute>(&value); }

  // Compares the words and commands, not which objects hold them.
  friend bool operator==(const LoweredTileStep& a, const LoweredTileStep& b);
};

struct LoweredTileProgram {
  uint16_t tile = 0;
  std::vector<LoweredTileStep> steps;  // in phase order

  friend bool operator==(const LoweredTileProgram&, const LoweredTileProgram&) = default;
};

}  // namespace ipu_compiler
