#include <algorithm>
#include <array>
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
#include "lib/host_layout/host_layout.hpp"

namespace ipu_runtime {

using ipu_compiler::Allocation;
using ipu_compiler::KernelCommand;
using ipu_compiler::Schedule;
using ipu_package::MemoryProfile;
using ipu_package::MemoryRegion;
using ipu_package::MemoryRegionView;
using ipu_package::TextPieces;
using ipu_package::TileMemory;

namespace {

constexpr uint32_t saturated = std::numeric_limits<uint32_t>::max();
constexpr std::string_view home_category = "home";
constexpr std::string_view staging_category = "exchange_staging";

uint32_t saturating_end(uint32_t start, uint64_t size) {
  const uint64_t end = uint64_t{start} + std::min<uint64_t>(size, saturated);
  return static_cast<uint32_t>(std::min<uint64_t>(end, saturated));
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

// Items grouped by logical tile with a counting sort: every item is counted first, then added, each
// tile's in the order they come. Items on tiles past the schedule's tile count have no profile and
// are left out.
template <class Item>
class ByTile {
 public:
  explicit ByTile(uint32_t tiles) : starts_(std::size_t{tiles} + 1, 0) {}

  void count(uint16_t tile, std::size_t items = 1) {
    if (tile + std::size_t{1} < starts_.size()) starts_[tile + 1] += items;
  }
  // After every count, before the first add.
  void allocate() {
    for (std::size_t t = 1; t < starts_.size(); ++t) starts_[t] += starts_[t - 1];
    items_.resize(starts_.back());
    next_.assign(starts_.begin(), starts_.end() - 1);
  }
  void add(uint16_t tile, const Item& item) {
    if (tile < next_.size()) items_[next_[tile]++] = item;
  }
  // How many items the tile has been given so far.
  std::size_t added(uint16_t tile) const { return next_[tile] - starts_[tile]; }

  std::span<const Item> on(uint32_t tile) const {
    return std::span<const Item>(items_).subspan(starts_[tile], starts_[tile + 1] - starts_[tile]);
  }

 private:
  std::vector<std::size_t> starts_;
  std::vector<std::size_t> next_;
  std::vector<Item> items_;
};

// What the names take from the commands of every compute phase, grouped by tile, each tile's in
// phase and command order. Gathered in one pass in schedule order: read tile by tile instead, nearly
// every command, its inputs and its metadata would miss the cache.
class TileCommands {
 public:
  struct Command {
    const KernelCommand* command = nullptr;
    std::string_view label;
    uint64_t phase = 0;
    uint64_t output = 0;
    // Its inputs are the tile's from the previous command's inputs_end (or the first) up to here.
    std::size_t inputs_end = 0;
  };

  explicit TileCommands(const Schedule& schedule) : commands_(schedule.tile_count), inputs_(schedule.tile_count) {
    each_command(schedule, [&](uint64_t, const KernelCommand& command) {
      commands_.count(command.tile);
      inputs_.count(command.tile, command.inputs.size());
    });
    commands_.allocate();
    inputs_.allocate();
    each_command(schedule, [&](uint64_t phase, const KernelCommand& command) {
      if (command.tile >= schedule.tile_count) return;
      for (const ipu_compiler::TensorId input : command.inputs) inputs_.add(command.tile, input.value);
      commands_.add(command.tile, Command{&command, command_label(command), phase, command.output.value,
                                          inputs_.added(command.tile)});
    });
  }

  std::span<const Command> on(uint32_t tile) const { return commands_.on(tile); }
  std::span<const uint64_t> inputs(uint32_t tile) const { return inputs_.on(tile); }

 private:
  template <class Visit>
  static void each_command(const Schedule& schedule, Visit visit) {
    for (std::size_t p = 0; p < schedule.phases.size(); ++p)
      if (const auto* compute = schedule.phases[p].as_compute())
        for (const KernelCommand& command : compute->commands) visit(p, command);
  }

  ByTile<Command> commands_;
  ByTile<uint64_t> inputs_;
};

// The first command on one tile for each tensor it writes (in any phase) and each (phase, tensor) it
// reads: an open-addressed table reused from tile to tile. A slot belongs to the current tile only
// when it carries the tile's stamp, so starting a tile clears nothing.
class FirstCommands {
 public:
  static constexpr uint64_t any_phase = std::numeric_limits<uint64_t>::max();

  // Starts a tile that will insert at most `keys` keys.
  void start(std::size_t keys) {
    ++stamp_;
    bits_ = 4;
    while ((std::size_t{1} << bits_) < 2 * keys) ++bits_;
    if ((std::size_t{1} << bits_) > slots_.size()) slots_.assign(std::size_t{1} << bits_, Slot{});
  }
  // Keeps the first position given for a key.
  void insert(uint64_t phase, uint64_t tensor, std::size_t position) {
    Slot& slot = slots_[find_slot(phase, tensor)];
    if (slot.stamp != stamp_) slot = Slot{phase, tensor, position, stamp_};
  }
  std::optional<std::size_t> find(uint64_t phase, uint64_t tensor) const {
    const Slot& slot = slots_[find_slot(phase, tensor)];
    if (slot.stamp != stamp_) return std::nullopt;
    return slot.position;
  }

 private:
  struct Slot {
    uint64_t phase = 0;
    uint64_t tensor = 0;
    std::size_t position = 0;
    uint64_t stamp = 0;
  };
  // The key's slot, or the free slot where it would go.
  std::size_t find_slot(uint64_t phase, uint64_t tensor) const {
    const std::size_t mask = (std::size_t{1} << bits_) - 1;
    const uint64_t hash = (tensor * 0x9E3779B97F4A7C15u) ^ (phase * 0xC2B2AE3D27D4EB4Fu);
    for (std::size_t i = static_cast<std::size_t>(hash >> (64 - bits_));; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.stamp != stamp_ || (slot.tensor == tensor && slot.phase == phase)) return i;
    }
  }

  std::vector<Slot> slots_;
  uint64_t stamp_ = 0;
  unsigned bits_ = 4;
};

// The profile's regions, made a region at a time from indexes built once, with names as pieces of
// texts the graph already holds: writing the file straight away costs no allocation and no copy of a
// name per region. Everything that can fail is checked when it is made.
class ProfileTiles {
 public:
  static Result<ProfileTiles> create(const ExecutableGraph& graph) {
    const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
    const Schedule& schedule = graph.schedule;

    // Slices by physical tile. A slice on a tile the device does not have would otherwise be lost from
    // every region's name (or index past the lists).
    IPU_TRY(refuse_slices_off_the_topology(graph, topology.tile_count()));
    std::vector<TileIntervals> by_physical(topology.tile_count());
    for (const auto* bindings : {&graph.host_inputs, &graph.host_outputs, &graph.outputs})
      for (const ipu_package::Binding& binding : *bindings)
        for (const ipu_package::RegionSlice& slice : binding.slices)
          by_physical[slice.tile].intervals.push_back(
              {slice.tile_address, saturating_end(slice.tile_address, slice.size), &binding.name});
    for (TileIntervals& tile : by_physical) tile.finish();

    std::vector<uint16_t> physical;
    physical.reserve(schedule.tile_count);
    for (uint32_t t = 0; t < schedule.tile_count; ++t)
      physical.push_back(IPU_TRY(topology.physical(static_cast<uint16_t>(t))));

    return ProfileTiles(schedule, std::move(by_physical), std::move(physical));
  }

