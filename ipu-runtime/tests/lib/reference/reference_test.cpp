/*
 * Tests the host reference model of the MLP: generated inputs, per-layer scales and diagonal
 * weights, a tanh-form GELU, expected values after a number of layers, the shape limits, and
 * verify_output's check of an output image. A restated model, written one float operation per
 * step, gives bit-exact expectations. OutputImage writes correct bytes in the block-and-strip
 * order verify_output reads, and single elements can then be overwritten to cause one known
 * mismatch. Every verification goes through failure(), which turns the result into "passed" or the
 * error text.
 */
#include "ipu_runtime/reference.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_common/text.hpp"

using ipu_compiler::BlockPlacement;
using ipu_runtime::check_reference_shape;
using ipu_runtime::expected_value;
using ipu_runtime::gelu;
using ipu_runtime::input_value;
using ipu_runtime::layer_scale;
using ipu_runtime::verify_output;
using ipu_runtime::weight_value;

namespace {

// The model restated operation by operation (this file is built without contraction, like the model),
// so that results can be compared bit for bit.
float restated_input(uint32_t row, uint32_t column) {
  // (3*row + column) mod 17 lies in 0..16; subtracting 8 and dividing by 16 maps it onto -0.5..0.5
  // in steps of 1/16. Example: row 0, column 1 gives 1 - 8 = -7, and -7/16 = -0.4375.
  return static_cast<float>(static_cast<int>((3 * row + column) % 17) - 8) / 16.0f;
}

// The tanh form of GELU, with each product and sum in its own statement so that rounding happens
// in the same order as in the model.
float restated_gelu(float x) {
  const float a = 0.5f * x;
  const float c = ((0.044715f * x) * x) * x;
  const float s = x + c;
  const float t = tanhf(0.7978846f * s);
  return a * (1.0f + t);
}

// Each layer first scales by layer/32 + 0.75 and then applies GELU, layer 0 first; with zero
// layers the input comes back unchanged. Layer 8 scales by exactly 1.0, matching layer_scale(8).
float restated_expected(int layers, uint32_t row, uint32_t column) {
  float value = restated_input(row, column);
  for (int layer = 0; layer < layers; ++layer)
    value = restated_gelu(value * (static_cast<float>(layer) / 32.0f + 0.75f));
  return value;
}

// Comparing bit patterns catches differences in the last bit and in the sign of zero that a float
// comparison could miss.
uint32_t bits(float value) { return std::bit_cast<uint32_t>(value); }

BlockPlacement block(uint16_t row_start, uint16_t rows, uint16_t column_start, uint16_t columns) {
  BlockPlacement placement;
  placement.row_start = row_start;
  placement.rows = rows;
  placement.column_start = column_start;
  placement.columns = columns;
  return placement;
}

// A host output image: blocks in placement order, each in strips of 8 columns taken row by row.
struct OutputImage {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<uint16_t, uint16_t>> stored;  // matrix coordinates of each stored element

  OutputImage(const std::vector<BlockPlacement>& placements, int layers) {
    for (const BlockPlacement& p : placements)
      for (int strip = 0; strip < p.columns / 8; ++strip)
        for (int r = 0; r < p.rows; ++r)
          for (int j = 0; j < 8; ++j) {
            const uint16_t row = static_cast<uint16_t>(p.row_start + r);
            const uint16_t column = static_cast<uint16_t>(p.column_start + strip * 8 + j);
            stored.emplace_back(row, column);
            // The buffer grows before set_at writes, because set_at only indexes bytes that
            // already exist.
            bytes.resize(bytes.size() + 4);
            set_at(stored.size() - 1, restated_expected(layers, row, column));
          }
  }

  void set_at(size_t index, float value) {
    const uint32_t b = bits(value);
    // The least significant byte comes first.
    for (int i = 0; i < 4; ++i) bytes[4 * index + i] = static_cast<uint8_t>(b >> (8 * i));
  }

  // A linear search where the first matching coordinate wins. A coordinate that is not stored
  // records a test failure and changes nothing.
  void set(uint16_t row, uint16_t column, float value) {
    for (size_t i = 0; i < stored.size(); ++i)
      if (stored[i] == std::pair(row, column)) return set_at(i, value);
    ADD_FAILURE() << "no element " << row << ", " << column;
  }
};

// 4 x 24, blocks of 8 and 16 columns and of several strips, not in row-major order.
const std::vector<BlockPlacement> kPlacements = {block(0, 2, 0, 24), block(2, 2, 16, 8), block(2, 2, 0, 16)};

std::string failure(uint16_t batch, uint16_t width, uint16_t layers, const std::vector<uint8_t>& bytes,
                    const std::vector<BlockPlacement>& placements = kPlacements) {
  auto checked = verify_output(batch, width, layers, bytes, placements);
  // The result holds a value on success; otherwise the error text is returned so that tests can
  // compare whole messages.
  return checked ? std::string("passed") : checked.error().to_string();
}

}  // namespace

