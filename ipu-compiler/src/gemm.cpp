/*
 * Plans a blocked matrix multiply over a set of tiles. It validates the configuration into a
 * GemmGeometry, places every left, right and output block on a home tile, then appends the
 * schedule's phases wave by wave. Each wave accumulates up to tile_count output blocks, one per
 * tile: for each inner block it exchanges operands, expands 8-bit weights where the type needs it,
 * and runs an init or accumulate GEMM step; the accumulators are then exchanged in pieces to their
 * home tiles and copied into place. Geometry comes before placement, and placement before
 * scheduling, because the waves read plan.left, plan.right and plan.output. Each scheduling helper
 * takes the current phase count as the index of the phase it appends, so the helpers must run in
 * the order schedule_waves calls them.
 */
#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/compile.h>
#include <fmt/format.h>

#include <ipu_common/checked.hpp>
#include <ipu_common/expected.hpp>
#include <ipu_compiler/gemm.hpp>

#include "gemm_internal.hpp"

namespace ipu_compiler {

namespace {

// Passed as the worker count in every specialization key this planner emits.
constexpr uint8_t gemm_worker_count = 6;

std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}
std::unexpected<CompileError> memory_error(std::string message) {
  return std::unexpected(CompileError::memory(std::move(message)));
}

// Checked arithmetic: overflow becomes a memory error carrying the given message instead of a
// wrapped value.
ipu_common::Result<uint32_t, CompileError> mul_u32(uint32_t a, uint32_t b, const char* message) {
  if (auto r = ipu_common::mul(a, b)) return *r;
  return memory_error(message);
}
ipu_common::Result<uint32_t, CompileError> add_u32(uint32_t a, uint32_t b, const char* message) {
  if (auto r = ipu_common::add(a, b)) return *r;
  return memory_error(message);
}

// Narrowing to 16 bits fails as a graph error rather than truncating.
ipu_common::Result<uint16_t, CompileError> to_u16(uint64_t value, const char* message) {
  if (value > 0xFFFF) return graph_error(message);
  return static_cast<uint16_t>(value);
}

// Every quantity derived once from a configuration that passed validation, under the names the
// placement and the waves share.
struct GemmGeometry {
  BlockedGemmConfig config;
  // Block counts along the columns, the inner dimension and the rows; the row blocks are balanced
  // shards, not all of the same height.
  uint16_t column_grid = 0;
  uint16_t inner_grid = 0;
  uint16_t row_grid = 0;
  // Every shard has base_rows rows, and the first larger_row_shards shards have one more.
  uint16_t base_rows = 0;
  uint16_t larger_row_shards = 0;
  uint16_t maximum_rows = 0;
  // row_grid × column_grid, which is also the number of accumulators, expanded weight blocks and
  // evacuated blocks.
  uint64_t output_block_count = 0;
  uint64_t left_count = 0;
  uint64_t right_count = 0;
  uint32_t element_bytes = 0;
  // The right block is sized in weight bytes, and its expanded copy in element bytes; the two
  // differ only when the type expands its weights.
  uint32_t right_block_bytes = 0;
  uint32_t expanded_right_block_bytes = 0;
  uint32_t max_left_bytes = 0;
  uint32_t max_output_bytes = 0;
  // End of each tile's first left and first right block, counted from data_base.
  uint32_t tile_data_end = 0;
  // The accumulator occupies the interleaved region up to output_end; the expanded weights follow
  // it at a 32-byte boundary, up to interleaved_scratch_end.
  uint32_t output_end = 0;
  uint32_t expanded_right_address = 0;
  uint32_t interleaved_scratch_end = 0;
  // Right blocks are staged just after the largest left block, so the two staged operands never
  // overlap.
  uint32_t right_exchange_address = 0;
  // Tensor ids are laid out consecutively: left, right, output, accumulator, expanded weights,
  // then evacuation pieces.
  uint64_t output_tensor_base = 0;
  uint64_t scratch_tensor_base = 0;
  uint64_t expanded_right_tensor_base = 0;
  uint64_t evacuation_tensor_base = 0;

