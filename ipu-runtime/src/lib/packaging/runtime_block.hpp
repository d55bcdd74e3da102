#pragma once
// What packaging reserves for the device runtime: the runtime block (worker synchronisation area,
// worker areas, completion word) packed with the tile's host plans, and the setzi patches that give
// each tile's copy of the runtime its own addresses.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ipu_elf/link.hpp"
#include "ipu_runtime/error.hpp"
#include "lib/host_layout/host_plans.hpp"
#include "lib/tile_memory/addresses.hpp"

namespace ipu_runtime {

// Runtime block, from its start W: the worker synchronisation area, then seven worker areas (the
// worker base is W + 224), then, at W + c with c in [2016, 2072], the 4-byte completion word.
inline constexpr uint32_t worker_sync_area_bytes = 224;
inline constexpr uint32_t worker_area_bytes = 256;
inline constexpr uint32_t worker_area_count = 7;
inline constexpr uint32_t completion_word_bytes = 4;

// Words of the runtime whose setzi immediate is filled in per tile.
inline constexpr std::string_view program_address_site = "tolvane_static_program_address";
inline constexpr std::string_view worker_sync_context_site = "tolvane_static_worker_sync_context_base";
inline constexpr std::string_view worker_base_site = "tolvane_static_worker_base";
inline constexpr std::string_view prng_seed_site = "tolvane_static_prng_seed_base";
inline constexpr std::string_view sample_worker_base_site = "tolvane_static_sample_worker_base";
inline constexpr std::string_view sample_next_worker_base_site = "tolvane_static_sample_next_worker_base";
inline constexpr std::string_view completion_address_site = "tolvane_static_completion_address";

// One tile's host-runtime objects after packing.
struct HostRuntimePlacement {
  std::vector<AddressRange> ranges;  // packed ranges, ascending
  uint32_t worker_sync = 0;          // the runtime block's start W
  uint32_t completion = 0;           // its completion word
  friend bool operator==(const HostRuntimePlacement&, const HostRuntimePlacement&) = default;
};

// Lays the runtime block out after the tile's provisional host plans, packs it with them into free
// tile memory and relocates every plan, packet, run-table and run-state address of `plans`, whose
// start and end become those of the packed ranges.
Result<HostRuntimePlacement> pack_host_runtime(TileHostPlans& plans, std::span<const AddressRange> allocation_ranges,
                                               uint16_t logical_tile, uint32_t plan_end);

// What a tile's copy of the runtime is patched with.
struct SetziPatchValues {
  uint32_t program_base = 0;
  uint16_t logical_tile = 0;
  uint16_t physical_tile = 0;
  uint32_t worker_sync = 0;  // the runtime block's start
  uint32_t completion = 0;   // the completion word
  bool profiling = false;
};

// A copy of the image's bytes with every patch site of the runtime filled in for the tile.
Result<std::vector<uint8_t>> patch_support_image(const ipu_elf::LinkedImage& image, const SetziPatchValues& values);

}  // namespace ipu_runtime
