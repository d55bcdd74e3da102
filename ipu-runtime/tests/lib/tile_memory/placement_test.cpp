#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/tile_memory/placement.hpp"
#include "support/failure.hpp"

using ipu_runtime::AddressRange;
using ipu_runtime::Error;
using ipu_runtime::ExecutableBases;
using ipu_runtime_testing::failure;
using Ranges = std::vector<AddressRange>;

namespace {

// Everything from 0x58000 to the window end is taken by tensors except the listed holes.
Ranges tensors_except(const Ranges& holes) {
  Ranges taken;
  uint32_t cursor = 0x58000;
  for (const AddressRange& hole : holes) {
    taken.push_back({cursor, hole.start});
    cursor = hole.end;
  }
  taken.push_back({cursor, 0xE8000});
  return taken;
}

// Blocks the free bytes below the exchange window so that only the holes remain for data objects; the
// range past the window end must not open a gap there.
const Ranges entry_gap_taken = {{0x4C000, 0x50000}, {0xF0000, 0xF1000}};

}  // namespace

TEST(ExecutablePlacement, StartsAfterThePlanRegionRoundedTo16KiB) {
  EXPECT_EQ(ipu_runtime::executable_region_base_for_tile({}, 3, 0x59234, 0x5000, {}).value(), 0x5C000u);
}

TEST(ExecutablePlacement, SkipsTheAccumulatorRegionAndFillsExactly) {
  // [0x58000, 0x80000) holds exactly 0x28000 bytes; one granule more goes above the accumulators.
  EXPECT_EQ(ipu_runtime::executable_region_base_for_tile({}, 3, 0x58000, 0x28000, {}).value(), 0x58000u);
  EXPECT_EQ(ipu_runtime::executable_region_base_for_tile({}, 3, 0x58000, 0x28001, {}).value(), 0x88000u);
  // [0x88000, 0xE8000) is the largest interval; filling it to the window end still fits.
  EXPECT_EQ(ipu_runtime::executable_region_base_for_tile({}, 3, 0x58000, 0x60000, {}).value(), 0x88000u);
}

TEST(ExecutablePlacement, AvoidsTensorsAndCallerRanges) {
  const Ranges tensors = {{0x5C000, 0x5C004}};
  EXPECT_EQ(ipu_runtime::executable_region_base_for_tile(tensors, 3, 0x58000, 0x5000, {}).value(), 0x60000u);
  const Ranges reserved = {{0x60000, 0x64001}};
  EXPECT_EQ(ipu_runtime::executable_region_base_for_tile(tensors, 3, 0x58000, 0x5000, reserved).value(), 0x68000u);
}

TEST(ExecutablePlacement, NoIntervalNamesTheRoundedSize) {
  const Ranges tensors = {{0x60000, 0xE8000}};
  EXPECT_EQ(failure(ipu_runtime::executable_region_base_for_tile(tensors, 17, 0x58000, 0xB001, {})),
            Error::message("no tile 17 tile-memory interval can hold 49152 bytes of executable code"));
  EXPECT_EQ(failure(ipu_runtime::executable_region_base_for_tile({}, std::nullopt, 0x58000, 0x60001, {})),
            Error::message("no common tile-memory interval can hold 409600 bytes of executable code"));
}

// A range wholly above the window is skipped, also one whose end lies within 16 KiB of 2^32 and
// would overflow when widened to the granule.
TEST(ExecutablePlacement, RangesWhollyAboveTheWindowAreSkippedEvenNearTheTop) {
  const Ranges above[] = {{{0xFFFFC000, 0xFFFFFFFF}}, {{0xFFFFFFF0, 0xFFFFFFFF}}, {{0xE8000, 0xFFFFFFFF}}};
  for (const Ranges& tensors : above) {
    EXPECT_EQ(ipu_runtime::executable_region_base_for_tile(tensors, 1, 0x58000, 0x4000, {}).value(), 0x58000u)
        << std::hex << tensors[0].start;
    EXPECT_EQ(ipu_runtime::executable_region_base_for_tile({}, 1, 0x58000, 0x4000, tensors).value(), 0x58000u);
  }
  EXPECT_FALSE(ipu_runtime::executable_region_base_for_tile({}, 1, 0x58000, 0xFFFFF000, {}));
}