  // For example, with rows 103 and row_grid 4, base_rows is 25 and larger_row_shards is 3, so
  // shards 0..2 have 26 rows and start at 0, 26 and 52, and shard 3 has 25 rows and starts at
  // 25×3+3 = 78.
  uint16_t rows_of(uint16_t row_block) const { return base_rows + (row_block < larger_row_shards ? 1 : 0); }
  uint16_t row_start_of(uint16_t row_block) const {
    return static_cast<uint16_t>(base_rows * row_block + std::min(row_block, larger_row_shards));
  }
};

// Shared by the fit test on the configuration and the fit test after placement.
const char* const fit_message = "GEMM operands do not fit their required RER21 memory elements";

// Validation, row blocking, block sizes and the memory fit, in that order.
ipu_common::Result<GemmGeometry, CompileError> derive_geometry(const BlockedGemmConfig& config) {
  // F32 inner blocks must be multiples of 8 and its column blocks exactly 64; other types need
  // multiples of 16 and allow column blocks of 64 or 128.
  const GemmDataType type = config.data_type;
  const uint16_t inner_micro_dimension = type.kind() == GemmDataType::Kind::F32 ? 8 : 16;
  const bool supported_block = type.kind() == GemmDataType::Kind::F32
                                   ? config.block_dimension == 64
                                   : config.block_dimension == 64 || config.block_dimension == 128;
  // Only 0 is a multiple of 0; the inner dimension is non-zero by then.
  const bool inner_divisible = config.inner_block_dimension == 0
                                   ? config.inner_dimension == 0
                                   : config.inner_dimension % config.inner_block_dimension == 0;
  if (config.rows == 0 || config.inner_dimension == 0 || config.columns == 0 || !supported_block ||
      config.inner_block_dimension % inner_micro_dimension != 0 || config.columns % config.block_dimension != 0 ||
      !inner_divisible || config.data_base >= config.data_limit)
    return graph_error(fmt::format(
        "blocked GEMM requires a supported column block and inner blocks divisible by {}", inner_micro_dimension));
  // Both would divide by zero below (the row grid, the home tile of every block).
  if (config.row_block_dimension == 0) return graph_error("blocked GEMM requires a non-zero row block dimension");
  if (config.tile_count == 0) return graph_error("blocked GEMM requires at least one tile");

  GemmGeometry g;
  g.config = config;
  g.column_grid = config.columns / config.block_dimension;
  g.inner_grid = config.inner_dimension / config.inner_block_dimension;
  // Ceiling division done in 32 bits, so rows + row_block_dimension − 1 cannot wrap; the result is
  // never above rows and so fits 16 bits. For example, 103 rows in blocks of 32 give a row_grid of
  // 4.
  g.row_grid = static_cast<uint16_t>((uint32_t{config.rows} + config.row_block_dimension - 1) / config.row_block_dimension);
  g.base_rows = config.rows / g.row_grid;
  g.larger_row_shards = config.rows % g.row_grid;
  // Ensures that the smallest balanced shard is still large enough; the row block dimension only
  // sets the shard count.
  if (g.base_rows < min_row_shard_rows)
    return graph_error(
        fmt::format("blocked GEMM requires at least {} rows in every balanced row shard", min_row_shard_rows));

  g.output_block_count = uint64_t{g.row_grid} * g.column_grid;
  g.element_bytes = type.element_bytes();
  // Both factors are 16-bit, so their product always fits 32 bits; only the byte products that
  // follow need checking.
  const uint32_t block_area = uint32_t{config.inner_block_dimension} * config.block_dimension;
  g.right_block_bytes = IPU_TRY(mul_u32(block_area, type.weight_element_bytes(), "GEMM block size overflow"));
  g.expanded_right_block_bytes = IPU_TRY(mul_u32(block_area, g.element_bytes, "expanded GEMM block size overflow"));
  // Every right block moves in a single transfer, so it must fit in one.
  if (g.right_block_bytes > max_exchange_transfer_bytes)
    return graph_error(fmt::format("{}-byte GEMM blocks exceed one exchange transfer", g.right_block_bytes));
  // The height of the tallest shard, which sizes every left staging area and accumulator.
  g.maximum_rows = g.larger_row_shards > 0 ? g.base_rows + 1 : g.base_rows;
  g.max_left_bytes = IPU_TRY(mul_u32(uint32_t{g.maximum_rows} * config.inner_block_dimension, g.element_bytes,
                                     "GEMM left block size overflow"));
  g.max_output_bytes = IPU_TRY(mul_u32(uint32_t{g.maximum_rows} * config.block_dimension, g.element_bytes,
                                       "GEMM output block size overflow"));
  const uint32_t left_end = IPU_TRY(add_u32(config.data_base, g.max_left_bytes, "GEMM per-tile data address overflow"));
  g.tile_data_end = IPU_TRY(add_u32(left_end, g.right_block_bytes, "GEMM per-tile data address overflow"));
  g.output_end = IPU_TRY(add_u32(interleaved_region_address, g.max_output_bytes, "GEMM output address overflow"));
  // Rounds output_end up to a 32-byte boundary for the expanded weights.
  g.expanded_right_address = align_u32(g.output_end, 32);
  g.interleaved_scratch_end =
      type.expands_weights()
          ? IPU_TRY(add_u32(g.expanded_right_address, g.expanded_right_block_bytes, "expanded GEMM scratch overflow"))
          : g.output_end;

  // Rejects a data_base that is not 32-byte aligned, first blocks that pass data_limit, scratch
  // that leaves the interleaved region, and resident data that overlaps the accumulator range.
  if (config.data_base % 32 != 0 || g.tile_data_end > config.data_limit ||
      g.interleaved_scratch_end > interleaved_region_address + interleaved_region_bytes ||
      (config.data_base < g.output_end && g.tile_data_end > interleaved_region_address))
    return memory_error(fit_message);
  g.right_exchange_address =
      IPU_TRY(add_u32(exchange_staging_address, g.max_left_bytes, "GEMM per-tile data address overflow"));
  // For example, with row_grid 2, inner_grid 3 and column_grid 4, left ids are 0..5, right ids
  // 6..17, outputs start at 18, accumulators at 26, expanded weights at 34 and evacuation pieces
  // at 42.
  g.left_count = uint64_t{g.inner_grid} * g.row_grid;
  g.right_count = uint64_t{g.column_grid} * g.inner_grid;
  g.output_tensor_base = g.left_count + g.right_count;
  g.scratch_tensor_base = g.output_tensor_base + g.output_block_count;
  g.expanded_right_tensor_base = g.scratch_tensor_base + g.output_block_count;
  g.evacuation_tensor_base = g.expanded_right_tensor_base + g.output_block_count;
  return g;
}

// Packs every left, right and output block per tile from data_base, in placement order.
ipu_common::Result<void, CompileError> place_resident_blocks(const GemmGeometry& g, BlockedGemmPlan& plan) {
  // Each tile has a bump cursor that starts at data_base; `place` hands out the cursor's address
  // and advances it by the block size, with no alignment between blocks.
  const BlockedGemmConfig& config = g.config;
  std::vector<uint32_t> data_cursors(config.tile_count, config.data_base);
  auto& allocations = plan.schedule.allocations;

  const auto place = [&](uint64_t tensor, uint64_t tile_number, uint32_t size,
                         BlockPlacement placement) -> ipu_common::Result<BlockPlacement, CompileError> {
    const uint16_t tile = IPU_TRY(to_u16(tile_number, "GEMM tile index overflow"));
    uint32_t& cursor = data_cursors[tile];
    const uint32_t address = cursor;
    cursor = IPU_TRY(add_u32(cursor, size, "GEMM data address overflow"));
    // Resident blocks are live from phase 0 for the whole schedule.
    allocations.push_back(Allocation{TensorId{tensor}, tile, address, size, 0, live_forever, AllocationKind::home()});
    placement.tensor = TensorId{tensor};
    placement.tile = tile;
    placement.address = address;
    return placement;
  };

  plan.left.reserve(g.left_count);
  for (uint16_t r = 0; r < g.row_grid; ++r) {
    for (uint16_t k = 0; k < g.inner_grid; ++k) {
      const uint64_t tensor = uint64_t{r} * g.inner_grid + k;
      const uint32_t size = uint32_t{config.inner_block_dimension} * g.rows_of(r) * g.element_bytes;
      // Left block t goes on tile t % tile_count; with 4 tiles, left block 5 lands on tile 1.
      plan.left.push_back(IPU_TRY(place(tensor, tensor % config.tile_count, size,
                                        BlockPlacement{{}, 0, 0, r, k, g.row_start_of(r), g.rows_of(r),
                                                       static_cast<uint16_t>(k * config.inner_block_dimension),
                                                       config.inner_block_dimension})));
    }
  }
  plan.right.reserve(g.right_count);
  for (uint16_t k = 0; k < g.inner_grid; ++k) {
    for (uint16_t c = 0; c < g.column_grid; ++c) {
      // Right ids continue after the left ids, so the round-robin over tiles carries on from where
      // the left blocks stopped.
      const uint64_t tensor = g.left_count + uint64_t{k} * g.column_grid + c;
      plan.right.push_back(IPU_TRY(place(tensor, tensor % config.tile_count, g.right_block_bytes,
                                         BlockPlacement{{}, 0, 0, k, c,
                                                        static_cast<uint16_t>(k * config.inner_block_dimension),
                                                        config.inner_block_dimension,
                                                        static_cast<uint16_t>(c * config.block_dimension),
                                                        config.block_dimension})));
    }
  }
  plan.output.reserve(g.output_block_count);
  for (uint16_t r = 0; r < g.row_grid; ++r) {
    for (uint16_t c = 0; c < g.column_grid; ++c) {
      const uint64_t o = uint64_t{r} * g.column_grid + c;
      const uint32_t size = uint32_t{config.block_dimension} * g.rows_of(r) * g.element_bytes;
      // Output block o is homed one tile past the tile o % tile_count that accumulates it in its
      // wave; with one tile, both are tile 0.
      plan.output.push_back(IPU_TRY(place(g.output_tensor_base + o, (o + 1) % config.tile_count, size,
                                          BlockPlacement{{}, 0, 0, r, c, g.row_start_of(r), g.rows_of(r),
                                                         static_cast<uint16_t>(c * config.block_dimension),
                                                         config.block_dimension})));
    }
  }

  // The fit test on the configuration sees only each tile's first blocks; a resident range that starts
  // below the interleaved region can still run into it with later blocks, over the accumulators and
  // the expanded weights.
  for (const uint32_t cursor : data_cursors) {
    // A cursor still at data_base means the tile received no blocks and is skipped.
    if (cursor > config.data_base && config.data_base < g.interleaved_scratch_end &&
        cursor > interleaved_region_address)
      return memory_error(fit_message);
  }
  for (std::size_t tile = 0; tile < data_cursors.size(); ++tile) {
    // Reports the first tile whose packed blocks run past data_limit, with both addresses in
    // hexadecimal.
    if (data_cursors[tile] > config.data_limit)
      return memory_error(fmt::format("GEMM resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile,
                                      data_cursors[tile], config.data_limit));
  }
  return {};
}

// Declared here so that plan_blocked_gemm can call it ahead of its definition below.
ipu_common::Result<void, CompileError> schedule_waves(const GemmGeometry& g, std::optional<uint16_t> mlp_layer,
                                                      BlockedGemmPlan& plan);

}  // namespace

