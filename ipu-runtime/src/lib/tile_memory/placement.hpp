#pragma once
// Finding room in one tile's memory window for executable code, static data regions and static data
// objects, around the fixed reserved ranges, the tile's tensor allocations and whatever the caller has
// already placed, and checking the tensors against what was placed. Every search is a pure function of
// its arguments; range lists need not be sorted or disjoint.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "ipu_compiler/schedule.hpp"
#include "ipu_runtime/error.hpp"
#include "lib/tile_memory/addresses.hpp"

namespace ipu_runtime {

// Fixed reserved ranges of the tile memory map, the same on every tile.
inline constexpr AddressRange tile_entry_range{tile_memory::base, tile_memory::reserved_end};
inline constexpr AddressRange exchange_window_range{tile_memory::exchange_window_start,
                                                    tile_memory::exchange_window_end};
inline constexpr AddressRange accumulator_range{tile_memory::accumulator_start, tile_memory::accumulator_end};

// Executable code is placed on 16 KiB boundaries.
inline constexpr uint32_t executable_granule = 0x4000;

struct ExecutableBases {
  uint32_t image_base = 0;
  uint32_t program_base = 0;
  friend bool operator==(const ExecutableBases&, const ExecutableBases&) = default;
};

struct PackedObjects {
  // Provisional object start -> new address.
  std::map<uint32_t, uint32_t> relocations;
  // Used ranges, ascending, merged so that no two touch or overlap.
  std::vector<AddressRange> ranges;
};

// Base of a free 16 KiB-aligned region of `required_size` bytes (rounded up to 16 KiB) outside
// [0x4C000, 0x4C018), [0x50000, 0x58000), [0x58000, runtime_end), [0x80000, 0x88000), the allocations
// and `additional_reserved`, every blocking range widened to 16 KiB. `tile` only names the tile in the
// failure text ("common" when absent).
Result<uint32_t> executable_region_base_for_tile(std::span<const AddressRange> allocation_ranges,
                                                 std::optional<uint16_t> tile, uint32_t runtime_end,
                                                 uint32_t required_size,
                                                 std::span<const AddressRange> additional_reserved);

// Places the linked image and the generated program, the larger first (the program on a tie), the
// second around the first.
Result<ExecutableBases> executable_region_bases_for_tile(std::span<const AddressRange> allocation_ranges, uint16_t tile,
                                                         uint32_t runtime_end, uint32_t image_size,
                                                         uint32_t program_size,
                                                         std::span<const AddressRange> additional_reserved);

// Lowest `alignment`-aligned base of `required_size` free bytes outside the entry area, the exchange
// window, the plan region, the allocations and `additional_reserved` (the accumulator region is
// allowed).
Result<uint32_t> data_region_base_for_tile(std::span<const AddressRange> allocation_ranges, uint16_t tile,
                                           uint32_t runtime_end, uint32_t required_size, uint32_t alignment,
                                           std::span<const AddressRange> additional_reserved);

// Best-fit packing of the objects (given at provisional ranges), longest first, each 8-byte aligned
// into the free gap it leaves least slack in (the lowest such gap on a tie). The accumulator region is
// free for them only when `allow_interleaved` is set.
Result<PackedObjects> pack_data_objects_for_tile(std::span<const AddressRange> allocation_ranges, uint16_t tile,
                                                 uint32_t runtime_end, std::span<const AddressRange> objects,
                                                 bool allow_interleaved,
                                                 std::span<const AddressRange> additional_reserved);

// A tile's fixed code and data, against which its tensors are checked.
struct TileStaticRanges {
  uint32_t image_base = 0;
  uint32_t image_length = 0;
  uint32_t program_base = 0;
  uint32_t program_length = 0;
  uint32_t plan_end = 0;  // the exchange plan region is [0x58000, plan_end)
  std::span<const AddressRange> host_runtime;
  std::span<const AddressRange> template_records;
};

// Fails at the first allocation that overlaps a static range of its tile (indexed by logical tile),
// naming that range. Lifetimes play no part: every allocation counts for the whole run.
Result<void> check_tensor_overlaps(std::span<const ipu_compiler::Allocation> allocations,
                                   std::span<const TileStaticRanges> tiles);

}  // namespace ipu_runtime
