#include "ipu_package/memory_profile.hpp"

#include <fmt/format.h>

#include "schema_layout.hpp"
#include "write_message.hpp"

namespace ipu_package {

namespace L = layout;

MemoryProfileWriter::MemoryProfileWriter(uint32_t memory_base, uint32_t memory_size, uint64_t tile_count)
    : tile_count_(tile_count) {
  wire::StructBuilder root = message_.init_root(L::memory_profile::size);
  root.set_u32(L::memory_profile::schema_version, memory_profile_schema_version);
  root.set_u32(L::memory_profile::memory_base, memory_base);
  root.set_u32(L::memory_profile::memory_size, memory_size);
  tiles_ = root.init_struct_list(L::memory_profile::tiles, tile_count, L::tile_memory::size);
}

template <class Region>
void MemoryProfileWriter::add(uint16_t logical_tile, uint16_t physical_tile, std::span<const Region> regions) {
  // Past the announced count the list has no element for it: the tile is only counted, and write fails.
  wire::StructBuilder tile_builder = tiles_[added_++];
  tile_builder.set_u32(L::tile_memory::logical_tile, logical_tile);
  tile_builder.set_u32(L::tile_memory::physical_tile, physical_tile);
  wire::StructListBuilder list =
      tile_builder.init_struct_list(L::tile_memory::regions, regions.size(), L::memory_region::size);
  for (size_t r = 0; r < regions.size(); ++r) {
    const Region& region = regions[r];
    wire::StructBuilder region_builder = list[r];
    region_builder.set_u32(L::memory_region::address, region.address);
    region_builder.set_u32(L::memory_region::size_bytes, region.size);
    region_builder.set_text(L::memory_region::category, region.category);
    region_builder.set_text(L::memory_region::name, region.name);
    region_builder.set_bool(L::memory_region::has_tensor_bit, region.tensor.has_value());
    region_builder.set_u64(L::memory_region::tensor, region.tensor.value_or(0));
    region_builder.set_u64(L::memory_region::live_from, region.live_from);
    region_builder.set_u64(L::memory_region::live_until, region.live_until);
  }
}

void MemoryProfileWriter::add_tile(uint16_t logical_tile, uint16_t physical_tile,
                                   std::span<const MemoryRegionView> regions) {
  add(logical_tile, physical_tile, regions);
}

void MemoryProfileWriter::add_tile(const TileMemory& tile) {
  add(tile.logical_tile, tile.physical_tile, std::span<const MemoryRegion>(tile.regions));
}

ipu_common::Result<void, PackageError> MemoryProfileWriter::write(OutputStream output) const {
  if (added_ != tile_count_)
    return std::unexpected(
        PackageError::capnp(fmt::format("memory profile has {} of its {} tiles", added_, tile_count_)));
  return detail::write_message(message_, std::move(output));
}

ipu_common::Result<void, PackageError> MemoryProfile::write(OutputStream output) const {
  MemoryProfileWriter writer(memory_base, memory_size, tiles.size());
  for (const TileMemory& tile : tiles) writer.add_tile(tile);
  return writer.write(std::move(output));
}

}  // namespace ipu_package
