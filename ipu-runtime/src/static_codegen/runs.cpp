/*
 * Finds stretches of two or more (exchange, compute) step pairs whose compute steps share one
 * kernel call with no scalar arguments and two inputs, and lays out one table per stretch.
 * plan_exchange_compute_runs scans the steps once. It uses same_compute_abi to extend a run and
 * exchange_row_is_active to set each entry's low bit. It places the tables one after another from
 * the given cursor and returns the cursor past the last one.
 */
#include "static_codegen/runs.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "ipu_common/checked.hpp"
#include "ipu_common/expected.hpp"
#include "lib/tile_memory/addresses.hpp"

namespace ipu_runtime {

namespace {

using ipu_compiler::LoweredComputeCommand;
using ipu_compiler::LoweredTileStep;

constexpr uint32_t inactive_marker = 0x40C00000;

const LoweredComputeCommand* compute_command(const LoweredTileStep& step) {
  const auto* compute = step.as_compute();
  return compute ? compute->command.get() : nullptr;
}

// A run's first compute step must take no scalar arguments and exactly two inputs; later steps are
// only compared with it through same_compute_abi, so they have the same shape.
bool can_start_run(const LoweredComputeCommand* command) {
  return command != nullptr && command->arguments().empty() && command->input_addresses.size() == 2;
}

}  // namespace

bool same_compute_abi(const LoweredComputeCommand& left, const LoweredComputeCommand& right) {
  return left.specialization().operation == right.specialization().operation &&
         left.output_address == right.output_address &&
         std::ranges::equal(left.input_addresses, right.input_addresses) && left.arguments() == right.arguments();
}

// A null row counts as active, the same as an empty one.
bool exchange_row_is_active(const ipu_compiler::SharedRow& row) {
  return row == nullptr || row->empty() || row->front() != inactive_marker;
}

Result<ExchangeComputeRuns> plan_exchange_compute_runs(const ipu_compiler::LoweredTileProgram& program,
                                                       std::span<const uint32_t> plan_addresses, uint32_t cursor,
                                                       bool enabled) {
  ExchangeComputeRuns result{{}, cursor};
  if (!enabled) return result;

  const auto& steps = program.steps;
  // Plan address index of every step: the count of Exchange steps before it.
  constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  // Steps that are not Exchange keep `none`; it is never read, because only Exchange steps are
  // looked up below.
  std::vector<std::size_t> address_index(steps.size(), none);
  std::size_t exchanges = 0;
  for (std::size_t s = 0; s < steps.size(); ++s)
    if (steps[s].as_exchange()) address_index[s] = exchanges++;
  // Fewer addresses than Exchange steps pass this check; a run whose exchange lacks an address
  // fails only when its table is filled.
  if (plan_addresses.size() > exchanges) return fail("unused exchange plan while finding compact compute runs");

  std::size_t i = 0;
  // A run needs room for at least two pairs, steps i to i + 3.
  while (i + 3 < steps.size()) {
    const LoweredComputeCommand* first = compute_command(steps[i + 1]);
    if (!steps[i].as_exchange() || !can_start_run(first)) {
      ++i;
      continue;
    }
    // Each further pair extends the run only if its compute step matches the first one, and e ends
    // one past the last accepted pair. Example: steps E C E C E X from i = 0 stop with e = 4,
    // which gives two pairs, and the scan resumes at step 4.
    std::size_t e = i + 2;
    while (e + 1 < steps.size() && steps[e].as_exchange()) {
      const LoweredComputeCommand* next = compute_command(steps[e + 1]);
      if (next == nullptr || !same_compute_abi(*first, *next)) break;
      e += 2;
    }
    const std::size_t pairs = (e - i) / 2;
    // A single pair is left as ordinary steps, and the scan moves on by one step.
    if (pairs < 2) {
      ++i;
      continue;
    }

    // Rounding up must not wrap a cursor at the top of the address range to a low address.
    const uint32_t table_address = IPU_TRY(align_up(cursor, 4, "compact exchange/compute run table address overflow"));

    ExchangeComputeRun run{i, pairs, table_address, {}};
    run.table_entries.reserve(pairs);
    for (std::size_t x = i; x < e; x += 2) {
      const std::size_t index = address_index[x];
      if (index >= plan_addresses.size()) return fail("compact compute run exchange has no plan address");
      const uint32_t address = plan_addresses[index];
      // Bit 0 carries the activity flag, so the address itself must leave it clear.
      if (address % 4 != 0) return fail("exchange plan address is not word aligned");
      const bool active = exchange_row_is_active(steps[x].as_exchange()->row);
      run.table_entries.push_back(address | (active ? 1u : 0u));
    }

    const auto count = std::in_range<uint32_t>(pairs) ? std::optional<uint32_t>(static_cast<uint32_t>(pairs))
                                                       : std::nullopt;
    const auto size = count ? ipu_common::mul<uint32_t>(*count, 4) : std::nullopt;
    if (!size) return fail("compact exchange/compute run table size overflow");
    // Example: a cursor of 0x1002 puts a three-entry table at 0x1004 and moves the cursor to
    // 0x1010.
    const auto end = ipu_common::add<uint32_t>(table_address, *size);
    if (!end) return fail("compact exchange/compute run table address overflow");
    cursor = *end;
    result.runs.push_back(std::move(run));
    i = e;
  }
  result.cursor = cursor;
  return result;
}

}  // namespace ipu_runtime
