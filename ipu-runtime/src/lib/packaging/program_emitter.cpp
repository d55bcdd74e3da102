#include "lib/packaging/program_emitter.hpp"

#include <optional>

namespace ipu_runtime {

ProgramEmitter::ProgramEmitter(const HostPhases& phases) : phases_(phases) {
  host_.inputs.resize(phases.input_count());
  host_.outputs.resize(phases.count() - phases.input_count());
}

Result<std::vector<uint8_t>> ProgramEmitter::emit(const TilePlan& tile, const ProfileCode* profile,
                                                  const SymbolTable& symbols, uint32_t generated_base) {
  set_host_phases(tile.host);
  const TileExchangePlans& exchange = tile.exchange;
  return static_codegen::emit(*tile.program, symbols, exchange.addresses, exchange.compute_runs, exchange.templates,
                              host_, profile, generated_base);
}

HostPhaseCall& ProgramEmitter::call(uint32_t phase) {
  return phase < phases_.input_count() ? host_.inputs[phase] : host_.outputs[phase - phases_.input_count()];
}

void ProgramEmitter::set(uint32_t phase, HostPhaseCall value) {
  call(phase) = value;
  touched_.push_back(phase);
}

void ProgramEmitter::set_host_phases(const TileHostPlans& plans) {
  for (uint32_t phase : touched_) call(phase) = HostPhaseCall{};
  touched_.clear();
  host_.run_state = plans.run_state;
  for (const TileHostPhase& phase : plans.active) set(phase.phase, HostPhaseCall{phase.address, true, phase.run_table});
  // Inactive runs start at the first phase of each direction and right after each active phase.
  const auto idle_run_start = [&](uint32_t phase) {
    if (phase < phases_.count() && !call(phase).active)
      set(phase, HostPhaseCall{plans.idle_address, false, std::nullopt});
  };
  idle_run_start(0);
  idle_run_start(phases_.input_count());
  for (const TileHostPhase& phase : plans.active) idle_run_start(phase.phase + 1);
}

}  // namespace ipu_runtime
