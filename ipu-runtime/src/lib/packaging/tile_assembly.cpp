// Per-tile assembly: every tile's load segments, in this order: the entry stub, the patched linked
// image, the generated program, the exchange plan region, the host-runtime regions, the template
// records and the initial data. Each segment's bytes go into the package as a blob, stored once
// however many tiles share them.

#include <utility>
#include <vector>

#include "ipu_common/expected.hpp"
#include "ipu_exchange/instructions.hpp"
#include "lib/packaging/packager.hpp"
#include "lib/packaging/template_records.hpp"
#include "lib/tile_memory/region_writes.hpp"

namespace ipu_runtime {

namespace {

// Segment flags as the loader receives them.
constexpr uint32_t code_flags = 5;
constexpr uint32_t static_data_flags = 7;

// Adds the bytes as a blob and a segment of them at `address`.
Result<void> add_segment(ipu_package::Application& application, std::vector<ipu_package::Segment>& segments,
                         uint32_t address, std::vector<uint8_t> bytes, uint32_t flags) {
  const uint32_t length = IPU_TRY(narrow<uint32_t>(bytes.size()));
  const std::size_t blob = application.add_blob(std::move(bytes));
  segments.push_back(ipu_package::Segment{address, length, blob, 0, length, flags});
  return {};
}

// `setzi m0, entry` and `br m0`.
Result<std::vector<uint8_t>> entry_stub(uint32_t entry) {
  const uint32_t words[] = {IPU_TRY(ipu_exchange::encode_setzi_m(0, entry)), IPU_TRY(ipu_exchange::encode_br_m(0))};
  return words_to_bytes(words);
}

// The plan rows at their addresses, then the exchange-compute run tables.
Result<std::vector<uint8_t>> plan_region(const TileExchangePlans& exchange) {
  std::vector<uint8_t> region(exchange.end - tile_memory::static_plans, 0);
  for (const ExchangePlanRow& row : exchange.rows)
    IPU_TRY(write_plan_bytes(region, row.address, words_to_bytes(row.words)));
  for (const ExchangeComputeRun& run : exchange.compute_runs)
    IPU_TRY(write_plan_bytes(region, run.table_address, words_to_bytes(run.table_entries)));
  return region;
}

}  // namespace

Result<void> Packager::assemble_tiles() {
  application_.tiles.reserve(tiles_.size());
  std::vector<StaticRegion> regions;  // reused from tile to tile
  for (std::size_t i = 0; i < tiles_.size(); ++i) application_.tiles.push_back(IPU_TRY(assemble_tile(i, regions)));
  return {};
}

Result<ipu_package::TileImage> Packager::assemble_tile(std::size_t index, std::vector<StaticRegion>& regions) {
  TilePlan& tile = tiles_[index];
  const uint16_t logical = tile.logical_tile();
  const uint16_t physical = IPU_TRY(topology_.physical(logical));
  const ipu_elf::LinkedImage& image = final_.of(index);
  ipu_package::TileImage out{physical, tile_memory::entry_stub, 0, tile.runtime.completion, {}};
  std::vector<ipu_package::Segment>& segments = out.segments;

  IPU_TRY(add_segment(application_, segments, tile_memory::entry_stub, IPU_TRY(entry_stub(image.entry)), code_flags));
  const SetziPatchValues patches{.program_base = tile.bases.program_base,
                                 .logical_tile = logical,
                                 .physical_tile = physical,
                                 .worker_sync = tile.runtime.worker_sync,
                                 .completion = tile.runtime.completion,
                                 .profiling = profiling_};
  IPU_TRY(add_segment(application_, segments, tile.bases.image_base, IPU_TRY(patch_support_image(image, patches)),
                      code_flags));
  IPU_TRY(add_segment(application_, segments, tile.bases.program_base, words_to_bytes(tile.code.words), code_flags));
  tile.code = {};

  std::vector<uint8_t> plans = IPU_TRY(plan_region(tile.exchange));
  if (!plans.empty())
    IPU_TRY(add_segment(application_, segments, tile_memory::static_plans, std::move(plans), static_data_flags));

  // Every range is added, also one of zeros only such as the runtime block.
  regions.clear();
  for (const AddressRange& range : tile.runtime.ranges)
    regions.push_back(StaticRegion{range.start, std::vector<uint8_t>(range.end - range.start, 0)});
  IPU_TRY(write_static_host_plans(physical, StaticHostPacketLayout{phases_, tile.host}, regions));
  for (StaticRegion& region : regions)
    IPU_TRY(add_segment(application_, segments, region.base, std::move(region.bytes), static_data_flags));

  IPU_TRY(append_template_record_segments(application_, segments, tile.exchange.templates, image.symbols));
  IPU_TRY(append_initial_segments(application_, segments, initial_data_, logical));
  return out;
}

}  // namespace ipu_runtime
