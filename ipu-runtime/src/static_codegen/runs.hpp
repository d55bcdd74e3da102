#pragma once
// Exchange-compute runs: two or more consecutive (exchange, compute) step pairs that call one kernel
// on the same buffers are replaced by a table of plan addresses, which one runtime routine walks.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ipu_compiler/lowering.hpp"
#include "ipu_runtime/error.hpp"

namespace ipu_runtime {

// Table entries: the plan address with bit 0 set when the tile takes part in the exchange.
struct ExchangeComputeRun {
  std::size_t start_step = 0;  // index of the run's first Exchange step
  std::size_t iterations = 0;  // (exchange, compute) pairs, at least 2
  uint32_t table_address = 0;  // multiple of 4
  std::vector<uint32_t> table_entries;

  friend bool operator==(const ExchangeComputeRun&, const ExchangeComputeRun&) = default;
};

struct ExchangeComputeRuns {
  std::vector<ExchangeComputeRun> runs;  // in order of start_step
  uint32_t cursor = 0;                   // first byte after the last table
};

// Same kernel operation, output address, input addresses and scalar arguments.
bool same_compute_abi(const ipu_compiler::LoweredComputeCommand& left,
                      const ipu_compiler::LoweredComputeCommand& right);

// True when the tile takes part in the exchange of this row: the row is empty or does not open with
// the inactive marker word.
bool exchange_row_is_active(const ipu_compiler::SharedRow& row);

// Finds the tile's runs and places their tables from `cursor` (rounded up to 4). `plan_addresses`
// holds one address per Exchange step in step order. Disabled: no runs, the cursor as given.
Result<ExchangeComputeRuns> plan_exchange_compute_runs(const ipu_compiler::LoweredTileProgram& program,
                                                       std::span<const uint32_t> plan_addresses, uint32_t cursor,
                                                       bool enabled);

}  // namespace ipu_runtime
