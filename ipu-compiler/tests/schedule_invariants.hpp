/*
 * Walks a schedule once and collects one text per broken rule, capped at a limit. Allocations are
 * checked first: each must lie on an existing tile, and a staging allocation must name a phase
 * that exists and is an exchange. Then each phase is checked through an AllocationIndex built over
 * the same allocations. Exchange transfers are checked against homes on the source and staging on
 * the destination, and compute commands against homes for outputs and placed inputs.
 */
#pragma once
// Structural checks that every planned schedule must pass; each returns the violations it found.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <ipu_compiler/schedule.hpp>

namespace ipu_compiler::testing {

// Checking goes on past the limit, but later texts are dropped; an empty result means the schedule
// passed.
inline std::vector<std::string> schedule_violations(const Schedule& schedule, std::size_t limit = 20) {
  std::vector<std::string> found;
  const auto report = [&](std::string text) {
    if (found.size() < limit) found.push_back(std::move(text));
  };
  const AllocationIndex index(schedule.allocations);
  for (const Allocation& a : schedule.allocations) {
    if (a.tile >= schedule.tile_count) report(fmt::format("allocation of tensor {} on tile {}", a.tensor.value, a.tile));
    // The phase number is bounds-checked before it indexes phases.
    if (const auto* staging = a.kind.as_exchange_staging();
        staging && (staging->phase >= schedule.phases.size() || !schedule.phases[staging->phase].is_exchange()))
      report(fmt::format("staging of tensor {} names phase {}, not an exchange", a.tensor.value, staging->phase));
  }
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const Phase& phase = schedule.phases[p];
    if (const auto* exchange = phase.as_exchange()) {
      // A duplicate is a repeated tensor and destination pair, whichever tile sends it.
      std::set<std::pair<uint64_t, uint16_t>> seen;
      for (const Transfer& t : exchange->transfers) {
        if (!seen.emplace(t.tensor.value, t.destination_tile).second)
          report(fmt::format("phase {}: tensor {} sent twice to tile {}", p, t.tensor.value, t.destination_tile));
        if (!index.home_address(t.tensor, t.source_tile))
          report(fmt::format("phase {}: tensor {} has no home on source tile {}", p, t.tensor.value, t.source_tile));
        bool staged = false;
        // Here the staging phase must equal p exactly, since kind equality compares the phase,
        // whereas compute_input_address goes by lifetime alone.
        for (const Allocation* a : index.at(t.tensor, t.destination_tile))
          staged = staged || a->kind == AllocationKind::exchange_staging(p);
        if (!staged)
          report(fmt::format("phase {}: tensor {} has no staging on tile {}", p, t.tensor.value, t.destination_tile));
      }
    } else {
      const auto& compute = *phase.as_compute();
      // A compute phase's op id must equal its position, so phase 3 must carry op 3.
      if (compute.op.value != p) report(fmt::format("phase {} has op {}", p, compute.op.value));
      for (const KernelCommand& c : compute.commands) {
        if (c.tile >= schedule.tile_count) report(fmt::format("phase {}: command on tile {}", p, c.tile));
        if (!index.home_address(c.output, c.tile))
          report(fmt::format("phase {}: output {} has no home on tile {}", p, c.output.value, c.tile));
        for (const TensorId input : c.inputs)
          if (!index.compute_input_address(input, c.tile, p))
            report(fmt::format("phase {}: input {} has no place on tile {}", p, input.value, c.tile));
      }
    }
  }
  return found;
}

}  // namespace ipu_compiler::testing
