#pragma once
// The host reference of the FP32 MLP and the check of the device's output against it. The input and
// weights are generated, and the weights are diagonal, so every output element follows from its own
// input element through the chain of per-layer scales and GELUs. All arithmetic is single precision.

#include <cstdint>
#include <span>

#include "ipu_compiler/gemm.hpp"
#include "ipu_runtime/error.hpp"

namespace ipu_runtime {

// Input element: ((3 x row + column) mod 17 - 8) / 16, one of -0.5, -0.4375, ..., 0.5. Defined while
// 3 x row + column <= 65535 (see check_reference_shape).
float input_value(uint16_t row, uint16_t column);

// Scale of a layer: layer / 32 + 0.75 (0.75 for layer 0, 1.0 for layer 8).
float layer_scale(uint64_t layer);

// Element of a layer's diagonal weight matrix: the layer's scale on the diagonal, 0 elsewhere.
float weight_value(uint64_t layer, uint16_t row, uint16_t column);

// The tanh form of GELU, 0.5 x (1 + tanh(0.7978846 (x + 0.044715 x^3))), rounded step by step in
// the order the device kernel computes it.
float gelu(float x);

// Reference of an output element after `layers` layers: the input element, then for each layer in
// order multiplied by its scale and passed through gelu. With no layers, the input element.
float expected_value(uint16_t layers, uint16_t row, uint16_t column);

// Refuses a batch x width activation matrix whose elements the input generator cannot address:
// 3 x (batch - 1) + (width - 1) must be at most 65535. Call before building any host data.
Result<void> check_reference_shape(uint16_t batch, uint16_t width);

// Checks the first batch x width x 4 bytes of the host output image, read block by block in the
// order of `placements` (each block's elements in AmpA8 order), against expected_value. An element
// passes when it is finite and within max(2e-5, |expected| x 2e-5) of the expectation. Reports the
// first element that does not: "MLP mismatch at [row, column]: observed=..., expected=...,
// tolerance=...". Bytes past the matrix (profile samples, say) are not looked at.
Result<void> verify_output(uint16_t batch, uint16_t width, uint16_t layers, std::span<const uint8_t> output,
                           std::span<const ipu_compiler::BlockPlacement> placements);

}  // namespace ipu_runtime