ipu_common::Result<BlockedGemmPlan, CompileError> plan_blocked_gemm(BlockedGemmConfig config) {
  // Without an MLP layer, commands get no layer entry and labels get no prefix.
  return detail::plan_blocked_gemm(config, std::nullopt);
}

ipu_common::Result<BlockedGemmPlan, CompileError> detail::plan_blocked_gemm(BlockedGemmConfig config,
                                                                          std::optional<uint16_t> mlp_layer) {
  // Any validation, fit or overflow failure returns before the plan is touched.
  const GemmGeometry geometry = IPU_TRY(derive_geometry(config));
  BlockedGemmPlan plan;
  plan.schedule.tile_count = config.tile_count;
  IPU_TRY(place_resident_blocks(geometry, plan));
  IPU_TRY(schedule_waves(geometry, mlp_layer, plan));
  return plan;
}

namespace {

// Decimal text of a value, used for metadata entries and roles.
std::string decimal(uint64_t value) { return fmt::format_int(value).str(); }

// Upper bound of the allocations a plan makes, so that the list grows once.
uint64_t allocation_bound(const GemmGeometry& g, uint64_t pieces_per_block) {
  // Per output block: one accumulator, one staged left, one staged right and, when expanding, one
  // expanded block for each inner block, plus three allocations per evacuation piece. For example,
  // without expansion, with inner_grid 4 and one piece, that gives 1 + 8 + 3 = 12.
  const uint64_t per_inner = g.config.data_type.expands_weights() ? 3 : 2;
  return g.left_count + g.right_count + g.output_block_count +
         g.output_block_count * (1 + per_inner * g.inner_grid + 3 * pieces_per_block);
}

// What every wave shares: fixed quantities of the plan and the texts its commands repeat.
struct WaveConstants {
  // Held by reference, so the constants must not outlive the geometry they were built from.
  const GemmGeometry& g;
  bool expands = false;
  uint64_t phases_per_inner = 0;
  uint64_t output_waves = 0;
  uint64_t row_bytes = 0;            // one output row
  uint16_t max_transfer_rows = 0;    // output rows that fit one exchange transfer
  uint64_t pieces_per_block = 0;     // evacuation pieces of the largest output block
  std::string kernel_name{};
  uint32_t expansion_elements = 0;
  uint32_t scale_bits = 0;
  std::string block_dimension_text{};
  std::string inner_block_dimension_text{};
  // In an MLP layer: the layer's text, put on every command, and the prefix of every label.
  std::string layer_text{};
  std::string label_prefix{};
  std::string expansion_label{};
};

// One wave: output blocks first .. first + count - 1, block first + i accumulated on tile i.
struct Wave {
  uint64_t index = 0;
  uint64_t first = 0;
  uint64_t count = 0;
  uint64_t start_phase = 0;
  uint64_t evacuation_phase = 0;
  std::string text;
  // Of block first + i, made once for all inner blocks: the entries of its GEMM commands that follow
  // the label (the layer in an MLP, the block's place and size, the wave).
  std::vector<CommandMetadata> block_metadata{};
};

// One evacuation piece, from the exchange that moves it to the copy that stores it.
struct Piece {
  const BlockPlacement* block;
  uint64_t tensor;
  uint16_t row_offset;
  uint16_t rows;
  uint32_t bytes;
};

ipu_common::Result<WaveConstants, CompileError> wave_constants(const GemmGeometry& g,
                                                               std::optional<uint16_t> mlp_layer) {
  const BlockedGemmConfig& config = g.config;
  const GemmDataType type = config.data_type;
  WaveConstants c{.g = g};
  c.expands = type.expands_weights();
  c.phases_per_inner = c.expands ? 3 : 2;
  // Ceiling division; for example, 10 output blocks on 4 tiles make 3 waves, the last holding 2
  // blocks.
  c.output_waves = (g.output_block_count + config.tile_count - 1) / config.tile_count;
  c.row_bytes = uint64_t{config.block_dimension} * g.element_bytes;
  c.max_transfer_rows =
      IPU_TRY(to_u16(max_exchange_transfer_bytes / c.row_bytes, "GEMM evacuation row limit overflow"));
  // For example, a tallest shard of 100 rows with 40 rows per transfer gives 3 pieces.
  c.pieces_per_block = (g.maximum_rows + c.max_transfer_rows - 1) / c.max_transfer_rows;
  c.kernel_name = std::string(type.kernel_name());
  c.expansion_elements = uint32_t{config.inner_block_dimension} * config.block_dimension;
  // Converted through uint8_t so that only the scale's 8-bit pattern is kept, zero-extended.
  c.scale_bits = static_cast<uint32_t>(static_cast<uint8_t>(type.weight_scale()));
  c.block_dimension_text = decimal(config.block_dimension);
  c.inner_block_dimension_text = decimal(config.inner_block_dimension);
  if (mlp_layer) {
    c.layer_text = decimal(*mlp_layer);
    c.label_prefix = fmt::format("MLP layer {}: ", *mlp_layer);
  }
  // Outside an MLP the prefix is empty, so this is the bare label.
  c.expansion_label = c.label_prefix + "expand FP8 weights to FP16";
  return c;
}

// The phase and allocation lists grow once.
void reserve_schedule(const WaveConstants& c, Schedule& schedule) {
  // Each wave has phases_per_inner phases per inner block, plus its evacuation and copy phases;
  // for example, without expansion and with inner_grid 4, that makes 10 phases per wave.
  schedule.phases.reserve((c.phases_per_inner * c.g.inner_grid + 2) * c.output_waves);
  schedule.allocations.reserve(allocation_bound(c.g, c.pieces_per_block));
}

// A command's metadata: `entries`, in key order, and in an MLP layer the layer as well, in its place.
// Writing it here, once, saves the MLP planner rebuilding the metadata of every command afterwards.
template <std::size_t N>
CommandMetadata command_metadata(const WaveConstants& c, const CommandMetadata::Entry (&entries)[N]) {
  // The layer entry goes before the first key that compares greater than "layer", so sorted
  // entries stay sorted. For example, in {bytes, inner_block, label, wave} it lands before wave,
  // and before every output_block_* key it lands first.
  if (c.layer_text.empty()) return CommandMetadata(entries);
  std::array<CommandMetadata::Entry, N + 1> all;
  const auto* later = std::find_if(std::begin(entries), std::end(entries),
                                   [](const CommandMetadata::Entry& e) { return e.first > "layer"; });
  auto* out = std::copy(std::begin(entries), later, all.begin());
  *out++ = {"layer", c.layer_text};
  std::copy(later, std::end(entries), out);
  return CommandMetadata(all);
}

Wave wave_at(const WaveConstants& c, uint64_t w, uint64_t start_phase, const std::vector<BlockPlacement>& output) {
  const uint64_t tiles = c.g.config.tile_count;
  const uint64_t first = w * tiles;
  // count = min(total, first + tiles) − first; for example, with 10 blocks on 4 tiles, wave 2 has
  // first 8 and count 2.
  Wave wave{.index = w,
            .first = first,
            .count = std::min(c.g.output_block_count, first + tiles) - first,
            .start_phase = start_phase,
            .evacuation_phase = start_phase + c.phases_per_inner * c.g.inner_grid,
            .text = decimal(w)};
  wave.block_metadata.reserve(wave.count);
  for (uint64_t i = 0; i < wave.count; ++i) {
    const BlockPlacement& b = output[first + i];
    const std::string column = decimal(b.block_column), row = decimal(b.block_row);
    const std::string bytes = decimal(uint64_t{b.rows} * c.g.config.block_dimension * c.g.element_bytes);
    const std::string row_start = decimal(b.row_start), rows = decimal(b.rows);
    // These keys all follow "label", which lets add_gemm_step append them after its label part and
    // keep the joined metadata in key order.
    wave.block_metadata.push_back(command_metadata(c, {{"output_block_column", column},
                                                       {"output_block_row", row},
                                                       {"output_bytes", bytes},
                                                       {"row_start", row_start},
                                                       {"rows", rows},
                                                       {"wave", wave.text}}));
  }
  return wave;
}

// A command's label, behind the MLP layer's prefix; it views `buffer`, so that no label is allocated.
// The format is compiled (FMT_COMPILE): labels are made hundreds of thousands of times.
template <typename Format, typename... Args>
std::string_view command_label(fmt::memory_buffer& buffer, const WaveConstants& c, const Format& format,
                               Args&&... args) {
  // The returned view points into buffer, so the next call on the same buffer invalidates it; each
  // label must be used before the next one is made.
  buffer.clear();
  buffer.append(std::string_view(c.label_prefix));
  fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
  return std::string_view(buffer.data(), buffer.size());
}

// Accumulators, live from the wave's first phase to its copy phase.
ipu_common::Result<void, CompileError> allocate_accumulators(const WaveConstants& c, const Wave& wave,
                                                             BlockedGemmPlan& plan) {
  const GemmGeometry& g = c.g;
  for (uint64_t i = 0; i < wave.count; ++i) {
    // Block first + i is accumulated on tile i; count never exceeds tile_count, so this conversion
    // succeeds whenever tile_count does.
    const uint16_t tile = IPU_TRY(to_u16(i, "GEMM wave tile overflow"));
    // Every accumulator uses the same address on its own tile and is live from the wave's first
    // phase through its copy phase.
    plan.schedule.allocations.push_back(
        Allocation{TensorId{g.scratch_tensor_base + wave.first + i}, tile, interleaved_region_address,
                   uint32_t{plan.output[wave.first + i].rows} * g.config.block_dimension * g.element_bytes,
                   wave.start_phase, wave.evacuation_phase + 1, AllocationKind::home()});
  }
  return {};
}

// Operand exchange of inner block k: bring each tile the left and right block it lacks.
ipu_common::Result<void, CompileError> add_operand_exchange(const WaveConstants& c, const Wave& wave, uint16_t k,
                                                            BlockedGemmPlan& plan) {
  const GemmGeometry& g = c.g;
  auto& allocations = plan.schedule.allocations;
  // The exchange about to be appended gets index x, the current phase count.
  const uint64_t x = plan.schedule.phases.size();
  std::vector<Transfer> transfers;
  transfers.reserve(2 * wave.count);
  for (uint64_t i = 0; i < wave.count; ++i) {
    const uint16_t tile = IPU_TRY(to_u16(i, "GEMM wave tile overflow"));
    const BlockPlacement& b = plan.output[wave.first + i];
    const BlockPlacement& left = plan.left[uint64_t{b.block_row} * g.inner_grid + k];
    // A block already resident on the tile is not sent; the GEMM then reads its resident tensor id
    // directly.
    if (left.tile != tile) {
      const uint32_t bytes = uint32_t{g.config.inner_block_dimension} * left.rows * g.element_bytes;
      transfers.push_back(Transfer{left.tile, tile, left.tensor, bytes});
      // The staged left block stays live through the GEMM step, which follows at x + 2 when an
      // expansion phase comes between and at x + 1 otherwise.
      allocations.push_back(Allocation{left.tensor, tile, exchange_staging_address, bytes, x,
                                       x + (c.expands ? 2 : 1), AllocationKind::exchange_staging(x)});
    }
    const BlockPlacement& right = plan.right[uint64_t{k} * g.column_grid + b.block_column];
    if (right.tile != tile) {
      transfers.push_back(Transfer{right.tile, tile, right.tensor, g.right_block_bytes});
      // The staged right block is read at x + 1, either by the expansion or, without one, by the
      // GEMM step.
      allocations.push_back(Allocation{right.tensor, tile, g.right_exchange_address, g.right_block_bytes, x, x + 1,
                                       AllocationKind::exchange_staging(x)});
    }
  }
  plan.schedule.phases.push_back(Phase::exchange(std::move(transfers)));
  return {};
}

// Expansion of inner block k's 8-bit weights into each tile's expanded-weights block; returns the
// expanded tensor of each tile of the wave.
ipu_common::Result<std::vector<uint64_t>, CompileError> add_weight_expansion(const WaveConstants& c,
                                                                             const Wave& wave, uint16_t k,
                                                                             BlockedGemmPlan& plan) {
  const GemmGeometry& g = c.g;
  const BlockedGemmConfig& config = g.config;
  // Index of the compute phase appended at the end of this function.
  const uint64_t e = plan.schedule.phases.size();
  const std::string inner_text = decimal(k);
  const std::string role = "inner-block-" + inner_text;
  const std::string bytes_text = decimal(g.expanded_right_block_bytes);
  std::vector<uint64_t> expanded_tensor_of_tile;
  expanded_tensor_of_tile.reserve(wave.count);
  std::vector<KernelCommand> commands;
  commands.reserve(wave.count);
  for (uint64_t i = 0; i < wave.count; ++i) {
    const uint16_t tile = IPU_TRY(to_u16(i, "GEMM wave tile overflow"));
    const BlockPlacement& right = plan.right[uint64_t{k} * g.column_grid + plan.output[wave.first + i].block_column];
    // One expanded tensor per output block, reusing the same address for each inner block and live
    // only from e to e + 1, where the GEMM step reads it.
    const TensorId expanded{g.expanded_right_tensor_base + wave.first + i};
    plan.schedule.allocations.push_back(Allocation{expanded, tile, g.expanded_right_address,
                                                   g.expanded_right_block_bytes, e, e + 1, AllocationKind::home()});
    // The right block, resident or staged, is passed as both inputs; the arguments are the element
    // count and the scale bits.
    commands.push_back(KernelCommand{
        tile,
        expanded,
        {right.tensor, right.tensor},
        {c.expansion_elements, c.scale_bits},
        SpecializationKey{"expand_f8_f143_to_f16",
                          {config.inner_block_dimension, config.block_dimension},
                          gemm_worker_count,
                          role,
                          4},
        command_metadata(c, {{"bytes", bytes_text},
                             {"inner_block", inner_text},
                             {"label", c.expansion_label},
                             {"wave", wave.text}})});
    expanded_tensor_of_tile.push_back(expanded.value);
  }
  plan.schedule.phases.push_back(Phase::compute(OpId{e}, std::move(commands)));
  return expanded_tensor_of_tile;
}

// GEMM step of inner block k: init on the first inner block, accumulate on the others. The weights
// are the expanded tensors when there are any, else the right blocks themselves.
ipu_common::Result<void, CompileError> add_gemm_step(const WaveConstants& c, const Wave& wave, uint16_t k,
                                                     const std::vector<uint64_t>& expanded_tensor_of_tile,
                                                     BlockedGemmPlan& plan) {
  const GemmGeometry& g = c.g;
  const BlockedGemmConfig& config = g.config;
  const uint64_t gemm_phase = plan.schedule.phases.size();
  const std::string inner_text = decimal(k);
  const std::string role = "inner-block-" + inner_text;
  const std::string step = c.kernel_name + (k == 0 ? "_init" : "_accumulate");
  const std::string small_rows_operation = step + "_small_rows";
  const std::string large_rows_operation = step + "_large_rows";
  // The entries before the label are the same for every command of the step.
  const CommandMetadata step_metadata{{"block_dimension", c.block_dimension_text},
                                      {"inner_block", inner_text},
                                      {"inner_block_dimension", c.inner_block_dimension_text}};
  std::vector<KernelCommand> commands;
  commands.reserve(wave.count);
  fmt::memory_buffer label;
  for (uint64_t i = 0; i < wave.count; ++i) {
    const uint16_t tile = IPU_TRY(to_u16(i, "GEMM wave tile overflow"));
    const BlockPlacement& b = plan.output[wave.first + i];
    const BlockPlacement& left = plan.left[uint64_t{b.block_row} * g.inner_grid + k];
    // With expansion, the weights are this tile's expanded tensor; otherwise they are the right
    // block, resident or staged.
    const TensorId weights = c.expands ? TensorId{expanded_tensor_of_tile[i]}
                                       : plan.right[uint64_t{k} * g.column_grid + b.block_column].tensor;
    // The parts are already in key order: the step's keys, then "label", then the block's keys
    // (with layer, if any).
    const CommandMetadata::Part metadata[] = {
        std::cref(step_metadata),
        CommandMetadata::Entry{"label", command_label(label, c, FMT_COMPILE("GEMM block ({}, {}) inner block {}"),
                                                      b.block_row, b.block_column, k)},
        std::cref(wave.block_metadata[i])};
    commands.push_back(KernelCommand{
        tile,
        TensorId{g.scratch_tensor_base + wave.first + i},
        {left.tensor, weights},
        {},
        SpecializationKey{b.rows == g.base_rows ? small_rows_operation : large_rows_operation,
                          {b.rows, config.inner_block_dimension, config.block_dimension},
                          gemm_worker_count,
                          role,
                          32},
        CommandMetadata::joined(metadata)});
  }
  plan.schedule.phases.push_back(Phase::compute(OpId{gemm_phase}, std::move(commands)));
  return {};
}

// Evacuation: each accumulator goes to its output block's home tile, in pieces that fit one exchange
// transfer; returns the pieces in transfer order.
ipu_common::Result<std::vector<Piece>, CompileError> add_evacuation(const WaveConstants& c, const Wave& wave,
                                                                    BlockedGemmPlan& plan) {
  const GemmGeometry& g = c.g;
  auto& allocations = plan.schedule.allocations;
  // The evacuation exchange gets index v, and the copies that follow it get v + 1.
  const uint64_t v = plan.schedule.phases.size();
  std::vector<Transfer> transfers;
  transfers.reserve(wave.count * c.pieces_per_block);
  std::vector<Piece> pieces;
  pieces.reserve(wave.count * c.pieces_per_block);
  for (uint64_t i = 0; i < wave.count; ++i) {
    const uint16_t tile = IPU_TRY(to_u16(i, "GEMM wave tile overflow"));
    const BlockPlacement& b = plan.output[wave.first + i];
    uint16_t row_offset = 0;
    // Splits the block into pieces of at most max_transfer_rows rows; for example, 100 rows at 40
    // per transfer give offsets 0, 40 and 80 with 40, 40 and 20 rows.
    for (uint64_t j = 0; row_offset < b.rows; ++j) {
      const uint16_t rows = std::min<uint16_t>(b.rows - row_offset, c.max_transfer_rows);
      const auto offset = static_cast<uint32_t>(c.row_bytes * row_offset);
      const auto bytes = static_cast<uint32_t>(c.row_bytes * rows);
      const TensorId piece{g.evacuation_tensor_base + 2 * (wave.first + i) + j};
      // Each piece has three allocations: its slice of the accumulator at phase v, a staging slice
      // on the home tile from v to v + 1, and its final place in the output block from v + 1
      // onward.
      allocations.push_back(
          Allocation{piece, tile, interleaved_region_address + offset, bytes, v, v, AllocationKind::home()});
      allocations.push_back(Allocation{piece, b.tile, exchange_staging_address + offset, bytes, v, v + 1,
                                       AllocationKind::exchange_staging(v)});
      allocations.push_back(
          Allocation{piece, b.tile, b.address + offset, bytes, v + 1, live_forever, AllocationKind::home()});
      // Sent from the accumulating tile to the output block's home tile.
      transfers.push_back(Transfer{tile, b.tile, piece, bytes});
      // Keeps a pointer into plan.output, which is not resized during scheduling.
      pieces.push_back(Piece{&b, piece.value, row_offset, rows, bytes});
      row_offset = static_cast<uint16_t>(row_offset + rows);
    }
  }
  plan.schedule.phases.push_back(Phase::exchange(std::move(transfers)));
  return pieces;
}

// Copy each evacuated piece from its staging place into the output block.
void add_output_copies(const WaveConstants& c, const Wave& wave, const std::vector<Piece>& pieces,
                       BlockedGemmPlan& plan) {
  const uint64_t copy_phase = plan.schedule.phases.size();
  std::vector<KernelCommand> commands;
  commands.reserve(pieces.size());
  fmt::memory_buffer label;
  for (const Piece& piece : pieces) {
    // Bytes are a row count times block_dimension (64 or 128) times the element size, so they
    // always divide into whole 8-byte units.
    const uint32_t units = piece.bytes / 8;
    // The shape's extents are 64-bit, so the unit count always converts.
    const uint64_t shape_units = units;
    const BlockPlacement& b = *piece.block;
    const unsigned end_row = piece.row_offset + piece.rows;
    // Runs on the home tile, on the piece tensor whose staging and final allocations both sit
    // there.
    commands.push_back(KernelCommand{
        b.tile,
        TensorId{piece.tensor},
        {TensorId{piece.tensor}, TensorId{piece.tensor}},
        {units, units / 6, units % 6},
        SpecializationKey{"copy_u64", {shape_units}, gemm_worker_count,
                          fmt::format("output-wave-{}-rows-{}..{}", wave.index, piece.row_offset, end_row), 8},
        command_metadata(c, {{"bytes", decimal(piece.bytes)},
                             {"label", command_label(label, c, FMT_COMPILE("store GEMM block ({}, {}) rows {}..{}"),
                                                     b.block_row, b.block_column, piece.row_offset, end_row)},
                             {"output_block_column", decimal(b.block_column)},
                             {"output_block_row", decimal(b.block_row)},
                             {"row_start", decimal(uint64_t{b.row_start} + piece.row_offset)},
                             {"rows", decimal(piece.rows)},
                             {"wave", wave.text}})});
  }
  plan.schedule.phases.push_back(Phase::compute(OpId{copy_phase}, std::move(commands)));
}

// Per wave: accumulators; per inner block an operand exchange, the weight expansion where weights are
// 8-bit, and the GEMM step; then the evacuation and the copies into the output blocks.
ipu_common::Result<void, CompileError> schedule_waves(const GemmGeometry& g, std::optional<uint16_t> mlp_layer,
                                                      BlockedGemmPlan& plan) {
  const WaveConstants c = IPU_TRY(wave_constants(g, mlp_layer));
  reserve_schedule(c, plan.schedule);
  for (uint64_t w = 0; w < c.output_waves; ++w) {
    // start_phase is taken before any of the wave's phases are appended, and evacuation_phase is
    // derived from it.
    const Wave wave = wave_at(c, w, plan.schedule.phases.size(), plan.output);
    IPU_TRY(allocate_accumulators(c, wave, plan));
    for (uint16_t k = 0; k < g.inner_grid; ++k) {
      IPU_TRY(add_operand_exchange(c, wave, k, plan));
      std::vector<uint64_t> expanded;
      // Without expansion the vector stays empty; add_gemm_step reads it only when c.expands is
      // set.
      if (c.expands) expanded = IPU_TRY(add_weight_expansion(c, wave, k, plan));
      IPU_TRY(add_gemm_step(c, wave, k, expanded, plan));
    }
    // The evacuation must follow every GEMM step of the wave, and the copies must follow the
    // evacuation, because each helper takes its phase index from the list's length.
    const std::vector<Piece> pieces = IPU_TRY(add_evacuation(c, wave, plan));
    add_output_copies(c, wave, pieces, plan);
  }
  return {};
}

}  // namespace

}  // namespace ipu_compiler