TEST(ReferenceModel, InputValues) {
  struct Case {
    uint16_t row;
    uint16_t column;
    float value;
  };
  const Case cases[] = {
      {0, 0, -0.5f},      {0, 8, 0.0f},     {1, 14, -0.5f},   {5, 1, 0.5f},        {0, 1, -0.4375f},
      {7, 0, -0.25f},     {0, 16, 0.5f},    {2, 0, -0.125f},  {21845, 0, -0.5f},   {21844, 2, 0.5f},
      {0, 65535, -0.5f},  {0, 65534, 0.5f}, {100, 3, 0.375f},
  };
  // The cases include rows and columns up to 21845 and 65535, where 3*row + column reaches 65535,
  // the largest index the shape limits allow.
  for (const Case& c : cases) EXPECT_EQ(input_value(c.row, c.column), c.value) << c.row << ", " << c.column;
}

TEST(ReferenceModel, LayerScalesAndWeights) {
  EXPECT_EQ(layer_scale(0), 0.75f);
  EXPECT_EQ(layer_scale(8), 1.0f);
  EXPECT_EQ(layer_scale(3), 0.84375f);
  EXPECT_EQ(layer_scale(uint64_t{1} << 40), 34359738368.0f);  // 2^35: the index is not cut to fewer bits
  // The weights are layer_scale(layer) on the diagonal and 0 off it.
  EXPECT_EQ(weight_value(3, 7, 7), 0.84375f);
  EXPECT_EQ(weight_value(3, 7, 8), 0.0f);
  EXPECT_EQ(weight_value(3, 8, 7), 0.0f);
  EXPECT_EQ(weight_value(0, 5, 5), 0.75f);
  EXPECT_EQ(weight_value(8, 2047, 2047), 1.0f);
}

TEST(ReferenceModel, Gelu) {
  EXPECT_EQ(gelu(0.0f), 0.0f);
  // Where tanh saturates in single precision, the result is x itself.
  EXPECT_EQ(gelu(10.0f), 10.0f);
  EXPECT_EQ(gelu(1000.0f), 1000.0f);
  EXPECT_EQ(gelu(-10.0f), 0.0f);
  // Single-precision values worked out independently of this code.
  EXPECT_FLOAT_EQ(gelu(1.0f), 0.8411920070648193f);
  EXPECT_FLOAT_EQ(gelu(-1.0f), -0.15880799293518066f);
  EXPECT_FLOAT_EQ(gelu(0.5f), 0.3457140028476715f);
  EXPECT_FLOAT_EQ(gelu(-3.0f), -0.0036374330520629883f);
  // Every rounding step in its place.
  for (int i = -1024; i <= 1024; ++i) {
    const float x = static_cast<float>(i) / 97.0f;
    ASSERT_EQ(bits(gelu(x)), bits(restated_gelu(x))) << x;
  }
}

TEST(ReferenceModel, ExpectedValues) {
  // With zero layers the expected value is the input: row 5, column 1 gives 16 - 8 = 8, and 8/16 =
  // 0.5.
  EXPECT_EQ(expected_value(0, 5, 1), 0.5f);
  EXPECT_EQ(expected_value(0, 0, 3), -0.3125f);
  // Worked out independently of this code: scale first, then GELU, layer 0 first.
  EXPECT_NEAR(expected_value(1, 0, 0), -0.13269223272800446, 1e-7);
  EXPECT_NEAR(expected_value(2, 0, 3), -0.03507669270038605, 1e-8);
  EXPECT_NEAR(expected_value(3, 0, 16), 0.04734242707490921, 1e-8);
  EXPECT_NEAR(expected_value(8, 5, 1), 0.0009515970596112311, 1e-10);
  EXPECT_NEAR(expected_value(8, 0, 0), -0.0003476920537650585, 1e-10);
  EXPECT_NEAR(expected_value(93, 0, 16), 21.53864097595215, 1e-3);
  // For row 1, columns 0..16 cover all 17 residues of 3*row + column, so every possible input
  // value is checked bit for bit.
  for (int layers = 0; layers <= 12; ++layers)
    for (uint16_t column = 0; column < 17; ++column)
      ASSERT_EQ(bits(expected_value(static_cast<uint16_t>(layers), 1, column)),
                bits(restated_expected(layers, 1, column)))
          << layers << " " << column;
  // The growing scales overflow the positive inputs after 150 layers.
  EXPECT_TRUE(std::isfinite(expected_value(149, 0, 16)));
  EXPECT_EQ(expected_value(150, 0, 16), std::numeric_limits<float>::infinity());
}

