// Exchange lowering: every exchange phase of a schedule becomes one epoch of timed rows, merged into one
// program per taking-part tile. Slots run one after another; all groups of a slot start together.

#include <ipu_compiler/lowering.hpp>

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <ipu_common/expected.hpp>
#include <ipu_common/log.hpp>
#include <ipu_common/text.hpp>
#include <ipu_exchange/program_builder.hpp>
#include <ipu_exchange/rows.hpp>
#include <ipu_exchange/topology.hpp>

#include "lowering/internal.hpp"

namespace ipu_compiler {
namespace lowering {
namespace {

using ipu_common::log::Level;
using ipu_exchange::ExchangeRow;

std::string rows_debug(std::span<const ExchangeRow> rows) {
  return ipu_common::debug_list(rows,
                                [](std::string& out, const ExchangeRow& row) { out += ipu_common::debug_list(row); });
}

// Built in one pass over the allocations: which staged copies may feed an exchange (admissions and
// retirements per phase index).
struct StagingIndex {
  std::vector<std::vector<Location>> additions;
  std::vector<std::vector<Location>> removals;
};

StagingIndex staging_index(const Schedule& schedule) {
  const uint64_t phase_count = schedule.phases.size();
  StagingIndex index{std::vector<std::vector<Location>>(phase_count + 1),
                     std::vector<std::vector<Location>>(phase_count + 1)};
  for (const Allocation& allocation : schedule.allocations) {
    const auto* staging = allocation.kind.as_exchange_staging();
    if (staging == nullptr) continue;
    const uint64_t after_fill =
        staging->phase == std::numeric_limits<uint64_t>::max() ? staging->phase : staging->phase + 1;
    const uint64_t available_from = std::max(allocation.live_from, after_fill);
    // live_until is exclusive here, although the schedule's lifetimes are inclusive: a copy whose last
    // phase is live_until may still be read by that phase's kernels, but it is not offered as the
    // source of an exchange in it. The narrower window can only refuse a forward, never read stale data.
    if (available_from >= allocation.live_until || available_from >= phase_count) continue;
    const Location location{allocation.tensor, allocation.tile};
    index.additions[available_from].push_back(location);
    if (allocation.live_until <= phase_count) index.removals[allocation.live_until].push_back(location);
  }
  return index;
}

// The staged copies valid at the phase being walked, with how many allocations keep each one valid.
class AvailableStaging {
 public:
  ipu_common::Result<void, CompileError> retire(const Location& location) {
    const auto it = counts_.find(location);
    if (it == counts_.end()) return std::unexpected(CompileError::graph("staging lifetime removal underflow"));
    if (--it->second == 0) {
      counts_.erase(it);
      set_.erase(location);
    }
    return {};
  }
  void admit(const Location& location) {
    ++counts_[location];
    set_.insert(location);
  }
  const LocationSet& set() const { return set_; }

 private:
  LocationSet set_;
  std::unordered_map<Location, uint32_t, LocationHash> counts_;
};

// Lowers one exchange phase whose slots are known; `available_before_phase` is the staging set as the
// phase found it. The lowered groups are kept only when `keep_groups` is set.
class PhaseLowering {
 public:
  PhaseLowering(const ipu_exchange::Topology& topology, const AllocationIndex& index,
                const LocationSet& available_before_phase, uint64_t phase, std::vector<uint32_t>& builder_of_tile,
                bool keep_groups)
      : topology_(topology),
        index_(index),
        available_before_phase_(available_before_phase),
        phase_(phase),
        builder_of_tile_(builder_of_tile),
        keep_groups_(keep_groups) {}

  ipu_common::Result<LoweredExchangeRows, CompileError> run(ExchangeSlots slots) {
    ExchangeCost cost;
    cost.launches = slots.empty() ? 0 : 1;
    std::vector<LoweredExchangeGroup> lowered;
    std::size_t group_count = 0;
    for (std::vector<PendingGroup>& slot : slots) {
      // Every later slot starts one cycle after the last event of all rows built so far.
      const uint32_t schedule_offset =
          horizon_ == 0 ? 0 : (horizon_ == std::numeric_limits<uint32_t>::max() ? horizon_ : horizon_ + 1);
      uint32_t slot_horizon = horizon_;
      for (PendingGroup& group : slot) {
        LoweredExchangeGroup built = IPU_TRY(lower_group(std::move(group), schedule_offset, slot_horizon));
        cost.payload_words += built.bytes / 4;
        ++group_count;
        if (keep_groups_) lowered.push_back(std::move(built));
      }
      horizon_ = slot_horizon;
    }
    cost.estimated_cycles = horizon_;

    // The per-tile table gives the builders in tile order, without sorting them.
    TileRows tile_rows;
    tile_rows.reserve(builders_.size());
    for (std::size_t tile = 0; !builders_.empty() && tile < builder_of_tile_.size(); ++tile) {
      uint32_t& slot = builder_of_tile_[tile];
      if (slot == no_builder) continue;
      tile_rows.emplace_back(static_cast<uint16_t>(tile), IPU_TRY(std::move(builders_[slot]).finish(horizon_)));
      slot = no_builder;  // the table serves the next phase
    }
    builders_.clear();
    IPU_LOG(Level::Debug, log_target, "composed exchange programs", ipu_common::log::field("horizon", horizon_),
            ipu_common::log::debug_field(
                "tile_rows", ipu_common::debug_map(tile_rows, [](std::string& out, uint16_t tile, const auto& words) {
                  fmt::format_to(std::back_inserter(out), "{}: {}", tile, ipu_common::debug_list(words));
                })));

    LoweredExchangeRows result{LoweredExchangePhase{phase_, {}, cost}, {}};
    if (group_count > 0) {
      result.phase.epochs.push_back(LoweredExchangeEpoch{std::move(lowered), {}, cost});
      result.tile_rows = std::move(tile_rows);
    }
    return result;
  }

