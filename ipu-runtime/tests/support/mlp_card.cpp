/*
 * Plays the MLP host call on a simulated card from the raw image bytes, decoding and encoding the
 * block layouts by itself. A State is shared between the session's responder callback and
 * faults(), and holds the package bindings, block geometry, shape and fault log. For each call
 * handed to it, respond sizes the output image from the call's output slices and decodes the input
 * and every layer's weights through read_matrix. It then runs each layer as a GEMM followed by
 * GELU, in place over the activations, and encodes the result in AmpA8 order. Problems are logged
 * as faults rather than thrown, and the output built so far is still returned.
 */
#include "support/mlp_card.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include "ipu_exchange/topology.hpp"

namespace ipu_runtime::testing {

using ipu_compiler::BlockPlacement;
using ipu_package::Binding;
using ipu_package::HostCall;

// Strips are rows*8 elements long and rows*8 must be non-zero. For example, with rows 16 and n
// 133: strip 1, within 5, so the element is at row 0, column 13.
CardCoordinates amp_a8_position(uint32_t rows, uint32_t n) {
  // Strips of 8 columns, each strip row by row.
  const uint32_t strip = n / (rows * 8);
  const uint32_t within = n % (rows * 8);
  return {within / 8, strip * 8 + within % 8};
}

// rows must be a non-zero multiple of 8, or row_tiles is 0 and the modulo divides by zero. For
// example, with rows 16 and n 200: tile 1, within 72, stored 9, pair 4, column_in_group 5, so the
// element is at row 8, column 5.
CardCoordinates amp_b8x16_position(uint32_t rows, uint32_t n) {
  // Tiles of 8 rows x 16 columns, down the rows first; inside a tile, 16 stored columns of 8 rows
  // each, the stored column m holding column 0, 1, 8, 9, 2, 3, 10, 11, ... of the 16-column group.
  const uint32_t tile = n / 128;
  const uint32_t within = n % 128;
  const uint32_t stored = within / 8;
  const uint32_t row_tiles = rows / 8;
  const uint32_t pair = stored / 2;
  const uint32_t column_in_group = 8 * (pair % 2) + 2 * (pair / 2) + stored % 2;
  return {8 * (tile % row_tiles) + within % 8, 16 * (tile / row_tiles) + column_in_group};
}

// The tanh form of GELU, computed entirely in float.
float card_gelu(float x) {
  const float cube = x * x * x;
  const float inner = 0.7978846f * (x + 0.044715f * cube);
  return 0.5f * x * (1.0f + std::tanh(inner));
}

// Held through a shared_ptr, so that the responder callback and faults() see the same fault log.
struct MlpCard::State {
  // The package's bindings; the rest of the package (its images) is the loader's business.
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  MlpBlocks blocks;
  uint16_t batch;
  uint16_t width;
  std::vector<std::string> faults;

  void fault(std::string text) { faults.push_back(std::move(text)); }

  // Each binding of `bindings` (but the completion word) takes its largest slice end in the image,
  // one after the other; the base of `name`, or nothing.
  std::optional<uint64_t> base_of(const std::vector<Binding>& bindings, std::string_view name) {
    // For example, if binding A has slices ending at 256 and 512, A spans 512 bytes and the next
    // binding's base is 512. Asking for "runtime-completion" itself finds nothing and records a
    // fault.
    uint64_t base = 0;
    for (const Binding& binding : bindings) {
      if (binding.name == "runtime-completion") continue;
      if (binding.name == name) return base;
      uint64_t size = 0;
      for (const auto& slice : binding.slices) size = std::max(size, slice.file_offset + slice.size);
      base += size;
    }
    fault(fmt::format("no binding {}", name));
    return std::nullopt;
  }

  const Binding* binding(const std::vector<Binding>& bindings, std::string_view name) {
    for (const Binding& b : bindings)
      if (b.name == name) return &b;
    return nullptr;
  }

