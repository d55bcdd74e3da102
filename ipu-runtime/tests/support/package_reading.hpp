#pragma once
// Reading a packaged tile back: its segments by address and flags, and words at tile addresses.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu_package/application.hpp"

namespace ipu_runtime::testing {

inline const ipu_package::TileImage* find_tile(const ipu_package::Application& app, uint32_t physical) {
  for (const auto& tile : app.tiles)
    if (tile.physical_tile == physical) return &tile;
  return nullptr;
}

inline std::span<const uint8_t> segment_bytes(const ipu_package::Application& app, const ipu_package::Segment& segment) {
  const auto& blob = app.blobs().at(segment.blob).bytes;
  return std::span<const uint8_t>(blob).subspan(segment.blob_offset, segment.file_size);
}

// The segment of the tile that holds [address, address + 4), if any.
inline const ipu_package::Segment* segment_holding(const ipu_package::TileImage& tile, uint32_t address) {
  for (const auto& segment : tile.segments)
    if (segment.address <= address && uint64_t{address} + 4 <= uint64_t{segment.address} + segment.file_size)
      return &segment;
  return nullptr;
}

inline std::optional<uint32_t> word_at(const ipu_package::Application& app, const ipu_package::TileImage& tile,
                                       uint32_t address) {
  const ipu_package::Segment* segment = segment_holding(tile, address);
  if (segment == nullptr) return std::nullopt;
  const auto bytes = segment_bytes(app, *segment);
  const uint32_t offset = address - segment->address;
  return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 | uint32_t{bytes[offset + 2]} << 16 |
         uint32_t{bytes[offset + 3]} << 24;
}

inline std::vector<const ipu_package::Segment*> segments_with_flags(const ipu_package::TileImage& tile, uint32_t flags) {
  std::vector<const ipu_package::Segment*> found;
  for (const auto& segment : tile.segments)
    if (segment.flags == flags) found.push_back(&segment);
  return found;
}

// Little-endian 32-bit words of a segment's bytes (a trailing part word is left out).
inline std::vector<uint32_t> words_of(std::span<const uint8_t> bytes) {
  std::vector<uint32_t> words(bytes.size() / 4);
  for (std::size_t k = 0; k < words.size(); ++k)
    words[k] = uint32_t{bytes[4 * k]} | uint32_t{bytes[4 * k + 1]} << 8 | uint32_t{bytes[4 * k + 2]} << 16 |
               uint32_t{bytes[4 * k + 3]} << 24;
  return words;
}

}  // namespace ipu_runtime::testing