// The rule, per the message below, is 3 x (batch - 1) + (width - 1) <= 65535. Example: 21800 x 139
// gives 65397 + 138 = 65535 and is accepted, while one more column gives 65536. A zero batch or
// width is accepted.
TEST(ReferenceModel, ShapeLimits) {
  struct Case {
    uint16_t batch;
    uint16_t width;
    bool accepted;
  };
  const Case cases[] = {{512, 2048, true},   {21846, 1, true},  {21847, 1, false}, {21846, 2, false},
                        {1, 65535, true},    {2, 65535, false}, {0, 65535, true},  {65535, 0, true},
                        {21800, 139, true},  {21800, 140, false}};
  for (const Case& c : cases)
    EXPECT_EQ(check_reference_shape(c.batch, c.width).has_value(), c.accepted) << c.batch << " x " << c.width;
  auto refused = check_reference_shape(21847, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "MLP shape 21847 x 1 is beyond the host reference's limits: 3 x (batch - 1) + (width - 1) = 65538 "
            "exceeds 65535");
}

TEST(VerifyOutput, MatchingOutputPasses) {
  for (uint16_t layers : {uint16_t{0}, uint16_t{1}, uint16_t{8}}) {
    OutputImage image(kPlacements, layers);
    ASSERT_EQ(image.bytes.size(), 4u * 24 * 4);
    EXPECT_EQ(failure(4, 24, layers, image.bytes), "passed") << layers;
    // Profile samples after the matrix are not looked at.
    image.bytes.insert(image.bytes.end(), 64, 0xFF);
    EXPECT_EQ(failure(4, 24, layers, image.bytes), "passed") << layers;
  }
}

TEST(VerifyOutput, ShortOutputIsRefusedFirst) {
  OutputImage image(kPlacements, 0);
  // Even one missing byte is refused.
  image.bytes.resize(image.bytes.size() - 1);
  EXPECT_EQ(failure(4, 24, 0, image.bytes), "MLP output is shorter than the activation matrix");
  EXPECT_EQ(failure(4, 24, 0, {}), "MLP output is shorter than the activation matrix");
  // Shorter and beyond the reference's limits: the length is reported.
  EXPECT_EQ(failure(21847, 1, 0, {}), "MLP output is shorter than the activation matrix");
}

TEST(VerifyOutput, OneWrongElement) {
  OutputImage image(kPlacements, 0);
  // (3, 9) lies in block(2, 2, 0, 16). Its input is 9 + 9 = 18, 18 mod 17 = 1, and (1 - 8)/16 =
  // -0.4375; that magnitude is below 1, so the absolute tolerance applies.
  image.set(3, 9, 0.25f);
  EXPECT_EQ(failure(4, 24, 0, image.bytes),
            "MLP mismatch at [3, 9]: observed=0.25, expected=-0.4375, tolerance=2e-5");
}

TEST(VerifyOutput, FirstFailureInStoredOrder) {
  // (1, 0) is stored before (0, 8): the first strip holds both rows' first 8 columns.
  OutputImage image(kPlacements, 0);
  // (1, 0) is stored at index 8 and (0, 8) at index 16. The expected value at (1, 0) is 3 mod 17 =
  // 3, giving -5/16 = -0.3125.
  image.set(0, 8, 1.0f);
  image.set(1, 0, 1.0f);
  EXPECT_EQ(failure(4, 24, 0, image.bytes), "MLP mismatch at [1, 0]: observed=1.0, expected=-0.3125, tolerance=2e-5");
  // A later block is stored after an earlier one, whatever their rows and columns.
  OutputImage blocks(kPlacements, 0);
  // (3, 23) belongs to the second placement and (2, 0) to the third. The expected value at (3, 23)
  // is 32 mod 17 = 15, giving 7/16 = 0.4375.
  blocks.set(2, 0, 1.0f);
  blocks.set(3, 23, 1.0f);
  EXPECT_EQ(failure(4, 24, 0, blocks.bytes), "MLP mismatch at [3, 23]: observed=1.0, expected=0.4375, tolerance=2e-5");
}