  uint32_t count() const { return static_cast<uint32_t>(physical_.size()); }
  uint16_t physical(uint32_t tile) const { return physical_[tile]; }

  std::size_t region_count(uint32_t tile) const { return allocations_.on(tile).size(); }

  // Calls visit(region) for each region of logical tile `tile`, ordered by address, then lifetime,
  // then allocation order. The texts a region borrows last until the next one is made.
  template <class Visit>
  void each_region(uint32_t tile, Visit&& visit) {
    order_.clear();
    for (const std::size_t index : allocations_.on(tile)) {
      const Allocation& allocation = schedule_->allocations[index];
      order_.push_back(Order{allocation.address, allocation.live_from, allocation.live_until, index});
    }
    std::sort(order_.begin(), order_.end());

    index_commands(tile);
    for (const Order& order : order_) {
      const Allocation& allocation = schedule_->allocations[order.index];
      visit(MemoryRegionView{allocation.address, allocation.size,
                             allocation.kind.is_home() ? home_category : staging_category,
                             TextPieces(name(allocation, tile)), allocation.tensor.value, allocation.live_from,
                             allocation.live_until});
    }
  }

 private:
  // An allocation's place in its tile's order; the index (into the schedule's allocations, which
  // follow allocation order) breaks ties.
  struct Order {
    uint32_t address;
    uint64_t live_from;
    uint64_t live_until;
    std::size_t index;
    friend auto operator<=>(const Order&, const Order&) = default;
  };

