#pragma once
// A tile's whole static control program: host input phases, the tile's exchange and compute steps in
// order, host output phases and the jump into the runtime's completion routine, followed, when the tile
// uses static templates, by the template subroutines. The program only calls exchange plans, kernels
// and runtime routines; it computes nothing itself.
//
// Packaging generates every program at base 0 to measure it, and then binds it to its final image:
// only addresses of generated code depend on the base, and only the words noted in the code's symbol
// uses on the symbols, so a program without templates is rewritten in those words instead of being
// generated again. Either way both programs have the same length.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu_compiler/lowering.hpp"
#include "ipu_runtime/error.hpp"
#include "static_codegen/runs.hpp"
#include "static_codegen/templates.hpp"
#include "static_codegen/tile_code.hpp"

namespace ipu_runtime {

// One host transfer as one tile sees it, in host-phase order.
struct HostPhaseCall {
  uint32_t address = 0;  // this tile's host-phase program (the shared idle program when not active)
  bool active = false;   // the tile is the transfer's tile or its exchange-request tile
  // Descriptor table of the run of active phases that starts here; read only on the first phase of a
  // run of consecutive active phases, where it must be present.
  std::optional<uint32_t> run_table;
};

struct HostCode {
  std::vector<HostPhaseCall> inputs;   // host-to-tile, before the steps
  std::vector<HostPhaseCall> outputs;  // tile-to-host, after the steps
  uint32_t run_state = 0;              // the tile's host run state, passed to every active run
};

// A maximal run of consecutive host phases that share their activity: what one runtime call does.
struct HostPhaseRun {
  std::size_t phases = 0;
  bool active = false;
  uint32_t address = 0;               // inactive: the program of the run's first phase
  std::optional<uint32_t> run_table;  // active: the descriptor table of the run's first phase
  friend bool operator==(const HostPhaseRun&, const HostPhaseRun&) = default;
};

// HostCode as the generator reads it. A tile takes part in few of the tens of thousands of host
// phases, so packaging forms the runs from the phases it takes part in, without listing every phase.
struct HostRuns {
  std::vector<HostPhaseRun> inputs;
  std::vector<HostPhaseRun> outputs;
  uint32_t run_state = 0;
};

// Where cycle samples go and which steps are followed by one.
struct ProfileCode {
  uint32_t initial = 0;          // first sample slot, sampled once before the first step
  std::vector<bool> after_sync;  // per step: sample after the synchronisation word (exchange steps)
  std::vector<bool> after_step;  // per step: sample after the step's code
  std::optional<uint32_t> aggregate_end;  // one more sample after the last step
};

// Bytes and calls of the step code, as written without profiling and without templates.
struct StepCodeSize {
  uint64_t exchange = 0;                // bytes of exchange steps outside runs
  uint64_t compute = 0;                 // bytes of compute steps outside runs
  uint64_t compute_calls = 0;           // kernel calls outside runs
  uint64_t compute_argument_words = 0;  // scalar argument words set for those calls
  uint64_t fused_run = 0;               // bytes of exchange-compute run calls
  uint64_t fused_compute_calls = 0;     // kernel calls made inside runs

  friend bool operator==(const StepCodeSize&, const StepCodeSize&) = default;
};

namespace static_codegen {

// The tile's program as little-endian bytes, placed at `generated_base`. `plan_addresses` holds one
// plan per Exchange step in step order; `compute_runs` are ordered by start step and `templates` by
// first instance; `profile` is null when the program is not instrumented. Any failure returns no
// program.
Result<std::vector<uint8_t>> emit(const ipu_compiler::LoweredTileProgram& program, const SymbolTable& symbols,
                                  std::span<const uint32_t> plan_addresses,
                                  std::span<const ExchangeComputeRun> compute_runs,
                                  std::span<const StaticTemplatePlan> templates, const HostCode& host,
                                  const ProfileCode* profile, uint32_t generated_base);

// emit, with the host phases as runs, giving the words with their symbol uses.
Result<TileCode> generate(const ipu_compiler::LoweredTileProgram& program, const SymbolTable& symbols,
                          std::span<const uint32_t> plan_addresses, std::span<const ExchangeComputeRun> compute_runs,
                          std::span<const StaticTemplatePlan> templates, const HostRuns& host,
                          const ProfileCode* profile, uint32_t generated_base);

// Appends the calls of a group of host phases: one runtime call per maximal run of phases that share
// their activity.
Result<void> emit_host_phases(TileCode& code, const SymbolTable& symbols, std::span<const HostPhaseCall> phases,
                              uint32_t host_run_state);

// The maximal runs of phases that share their activity, in order.
std::vector<HostPhaseRun> host_phase_runs(std::span<const HostPhaseCall> phases);

StepCodeSize step_code_size(const ipu_compiler::LoweredTileProgram& program,
                            std::span<const ExchangeComputeRun> runs);

// The schedule phase of a step: its own for Exchange and IdleCompute, its command's for Compute.
uint64_t step_phase(const ipu_compiler::LoweredTileStep& step);

}  // namespace static_codegen

}  // namespace ipu_runtime
