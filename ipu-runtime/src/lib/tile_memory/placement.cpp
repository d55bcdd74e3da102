/*
 * Finds room in one tile's memory window: a first-fit base for executable code or a data region,
 * best-fit addresses for a set of static data objects, and a check of tensor allocations against
 * the static ranges finally chosen. Each search asks sorted_blocked for one ascending list of
 * every range it must avoid. It then walks that list upward with a candidate address or cursor,
 * skipping ranges that passed_or_outside reports as behind it or above the window.
 * executable_region_bases_for_tile calls place_executable twice and hands the first result back as
 * an extra blocked range, so the second region keeps clear of the first. Every failure, including
 * any address sum past 2^32, comes back as a Result error.
 */
#include "lib/tile_memory/placement.hpp"

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <optional>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "ipu_common/checked.hpp"
#include "ipu_common/expected.hpp"

namespace ipu_runtime {

namespace {

// Messages attached to the alignment and addition steps that can pass 2^32, one per kind of
// search.
constexpr const char* executable_overflow = "executable region address overflow";
constexpr const char* data_region_overflow = "data region address overflow";
constexpr const char* data_object_overflow = "static data object address overflow";
// Every packed static data object starts on a multiple of this, and each gap start is rounded up
// to it.
constexpr uint32_t data_object_alignment = 8;

void append(std::vector<AddressRange>& out, std::span<const AddressRange> ranges) {
  out.insert(out.end(), ranges.begin(), ranges.end());
}

// The fixed ranges, the further reserved ranges and the tile's allocations, sorted. Packaging hands in
// each tile's allocations sorted, hundreds of them, and places several objects against them: only the
// few others are then sorted, and merged in.
std::vector<AddressRange> sorted_blocked(std::initializer_list<AddressRange> fixed,
                                         std::span<const AddressRange> allocation_ranges,
                                         std::span<const AddressRange> additional_reserved,
                                         std::optional<AddressRange> another = std::nullopt) {
  // The fixed ranges, the extra reserved ranges and `another` form a short prefix [0, others) that
  // is sorted on its own; the +1 in the reserve leaves room for `another`.
  std::vector<AddressRange> blocked(fixed);
  blocked.reserve(fixed.size() + allocation_ranges.size() + additional_reserved.size() + 1);
  append(blocked, additional_reserved);
  if (another) blocked.push_back(*another);
  const auto others = static_cast<std::ptrdiff_t>(blocked.size());
  append(blocked, allocation_ranges);
  // With sorted allocations the cost is a sort of the few prefix ranges plus one linear merge,
  // rather than a sort of the whole list.
  if (std::ranges::is_sorted(allocation_ranges)) {
    std::sort(blocked.begin(), blocked.begin() + others);
    std::inplace_merge(blocked.begin(), blocked.begin() + others, blocked.end());
  } else {
    std::sort(blocked.begin(), blocked.end());
  }
  return blocked;
}

// Skipped by every walk: ranges wholly below the current point, and ranges outside the window.
bool passed_or_outside(const AddressRange& range, uint32_t point) {
  // A range that starts inside the window but ends past tile_memory::end still blocks.
  return range.end <= point || range.start >= tile_memory::end;
}

// `placed_first`, when set, is one more blocked range; it carries the region placed by an earlier
// call so this one avoids it.
Result<uint32_t> place_executable(std::span<const AddressRange> allocation_ranges, std::optional<uint16_t> tile,
                                  uint32_t runtime_end, uint32_t required_size,
                                  std::span<const AddressRange> additional_reserved,
                                  std::optional<AddressRange> placed_first) {
  // Unlike the data searches, executable placement also blocks the accumulator region.
  std::vector<AddressRange> blocked = sorted_blocked(
      {tile_entry_range, exchange_window_range, accumulator_range, {tile_memory::static_plans, runtime_end}},
      allocation_ranges, additional_reserved, placed_first);
  // A range wholly above the window blocks nothing; dropped before widening, its end cannot overflow.
  std::erase_if(blocked, [](const AddressRange& range) { return range.start >= tile_memory::end; });
  // Widening keeps the starts in order, and the walk below needs no more.
  for (AddressRange& range : blocked) {
    // Example with the 0x4000 granule: the entry range [0x4C000, 0x4C018) widens to [0x4C000,
    // 0x50000), so code never shares a granule with a blocked byte. Only rounding the end up can
    // overflow.
    range.start = align_down(range.start, executable_granule);
    range.end = IPU_TRY(align_up(range.end, executable_granule, executable_overflow));
  }

  // The first possible base is the first granule boundary at or above the end of the entry area.
  uint32_t candidate = IPU_TRY(align_up(tile_entry_range.end, executable_granule, executable_overflow));
  // The size is rounded to whole granules, e.g. 0x4001 bytes become 0x8000, and the base returned
  // is for that rounded size.
  const uint32_t size = IPU_TRY(align_up(required_size, executable_granule, "executable region size overflow"));
  for (const AddressRange& range : blocked) {
    if (passed_or_outside(range, candidate)) continue;
    // Fails rather than wrapping when candidate plus size passes 2^32.
    const uint32_t end = IPU_TRY_MAP(ipu_common::checked_add(candidate, size, executable_overflow), Error::message);
    // Ranges are sorted by start and every earlier one now ends at or below the candidate, so a
    // fit below this start is the lowest possible base.
    if (end <= range.start) return candidate;
    // Moves the candidate past the blocking range and re-aligns it to the granule.
    candidate = IPU_TRY(align_up(std::max(candidate, range.end), executable_granule, executable_overflow));
  }
  // Last chance: the space from the candidate up to the window end; an empty optional from add
  // means the sum overflowed.
  if (const auto end = ipu_common::add(candidate, size); end && *end <= tile_memory::end) return candidate;
  const std::string label = tile ? fmt::format("tile {} ", *tile) : std::string("common ");
  return fail(fmt::format("no {}tile-memory interval can hold {} bytes of executable code", label, size));
}

}  // namespace

// Places a single region against nothing already placed.
Result<uint32_t> executable_region_base_for_tile(std::span<const AddressRange> allocation_ranges,
                                                 std::optional<uint16_t> tile, uint32_t runtime_end,
                                                 uint32_t required_size,
                                                 std::span<const AddressRange> additional_reserved) {
  return place_executable(allocation_ranges, tile, runtime_end, required_size, additional_reserved, std::nullopt);
}

Result<ExecutableBases> executable_region_bases_for_tile(std::span<const AddressRange> allocation_ranges, uint16_t tile,
                                                         uint32_t runtime_end, uint32_t image_size,
                                                         uint32_t program_size,
                                                         std::span<const AddressRange> additional_reserved) {
  // A tie takes this branch, so equal sizes place the program first and the image around it.
  if (program_size >= image_size) {
    const uint32_t program_base = IPU_TRY(
        place_executable(allocation_ranges, tile, runtime_end, program_size, additional_reserved, std::nullopt));
    // The first region's end uses its unrounded size; place_executable widens it to whole granules
    // when it blocks the second.
    const uint32_t program_end = IPU_TRY_MAP(
        ipu_common::checked_add(program_base, program_size, "generated program address overflow"), Error::message);
    const uint32_t image_base = IPU_TRY(place_executable(allocation_ranges, tile, runtime_end, image_size,
                                                         additional_reserved, AddressRange{program_base, program_end}));
    return ExecutableBases{image_base, program_base};
  }
  const uint32_t image_base =
      IPU_TRY(place_executable(allocation_ranges, tile, runtime_end, image_size, additional_reserved, std::nullopt));
  const uint32_t image_end =
      IPU_TRY_MAP(ipu_common::checked_add(image_base, image_size, "linked image address overflow"), Error::message);
  const uint32_t program_base = IPU_TRY(place_executable(allocation_ranges, tile, runtime_end, program_size,
                                                         additional_reserved, AddressRange{image_base, image_end}));
  return ExecutableBases{image_base, program_base};
}

Result<uint32_t> data_region_base_for_tile(std::span<const AddressRange> allocation_ranges, uint16_t tile,
                                           uint32_t runtime_end, uint32_t required_size, uint32_t alignment,
                                           std::span<const AddressRange> additional_reserved) {
  // has_single_bit(0) is false, so an alignment of zero is rejected here too.
  if (required_size == 0 || !std::has_single_bit(alignment))
    return fail("data region size must be nonzero and alignment must be a power of two");

  // These ranges are not widened: data needs only `alignment`, and the accumulator region stays
  // free.
  const std::vector<AddressRange> blocked =
      sorted_blocked({tile_entry_range, exchange_window_range, {tile_memory::static_plans, runtime_end}},
                     allocation_ranges, additional_reserved);

  // The search starts at the window base; the entry area in the blocked list pushes it past the
  // reserved bytes.
  uint32_t candidate = IPU_TRY(align_up(tile_memory::base, alignment, data_region_overflow));
  // free_bytes and largest_gap feed only the failure message; free_bytes saturates at UINT32_MAX
  // instead of wrapping.
  uint32_t free_bytes = 0;
  uint32_t largest_gap = 0;
  auto count_gap = [&](uint32_t gap) {
    free_bytes = ipu_common::add(free_bytes, gap).value_or(std::numeric_limits<uint32_t>::max());
    largest_gap = std::max(largest_gap, gap);
  };
  for (const AddressRange& range : blocked) {
    if (passed_or_outside(range, candidate)) continue;
    // The gap is measured from the aligned candidate to the next blocking start, and counts as
    // zero when the range overlaps the candidate.
    count_gap(range.start > candidate ? range.start - candidate : 0);
    const uint32_t end =
        IPU_TRY_MAP(ipu_common::checked_add(candidate, required_size, data_region_overflow), Error::message);
    if (end <= range.start) return candidate;
    candidate = IPU_TRY(align_up(std::max(candidate, range.end), alignment, data_region_overflow));
  }
  // Counts the tail gap before the window end, so the failure message covers the whole window.
  count_gap(candidate < tile_memory::end ? tile_memory::end - candidate : 0);
  if (const auto end = ipu_common::add(candidate, required_size); end && *end <= tile_memory::end) return candidate;
  return fail(fmt::format(
      "no tile-memory interval can hold {} bytes of static data on tile {}: {} free bytes, {}-byte largest gap",
      required_size, tile, free_bytes, largest_gap));
}

Result<PackedObjects> pack_data_objects_for_tile(std::span<const AddressRange> allocation_ranges, uint16_t tile,
                                                 uint32_t runtime_end, std::span<const AddressRange> objects,
                                                 bool allow_interleaved,
                                                 std::span<const AddressRange> additional_reserved) {
  // Each blocked range pushes the cursor up to its end, so the gaps are exactly the uncovered
  // spans, wherever the caller's ranges overlap.
  const std::vector<AddressRange> blocked =
      sorted_blocked({tile_entry_range, exchange_window_range, {tile_memory::static_plans, runtime_end}},
                     allocation_ranges, additional_reserved,
                     allow_interleaved ? std::nullopt : std::optional<AddressRange>(accumulator_range));

  // Free gaps in ascending address order, each starting 8-byte aligned.
  std::vector<AddressRange> gaps;
  uint32_t cursor = tile_memory::base;
  for (const AddressRange& range : blocked) {
    if (passed_or_outside(range, cursor)) continue;
    // A gap whose aligned start reaches the next blocking start is dropped as empty.
    const uint32_t gap_start = IPU_TRY(align_up(cursor, data_object_alignment, data_object_overflow));
    if (gap_start < range.start) gaps.push_back({gap_start, range.start});
    // std::max keeps the cursor from moving back when a range lies inside one that already ended
    // higher.
    cursor = std::max(cursor, range.end);
  }
  const uint32_t tail_start = IPU_TRY(align_up(cursor, data_object_alignment, data_object_overflow));
  if (tail_start < tile_memory::end) gaps.push_back({tail_start, tile_memory::end});

  // An object whose end is not above its start counts as zero length and is still given an
  // address.
  auto length = [](const AddressRange& object) { return object.end > object.start ? object.end - object.start : 0; };
  // Longest first; a stable sort keeps the given order among equal lengths, so the result is repeatable.
  std::vector<AddressRange> order(objects.begin(), objects.end());
  std::stable_sort(order.begin(), order.end(),
                   [&](const AddressRange& a, const AddressRange& b) { return length(a) > length(b); });

  PackedObjects packed;
  std::vector<AddressRange> used;
  used.reserve(order.size());
  // Each placement shrinks its gap from the front, so later, shorter objects see only what
  // remains.
  for (const AddressRange& object : order) {
    const uint32_t object_length = length(object);
    AddressRange* best = nullptr;
    uint32_t best_candidate = 0;
    uint32_t best_slack = 0;
    for (AddressRange& gap : gaps) {
      // After a gap has shrunk its start may be unaligned, so every candidate is rounded up again.
      const uint32_t candidate = IPU_TRY(align_up(gap.start, data_object_alignment, data_object_overflow));
      const auto end = ipu_common::add(candidate, object_length);
      // Skips gaps where the object would overflow 2^32 or run past the gap end.
      if (!end || *end > gap.end) continue;
      const uint32_t slack = gap.end - *end;
      // Strictly less: among equal slack the earlier, lower gap stays chosen.
      if (!best || slack < best_slack) {
        best = &gap;
        best_candidate = candidate;
        best_slack = slack;
      }
    }
    if (!best) {
      // Totalled in 64 bits, so the sum of gap sizes cannot wrap.
      uint64_t free_bytes = 0;
      uint32_t largest_gap = 0;
      for (const AddressRange& gap : gaps) {
        free_bytes += gap.end - gap.start;
        largest_gap = std::max(largest_gap, gap.end - gap.start);
      }
      return fail(fmt::format(
          "no tile-memory gap can hold a {}-byte static data object on tile {}: {} free bytes, {}-byte largest gap",
          object_length, tile, free_bytes, largest_gap));
    }
    // Padding skipped by the alignment is lost from the gap, not kept as a separate gap.
    best->start = best_candidate + object_length;
    // Objects that share a provisional start share one key, and the entry left is from the last of
    // them placed.
    packed.relocations[object.start] = best_candidate;
    used.push_back({best_candidate, best_candidate + object_length});
  }

  // Ranges that touch merge too, since start equals the previous end: [0x100, 0x108) and [0x108,
  // 0x110) become [0x100, 0x110).
  std::sort(used.begin(), used.end());
  for (const AddressRange& range : used) {
    if (!packed.ranges.empty() && range.start <= packed.ranges.back().end)
      packed.ranges.back().end = std::max(packed.ranges.back().end, range.end);
    else
      packed.ranges.push_back(range);
  }
  return packed;
}

// Each allocation is checked against the static ranges of its own tile only.
Result<void> check_tensor_overlaps(std::span<const ipu_compiler::Allocation> allocations,
                                   std::span<const TileStaticRanges> tiles) {
  for (const ipu_compiler::Allocation& allocation : allocations) {
    // The tile number indexes `tiles` directly, so the spans must cover every logical tile used.
    if (allocation.tile >= tiles.size()) return fail("allocation tile exceeds schedule tile count");
    // allocation_range can fail, and its error is returned as is.
    const AddressRange tensor = IPU_TRY(allocation_range(allocation));
    const TileStaticRanges& tile = tiles[allocation.tile];
    const auto program_end = ipu_common::add(tile.program_base, tile.program_length);
    if (!program_end) return fail("generated tile program address overflow");
    const auto image_end = ipu_common::add(tile.image_base, tile.image_length);
    if (!image_end) return fail("linked image address overflow");

    // Name the static range that was hit, so the report points at what the tensor collides with.
    const auto check = [&](AddressRange range) -> Result<void> {
      if (!ranges_overlap(range.start, range.end, tensor.start, tensor.end)) return {};
      return fail(fmt::format("static runtime {:#x}..{:#x} overlaps tensor {} on tile {} at {:#x}..{:#x}", range.start,
                              range.end, allocation.tensor.value, allocation.tile, tensor.start, tensor.end));
    };
    // The order of checks decides which static range is named when a tensor hits several: the
    // image first, then the program, the plan region, the host runtime ranges and the template
    // records.
    IPU_TRY(check({tile.image_base, *image_end}));
    IPU_TRY(check({tile.program_base, *program_end}));
    IPU_TRY(check({tile_memory::static_plans, tile.plan_end}));
    for (const AddressRange& range : tile.host_runtime) IPU_TRY(check(range));
    for (const AddressRange& range : tile.template_records) IPU_TRY(check(range));
  }
  return {};
}

}  // namespace ipu_runtime
