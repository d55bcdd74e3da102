/*
 * Builds a memory profile message tile by tile. The constructor writes the header and sizes the
 * tile list to the announced count. Each tile then starts with begin_tile, which announces its
 * region count, and is filled either by that many add_region calls or by one add_tile call. Counts
 * are checked: the first tile whose regions fell short or ran over is remembered in mismatch_.
 * write refuses to emit the message unless both tile and region counts match. MemoryProfile::write
 * drives the same writer from a whole profile.
 */
#include "ipu_package/memory_profile.hpp"

#include <cstring>

#include <fmt/format.h>

#include "schema_layout.hpp"
#include "write_message.hpp"

namespace ipu_package {

namespace L = layout;

namespace {

// The pieces joined straight into the message.
void set_text(wire::StructBuilder& builder, uint16_t pointer, const TextPieces& text) {
  // One piece is set directly. Several are summed and copied into one text of that size, so
  // "r","_","7" become a 3-byte text without a joined temporary string.
  const std::span<const std::string_view> pieces = text.pieces();
  if (pieces.size() == 1) return builder.set_text(pointer, pieces[0]);
  uint64_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  const std::span<char> bytes = builder.init_text(pointer, size);
  if (bytes.size() != size) return;  // the message failed
  char* out = bytes.data();
  for (const std::string_view piece : pieces) {
    // Skipping empty pieces keeps memcpy from getting a possibly null pointer, which is undefined
    // even for zero bytes.
    if (!piece.empty()) std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  }
}

}  // namespace

MemoryProfileWriter::MemoryProfileWriter(uint32_t memory_base, uint32_t memory_size, uint64_t tile_count)
    : tile_count_(tile_count) {
  wire::StructBuilder root = message_.init_root(L::memory_profile::size);
  root.set_u32(L::memory_profile::schema_version, memory_profile_schema_version);
  root.set_u32(L::memory_profile::memory_base, memory_base);
  root.set_u32(L::memory_profile::memory_size, memory_size);
  tiles_ = root.init_struct_list(L::memory_profile::tiles, tile_count, L::tile_memory::size);
}

std::optional<std::string> MemoryProfileWriter::unfinished_tile() const {
  // Nothing is pending before the first tile. For example, tile 5 announced with 3 regions but
  // given 2 reports "memory profile tile 5 has 2 of its 3 regions".
  if (added_ == 0 || regions_added_ == regions_announced_) return std::nullopt;
  return fmt::format("memory profile tile {} has {} of its {} regions", logical_tile_, regions_added_,
                     regions_announced_);
}

void MemoryProfileWriter::begin_tile(uint16_t logical_tile, uint16_t physical_tile, uint64_t region_count) {
  // The check runs before the new tile resets the counters, so it judges the tile just finished;
  // only the first mismatch is kept.
  if (!mismatch_) mismatch_ = unfinished_tile();
  // Past the announced count the list has no element for it: the tile is only counted, and write fails.
  wire::StructBuilder tile_builder = tiles_[added_++];
  tile_builder.set_u32(L::tile_memory::logical_tile, logical_tile);
  tile_builder.set_u32(L::tile_memory::physical_tile, physical_tile);
  regions_ = tile_builder.init_struct_list(L::tile_memory::regions, region_count, L::memory_region::size);
  logical_tile_ = logical_tile;
  regions_announced_ = region_count;
  regions_added_ = 0;
}

template <class Region>
void MemoryProfileWriter::add_to_tile(const Region& region) {
  wire::StructBuilder builder = regions_[regions_added_++];
  builder.set_u32(L::memory_region::address, region.address);
  builder.set_u32(L::memory_region::size_bytes, region.size);
  set_text(builder, L::memory_region::category, region.category);
  set_text(builder, L::memory_region::name, region.name);
  builder.set_bool(L::memory_region::has_tensor_bit, region.tensor.has_value());
  // An absent tensor is stored as a cleared flag with value 0.
  builder.set_u64(L::memory_region::tensor, region.tensor.value_or(0));
  builder.set_u64(L::memory_region::live_from, region.live_from);
  builder.set_u64(L::memory_region::live_until, region.live_until);
}

void MemoryProfileWriter::add_region(const MemoryRegionView& region) { add_to_tile(region); }

void MemoryProfileWriter::add_tile(uint16_t logical_tile, uint16_t physical_tile,
                                   std::span<const MemoryRegionView> regions) {
  begin_tile(logical_tile, physical_tile, regions.size());
  for (const MemoryRegionView& region : regions) add_to_tile(region);
}

void MemoryProfileWriter::add_tile(const TileMemory& tile) {
  begin_tile(tile.logical_tile, tile.physical_tile, tile.regions.size());
  for (const MemoryRegion& region : tile.regions) add_to_tile(region);
}

ipu_common::Result<void, PackageError> MemoryProfileWriter::write(OutputStream output) const {
  if (added_ != tile_count_)
    return std::unexpected(
        PackageError::capnp(fmt::format("memory profile has {} of its {} tiles", added_, tile_count_)));
  // mismatch_ only covers tiles that were followed by another begin_tile; the last tile is judged
  // here.
  if (const std::optional<std::string> mismatch = mismatch_ ? mismatch_ : unfinished_tile())
    return std::unexpected(PackageError::capnp(*mismatch));
  return detail::write_message(message_, std::move(output));
}

ipu_common::Result<void, PackageError> MemoryProfile::write(OutputStream output) const {
  MemoryProfileWriter writer(memory_base, memory_size, tiles.size());
  for (const TileMemory& tile : tiles) writer.add_tile(tile);
  return writer.write(std::move(output));
}

}  // namespace ipu_package
