#pragma once
// Static template records: their places in free tile memory, and their load segments once every
// symbol word can be resolved in the tile's final image.

#include <cstdint>
#include <span>
#include <vector>

#include "ipu_package/application.hpp"
#include "ipu_runtime/error.hpp"
#include "lib/tile_memory/addresses.hpp"
#include "static_codegen/templates.hpp"
#include "static_codegen/tile_code.hpp"

namespace ipu_runtime {

// Gives every non-empty record of the tile's templates an address in free memory around the tile's
// host-runtime ranges (empty records get 0x4C000) and returns the records' ranges in placement order.
Result<std::vector<AddressRange>> place_template_records(std::vector<StaticTemplatePlan>& templates,
                                                         std::span<const AddressRange> allocation_ranges,
                                                         uint16_t logical_tile, uint32_t plan_end,
                                                         std::span<const AddressRange> host_runtime_ranges);

// Adds the tile's non-empty template records, each symbol word resolved in the tile's final image,
// as one segment (flags 1) per run of records that touch.
Result<void> append_template_record_segments(ipu_package::Application& application,
                                             std::vector<ipu_package::Segment>& segments,
                                             std::span<const StaticTemplatePlan> templates, const SymbolTable& symbols);

}  // namespace ipu_runtime
