#pragma once
// The allocator memory profile: what each tile's allocations occupy and when, written as one Cap'n
// Proto message (root MemoryProfile, schema version 1).

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_common/expected.hpp"
#include "ipu_package/capnp_writer.hpp"
#include "ipu_package/error.hpp"
#include "ipu_package/output_stream.hpp"

namespace ipu_package {

inline constexpr uint32_t memory_profile_schema_version = 1;

struct MemoryRegion {
  uint32_t address = 0;
  uint32_t size = 0;
  std::string category;  // "home", "exchange_staging"
  std::string name;
  std::optional<uint64_t> tensor;
  uint64_t live_from = 0;
  uint64_t live_until = 0;  // inclusive; all ones means forever
  friend bool operator==(const MemoryRegion&, const MemoryRegion&) = default;
};

struct TileMemory {
  uint16_t logical_tile = 0;
  uint16_t physical_tile = 0;
  std::vector<MemoryRegion> regions;
  friend bool operator==(const TileMemory&, const TileMemory&) = default;
};

struct MemoryProfile {
  uint32_t memory_base = 0;
  uint32_t memory_size = 0;
  std::vector<TileMemory> tiles;

  // Writes the profile as it stands (no validation, no sorting) and closes `output` on every path.
  ipu_common::Result<void, PackageError> write(OutputStream output) const;

  friend bool operator==(const MemoryProfile&, const MemoryProfile&) = default;
};

// A borrowed text, whole or as pieces that are joined only where it is written: a name made of a
// fixed text and a label needs no buffer of its own.
class TextPieces {
 public:
  template <class Text>
    requires std::convertible_to<const Text&, std::string_view>
  TextPieces(const Text& text) : whole_(text) {}
  explicit TextPieces(std::span<const std::string_view> pieces) : pieces_(pieces) {}

  std::span<const std::string_view> pieces() const {
    return pieces_.empty() ? std::span<const std::string_view>(&whole_, 1) : pieces_;
  }

 private:
  std::string_view whole_;
  std::span<const std::string_view> pieces_;
};

// A region whose texts are borrowed from the caller, for writing a profile a tile at a time.
struct MemoryRegionView {
  uint32_t address = 0;
  uint32_t size = 0;
  std::string_view category;
  TextPieces name;
  std::optional<uint64_t> tensor;
  uint64_t live_from = 0;
  uint64_t live_until = 0;
};

// Builds the profile's message one tile, or one region, at a time, so that a caller that makes the
// regions as it goes never holds the whole profile. The bytes are those of MemoryProfile::write over
// the same tiles.
class MemoryProfileWriter {
 public:
  MemoryProfileWriter(uint32_t memory_base, uint32_t memory_size, uint64_t tile_count);

  // The next of the `tile_count` tiles, its regions in the order given.
  void add_tile(uint16_t logical_tile, uint16_t physical_tile, std::span<const MemoryRegionView> regions);
  void add_tile(const TileMemory& tile);
  // The next tile, whose `region_count` regions follow in order through add_region.
  void begin_tile(uint16_t logical_tile, uint16_t physical_tile, uint64_t region_count);
  void add_region(const MemoryRegionView& region);

  // Writes the message and closes `output` on every path; fails, writing nothing, unless exactly
  // `tile_count` tiles were added, each with the regions it announced.
  ipu_common::Result<void, PackageError> write(OutputStream output) const;

 private:
  template <class Region>
  void add_to_tile(const Region& region);
  // The tile begun last, as text, when it was given other than the regions it announced.
  std::optional<std::string> unfinished_tile() const;

  wire::MessageBuilder message_;
  wire::StructListBuilder tiles_;
  uint64_t tile_count_ = 0;
  uint64_t added_ = 0;
  // The tile begun last.
  wire::StructListBuilder regions_;
  uint16_t logical_tile_ = 0;
  uint64_t regions_announced_ = 0;
  uint64_t regions_added_ = 0;
  std::optional<std::string> mismatch_;  // the first tile given other than it announced
};

}  // namespace ipu_package
