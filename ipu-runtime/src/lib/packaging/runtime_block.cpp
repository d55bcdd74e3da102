/*
 * Places a tile's runtime block right after its host plans. It then packs the ordinary objects,
 * block included, and next the data objects around them into free tile memory. Every address the
 * plans store is rewritten through the merged relocation map. patch_support_image writes per-tile
 * values, among them the block start and completion word, into setzi immediates of a copy of the
 * linked runtime image.
 */
#include "lib/packaging/runtime_block.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ipu_common/checked.hpp"
#include "ipu_common/expected.hpp"
#include "lib/packaging/linking.hpp"
#include "lib/tile_memory/placement.hpp"

namespace ipu_runtime {

namespace {

constexpr const char* host_runtime_overflow = "static host runtime address overflow";
// Bytes of the block before its completion word, at the least.
constexpr uint32_t runtime_block_body_bytes = worker_sync_area_bytes + worker_area_count * worker_area_bytes;
// The completion word's provisional place is a multiple of this.
constexpr uint32_t completion_alignment = 64;

}  // namespace

Result<HostRuntimePlacement> pack_host_runtime(TileHostPlans& plans, std::span<const AddressRange> allocation_ranges,
                                               uint16_t logical_tile, uint32_t plan_end) {
  // The block at its provisional place, right after the host plans; the completion word's offset c
  // from the block's start is fixed here and kept when packing moves the block.
  const uint32_t block = IPU_TRY(align_up(plans.end, 8, host_runtime_overflow));
  const auto body_end = ipu_common::add(block, runtime_block_body_bytes);
  if (!body_end) return fail(host_runtime_overflow);
  // Example: plans.end 0x1003 gives block 0x1008 and body end 0x1008 + 2016 = 0x17E8. Aligning up
  // to 64 gives completion 0x1800, so c = 0x7F8 = 2040.
  const uint32_t completion = IPU_TRY(align_up(*body_end, completion_alignment, host_runtime_overflow));
  const auto block_end = ipu_common::add(completion, completion_word_bytes);
  if (!block_end) return fail(host_runtime_overflow);
  plans.ordinary_objects.push_back({block, *block_end});

  // Ordinary objects pack first, so the data objects are packed around the ranges they took.
  PackedObjects packed =
      IPU_TRY(pack_data_objects_for_tile(allocation_ranges, logical_tile, plan_end, plans.ordinary_objects, false, {}));
  PackedObjects data = IPU_TRY(
      pack_data_objects_for_tile(allocation_ranges, logical_tile, plan_end, plans.data_objects, true, packed.ranges));
  // Where both passes relocate the same address, the data pass wins.
  for (const auto& [from, to] : data.relocations) packed.relocations.insert_or_assign(from, to);
  packed.ranges.insert(packed.ranges.end(), data.ranges.begin(), data.ranges.end());
  std::ranges::sort(packed.ranges);

  // Every address the plans store must be a key of the merged relocations; any other address fails
  // the whole packing.
  const auto relocate = [&](uint32_t address) -> Result<uint32_t> {
    const auto it = packed.relocations.find(address);
    if (it == packed.relocations.end()) return fail(fmt::format("missing relocation for static object {:#x}", address));
    return it->second;
  };
  plans.idle_address = IPU_TRY(relocate(plans.idle_address));
  for (TileHostPhase& phase : plans.active) {
    phase.address = IPU_TRY(relocate(phase.address));
    if (phase.packet_copy) phase.packet_copy->source = IPU_TRY(relocate(phase.packet_copy->source));
    if (phase.run_table) phase.run_table = IPU_TRY(relocate(*phase.run_table));
  }
  plans.run_state = IPU_TRY(relocate(plans.run_state));

  HostRuntimePlacement placement;
  placement.worker_sync = IPU_TRY(relocate(block));
  // The block is packed as one object, so the completion word keeps its offset c from the
  // relocated start.
  const auto final_completion = ipu_common::add(placement.worker_sync, completion - block);
  if (!final_completion) return fail(host_runtime_overflow);
  placement.completion = *final_completion;

  // With nothing packed, start and end both stay zero; otherwise end is the highest range end.
  plans.start = 0;
  plans.end = 0;
  if (!packed.ranges.empty()) {
    plans.start = packed.ranges.front().start;
    for (const AddressRange& range : packed.ranges) plans.end = std::max(plans.end, range.end);
  }
  placement.ranges = std::move(packed.ranges);
  return placement;
}

Result<std::vector<uint8_t>> patch_support_image(const ipu_elf::LinkedImage& image, const SetziPatchValues& values) {
  const auto worker_base = ipu_common::add(values.worker_sync, worker_sync_area_bytes);
  if (!worker_base) return fail(host_runtime_overflow);
  // Eight bytes per tile: logical tile 2 gives context base 16, and physical tile 3 gives seed
  // base (3 + 1) * 8 = 32.
  const uint32_t context_base = uint32_t{values.logical_tile} * 8;
  const uint32_t seed_base = (uint32_t{values.physical_tile} + 1) * 8;

  struct Site {
    std::string_view name;
    uint32_t value;
  };
  std::vector<Site> sites = {{program_address_site, values.program_base},
                             {worker_sync_context_site, context_base},
                             {worker_base_site, *worker_base},
                             {prng_seed_site, seed_base}};
  // Only profiling images are patched at the two sample sites, and both receive the worker base.
  if (values.profiling) {
    sites.push_back({sample_worker_base_site, *worker_base});
    sites.push_back({sample_next_worker_base_site, *worker_base});
  }
  sites.push_back({completion_address_site, values.completion});

  // Every site must exist before any is patched.
  std::vector<uint32_t> offsets;
  offsets.reserve(sites.size());
  // Resolves every offset before writing, so a missing symbol fails without producing a partly
  // patched image.
  for (const Site& site : sites) offsets.push_back(IPU_TRY(symbol_offset(image, site.name)));

  // Patches a copy, which leaves the linked image unchanged for the next tile.
  std::vector<uint8_t> bytes = image.bytes;
  for (std::size_t k = 0; k < sites.size(); ++k) IPU_TRY(patch_setzi_immediate(bytes, offsets[k], sites[k].value));
  return bytes;
}

}  // namespace ipu_runtime
