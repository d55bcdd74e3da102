#pragma once
// Binding each tile's code to the kernel objects: the symbols every tile image keeps, and the two
// link passes (measure at a provisional base, link again at the placed base), each distinct link made
// once and shared by the tiles that need it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_compiler/lowering.hpp"
#include "ipu_elf/link.hpp"
#include "ipu_runtime/error.hpp"
#include "lib/packaging/tile_plan.hpp"
#include "lib/tile_memory/addresses.hpp"

namespace ipu_runtime {

// Where the measuring pass links every image: the entry stub's address, which no image can have.
inline constexpr uint32_t provisional_image_base = tile_memory::entry_stub;
inline constexpr std::string_view image_entry_symbol = "tolvane_static_start";

// Runtime routines every tile image keeps, in this order; profiled images keep the two sample
// routines as well.
inline constexpr std::string_view runtime_symbols[] = {"tolvane_static_worker_barrier", "tolvane_static_complete",
                                                       "tolvane_static_host_run", "tolvane_static_repeat_call"};
inline constexpr std::string_view profiled_runtime_symbols[] = {"tolvane_static_sample_cycle",
                                                                "tolvane_static_sample_cycle_next"};

// The symbols a tile's image keeps: the runtime routines, the exchange-compute run routine when the
// tile has runs, and the kernel of every compute step; sorted by bytes, without repeats. `runs` are
// the tile's, as planned for its program: all compute steps of a run call one kernel.
std::vector<std::string> retained_symbols(const ipu_compiler::LoweredTileProgram& program,
                                          std::span<const ExchangeComputeRun> runs, bool profiling);

// The links of a set of tiles: each distinct link once, and per tile the index of its link.
struct TileLinks {
  std::vector<ipu_elf::LinkedImage> images;
  std::vector<std::size_t> tile_image;

  const ipu_elf::LinkedImage& of(std::size_t tile) const { return images[tile_image[tile]]; }
};

// Links every tile's retained symbols at the provisional image base; tiles with equal lists share one
// link.
Result<TileLinks> link_preliminary(std::span<const std::vector<uint8_t>> objects, std::span<const TilePlan> tiles);

// Links every tile's retained symbols at its placed image base; tiles with equal lists and equal image
// bases share one link. Each image must have the length of the tile's preliminary image, since
// placement was made from it.
Result<TileLinks> link_final(std::span<const std::vector<uint8_t>> objects, std::span<const TilePlan> tiles,
                             const TileLinks& preliminary);

// `name`'s address in the image minus the image base.
Result<uint32_t> symbol_offset(const ipu_elf::LinkedImage& image, std::string_view name);

}  // namespace ipu_runtime
