#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ipu_common/expected.hpp"
#include "ipu_common/tile_memory.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/profiling.hpp"

namespace ipu_runtime {

using ipu_compiler::Allocation;
using ipu_compiler::KernelCommand;
using ipu_compiler::Phase;
using ipu_compiler::Schedule;
using ipu_package::MemoryProfile;
using ipu_package::MemoryRegion;
using ipu_package::MemoryRegionView;
using ipu_package::TileMemory;

namespace {

constexpr uint32_t saturated = std::numeric_limits<uint32_t>::max();
constexpr std::string_view home_category = "home";
constexpr std::string_view staging_category = "exchange_staging";

uint32_t saturating_end(uint32_t start, uint64_t size) {
  const uint64_t end = uint64_t{start} + std::min<uint64_t>(size, saturated);
  return static_cast<uint32_t>(std::min<uint64_t>(end, saturated));
}

void append_number(std::string& out, uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// The binding slices on one physical tile, sorted by (start, end), with the running maximum of the
// ends in that order: walking back from the last slice that starts below an allocation's end can
// stop as soon as no earlier slice reaches the allocation.
struct TileIntervals {
  struct Interval {
    uint32_t start = 0;
    uint32_t end = 0;
    const std::string* name = nullptr;
  };
  std::vector<Interval> intervals;
  std::vector<uint32_t> max_end;

  void finish() {
    std::stable_sort(intervals.begin(), intervals.end(), [](const Interval& a, const Interval& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    max_end.reserve(intervals.size());
    uint32_t running = 0;
    for (const Interval& interval : intervals) max_end.push_back(running = std::max(running, interval.end));
  }

  // Names of the bindings whose slices overlap [address, end), without repeats, in byte order, into
  // `names` (cleared first).
  void overlapping(uint32_t address, uint32_t end, std::vector<const std::string*>& names) const {
    names.clear();
    const auto first_after = std::partition_point(intervals.begin(), intervals.end(),
                                                  [end](const Interval& interval) { return interval.start < end; });
    for (auto k = static_cast<std::size_t>(first_after - intervals.begin()); k > 0; --k) {
      if (address >= max_end[k - 1]) break;
      const Interval& interval = intervals[k - 1];
      if (address < interval.end &&
          std::none_of(names.begin(), names.end(), [&](const std::string* name) { return *name == *interval.name; }))
        names.push_back(interval.name);
    }
    std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  }
};

std::string_view command_label(const KernelCommand& command) {
  if (auto label = command.metadata.get("label")) return *label;
  return command.specialization.operation;
}

// The commands of every compute phase grouped by tile; each tile's in phase order and, within a
// phase, in command order. Gathered in one pass over the phases, so that looking up a tile's writers
// and readers does not chase every command from every allocation. Tiles past the schedule's tile
// count have no profile and are left out.
class TileCommands {
 public:
  struct Entry {
    const KernelCommand* command = nullptr;
    std::string_view label;
  };
  // One tensor a command writes or (in phase `phase`) reads; `position` is the command's among its tile's.
  struct Use {
    uint64_t phase = 0;
    uint64_t tensor = 0;
    std::size_t position = 0;
    auto key() const { return std::tie(phase, tensor, position); }
  };

  explicit TileCommands(const Schedule& schedule)
      : starts_(std::size_t{schedule.tile_count} + 1, 0), input_starts_(std::size_t{schedule.tile_count} + 1, 0) {
    const auto each = [&schedule](auto&& visit) {
      for (std::size_t p = 0; p < schedule.phases.size(); ++p)
        if (const auto* compute = schedule.phases[p].as_compute())
          for (const KernelCommand& command : compute->commands)
            if (command.tile < schedule.tile_count) visit(p, command);
    };
    each([&](std::size_t, const KernelCommand& command) {
      ++starts_[command.tile + 1];
      input_starts_[command.tile + 1] += command.inputs.size();
    });
    for (std::size_t t = 0; t + 1 < starts_.size(); ++t) {
      starts_[t + 1] += starts_[t];
      input_starts_[t + 1] += input_starts_[t];
    }
    entries_.resize(starts_.back());
    writes_.resize(starts_.back());
    reads_.resize(input_starts_.back());
    std::vector<std::size_t> next(starts_.begin(), starts_.end() - 1);
    std::vector<std::size_t> next_input(input_starts_.begin(), input_starts_.end() - 1);
    each([&](std::size_t p, const KernelCommand& command) {
      const std::size_t at = next[command.tile]++;
      const std::size_t position = at - starts_[command.tile];
      entries_[at] = Entry{&command, command_label(command)};
      writes_[at] = Use{0, command.output.value, position};
      for (const ipu_compiler::TensorId input : command.inputs)
        reads_[next_input[command.tile]++] = Use{p, input.value, position};
    });
    // Each tile's uses in key order: the first of equal (phase, tensor) pairs is the first command.
    const auto by_key = [](const Use& a, const Use& b) { return a.key() < b.key(); };
    for (std::size_t t = 0; t + 1 < starts_.size(); ++t) {
      std::sort(writes_.begin() + static_cast<std::ptrdiff_t>(starts_[t]),
                writes_.begin() + static_cast<std::ptrdiff_t>(starts_[t + 1]), by_key);
      std::sort(reads_.begin() + static_cast<std::ptrdiff_t>(input_starts_[t]),
                reads_.begin() + static_cast<std::ptrdiff_t>(input_starts_[t + 1]), by_key);
    }
  }

  std::span<const Entry> on(uint32_t tile) const { return slice(entries_, starts_, tile); }
  // Position of the first command on the tile that writes `tensor`, in any phase.
  std::optional<std::size_t> writer(uint32_t tile, uint64_t tensor) const {
    return first(slice(writes_, starts_, tile), Use{0, tensor, 0});
  }
  // Position of the first command on the tile that reads `tensor` in phase `phase`.
  std::optional<std::size_t> reader(uint32_t tile, uint64_t phase, uint64_t tensor) const {
    return first(slice(reads_, input_starts_, tile), Use{phase, tensor, 0});
  }

 private:
  template <class T>
  static std::span<const T> slice(const std::vector<T>& all, const std::vector<std::size_t>& starts, uint32_t tile) {
    return std::span<const T>(all).subspan(starts[tile], starts[tile + 1] - starts[tile]);
  }
  static std::optional<std::size_t> first(std::span<const Use> uses, const Use& probe) {
    const auto it = std::lower_bound(uses.begin(), uses.end(), probe,
                                     [](const Use& a, const Use& b) { return a.key() < b.key(); });
    if (it == uses.end() || it->phase != probe.phase || it->tensor != probe.tensor) return std::nullopt;
    return it->position;
  }

  std::vector<std::size_t> starts_;
  std::vector<std::size_t> input_starts_;
  std::vector<Entry> entries_;
  std::vector<Use> writes_;  // phase left 0: any phase's write counts
  std::vector<Use> reads_;
};

// The profile's regions, made one logical tile at a time into buffers reused from tile to tile, so
// that neither building a MemoryProfile nor writing the file straight away costs an allocation per
// region. Everything that can fail is checked when it is made.
class ProfileTiles {
 public:
  static Result<ProfileTiles> create(const ExecutableGraph& graph) {
    const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
    const Schedule& schedule = graph.schedule;

    // Slices by physical tile. A slice on a tile the device does not have would otherwise be lost from
    // every region's name (or index past the lists), so it is refused, naming the binding and the tile.
    std::vector<TileIntervals> by_physical(topology.tile_count());
    for (const auto* bindings : {&graph.host_inputs, &graph.host_outputs, &graph.outputs})
      for (const ipu_package::Binding& binding : *bindings)
        for (const ipu_package::RegionSlice& slice : binding.slices) {
          if (slice.tile >= by_physical.size())
            return fail(fmt::format("binding {} has a slice on physical tile {} outside the topology", binding.name,
                                    slice.tile));
          by_physical[slice.tile].intervals.push_back(
              {slice.tile_address, saturating_end(slice.tile_address, slice.size), &binding.name});
        }
    for (TileIntervals& tile : by_physical) tile.finish();

    std::vector<uint16_t> physical;
    physical.reserve(schedule.tile_count);
    for (uint32_t t = 0; t < schedule.tile_count; ++t)
      physical.push_back(IPU_TRY(topology.physical(static_cast<uint16_t>(t))));

    return ProfileTiles(schedule, std::move(by_physical), std::move(physical));
  }

  uint32_t count() const { return static_cast<uint32_t>(physical_.size()); }
  uint16_t physical(uint32_t tile) const { return physical_[tile]; }

  // The regions of logical tile `tile`, ordered by address, then lifetime, then allocation order.
  // The views stay valid until the next call.
  std::span<const MemoryRegionView> regions(uint32_t tile) {
    const std::span<const Allocation> allocations =
        std::span<const Allocation>(by_tile_).subspan(tile_starts_[tile], tile_starts_[tile + 1] - tile_starts_[tile]);
    order_.clear();
    for (std::size_t k = 0; k < allocations.size(); ++k)
      order_.push_back(Order{allocations[k].address, k, allocations[k].live_from, allocations[k].live_until});
    std::sort(order_.begin(), order_.end(), [](const Order& a, const Order& b) {
      if (a.address != b.address) return a.address < b.address;
      if (a.live_from != b.live_from) return a.live_from < b.live_from;
      if (a.live_until != b.live_until) return a.live_until < b.live_until;
      return a.index < b.index;
    });

    reader_names_.assign(commands_.on(tile).size(), Span{});

    names_.clear();
    spans_.clear();
    for (const Order& order : order_) spans_.push_back(name(allocations[order.index], tile));

    // The texts are all in place now, so the views cannot be left behind by a growing buffer.
    views_.clear();
    const std::string_view names = names_;
    for (std::size_t r = 0; r < order_.size(); ++r) {
      const Allocation& allocation = allocations[order_[r].index];
      views_.push_back(MemoryRegionView{allocation.address, allocation.size,
                                        allocation.kind.is_home() ? home_category : staging_category,
                                        names.substr(spans_[r].offset, spans_[r].size), allocation.tensor.value,
                                        allocation.live_from, allocation.live_until});
    }
    return views_;
  }

 private:
  struct Order {
    uint32_t address;
    std::size_t index;  // among the tile's allocations
    uint64_t live_from;
    uint64_t live_until;
  };
  // A name in names_.
  struct Span {
    std::size_t offset = 0;
    std::size_t size = std::string::npos;  // npos: not made yet
  };

  ProfileTiles(const Schedule& schedule, std::vector<TileIntervals> by_physical, std::vector<uint16_t> physical)
      : schedule_(&schedule),
        by_physical_(std::move(by_physical)),
        physical_(std::move(physical)),
        commands_(schedule),
        tile_starts_(std::size_t{schedule.tile_count} + 1, 0) {
    // The allocations grouped by logical tile, in allocation order: copied in one pass, since the
    // schedule interleaves the tiles and reading one tile's allocations in place would miss the cache
    // on nearly every one.
    for (const Allocation& allocation : schedule.allocations)
      if (allocation.tile < schedule.tile_count) ++tile_starts_[allocation.tile + 1];
    for (std::size_t t = 0; t < schedule.tile_count; ++t) tile_starts_[t + 1] += tile_starts_[t];
    by_tile_.resize(tile_starts_.back());
    std::vector<std::size_t> next(tile_starts_.begin(), tile_starts_.end() - 1);
    for (const Allocation& allocation : schedule.allocations)
      if (allocation.tile < schedule.tile_count) by_tile_[next[allocation.tile]++] = allocation;
  }

  Span finish(std::size_t offset) const { return Span{offset, names_.size() - offset}; }

  // Name of one allocation on `tile`: the bindings over it, else what writes it, else what reads it
  // next, else its tensor and kind.
  Span name(const Allocation& allocation, uint32_t tile) {
    const std::size_t offset = names_.size();
    const uint16_t physical = physical_[tile];
    if (physical < by_physical_.size()) {
      by_physical_[physical].overlapping(allocation.address, saturating_end(allocation.address, allocation.size),
                                         binding_names_);
      if (!binding_names_.empty()) {
        for (std::size_t i = 0; i < binding_names_.size(); ++i) {
          if (i > 0) names_ += ", ";
          names_ += *binding_names_[i];
        }
        return finish(offset);
      }
    }

    const uint64_t tensor = allocation.tensor.value;
    const std::span<const TileCommands::Entry> commands = commands_.on(tile);
    if (const auto writer = commands_.writer(tile, tensor)) {
      const KernelCommand& command = *commands[*writer].command;
      const auto row = command.metadata.get("output_block_row");
      const auto column = command.metadata.get("output_block_column");
      if (command.specialization.operation.starts_with("gemm_") && row && column) {
        names_ += "GEMM accumulator block (";
        names_ += *row;
        names_ += ", ";
        names_ += *column;
        names_ += ")";
      } else {
        names_ += "output of ";
        names_ += commands[*writer].label;
      }
      return finish(offset);
    }

    if (const auto* staging = allocation.kind.as_exchange_staging()) {
      const uint64_t p = staging->phase;
      // Only a compute phase has readers, so the next phase's kind needs no check of its own.
      if (p < schedule_->phases.size() && p + 1 < schedule_->phases.size()) {
        if (const auto reader = commands_.reader(tile, p + 1, tensor)) {
          // The inputs a command reads share its name: made once.
          Span& made = reader_names_[*reader];
          if (made.size == std::string::npos) {
            names_ += "input to ";
            names_ += commands[*reader].label;
            made = finish(offset);
          }
          return made;
        }
      }
      names_ += "tensor ";
      append_number(names_, tensor);
      names_ += " staging for phase ";
      append_number(names_, p);
      return finish(offset);
    }
    names_ += "tensor ";
    append_number(names_, tensor);
    names_ += " home";
    return finish(offset);
  }

  const Schedule* schedule_;
  std::vector<TileIntervals> by_physical_;
  std::vector<uint16_t> physical_;
  TileCommands commands_;
  std::vector<std::size_t> tile_starts_;
  std::vector<Allocation> by_tile_;

  // Reused from tile to tile.
  std::vector<Order> order_;
  std::vector<Span> reader_names_;  // by position among the tile's commands
  std::vector<const std::string*> binding_names_;
  std::string names_;
  std::vector<Span> spans_;
  std::vector<MemoryRegionView> views_;
};

}  // namespace

Result<MemoryProfile> allocator_memory_profile(const ExecutableGraph& graph) {
  ProfileTiles tiles = IPU_TRY(ProfileTiles::create(graph));
  MemoryProfile profile{ipu_common::tile_memory::base, ipu_common::tile_memory::size, {}};
  profile.tiles.reserve(tiles.count());
  for (uint32_t t = 0; t < tiles.count(); ++t) {
    const std::span<const MemoryRegionView> regions = tiles.regions(t);
    TileMemory& tile = profile.tiles.emplace_back(TileMemory{static_cast<uint16_t>(t), tiles.physical(t), {}});
    tile.regions.reserve(regions.size());
    for (const MemoryRegionView& region : regions)
      tile.regions.push_back(MemoryRegion{region.address, region.size, std::string(region.category),
                                          std::string(region.name), region.tensor, region.live_from,
                                          region.live_until});
  }
  return profile;
}

Result<uint64_t> write_allocator_memory_profile(const ExecutableGraph& graph,
                                                const std::function<Result<ipu_package::OutputStream>()>& open) {
  ProfileTiles tiles = IPU_TRY(ProfileTiles::create(graph));
  ipu_package::MemoryProfileWriter writer(ipu_common::tile_memory::base, ipu_common::tile_memory::size, tiles.count());
  for (uint32_t t = 0; t < tiles.count(); ++t)
    writer.add_tile(static_cast<uint16_t>(t), tiles.physical(t), tiles.regions(t));
  ipu_package::OutputStream output = IPU_TRY(open());
  IPU_TRY(writer.write(std::move(output)));
  return tiles.count();
}

}  // namespace ipu_runtime
