// Built with -ffp-contract=off: each multiply and add below is rounded on its own, as on the device;
// a fused multiply-add would change the low bits of the reference.
#include "ipu_runtime/reference.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "ipu_common/text.hpp"
#include "ipu_runtime/blocked_data.hpp"

namespace ipu_runtime {

namespace {

constexpr float kInputStep = 16.0f;
constexpr float kLayerScaleBase = 0.75f;
constexpr float kLayerScaleDivisor = 32.0f;
constexpr float kGeluHalf = 0.5f;
constexpr float kGeluCubic = 0.044715f;
constexpr float kGeluScale = 0.7978846f;
constexpr float kOne = 1.0f;
constexpr float kTolerance = 2e-5f;

// Largest 3 x row + column the input generator takes.
constexpr uint32_t kInputIndexLimit = 0xFFFF;
// The input element depends on 3 x row + column only through its remainder modulo this.
constexpr uint32_t kInputPeriod = 17;

float read_f32_le(const uint8_t* bytes) {
  const uint32_t bits = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                        uint32_t{bytes[3]} << 24;
  return std::bit_cast<float>(bits);
}

}  // namespace

float input_value(uint16_t row, uint16_t column) {
  const uint32_t k = 3 * uint32_t{row} + column;
  const int32_t v = static_cast<int32_t>(k % kInputPeriod) - 8;
  return static_cast<float>(v) / kInputStep;
}

float layer_scale(uint64_t layer) { return static_cast<float>(layer) / kLayerScaleDivisor + kLayerScaleBase; }

float weight_value(uint64_t layer, uint16_t row, uint16_t column) {
  return row == column ? layer_scale(layer) : 0.0f;
}

float gelu(float x) {
  const float a = kGeluHalf * x;
  const float c = kGeluCubic * x * x * x;  // ((0.044715 x) x) x: left to right
  const float s = x + c;
  const float t = std::tanh(kGeluScale * s);
  return a * (kOne + t);
}

float expected_value(uint16_t layers, uint16_t row, uint16_t column) {
  float value = input_value(row, column);
  for (uint64_t layer = 0; layer < layers; ++layer) value = gelu(value * layer_scale(layer));
  return value;
}

Result<void> check_reference_shape(uint16_t batch, uint16_t width) {
  if (batch == 0 || width == 0) return {};
  const uint32_t largest = 3 * (uint32_t{batch} - 1) + (uint32_t{width} - 1);
  if (largest > kInputIndexLimit)
    return fail(fmt::format("MLP shape {} x {} is beyond the host reference's limits: 3 x (batch - 1) + "
                            "(width - 1) = {} exceeds {}",
                            batch, width, largest, kInputIndexLimit));
  return {};
}

Result<void> verify_output(uint16_t batch, uint16_t width, uint16_t layers, std::span<const uint8_t> output,
                           std::span<const ipu_compiler::BlockPlacement> placements) {
  const uint64_t needed = uint64_t{batch} * width * 4;
  if (output.size() < needed) return fail("MLP output is shorter than the activation matrix");
  IPU_TRY(check_reference_shape(batch, width));

  // Row 0, column m has input index m: the reference of every input index class, computed once.
  std::array<float, kInputPeriod> expected_by_class{};
  for (uint16_t m = 0; m < kInputPeriod; ++m) expected_by_class[m] = expected_value(layers, 0, m);

  uint64_t offset = 0;
  BlockElementOrder order(BlockLayout::AmpA8);
  for (const ipu_compiler::BlockPlacement& placement : placements) {
    const std::span<const BlockCoordinates> positions = IPU_TRY(order.positions(placement));
    // Placements that cover the matrix once never get here; more would read past it.
    if (needed - offset < uint64_t{positions.size()} * 4)
      return fail("MLP output placements cover more than the activation matrix");
    for (const BlockCoordinates at : positions) {
      const uint16_t row = static_cast<uint16_t>(placement.row_start + at.row);
      const uint16_t column = static_cast<uint16_t>(placement.column_start + at.column);
      const uint32_t k = 3 * uint32_t{row} + column;
      if (k > kInputIndexLimit)
        return fail(fmt::format("MLP output element [{}, {}] is beyond the host reference's limits", row, column));
      const float observed = read_f32_le(output.data() + offset);
      const float expected = expected_by_class[k % kInputPeriod];
      const float tolerance = std::max(kTolerance, std::fabs(expected) * kTolerance);
      // A reference that overflowed to infinity would accept every finite observation.
      if (!std::isfinite(observed) || !std::isfinite(expected) || std::fabs(observed - expected) > tolerance)
        return fail(fmt::format("MLP mismatch at [{}, {}]: observed={}, expected={}, tolerance={}", row, column,
                                ipu_common::float_text(observed), ipu_common::float_text(expected),
                                ipu_common::float_text(tolerance)));
      offset += 4;
    }
  }
  return {};
}

}  // namespace ipu_runtime