TEST(VerifyOutput, NonFiniteObservationsFail) {
  struct Case {
    float observed;
    const char* text;
  };
  const Case cases[] = {{std::numeric_limits<float>::quiet_NaN(), "NaN"},
                        {std::numeric_limits<float>::infinity(), "inf"},
                        {-std::numeric_limits<float>::infinity(), "-inf"}};
  for (const Case& c : cases) {
    OutputImage image(kPlacements, 8);
    image.set(0, 5, c.observed);
    const std::string text = failure(4, 24, 8, image.bytes);
    // Only the prefix is checked, so the exact text of the 8-layer expectation does not matter.
    EXPECT_TRUE(text.starts_with(std::string("MLP mismatch at [0, 5]: observed=") + c.text + ", expected=")) << text;
  }
}

TEST(VerifyOutput, ToleranceBoundaries) {
  // (0, 8) expects exactly 0 with no layers: the absolute tolerance 2e-5 applies.
  OutputImage image(kPlacements, 0);
  // The same image is reused, and each set overwrites the one element. Both ends of the tolerance
  // pass, so the bound is inclusive.
  for (float observed : {2e-5f, -2e-5f}) {
    image.set(0, 8, observed);
    EXPECT_EQ(failure(4, 24, 0, image.bytes), "passed") << observed;
  }
  // The smallest float above 2e-5 must fail.
  image.set(0, 8, std::nextafter(2e-5f, 1.0f));
  EXPECT_EQ(failure(4, 24, 0, image.bytes).substr(0, 23), "MLP mismatch at [0, 8]:");

  // Expectations above 1 get the relative tolerance |expected| x 2e-5: after 93 layers (0, 16) expects
  // about 21.5, so its tolerance is about 4.3e-4.
  const float expected = restated_expected(93, 0, 16);
  // Offsets of 0.9 and 1.1 times this value stay clear of rounding at the boundary.
  const float tolerance = std::fabs(expected) * 2e-5f;
  ASSERT_GT(tolerance, 4e-4f);
  OutputImage grown(kPlacements, 93);
  grown.set(0, 16, expected + 0.9f * tolerance);
  EXPECT_EQ(failure(4, 24, 93, grown.bytes), "passed");
  grown.set(0, 16, expected - 0.9f * tolerance);
  EXPECT_EQ(failure(4, 24, 93, grown.bytes), "passed");
  grown.set(0, 16, expected + 1.1f * tolerance);
  const std::string text = failure(4, 24, 93, grown.bytes);
  EXPECT_EQ(text.substr(0, 24), "MLP mismatch at [0, 16]:");
  // The reported tolerance must print exactly as this single-precision value does.
  EXPECT_NE(text.find(", tolerance=" + ipu_common::float_text(tolerance)), std::string::npos) << text;
}

TEST(VerifyOutput, OverflowedReferenceMatchesNothing) {
  // After 150 layers the reference of (0, 16) is infinite; a finite output must not pass against it.
  std::vector<uint8_t> bytes(96, 0);
  bytes[2] = 0x80;
  bytes[3] = 0x3F;  // 1.0 at the first stored element
  EXPECT_EQ(failure(1, 24, 150, bytes, {block(0, 1, 16, 8)}),
            "MLP mismatch at [0, 16]: observed=1.0, expected=inf, tolerance=inf");
}

TEST(VerifyOutput, MalformedShapesAndPlacements) {
  // Placements that cover more than the matrix would read past it.
  const std::vector<BlockPlacement> twice = {block(0, 1, 0, 8), block(0, 1, 0, 8)};
  OutputImage image(twice, 0);
  image.bytes.resize(32);
  EXPECT_EQ(failure(1, 8, 0, image.bytes, twice), "MLP output placements cover more than the activation matrix");
  EXPECT_EQ(failure(1, 8, 0, image.bytes, {twice[0]}), "passed");

  // The shape limit is refused even with no placements at all.
  EXPECT_EQ(failure(21847, 1, 0, std::vector<uint8_t>(21847 * 4), {}),
            "MLP shape 21847 x 1 is beyond the host reference's limits: 3 x (batch - 1) + (width - 1) = 65538 "
            "exceeds 65535");
  // The coordinates of the placed element go beyond the reference's range, since 3 x 30000 is
  // above 65535, even though the declared shape is within it.
  EXPECT_EQ(failure(1, 8, 0, std::vector<uint8_t>(32), {block(30000, 1, 0, 8)}),
            "MLP output element [30000, 0] is beyond the host reference's limits");
}
