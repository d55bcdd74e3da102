#pragma once
// Everything the packaging steps learn about one tile. Each field is filled by one step and read by
// later ones; the pipeline keeps one plan per tile program, in program order, and since program i is
// the program of logical tile i, a tile's plan is also found by its logical tile id.

#include <cstdint>
#include <string>
#include <vector>

#include "ipu_compiler/lowering.hpp"
#include "lib/host_layout/host_plans.hpp"
#include "lib/packaging/exchange_plans.hpp"
#include "lib/packaging/runtime_block.hpp"
#include "lib/tile_memory/addresses.hpp"
#include "lib/tile_memory/placement.hpp"
#include "static_codegen/tile_code.hpp"

namespace ipu_runtime {

struct TilePlan {
  const ipu_compiler::LoweredTileProgram* program = nullptr;
  std::vector<AddressRange> allocation_ranges;  // the tile's tensors
  TileExchangePlans exchange;                   // its plan region from 0x58000
  TileHostPlans host;                           // its host plans, relocated by packing
  HostRuntimePlacement runtime;                 // packed host-runtime ranges, runtime block, completion word
  std::vector<AddressRange> template_records;   // placed template records
  std::vector<std::string> retained_symbols;    // what its linked image keeps
  uint32_t image_length = 0;                    // of the preliminary image
  uint32_t program_length = 0;                  // of the preliminary program
  ExecutableBases bases;                        // of the final image and program
  // The program, measured at base 0 with the preliminary image, then bound to the final image; until
  // it is added to the package.
  TileCode code;

  uint16_t logical_tile() const { return program->tile; }

  // What the tile's tensors must not overlap.
  TileStaticRanges static_ranges() const {
    return TileStaticRanges{bases.image_base, image_length,   bases.program_base, program_length,
                            exchange.end,     runtime.ranges, template_records};
  }
};

}  // namespace ipu_runtime
