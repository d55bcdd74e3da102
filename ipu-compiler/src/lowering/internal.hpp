#pragma once
// Shared by the two lowering passes: the tile-program pass lowers the exchanges over the allocation
// index it has already built, instead of indexing the schedule's allocations twice.

#include <expected>

#include <ipu_common/expected.hpp>
#include <vector>

#include <ipu_compiler/lowering.hpp>
#include <ipu_exchange/topology.hpp>

namespace ipu_compiler::lowering {

inline constexpr const char* log_target = "ipu_compiler";

ipu_common::Result<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges(const Schedule& schedule,
                                                                               const ipu_exchange::Topology& topology,
                                                                               const AllocationIndex& index);

}  // namespace ipu_compiler::lowering
