/*
 * Cuts each profiled tile's cycle stamps out of the host result and pairs them with that tile's
 * steps as start and end cycles. The profile begins at output_offset, and each tile's stamps at
 * its file_offset within it; every size and end is computed with overflow-checked arithmetic and
 * bounded before any word is read.
 */
#include <cstddef>
#include <cstdint>

#include "ipu_common/checked.hpp"
#include "ipu_runtime/profiling.hpp"

namespace ipu_runtime {

namespace {

// Assembles a little-endian 32-bit word; callers keep offset + 4 within the span.
uint32_t word_at(std::span<const uint8_t> bytes, std::size_t offset) {
  return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 | uint32_t{bytes[offset + 2]} << 16 |
         uint32_t{bytes[offset + 3]} << 24;
}

}  // namespace

Result<ipu_package::ProfileReport> ProfileLayout::decode(std::span<const uint8_t> output, uint64_t clock_hz) const {
  if (output_offset > output.size()) return fail("profile output offset exceeds host result");
  const std::span<const uint8_t> profile = output.subspan(output_offset);

  ipu_package::ProfileReport report;
  report.clock_hz = clock_hz;
  report.tiles.reserve(tiles.size());
  for (const ProfileTileLayout& tile : tiles) {
    const std::size_t n = tile.steps.size();
    // Boundary stamps are shared between neighbouring steps, so n steps need n + 1 words; pairs
    // need two words each; for 3 steps that is 16 bytes against 24.
    const auto size = tile.boundary_samples ? ipu_common::add(n, std::size_t{1}).and_then([](std::size_t count) {
      return ipu_common::mul(count, std::size_t{4});
    })
                                            : ipu_common::mul(n, std::size_t{8});
    if (!size) return fail("profile sample size overflow");
    const auto end = ipu_common::add(tile.file_offset, *size);
    if (!end || *end > profile.size()) return fail("profile tile range exceeds host result");
    const std::span<const uint8_t> stamps = profile.subspan(tile.file_offset, *size);

    ipu_package::TileProfile decoded;
    decoded.physical_tile = tile.physical_tile;
    decoded.samples.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Boundary stamps: step i runs from word i to word i + 1. Pairs: words 2i and 2i + 1.
      const std::size_t start = tile.boundary_samples ? 4 * i : 8 * i;
      decoded.samples.push_back(
          ipu_package::CycleSample{tile.steps[i], word_at(stamps, start), word_at(stamps, start + 4)});
    }
    report.tiles.push_back(std::move(decoded));
  }
  return report;
}

}  // namespace ipu_runtime
