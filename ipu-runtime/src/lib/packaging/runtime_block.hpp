#pragma once
// What packaging reserves for the device runtime and how each tile's code is bound to it: the runtime
// block (worker synchronisation area, worker areas, completion word) packed with the tile's host
// plans, the placement of static template records, the symbols every tile image keeps, the two link
// passes (measure at a provisional base, link again at the placed base), the check of every tensor
// against the tile's static ranges, and the setzi patches that give each tile's copy of the runtime
// its own addresses.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_compiler/lowering.hpp"
#include "ipu_compiler/schedule.hpp"
#include "ipu_elf/link.hpp"
#include "ipu_package/application.hpp"
#include "ipu_runtime/error.hpp"
#include "lib/host_layout/host_plans.hpp"
#include "lib/tile_memory/addresses.hpp"
#include "static_codegen/templates.hpp"
#include "static_codegen/tile_code.hpp"

namespace ipu_runtime {

// Runtime block, from its start W: the worker synchronisation area, then seven worker areas (the
// worker base is W + 224), then, at W + c with c in [2016, 2072], the 4-byte completion word.
inline constexpr uint32_t worker_sync_area_bytes = 224;
inline constexpr uint32_t worker_area_bytes = 256;
inline constexpr uint32_t worker_area_count = 7;
inline constexpr uint32_t completion_word_bytes = 4;

// Where the measuring pass links every image: the entry stub's address, which no image can have.
inline constexpr uint32_t provisional_image_base = tile_memory::entry_stub;
inline constexpr std::string_view image_entry_symbol = "tolvane_static_start";

// Runtime routines every tile image keeps, in this order; profiled images keep the two sample
// routines as well.
inline constexpr std::string_view runtime_symbols[] = {
    "tolvane_static_worker_barrier", "tolvane_static_complete", "tolvane_static_host_run",
    "tolvane_static_repeat_call"};
inline constexpr std::string_view profiled_runtime_symbols[] = {"tolvane_static_sample_cycle",
                                                                "tolvane_static_sample_cycle_next"};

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

// Gives every non-empty record of the tile's templates an address in free memory around the tile's
// host-runtime ranges (empty records get 0x4C000) and returns the records' ranges in placement order.
Result<std::vector<AddressRange>> place_template_records(std::vector<StaticTemplatePlan>& templates,
                                                         std::span<const AddressRange> allocation_ranges,
                                                         uint16_t logical_tile, uint32_t plan_end,
                                                         std::span<const AddressRange> host_runtime_ranges);

// Adds the tile's non-empty template records, each symbol word resolved in the tile's final image,
// as one segment (flags 1) per run of records that touch.
Result<void> append_template_record_segments(ipu_package::Application& application,
                                             std::vector<ipu_package::Segment>& segments,
                                             std::span<const StaticTemplatePlan> templates, const SymbolTable& symbols);

// The symbols a tile's image keeps: the runtime routines, the exchange-compute run routine when the
// tile has runs, and the kernel of every compute step; sorted by bytes, without repeats.
std::vector<std::string> retained_symbols(const ipu_compiler::LoweredTileProgram& program, bool has_runs,
                                          bool profiling);

// The links of a set of tiles: each distinct link once, and per tile the index of its link.
struct TileLinks {
  std::vector<ipu_elf::LinkedImage> images;
  std::vector<std::size_t> tile_image;
};

// Tiles with equal lists share one link at the provisional image base.
Result<TileLinks> link_preliminary(std::span<const std::vector<uint8_t>> objects,
                                   std::span<const std::vector<std::string>> tile_symbols);

// Tiles with equal lists and equal image bases share one link. Each image must have the length of the
// tile's preliminary image, since placement was made from it.
Result<TileLinks> link_final(std::span<const std::vector<uint8_t>> objects,
                             std::span<const std::vector<std::string>> tile_symbols,
                             std::span<const uint32_t> image_bases, const TileLinks& preliminary);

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

// `name`'s address in the image minus the image base.
Result<uint32_t> symbol_offset(const ipu_elf::LinkedImage& image, std::string_view name);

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