  // The binding's slices must be the blocks: same count, each on the block's tile at its address with
  // the block's size.
  bool slices_match(const Binding& binding, std::span<const BlockPlacement> blocks, uint32_t rows, uint32_t columns) {
    if (binding.shape != std::vector<uint32_t>{rows, columns}) {
      fault(fmt::format("binding {} has the wrong shape", binding.name));
      return false;
    }
    if (binding.slices.size() != blocks.size()) {
      fault(fmt::format("binding {} has {} slices for {} blocks", binding.name, binding.slices.size(), blocks.size()));
      return false;
    }
    // A tile with no physical position fails the match, like any field that differs. Each block
    // needs 4 bytes per element, so an 8x16 block needs 512.
    const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      const auto physical = topology.physical(blocks[k].tile);
      const auto& slice = binding.slices[k];
      if (!physical || slice.tile != *physical || slice.tile_address != blocks[k].address ||
          slice.size != uint64_t{blocks[k].rows} * blocks[k].columns * 4) {
        fault(fmt::format("binding {} slice {} is not its block", binding.name, k));
        return false;
      }
    }
    return true;
  }

  // Reads in the host's native byte order; memcpy avoids an unaligned float read.
  static float load(std::span<const uint8_t> bytes, uint64_t at) {
    uint32_t bits = 0;
    std::memcpy(&bits, bytes.data() + at, 4);
    return std::bit_cast<float>(bits);
  }