TEST(ExecutablePlacement, ImageAndProgramTheLargerFirst) {
  struct Case {
    uint32_t image_size, program_size;
    ExecutableBases expected;
  };
  const Case cases[] = {
      // A tie places the program first; the image starts at its end rounded up to 16 KiB.
      {0x5000, 0x5000, {0x60000, 0x58000}},
      {0x9000, 0x1000, {0x58000, 0x64000}},
      {0x1000, 0x9000, {0x64000, 0x58000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ipu_runtime::executable_region_bases_for_tile({}, 2, 0x58000, c.image_size, c.program_size, {}).value(),
              c.expected)
        << c.image_size << " " << c.program_size;
  }
  // The program takes [0x58000, 0x5C000); nothing is left for the image.
  const Ranges tensors = {{0x5C000, 0xE8000}};
  EXPECT_EQ(failure(ipu_runtime::executable_region_bases_for_tile(tensors, 2, 0x58000, 0x4000, 0x4000, {})),
            Error::message("no tile 2 tile-memory interval can hold 16384 bytes of executable code"));
}

// Packaging hands in each tile's tensors sorted, the further reserved ranges in any order; the searches
// must see them all in address order, and the tensors need not be sorted either.
TEST(Placement, ReservedRangesBetweenSortedOrUnsortedTensors) {
  const Ranges sorted_tensors = {{0x4C000, 0x50000}, {0x5C000, 0x5C010}, {0x5C020, 0x5C030}, {0x64000, 0x64004}};
  const Ranges unsorted_tensors = {{0x64000, 0x64004}, {0x5C020, 0x5C030}, {0x4C000, 0x50000}, {0x5C000, 0x5C010}};
  for (const Ranges& tensors : {sorted_tensors, unsorted_tensors}) {
    // In 16 KiB granules after the plan region at 0x5C000: the tensor at 0x5C000, a reserved granule at
    // 0x60000, the tensor at 0x64000 and reserved ones to 0x70000.
    const Ranges reserved_code = {{0x68000, 0x6C001}, {0x60000, 0x60004}};
    EXPECT_EQ(ipu_runtime::executable_region_base_for_tile(tensors, 3, 0x5C000, 0x4000, reserved_code).value(),
              0x70000u);
    // 16 bytes: past the tensor at 0x5C000, the reserved [0x5C010, 0x5C018), too little room before the
    // tensor at 0x5C020, and the reserved [0x5C030, 0x5C040).
    const Ranges reserved_data = {{0x5C030, 0x5C040}, {0x5C010, 0x5C018}};
    EXPECT_EQ(ipu_runtime::data_region_base_for_tile(tensors, 3, 0x5C000, 0x10, 4, reserved_data).value(), 0x5C040u);
  }
}

TEST(DataRegionPlacement, RefusesZeroSizeAndBadAlignment) {
  const Error refusal = Error::message("data region size must be nonzero and alignment must be a power of two");
  EXPECT_EQ(failure(ipu_runtime::data_region_base_for_tile({}, 0, 0x58000, 0, 4, {})), refusal);
  EXPECT_EQ(failure(ipu_runtime::data_region_base_for_tile({}, 0, 0x58000, 16, 0, {})), refusal);
  EXPECT_EQ(failure(ipu_runtime::data_region_base_for_tile({}, 0, 0x58000, 16, 3, {})), refusal);
}

TEST(DataRegionPlacement, LowestAlignedFreeInterval) {
  struct Case {
    Ranges tensors;
    Ranges reserved;
    uint32_t runtime_end, size, alignment, expected;
  };
  const Case cases[] = {
      {{}, {}, 0x58000, 0x3FE8, 4, 0x4C018},  // fills the gap below the exchange window exactly
      {{}, {}, 0x58000, 0x3FE9, 4, 0x58000},
      {{}, {}, 0x59234, 0x3FE9, 4, 0x59234},  // right after the plan region
      {{}, {}, 0x58000, 8, 16, 0x4C020},
      {{}, {{0x4C018, 0x4C100}}, 0x58000, 8, 4, 0x4C100},
      // The accumulator region is open to a data region.
      {{{0x58000, 0x80000}, {0x88000, 0xE8000}}, {}, 0x58000, 0x8000, 4, 0x80000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        ipu_runtime::data_region_base_for_tile(c.tensors, 0, c.runtime_end, c.size, c.alignment, c.reserved).value(),
        c.expected)
        << c.size << " " << c.alignment;
  }
}

TEST(DataRegionPlacement, FailureCountsAlignedGapsAndTheTail) {
  // Gaps measured from aligned candidates: 0x50000 - 0x4C100 = 16128 and the tail 0xE8000 - 0xE0100 = 32512.
  // Overlapping tensors: the second starts below the candidate and adds no gap.
  const Ranges tensors = {{0x58000, 0xD0000}, {0xC0000, 0xE0010}, {0xF0000, 0xF1000}};
  EXPECT_EQ(failure(ipu_runtime::data_region_base_for_tile(tensors, 5, 0x58000, 0x9000, 0x100, {})),
            Error::message("no tile-memory interval can hold 36864 bytes of static data on tile 5: 48640 free bytes, "
                           "32512-byte largest gap"));
}

TEST(DataRegionPlacement, RangesNearTheTopFailWithAnOverflowText) {
  const Ranges tensors = {{0x58000, 0xFFFFFFFD}};
  EXPECT_EQ(failure(ipu_runtime::data_region_base_for_tile(tensors, 5, 0x58000, 0x9000, 8, {})),
            Error::message("data region address overflow"));
}

TEST(DataObjectPacking, NoObjects) {
  auto packed = ipu_runtime::pack_data_objects_for_tile({}, 0, 0x58000, {}, false, {}).value();
  EXPECT_TRUE(packed.relocations.empty());
  EXPECT_TRUE(packed.ranges.empty());
}

TEST(DataObjectPacking, BestFitAndMergedRanges) {
  struct Case {
    std::string name;
    Ranges holes;
    Ranges objects;
    bool allow_interleaved;
    std::map<uint32_t, uint32_t> relocations;
    Ranges ranges;
  };
  const Case cases[] = {
      {"exact fit beats a lower larger gap",
       {{0x60000, 0x60100}, {0x70000, 0x70040}},
       {{0x1000, 0x1040}},
       false,
       {{0x1000, 0x70000}},
       {{0x70000, 0x70040}}},
      {"equal slack takes the lower gap",
       {{0x60000, 0x60040}, {0x70000, 0x70040}},
       {{0x1000, 0x1020}},
       false,
       {{0x1000, 0x60000}},
       {{0x60000, 0x60020}}},
      {"longest first, the next at the previous end rounded up to 8",
       {{0x60000, 0x60100}},
       {{0x200, 0x204}, {0x100, 0x10C}},
       false,
       {{0x100, 0x60000}, {0x200, 0x60010}},
       {{0x60000, 0x6000C}, {0x60010, 0x60014}}},
      {"touching objects merge",
       {{0x60000, 0x60100}},
       {{0x100, 0x108}, {0x200, 0x208}},
       false,
       {{0x100, 0x60000}, {0x200, 0x60008}},
       {{0x60000, 0x60010}}},
      {"a gap starts 8-byte aligned after an unaligned tensor end",
       {{0x60003, 0x60100}},
       {{0x100, 0x108}},
       false,
       {{0x100, 0x60008}},
       {{0x60008, 0x60010}}},
      {"a shared provisional start keeps the later placement",
       {{0x60000, 0x60100}},
       {{0x10, 0x20}, {0x10, 0x18}},
       false,
       {{0x10, 0x60010}},
       {{0x60000, 0x60018}}},
      {"interleaving opens the accumulator region",
       {{0x80000, 0x88000}},
       {{0x100, 0x200}},
       true,
       {{0x100, 0x80000}},
       {{0x80000, 0x80100}}},
  };
  for (const Case& c : cases) {
    auto packed = ipu_runtime::pack_data_objects_for_tile(tensors_except(c.holes), 9, 0x58000, c.objects,
                                                          c.allow_interleaved, entry_gap_taken);
    ASSERT_TRUE(packed) << c.name << ": " << packed.error();
    EXPECT_EQ(packed->relocations, c.relocations) << c.name;
    EXPECT_EQ(packed->ranges, c.ranges) << c.name;
  }
}

TEST(DataObjectPacking, FixedRangesAndThePlanRegionBound) {
  // Free gaps: [0x4C018, 0x50000), [0x59238, 0x80000), [0x88000, 0xE8000); each object fills one exactly.
  const Ranges objects = {{0x100, 0x100 + 0x3FE8}, {0x10, 0x10 + 0x26DC8}, {0x20, 0x20 + 0x60000}};
  auto packed = ipu_runtime::pack_data_objects_for_tile({}, 0, 0x59234, objects, false, {}).value();
  EXPECT_EQ(packed.relocations, (std::map<uint32_t, uint32_t>{{0x10, 0x59238}, {0x20, 0x88000}, {0x100, 0x4C018}}));
  EXPECT_EQ(packed.ranges, (Ranges{{0x4C018, 0x50000}, {0x59238, 0x80000}, {0x88000, 0xE8000}}));
}

TEST(DataObjectPacking, NoGapReportsTheGapsAsTheyNowStand) {
  const Ranges holes = {{0x60000, 0x60100}, {0x70000, 0x70040}};
  struct Case {
    Ranges objects;
    bool allow_interleaved;
    std::string message;
  };
  const Case cases[] = {
      {{{0, 0x200}},
       false,
       "no tile-memory gap can hold a 512-byte static data object on tile 9: 320 free bytes, 256-byte largest gap"},
      // The 256-byte object takes the first hole whole; the 192-byte one finds only the 64-byte hole left.
      {{{0, 0xC0}, {0x1000, 0x1100}},
       false,
       "no tile-memory gap can hold a 192-byte static data object on tile 9: 64 free bytes, 64-byte largest gap"},
  };
  for (const Case& c : cases) {
    auto packed = ipu_runtime::pack_data_objects_for_tile(tensors_except(holes), 9, 0x58000, c.objects,
                                                          c.allow_interleaved, entry_gap_taken);
    ASSERT_FALSE(packed) << c.message;
    EXPECT_EQ(failure(packed), Error::message(c.message));
  }
  // A 36-byte object leaves [0x60024, 0x60040) of a 64-byte hole: 28 bytes, but a 28-byte object would
  // start at 0x60028 and does not fit.
  auto unaligned_rest = ipu_runtime::pack_data_objects_for_tile(
      tensors_except({{0x60000, 0x60040}}), 9, 0x58000, Ranges{{0, 36}, {0x100, 0x100 + 28}}, false, entry_gap_taken);
  EXPECT_EQ(
      failure(unaligned_rest),
      Error::message(
          "no tile-memory gap can hold a 28-byte static data object on tile 9: 28 free bytes, 28-byte largest gap"));
  // Without interleaving the accumulator region stays closed.
  auto closed = ipu_runtime::pack_data_objects_for_tile(tensors_except({{0x80000, 0x88000}}), 9, 0x58000,
                                                        Ranges{{0, 0x100}}, false, entry_gap_taken);
  EXPECT_EQ(
      failure(closed),
      Error::message(
          "no tile-memory gap can hold a 256-byte static data object on tile 9: 0 free bytes, 0-byte largest gap"));
}

TEST(DataObjectPacking, RangesNearTheTopFailWithAnOverflowText) {
  // Without the check the tail gap would start at align_up(0xFFFFFFFD, 8) = 0 and take the whole window.
  const Ranges tensors = {{0x58000, 0xFFFFFFFD}};
  EXPECT_EQ(
      failure(ipu_runtime::pack_data_objects_for_tile(tensors, 9, 0x58000, Ranges{{0, 8}}, false, entry_gap_taken)),
      Error::message("static data object address overflow"));
}
