// Plans the program's default MLP (batch 512, width 2048, 8 layers, 1472 tiles, row block 13), lowers
// it to tile programs over the C600 topology, and prints the wall time of each step and the process's
// peak resident memory.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include <ipu_common/tile_memory.hpp>
#include <ipu_compiler/lowering.hpp>
#include <ipu_compiler/mlp.hpp>
#include <ipu_exchange/topology.hpp>

int main() {
  using namespace ipu_compiler;
  using clock = std::chrono::steady_clock;
  // The aggregate fills BlockedMlpConfig in field order: batch 512, width 2048, 8 layers, block
  // and inner block dimensions 64, row block 13, 1472 tiles, the resident data region as base and
  // limit, and F32 elements.
  const BlockedMlpConfig config{512, 2048, 8, 64, 64, 13, 1472, ipu_common::tile_memory::resident_data_start,
                                ipu_common::tile_memory::resident_data_end, GemmDataType::f32()};
  const auto start = clock::now();
  const auto plan = plan_blocked_mlp(config);
  // A planning failure prints the error and exits before any timing is taken or printed.
  if (!plan) {
    std::fprintf(stderr, "%s\n", plan.error().debug_string().c_str());
    return 101;
  }
  const auto planned = clock::now();
  // Lowering reads the schedule held by `plan`, which lives until main returns; the programs refer
  // to its commands, and the deleted rvalue overload keeps a temporary schedule from being
  // lowered.
  const auto programs = plan->schedule.lower_tile_programs(ipu_exchange::Topology::c600());
  if (!programs) {
    std::fprintf(stderr, "%s\n", programs.error().debug_string().c_str());
    return 101;
  }
  const auto lowered = clock::now();

  std::size_t exchange_phases = 0;
  std::size_t moving_phases = 0;
  std::size_t transfers = 0;
  for (const Phase& phase : plan->schedule.phases)
    if (const auto* exchange = phase.as_exchange()) {
      ++exchange_phases;
      // The bool adds 1 only for an exchange phase with at least one transfer, so empty exchange
      // phases count towards `exchange_phases` alone.
      moving_phases += !exchange->transfers.empty();
      transfers += exchange->transfers.size();
    }
  std::size_t steps = 0;
  // Counts the steps of every tile program together.
  for (const LoweredTileProgram& program : *programs) steps += program.steps.size();

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Gives the time from `a` to `b` in seconds as a double.
  const auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  std::printf("phases %zu (exchange %zu, of which %zu move data), transfers %zu, tile programs %zu, steps %zu\n",
              plan->schedule.phases.size(), exchange_phases, moving_phases, transfers, programs->size(), steps);
  std::printf("plan %.3f s, lower_tile_programs %.3f s, total %.3f s, peak memory %.1f MB\n", seconds(start, planned),
              seconds(planned, lowered), seconds(start, lowered), static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
