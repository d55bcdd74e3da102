/*
 * Tests cycle_figures, which turns a profile report of per-tile cycle samples into the graph's
 * cycle count, its time in milliseconds at a given clock rate, and an optional GEMM throughput
 * worked out from the shape. Each tile's span runs from its first sample's start to its last
 * sample's end, and the longest span becomes graph_cycles. The counters are 32 bits wide, so a
 * span may wrap past zero.
 */
#include "hestrel/cycle_figures.hpp"

#include <gtest/gtest.h>

using ipu_package::CycleSample;
using ipu_package::ProfileReport;
using ipu_package::TileProfile;
using ipu_runtime::hestrel::cycle_figures;
using ipu_runtime::hestrel::Shape;

namespace {

// Sets only the start and end cycles; any other field keeps its default.
CycleSample sample(uint32_t start, uint32_t end) {
  CycleSample s;
  s.start_cycle = start;
  s.end_cycle = end;
  return s;
}

const Shape default_shape{512, 2048, 8, 13};

// Both an empty report and one whose tiles hold no samples give zero time, and then there is no
// throughput at all rather than a division by zero.
TEST(CycleFigures, NoSamplesGiveZeroAndNoThroughput) {
  ProfileReport report;
  report.tiles = {TileProfile{4, {}}, TileProfile{5, {}}};
  for (const ProfileReport& r : {ProfileReport{}, report}) {
    const auto figures = cycle_figures(r, 1'500'000'000, default_shape);
    EXPECT_EQ(figures.graph_cycles, 0u);
    EXPECT_EQ(figures.graph_ms, 0.0);
    EXPECT_FALSE(figures.gemm_tflops);
  }
}

// Tile 2's 1000 to 4000 gives 3000 and beats tile 3's single 0 to 2999 sample, because the gaps
// between samples count toward a span.
TEST(CycleFigures, LongestTileFromItsFirstStartToItsLastEnd) {
  ProfileReport report;
  report.tiles = {
      TileProfile{0, {sample(100, 400), sample(500, 1600)}},              // 1500
      TileProfile{1, {}},                                                  // no samples
      TileProfile{2, {sample(1000, 1200), sample(1300, 2500), sample(2600, 4000)}},  // 3000
      TileProfile{3, {sample(0, 2999)}},                                   // 2999
  };
  const auto figures = cycle_figures(report, 1'500'000'000, default_shape);
  EXPECT_EQ(figures.graph_cycles, 3000u);
  // 3000 cycles at 1.5 GHz: 2 microseconds.
  EXPECT_DOUBLE_EQ(figures.graph_ms, 0.002);
  // 2 x 512 x 2048^2 x 8 = 34359738368 operations in 2e-6 s.
  ASSERT_TRUE(figures.gemm_tflops);
  EXPECT_DOUBLE_EQ(*figures.gemm_tflops, 17179.869184);
}

// 0x100 minus 0xFFFFFF00, taken modulo 2^32, is 0x200, which is 512 cycles; at 1000 Hz that is 512
// ms.
TEST(CycleFigures, SpanWrapsWithTheThirtyTwoBitCounter) {
  ProfileReport report;
  report.tiles = {TileProfile{0, {sample(0xFFFFFF00, 0xFFFFFFF0), sample(0x10, 0x100)}}};
  const auto figures = cycle_figures(report, 1000, Shape{1, 64, 1, 1});
  EXPECT_EQ(figures.graph_cycles, 0x200u);
  EXPECT_DOUBLE_EQ(figures.graph_ms, 512.0);
  // 2 x 1 x 64^2 x 1 = 8192 operations in 0.512 s.
  ASSERT_TRUE(figures.gemm_tflops);
  EXPECT_DOUBLE_EQ(*figures.gemm_tflops, 1.6e-8);
}

}  // namespace