  ProfileTiles(const Schedule& schedule, std::vector<TileIntervals> by_physical, std::vector<uint16_t> physical)
      : schedule_(&schedule),
        by_physical_(std::move(by_physical)),
        physical_(std::move(physical)),
        allocations_(schedule.tile_count),
        commands_(schedule) {
    // Positions rather than copies: a tile's few hundred allocations are read twice, while a copy of
    // all of them would add tens of megabytes beside the message.
    for (const Allocation& allocation : schedule.allocations) allocations_.count(allocation.tile);
    allocations_.allocate();
    for (std::size_t i = 0; i < schedule.allocations.size(); ++i) allocations_.add(schedule.allocations[i].tile, i);
  }

  // The tile's commands by the tensors they write and read, for the names of its allocations.
  void index_commands(uint32_t tile) {
    const std::span<const TileCommands::Command> commands = commands_.on(tile);
    const std::span<const uint64_t> inputs = commands_.inputs(tile);
    first_.start(commands.size() + inputs.size());
    std::size_t input = 0;
    for (std::size_t c = 0; c < commands.size(); ++c) {
      // Each label lies in its own command's metadata: asked for now, all of the tile's together,
      // they are at hand when the names are written instead of missing the cache one at a time.
      const std::string_view label = commands[c].label;
      __builtin_prefetch(label.data());
      __builtin_prefetch(label.data() + label.size());
      first_.insert(FirstCommands::any_phase, commands[c].output, c);
      for (; input < commands[c].inputs_end; ++input) first_.insert(commands[c].phase, inputs[input], c);
    }
  }

  // `value` in decimal, in number buffer `slot`.
  std::string_view number(std::size_t slot, uint64_t value) {
    char* digits = numbers_[slot].data();
    return std::string_view(digits, std::to_chars(digits, digits + numbers_[slot].size(), value).ptr);
  }