  // Decodes a matrix from the input image into `matrix` (row-major, `columns` wide).
  template <class Position>
  bool read_matrix(std::span<const uint8_t> image, std::string_view name, std::span<const BlockPlacement> blocks,
                   uint32_t rows, uint32_t columns, Position position, std::vector<float>& matrix) {
    const Binding* found = binding(inputs, name);
    const std::optional<uint64_t> base = base_of(inputs, name);
    if (found == nullptr || !base || !slices_match(*found, blocks, rows, columns)) return false;
    // Zero-filled first, so elements that no block covers read as 0.
    matrix.assign(std::size_t{rows} * columns, 0.0f);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      const BlockPlacement& block = blocks[k];
      const uint64_t start = *base + found->slices[k].file_offset;
      // The whole slice is bounds-checked before any of its elements is read.
      if (start + found->slices[k].size > image.size()) {
        fault(fmt::format("input image misses binding {} slice {}", name, k));
        return false;
      }
      const uint32_t count = uint32_t{block.rows} * block.columns;
      for (uint32_t n = 0; n < count; ++n) {
        const CardCoordinates at = position(block.rows, n);
        // position gives in-block coordinates, which are shifted by the block's start into the
        // full matrix.
        matrix[std::size_t{block.row_start + at.row} * columns + block.column_start + at.column] =
            load(image, start + 4 * uint64_t{n});
      }
    }
    return true;
  }

  std::vector<uint8_t> respond(const HostCall& call, std::span<const uint8_t> input) {
    // The output is as long as the furthest slice end. It is returned zeroed, or partly written,
    // after any fault, so the host still gets a full-sized image.
    uint64_t output_size = 0;
    for (const auto& slice : call.outputs) output_size = std::max(output_size, slice.file_offset + slice.size);
    std::vector<uint8_t> output(output_size, 0);

    std::vector<float> activations;
    // The activations are decoded once and then overwritten row by row by each layer. The weights
    // buffer is reused from one layer to the next.
    if (!read_matrix(input, "input", blocks.input, batch, width, amp_a8_position, activations)) return output;
    std::vector<float> weights;
    std::vector<float> sums(width);
    for (std::size_t layer = 0; layer < blocks.weights.size(); ++layer) {
      if (!read_matrix(input, fmt::format("layer_{}_weight", layer), blocks.weights[layer], width, width,
                       amp_b8x16_position, weights))
        return output;
      // Rows of the weights by their non-zero entries: the sums are the dense ones, in the same order.
      std::vector<std::vector<std::pair<uint32_t, float>>> nonzero(width);
      // Zero weights are dropped up front, so each row's product only visits the stored entries of
      // weights row k.
      for (uint32_t k = 0; k < width; ++k)
        for (uint32_t j = 0; j < width; ++j)
          if (const float w = weights[std::size_t{k} * width + j]; w != 0.0f) nonzero[k].emplace_back(j, w);
      for (uint32_t i = 0; i < batch; ++i) {
        // sums holds a whole output row before it is written back. Without it, row[k] would be
        // overwritten while later columns still need it.
        std::fill(sums.begin(), sums.end(), 0.0f);
        float* row = activations.data() + std::size_t{i} * width;
        for (uint32_t k = 0; k < width; ++k)
          for (const auto& [j, w] : nonzero[k]) sums[j] += row[k] * w;
        for (uint32_t j = 0; j < width; ++j) row[j] = card_gelu(sums[j]);
      }
    }

    // The output uses the same AmpA8 order as the input, over the batch by width matrix.
    const Binding* out = binding(outputs, "output");
    const std::optional<uint64_t> base = base_of(outputs, "output");
    if (out == nullptr || !base || !slices_match(*out, blocks.output, batch, width)) return output;
    for (std::size_t k = 0; k < blocks.output.size(); ++k) {
      const BlockPlacement& block = blocks.output[k];
      const uint64_t start = *base + out->slices[k].file_offset;
      // Bounds-checked against the image built here, not against the host's input.
      if (start + out->slices[k].size > output.size()) {
        fault(fmt::format("output image misses binding output slice {}", k));
        return output;
      }
      const uint32_t count = uint32_t{block.rows} * block.columns;
      for (uint32_t n = 0; n < count; ++n) {
        const CardCoordinates at = amp_a8_position(block.rows, n);
        const float value = activations[std::size_t{block.row_start + at.row} * width + block.column_start + at.column];
        const uint32_t bits = std::bit_cast<uint32_t>(value);
        std::memcpy(output.data() + start + 4 * uint64_t{n}, &bits, 4);
      }
    }
    // Runs only after the outputs are fully written; an earlier fault skips the profile.
    write_profile(output);
    return output;
  }

  // With cycle profiling, each tile's sample buffer holds a running cycle counter: stamp i is
  // 100 + 50 i, so that every sample starts before it ends.
  void write_profile(std::vector<uint8_t>& output) {
    const Binding* profile = binding(outputs, "runtime-profile");
    // Without a profile binding, profiling is off and no fault is recorded.
    if (profile == nullptr) return;
    const std::optional<uint64_t> base = base_of(outputs, "runtime-profile");
    if (!base) return;
    for (const auto& slice : profile->slices) {
      const uint64_t start = *base + slice.file_offset;
      // A slice whose size is not a whole number of words counts as missing.
      if (start + slice.size > output.size() || slice.size % 4 != 0) {
        fault(fmt::format("output image misses a runtime-profile slice of tile {}", slice.tile));
        return;
      }
      for (uint64_t i = 0; i < slice.size / 4; ++i) {
        // For example, a 12-byte slice gets 100, 150 and 200.
        const uint32_t stamp = static_cast<uint32_t>(100 + 50 * i);
        std::memcpy(output.data() + start + 4 * i, &stamp, 4);
      }
    }
  }
};

MlpCard::MlpCard(const ipu_package::Application& app, MlpBlocks blocks, uint16_t batch, uint16_t width)
    : rig(app), state_(std::make_shared<State>(State{app.inputs, app.outputs, std::move(blocks), batch, width, {}})) {
  rig.session.respond_with(
      [state = state_](const HostCall& call, std::span<const uint8_t> input) { return state->respond(call, input); });
}

const std::vector<std::string>& MlpCard::faults() const { return state_->faults; }

}  // namespace ipu_runtime::testing