  static constexpr uint32_t no_builder = std::numeric_limits<uint32_t>::max();

 private:
  ipu_exchange::PlanProgramBuilder& builder(uint16_t tile) {
    uint32_t& slot = builder_of_tile_[tile];
    if (slot == no_builder) {
      slot = static_cast<uint32_t>(builders_.size());
      builders_.emplace_back();
    }
    return builders_[slot];
  }

  ipu_common::Result<uint32_t, CompileError> source_address(const PendingGroup& group) const {
    const Allocation* same_phase_staging = nullptr;
    const Allocation* earlier_staging = nullptr;
    const Allocation* home = nullptr;
    for (const Allocation* allocation : index_.at(group.tensor, group.source)) {
      if (const auto* staging = allocation->kind.as_exchange_staging()) {
        if (staging->phase == phase_) {
          if (same_phase_staging == nullptr) same_phase_staging = allocation;
        } else if (staging->phase < phase_ && allocation->live_from <= phase_ && phase_ < allocation->live_until) {
          // Exclusive end, as for the staging set.
          if (earlier_staging == nullptr) earlier_staging = allocation;
        }
      } else if (home == nullptr) {
        home = allocation;
      }
    }
    // The same test as location_available, with the home lookup already done above.
    const bool held_before_phase =
        home != nullptr || available_before_phase_.contains(Location{group.tensor, group.source});
    const Allocation* chosen = nullptr;
    if (held_before_phase)
      chosen = earlier_staging ? earlier_staging : (home ? home : same_phase_staging);
    else  // delivered by an earlier slot of this phase
      chosen = same_phase_staging ? same_phase_staging : (earlier_staging ? earlier_staging : home);
    if (chosen == nullptr)
      return std::unexpected(CompileError::memory(
          fmt::format("missing source allocation for tensor {} on tile {}", group.tensor.value, group.source)));
    return chosen->address;
  }

  // For each destination, the address of the location's first staging allocation filled by this phase.
  ipu_common::Result<std::vector<uint32_t>, CompileError> destination_addresses(const PendingGroup& group) const {
    std::vector<uint32_t> addresses;
    addresses.reserve(group.destinations.size());
    for (const uint16_t tile : group.destinations) {
      const auto allocations = index_.at(group.tensor, tile);
      const auto filled = std::find_if(allocations.begin(), allocations.end(), [&](const Allocation* a) {
        const auto* staging = a->kind.as_exchange_staging();
        return staging != nullptr && staging->phase == phase_;
      });
      if (filled == allocations.end())
        return std::unexpected(CompileError::memory(
            fmt::format("missing staging allocation for tensor {} on tile {}", group.tensor.value, tile)));
      addresses.push_back((*filled)->address);
    }
    return addresses;
  }

