/*
 * Checks the GEMM element-type descriptors and the two row-block functions, which take rows, inner
 * block, columns, block and tile count in that order. One function lists every acceptable row
 * block for a shape, and the other picks one or returns nullopt. The table test feeds each case to
 * both functions under a scoped trace that names the case, so a failure shows which shape broke.
 */
#include <ipu_compiler/gemm.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace ipu_compiler {
namespace {

// Inclusive of both ends: range(13, 27) gives the 15 values 13 to 27.
std::vector<uint16_t> range(uint16_t first, uint16_t last) {
  std::vector<uint16_t> values;
  for (uint16_t v = first; v <= last; ++v) values.push_back(v);
  return values;
}

// The f8-weight type keeps 2-byte activations and the f16 kernel, but stores 1-byte weights that
// must be expanded. It also carries its scale, so two such types with different scales compare
// unequal.
TEST(GemmDataType, Operations) {
  const auto f16 = GemmDataType::f16();
  const auto f8 = GemmDataType::f16_f8_weights(-3);
  const auto f32 = GemmDataType::f32();
  EXPECT_EQ(f16.element_bytes(), 2u);
  EXPECT_EQ(f8.element_bytes(), 2u);
  EXPECT_EQ(f32.element_bytes(), 4u);
  EXPECT_EQ(f16.weight_element_bytes(), 2u);
  EXPECT_EQ(f8.weight_element_bytes(), 1u);
  EXPECT_EQ(f32.weight_element_bytes(), 4u);
  EXPECT_FALSE(f16.expands_weights());
  EXPECT_TRUE(f8.expands_weights());
  EXPECT_FALSE(f32.expands_weights());
  EXPECT_EQ(f16.weight_scale(), 0);
  EXPECT_EQ(f8.weight_scale(), -3);
  EXPECT_EQ(f32.weight_scale(), 0);
  EXPECT_EQ(f16.kernel_name(), "gemm_f16");
  EXPECT_EQ(f8.kernel_name(), "gemm_f16");
  EXPECT_EQ(f32.kernel_name(), "gemm_f32");
  EXPECT_NE(GemmDataType::f16_f8_weights(1), GemmDataType::f16_f8_weights(2));
}

TEST(GemmRowBlock, DefaultShapeCandidatesAndChoice) {
  // For f32 the candidates are every row count from 13 to 27, then a sparser run up to 64; the
  // choice for this shape is the first of them, 13.
  std::vector<uint16_t> expected = range(13, 27);
  for (uint16_t c : {29, 31, 32, 35, 37, 40, 43, 47, 52, 57, 64}) expected.push_back(c);
  EXPECT_EQ(gemm_row_block_candidates_for(512, 64, 2048, 64, 1472, GemmDataType::f32()), expected);
  EXPECT_EQ(choose_gemm_row_block(512, 64, 2048, 64, 1472), std::optional<uint16_t>(13));

  // 16-bit elements double the row limit (129), and 128 is the smallest row block giving four shards.
  const auto f16 = gemm_row_block_candidates_for(512, 64, 2048, 64, 1472, GemmDataType::f16());
  // Checked before front() and back(), which would be undefined on an empty vector.
  ASSERT_FALSE(f16.empty());
  EXPECT_EQ(f16.front(), 13);
  EXPECT_EQ(f16.back(), 128);
}

struct ChoiceCase {
  const char* name;
  uint16_t rows, inner_block, columns, block, tiles;
  GemmDataType type;
  std::vector<uint16_t> candidates;  // empty: not checked unless choice is empty too
  std::optional<uint16_t> choice;
};

TEST(GemmRowBlock, ChoiceTable) {
  const auto f32 = GemmDataType::f32();
  // The inner-block cases bracket the single-transfer limit for a 12-row left block: f32 gives
  // 16560 bytes at 345 and 16608 at 346, and f16 gives 16584 at 691 and 16608 at 692.
  const std::vector<ChoiceCase> cases = {
      {"f16 default shape", 512, 64, 2048, 64, 1472, GemmDataType::f16(), {}, 13},
      {"16 tiles: 8 shards in 16 full waves", 512, 64, 2048, 64, 16, f32, {}, 64},
      {"1000 rows fill 1472 tiles exactly", 1000, 64, 2048, 64, 1472, f32, {}, 22},
      {"24 rows: two shards of 12 beat one of 24", 24, 64, 2048, 64, 1472, f32, {12, 24}, 12},
      {"23 rows: only one shard keeps 12 rows", 23, 64, 2048, 64, 1472, f32, {23}, 23},
      {"fewer than 12 rows", 11, 64, 2048, 64, 1472, f32, {}, std::nullopt},
      {"zero rows", 0, 64, 2048, 64, 1472, f32, {}, std::nullopt},
      {"zero inner block", 512, 0, 2048, 64, 1472, f32, {}, std::nullopt},
      {"zero columns", 512, 64, 0, 64, 1472, f32, {}, std::nullopt},
      {"zero block", 512, 64, 2048, 0, 1472, f32, {}, std::nullopt},
      {"zero tiles", 512, 64, 2048, 64, 0, f32, {}, std::nullopt},
      {"columns not a multiple of the block", 512, 64, 2000, 64, 1472, f32, {}, std::nullopt},
      // A left block of 12 rows must fit one transfer: 345 x 4 x 12 does, 346 x 4 x 12 does not.
      {"f32 inner block 345", 24, 345, 2048, 64, 1472, f32, {12}, 12},
      {"f32 inner block 346", 24, 346, 2048, 64, 1472, f32, {}, std::nullopt},
      {"f16 inner block 691", 24, 691, 2048, 64, 1472, GemmDataType::f16(), {12}, 12},
      {"f16 inner block 692", 24, 692, 2048, 64, 1472, GemmDataType::f16(), {}, std::nullopt},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto candidates =
        gemm_row_block_candidates_for(c.rows, c.inner_block, c.columns, c.block, c.tiles, c.type);
    // Candidates are compared only when the case lists some or expects no choice; in the latter
    // case an empty list means there must be no candidate at all, as for zero rows.
    if (!c.candidates.empty() || !c.choice) {
      EXPECT_EQ(candidates, c.candidates);
    }
    EXPECT_EQ(choose_gemm_row_block_for(c.rows, c.inner_block, c.columns, c.block, c.tiles, c.type), c.choice);
  }
}

}  // namespace
}  // namespace ipu_compiler