  // Name of one allocation on `tile`, as pieces to be joined: the bindings over it, else what writes
  // it, else what reads it next, else its tensor and kind.
  std::span<const std::string_view> name(const Allocation& allocation, uint32_t tile) {
    const uint16_t physical = physical_[tile];
    if (physical < by_physical_.size()) {
      by_physical_[physical].overlapping(allocation.address, saturating_end(allocation.address, allocation.size),
                                         binding_names_);
      if (!binding_names_.empty()) {
        joined_bindings_.clear();
        for (const std::string* binding : binding_names_) {
          if (!joined_bindings_.empty()) joined_bindings_.push_back(", ");
          joined_bindings_.push_back(*binding);
        }
        return joined_bindings_;
      }
    }

    const uint64_t tensor = allocation.tensor.value;
    const std::span<const TileCommands::Command> commands = commands_.on(tile);
    if (const auto writer = first_.find(FirstCommands::any_phase, tensor)) {
      const KernelCommand& command = *commands[*writer].command;
      if (command.specialization.operation.starts_with("gemm_")) {
        const auto row = command.metadata.get("output_block_row");
        const auto column = command.metadata.get("output_block_column");
        if (row && column) return pieces({"GEMM accumulator block (", *row, ", ", *column, ")"});
      }
      return pieces({"output of ", commands[*writer].label});
    }

    if (const auto* staging = allocation.kind.as_exchange_staging()) {
      const uint64_t p = staging->phase;
      // Only a compute phase has readers, so the next phase's kind needs no check of its own.
      if (p < schedule_->phases.size() && p + 1 < schedule_->phases.size())
        if (const auto reader = first_.find(p + 1, tensor))
          return pieces({"input to ", commands[*reader].label});
      return pieces({"tensor ", number(0, tensor), " staging for phase ", number(1, p)});
    }
    return pieces({"tensor ", number(0, tensor), " home"});
  }

  template <std::size_t N>
  std::span<const std::string_view> pieces(const std::string_view (&parts)[N]) {
    static_assert(N <= std::tuple_size_v<decltype(pieces_)>);
    std::copy(parts, parts + N, pieces_.begin());
    return std::span<const std::string_view>(pieces_.data(), N);
  }

  const Schedule* schedule_;
  std::vector<TileIntervals> by_physical_;
  std::vector<uint16_t> physical_;
  ByTile<std::size_t> allocations_;  // indices into the schedule's allocations
  TileCommands commands_;

  // Reused from tile to tile.
  std::vector<Order> order_;
  FirstCommands first_;
  std::vector<const std::string*> binding_names_;
  std::vector<std::string_view> joined_bindings_;
  // A name of fixed texts, labels and numbers.
  std::array<std::string_view, 5> pieces_;
  std::array<std::array<char, 20>, 2> numbers_{};
};

// The text the pieces make.
std::string joined(const TextPieces& text) {
  std::size_t size = 0;
  for (const std::string_view piece : text.pieces()) size += piece.size();
  std::string out;
  out.reserve(size);
  for (const std::string_view piece : text.pieces()) out += piece;
  return out;
}

}  // namespace

Result<MemoryProfile> allocator_memory_profile(const ExecutableGraph& graph) {
  ProfileTiles tiles = IPU_TRY(ProfileTiles::create(graph));
  MemoryProfile profile{ipu_common::tile_memory::base, ipu_common::tile_memory::size, {}};
  profile.tiles.reserve(tiles.count());
  for (uint32_t t = 0; t < tiles.count(); ++t) {
    TileMemory& tile = profile.tiles.emplace_back(TileMemory{static_cast<uint16_t>(t), tiles.physical(t), {}});
    tile.regions.reserve(tiles.region_count(t));
    tiles.each_region(t, [&tile](const MemoryRegionView& region) {
      tile.regions.push_back(MemoryRegion{region.address, region.size, std::string(region.category),
                                          joined(region.name), region.tensor, region.live_from, region.live_until});
    });
  }
  return profile;
}

Result<uint64_t> write_allocator_memory_profile(const ExecutableGraph& graph,
                                                const std::function<Result<ipu_package::OutputStream>()>& open) {
  ProfileTiles tiles = IPU_TRY(ProfileTiles::create(graph));
  ipu_package::MemoryProfileWriter writer(ipu_common::tile_memory::base, ipu_common::tile_memory::size, tiles.count());
  for (uint32_t t = 0; t < tiles.count(); ++t) {
    writer.begin_tile(static_cast<uint16_t>(t), tiles.physical(t), tiles.region_count(t));
    tiles.each_region(t, [&writer](const MemoryRegionView& region) { writer.add_region(region); });
  }
  ipu_package::OutputStream output = IPU_TRY(open());
  IPU_TRY(writer.write(std::move(output)));
  return tiles.count();
}

}  // namespace ipu_runtime