  ipu_common::Result<LoweredExchangeGroup, CompileError> lower_group(PendingGroup group, uint32_t schedule_offset,
                                                                uint32_t& slot_horizon) {
    if (group.bytes == 0 || group.bytes % 4 != 0)
      return std::unexpected(
          CompileError::graph(fmt::format("tensor {} exchange size is not whole words", group.tensor.value)));
    const uint32_t words = group.bytes / 4;
    const uint32_t source_address = IPU_TRY(this->source_address(group));
    const std::vector<uint32_t> destination_addresses = IPU_TRY(this->destination_addresses(group));

    ExchangeRow sender{};
    std::vector<ExchangeRow> receivers;
    if (group.destinations.size() == 1 && schedule_offset == 0) {
      const ipu_exchange::Plan plan = IPU_TRY(topology_.point_to_point(group.source, group.destinations[0], words));
      const uint16_t source_physical = IPU_TRY(topology_.physical(group.source));
      receivers.push_back(IPU_TRY(ipu_exchange::finalize_point_receiver(plan.receiver, source_physical)));
      sender = plan.sender;
    } else {
      ipu_exchange::MulticastPlan plan = IPU_TRY(topology_.multicast(group.source, group.destinations, words, 0));
      IPU_TRY(ipu_exchange::offset_plan(plan.sender, schedule_offset));
      for (ExchangeRow& row : plan.receivers) IPU_TRY(ipu_exchange::offset_plan(row, schedule_offset));
      sender = plan.sender;
      receivers = std::move(plan.receivers);
    }
    IPU_TRY(ipu_exchange::patch_sender_address(sender, source_address));
    for (std::size_t i = 0; i < receivers.size(); ++i)
      IPU_TRY(ipu_exchange::patch_receiver_address(receivers[i], destination_addresses[i]));

    IPU_LOG(Level::Debug, log_target, "lowered multicast rows", ipu_common::log::field("source", group.source),
            ipu_common::log::debug_field("destinations", ipu_common::debug_list(group.destinations)),
            ipu_common::log::debug_field("destination_addresses", ipu_common::debug_list(destination_addresses)),
            ipu_common::log::debug_field("sender", ipu_common::debug_list(sender)),
            ipu_common::log::debug_field("receivers", rows_debug(receivers)));

    // A builder's program ends where the row just appended to it ends, so the builders give each row's
    // end without its words being summed again.
    ipu_exchange::PlanProgramBuilder& source_builder = builder(group.source);
    IPU_TRY(source_builder.append_scheduled_row(sender));
    uint32_t end = source_builder.event_cycles();
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      ipu_exchange::PlanProgramBuilder& destination_builder = builder(group.destinations[i]);
      IPU_TRY(destination_builder.append_scheduled_row(receivers[i]));
      end = std::max(end, destination_builder.event_cycles());
    }
    slot_horizon = std::max(slot_horizon, end);

    return LoweredExchangeGroup{group.source,        std::move(group.destinations), group.tensor,
                                group.bytes,         ExchangeAddressing::Absolute,  sender,
                                std::move(receivers)};
  }

  const ipu_exchange::Topology& topology_;
  const AllocationIndex& index_;
  const LocationSet& available_before_phase_;
  uint64_t phase_;
  std::vector<uint32_t>& builder_of_tile_;
  bool keep_groups_;
  std::vector<ipu_exchange::PlanProgramBuilder> builders_;  // in order of first use; see builder_of_tile_
  uint32_t horizon_ = 0;
};

}  // namespace

ipu_common::Result<std::vector<LoweredExchangeRows>, CompileError> lower_exchange_rows(
    const Schedule& schedule, const ipu_exchange::Topology& topology, const AllocationIndex& index, bool keep_groups) {
  if (topology.tile_count() < schedule.tile_count)
    return std::unexpected(CompileError::graph("exchange topology has too few tiles"));

  const StagingIndex staging = staging_index(schedule);
  AvailableStaging available;
  std::vector<uint32_t> builder_of_tile(schedule.tile_count, PhaseLowering::no_builder);
  std::vector<LoweredExchangeRows> lowered;
  uint64_t launches = 0;
  for (uint64_t p = 0; p < schedule.phases.size(); ++p) {
    // Retirements first, so a copy replaced by another at the same phase stays available.
    for (const Location& location : staging.removals[p]) IPU_TRY(available.retire(location));
    for (const Location& location : staging.additions[p]) available.admit(location);
    const auto* exchange = schedule.phases[p].as_exchange();
    if (exchange == nullptr) continue;

    ExchangeSlots slots = IPU_TRY(exchange_slots(p, exchange->transfers, schedule.tile_count, available.set(), index));
    // The staging set does not change while the phase is lowered, so it serves as the phase's snapshot.
    PhaseLowering phase(topology, index, available.set(), p, builder_of_tile, keep_groups);
    LoweredExchangeRows result = IPU_TRY(phase.run(std::move(slots)));
    launches += result.phase.cost.launches;
    lowered.push_back(std::move(result));
  }
  IPU_LOG(Level::Info, log_target, "lowered exchange schedule", ipu_common::log::field("phases", lowered.size()),
          ipu_common::log::field("launches", launches));
  return lowered;
}

}  // namespace lowering

ipu_common::Result<std::vector<LoweredExchangePhase>, CompileError> Schedule::lower_exchanges(
    const ipu_exchange::Topology& topology) const {
  const AllocationIndex index(allocations);
  std::vector<lowering::LoweredExchangeRows> lowered =
      IPU_TRY(lowering::lower_exchange_rows(*this, topology, index, /*keep_groups=*/true));
  std::vector<LoweredExchangePhase> phases;
  phases.reserve(lowered.size());
  for (lowering::LoweredExchangeRows& rows : lowered) {
    if (!rows.phase.epochs.empty())
      rows.phase.epochs.front().tile_rows.insert(std::make_move_iterator(rows.tile_rows.begin()),
                                                 std::make_move_iterator(rows.tile_rows.end()));
    phases.push_back(std::move(rows.phase));
  }
  return phases;
}

}  // namespace ipu_compiler
