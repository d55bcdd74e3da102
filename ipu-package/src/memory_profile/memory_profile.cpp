#include "ipu_package/memory_profile.hpp"

#include "schema_layout.hpp"
#include "write_message.hpp"

namespace ipu_package {

namespace L = layout;

ipu_common::Result<void, PackageError> MemoryProfile::write(OutputStream output) const {
  wire::MessageBuilder message;
  wire::StructBuilder root = message.init_root(L::memory_profile::size);
  root.set_u32(L::memory_profile::schema_version, memory_profile_schema_version);
  root.set_u32(L::memory_profile::memory_base, memory_base);
  root.set_u32(L::memory_profile::memory_size, memory_size);

  wire::StructListBuilder tile_list = root.init_struct_list(L::memory_profile::tiles, tiles.size(), L::tile_memory::size);
  for (size_t t = 0; t < tiles.size(); ++t) {
    const TileMemory& tile = tiles[t];
    wire::StructBuilder tile_builder = tile_list[t];
    tile_builder.set_u32(L::tile_memory::logical_tile, tile.logical_tile);
    tile_builder.set_u32(L::tile_memory::physical_tile, tile.physical_tile);
    wire::StructListBuilder regions =
        tile_builder.init_struct_list(L::tile_memory::regions, tile.regions.size(), L::memory_region::size);
    for (size_t r = 0; r < tile.regions.size(); ++r) {
      const MemoryRegion& region = tile.regions[r];
      wire::StructBuilder region_builder = regions[r];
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
  return detail::write_message(message, std::move(output));
}

}  // namespace ipu_package
