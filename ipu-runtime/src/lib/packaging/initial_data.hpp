#pragma once
// Initial tile-memory contents as load segments: a tile's initializers merged into contiguous ranges,
// each range's bytes stored once in the package.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "ipu_package/application.hpp"
#include "ipu_runtime/error.hpp"

namespace ipu_runtime {

// (logical tile, start address) -> bytes stored from that address upward. Ordered by tile first, so
// one tile's initializers are one contiguous stretch of the table.
using InitialDataTable = std::map<std::pair<uint16_t, uint32_t>, std::vector<uint8_t>>;

// Appends one segment (flags 3) per merged range of the initializers of tile `logical` to `segments`,
// and the range's bytes as a blob of `application`. Empty initializers and other tiles' are ignored.
Result<void> append_initial_segments(ipu_package::Application& application,
                                     std::vector<ipu_package::Segment>& segments, const InitialDataTable& initializers,
                                     uint16_t logical);

}  // namespace ipu_runtime
