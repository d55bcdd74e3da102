/*
 * Turns one tile's entries of the initial data table into load segments. The tile's initializers
 * are taken from the table, sorted by start, and merged where they overlap or touch. Each merged
 * range is then filled into a zeroed buffer, with a failure if two initializers give different
 * bytes for one address. Each buffer is added as a blob of the application and gets a segment
 * spanning the whole range.
 */
#include "lib/packaging/initial_data.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "ipu_common/checked.hpp"
#include "ipu_common/expected.hpp"

namespace ipu_runtime {

namespace {

constexpr uint32_t initial_data_flags = 3;

struct Initializer {
  uint32_t start = 0;
  uint32_t end = 0;
  const std::vector<uint8_t>* bytes = nullptr;
};

}  // namespace

Result<void> append_initial_segments(ipu_package::Application& application,
                                     std::vector<ipu_package::Segment>& segments, const InitialDataTable& initializers,
                                     uint16_t logical) {
  std::vector<Initializer> tile;
  // Keys order by tile first, so these bounds take every start address of tile `logical`, from 0
  // through the largest uint32_t.
  const auto first = initializers.lower_bound({logical, 0});
  const auto last = initializers.upper_bound({logical, std::numeric_limits<uint32_t>::max()});
  for (auto it = first; it != last; ++it) {
    if (it->second.empty()) continue;
    const uint32_t length = IPU_TRY(narrow<uint32_t>(it->second.size()));
    // The end is exclusive and must fit in 32 bits; for example, start 0xFFFFFFF0 with 0x20 bytes
    // would wrap, so it fails instead.
    const auto end = ipu_common::add<uint32_t>(it->first.second, length);
    if (!end) return fail("initializer range overflow");
    tile.push_back({it->first.second, *end, &it->second});
  }
  if (tile.empty()) return {};
  std::ranges::sort(tile, [](const Initializer& a, const Initializer& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });

  std::vector<std::pair<uint32_t, uint32_t>> merged;
  for (const Initializer& range : tile) {
    // `<=` merges touching ranges too: [0,8) and [8,12) become [0,12), one blob. Gaps between
    // merged ranges get no bytes.
    if (!merged.empty() && range.start <= merged.back().second)
      merged.back().second = std::max(merged.back().second, range.end);
    else
      merged.emplace_back(range.start, range.end);
  }

  // Every initializer lies wholly inside exactly one merged range, and both lists ascend by start,
  // so one walk hands each range its initializers.
  std::size_t next = 0;
  for (const auto& [start, end] : merged) {
    const uint32_t length = end - start;
    std::vector<uint8_t> buffer(length, 0);
    std::vector<bool> written(length, false);
    // Sorted by start, an initializer belongs to the current range exactly while its start lies
    // before that range's end.
    for (; next < tile.size() && tile[next].start < end; ++next) {
      const Initializer& init = tile[next];
      const uint32_t offset = init.start - start;
      for (std::size_t k = 0; k < init.bytes->size(); ++k) {
        const uint8_t value = (*init.bytes)[k];
        // Overlapping initializers may repeat a byte with the same value; only a differing value
        // is rejected.
        if (written[offset + k] && buffer[offset + k] != value)
          return fail("conflicting initializers on tile " + std::to_string(logical));
        buffer[offset + k] = value;
        written[offset + k] = true;
      }
    }
    const std::size_t blob = application.add_blob(std::move(buffer));
    segments.push_back(ipu_package::Segment{start, length, blob, 0, length, initial_data_flags});
  }
  return {};
}

}  // namespace ipu_runtime
