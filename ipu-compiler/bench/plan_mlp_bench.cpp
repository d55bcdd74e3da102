// Plans the program's default MLP (batch 512, width 2048, 8 layers, 1472 tiles, row block 13) and
// prints the wall time of planning and the process's peak resident memory.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include <ipu_common/tile_memory.hpp>
#include <ipu_compiler/mlp.hpp>

int main() {
  using namespace ipu_compiler;
  // Uses the same configuration as the lowering benchmark, so the two reports describe one plan.
  const BlockedMlpConfig config{512, 2048, 8, 64, 64, 13, 1472, ipu_common::tile_memory::resident_data_start,
                                ipu_common::tile_memory::resident_data_end, GemmDataType::f32()};
  const auto start = std::chrono::steady_clock::now();
  const auto plan = plan_blocked_mlp(config);
  // The time is taken before the error check, so it covers plan_blocked_mlp alone.
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!plan) {
    std::fprintf(stderr, "%s\n", plan.error().debug_string().c_str());
    return 101;
  }
  std::size_t transfers = 0;
  std::size_t commands = 0;
  // Phase holds either Exchange or Compute, so every phase that is not an exchange has a non-null
  // as_compute().
  for (const Phase& phase : plan->schedule.phases) {
    if (const auto* exchange = phase.as_exchange())
      transfers += exchange->transfers.size();
    else
      commands += phase.as_compute()->commands.size();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("phases %zu, transfers %zu, kernel commands %zu, allocations %zu\n", plan->schedule.phases.size(),
              transfers, commands, plan->schedule.allocations.size());
  // Peak memory covers the whole process, including the plan that is still alive here.
  std::printf("plan_blocked_mlp wall time %.3f s, peak memory %.1f MB\n", elapsed,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
