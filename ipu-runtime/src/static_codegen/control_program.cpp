/*
 * Generates one tile's control code as words in a TileCode. The order is host input runs, a
 * prologue when any exchange is active, one pass over the lowered steps, host output runs and a
 * jump to the completion routine; template exchange routines and bodies come after that jump. The
 * pass keeps four indices in step, over steps, exchange plan addresses, fused exchange-compute
 * runs and templates, and emits at each step either template calls, a fused run call or plain
 * exchange and compute code. Template calls are written with a zero target and patched once the
 * bodies are placed. step_code_size predicts the bytes taken by the step and fused-run code only.
 */
#include "static_codegen/control_program.hpp"

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ipu_common/expected.hpp"
#include "ipu_exchange/instructions.hpp"
#include "lib/tile_memory/addresses.hpp"

namespace ipu_runtime::static_codegen {

namespace {

using ipu_compiler::LoweredComputeCommand;
using ipu_compiler::LoweredTileProgram;
using ipu_compiler::LoweredTileStep;

// Special registers the prologue clears or sets before the first exchange.
constexpr uint8_t prologue_cleared_special_a = 167;
constexpr uint8_t prologue_cleared_special_b = 164;
constexpr uint8_t prologue_set_special = 166;
// Scratch register the prologue loads with 1 and then writes into prologue_set_special.
constexpr uint8_t prologue_value_register = 8;

constexpr uint8_t m(uint8_t index) { return index; }

// Null for any step that is not a compute step, so callers use it both to test and to reach the
// command.
const LoweredComputeCommand* compute_command(const LoweredTileStep& step) {
  const auto* compute = step.as_compute();
  return compute ? compute->command.get() : nullptr;
}

// Kernels take exactly an output and two inputs.
Result<void> require_two_inputs(const LoweredComputeCommand& command, uint16_t tile) {
  // Both fewer and more than two inputs fail.
  if (command.input_addresses.size() == 2) return {};
  return fail(fmt::format("kernel {} on tile {} has {} inputs; the current ABI requires two",
                          command.specialization().operation, tile, command.input_addresses.size()));
}

// Kernel entry addresses, remembered for the last operation: a tile calls few distinct kernels.
class KernelLookup {
 public:
  // Holds a reference to the table, which must outlive the lookup.
  explicit KernelLookup(const SymbolTable& symbols) : symbols_(symbols) {}

  // Only the last operation is cached: add, add, mul costs two lookups, and add, mul, add costs
  // three. When code.symbol fails it returns before the cached state changes, so the next call
  // looks the symbol up again.
  Result<SymbolAddress> address(TileCode& code, const std::string& operation) {
    if (!cached_ || operation != operation_) {
      name_.assign(kernel_symbol_prefix);
      name_ += operation;
      address_ = IPU_TRY(code.symbol(symbols_, name_));
      operation_ = operation;
      cached_ = true;
    }
    return address_;
  }

 private:
  const SymbolTable& symbols_;
  bool cached_ = false;
  std::string operation_;
  std::string name_;
  SymbolAddress address_;
};

// The four instructions keep this order: both clears, then 1 is loaded and written to the set
// register.
Result<void> emit_prologue(TileCode& code) {
  IPU_TRY(code.put_special(prologue_cleared_special_a, registers::zero));
  IPU_TRY(code.put_special(prologue_cleared_special_b, registers::zero));
  IPU_TRY(code.setzi(prologue_value_register, 1));
  IPU_TRY(code.put_special(prologue_set_special, prologue_value_register));
  return {};
}

// Register layout: m2 output, m3 and m4 inputs, scalars from m5, then a call through kernel_link.
Result<void> emit_compute(TileCode& code, const LoweredComputeCommand& command, uint16_t tile,
                          KernelLookup& kernels) {
  IPU_TRY(require_two_inputs(command, tile));
  const SymbolAddress kernel = IPU_TRY(kernels.address(code, command.specialization().operation));
  IPU_TRY(code.setzi(m(2), command.output_address));
  IPU_TRY(code.setzi(m(3), command.input_addresses[0]));
  IPU_TRY(code.setzi(m(4), command.input_addresses[1]));
  // Scalar arguments travel in m5..m9 as 20-bit immediates.
  constexpr std::size_t argument_registers = 5;
  // Six or more scalars fail, since only m5..m9 carry them.
  if (command.arguments().size() > argument_registers) return fail("kernel scalar arguments exceed the register ABI");
  for (std::size_t i = 0; i < command.arguments().size(); ++i)
    IPU_TRY(code.setzi(static_cast<uint8_t>(5 + i), command.arguments()[i]));
  IPU_TRY(code.call(kernel, registers::kernel_link));
  return {};
}

// After the completion jump: the three exchange subroutines, then every template's body; then the
// calls written while walking the steps are pointed at the bodies.
Result<void> emit_templates(TileCode& code, const SymbolTable& symbols, std::span<const StaticTemplatePlan> templates,
                            std::span<const std::pair<std::size_t, std::size_t>> calls, uint32_t worker_barrier,
                            uint32_t generated_base) {
  // Each routine's address is the generated address of the current word count, taken just before
  // it is emitted; false, true and nullopt give the never-active, always-active and
  // record-controlled variants.
  StaticTemplateExchanges exchanges;
  exchanges.never_active = IPU_TRY(generated_address(generated_base, code.words.size()));
  IPU_TRY(emit_static_template_exchange(code, worker_barrier, generated_base, false));
  exchanges.always_active = IPU_TRY(generated_address(generated_base, code.words.size()));
  IPU_TRY(emit_static_template_exchange(code, worker_barrier, generated_base, true));
  exchanges.record_controlled = IPU_TRY(generated_address(generated_base, code.words.size()));
  IPU_TRY(emit_static_template_exchange(code, worker_barrier, generated_base, std::nullopt));

  // body_starts is indexed by template position, the same index recorded in `calls`.
  std::vector<std::size_t> body_starts;
  body_starts.reserve(templates.size());
  for (const StaticTemplatePlan& plan : templates) {
    body_starts.push_back(code.words.size());
    IPU_TRY(emit_static_template_body(code, plan, symbols, exchanges, generated_base));
  }
  // Example: the entry (37, 1) rewrites word 37, the placeholder call, as a call through
  // service_link to the first word of template 1's body.
  for (const auto& [word, index] : calls) {
    const uint32_t body = IPU_TRY(generated_address(generated_base, body_starts[index]));
    code.words[word] = IPU_TRY(ipu_exchange::encode_call_m_immediate(registers::service_link, body));
  }
  return {};
}

}  // namespace

// A step that is neither an exchange nor a compute step is read as an idle compute step.
uint64_t step_phase(const LoweredTileStep& step) {
  if (const auto* exchange = step.as_exchange()) return exchange->phase;
  if (const auto* compute = step.as_compute()) return compute->command->phase;
  return step.as_idle_compute()->phase;
}

namespace {

Result<void> emit_host_runs(TileCode& code, const SymbolTable& symbols, std::span<const HostPhaseRun> runs,
                            uint32_t host_run_state) {
  // Looked up before the loop, so a missing repeat routine fails even when no run is inactive.
  const SymbolAddress repeat_call = IPU_TRY(code.symbol(symbols, repeat_call_symbol));
  for (const HostPhaseRun& run : runs) {
    // Fails when the phase count does not fit 32 bits.
    const uint32_t count = IPU_TRY(narrow<uint32_t>(run.phases));
    IPU_TRY(code.setzi(m(2), count));
    // An active run passes its descriptor table and the shared run state to the host-run routine;
    // an inactive run passes its address to the repeat routine. Both load the count into m2 first.
    if (run.active) {
      if (!run.run_table) return fail("active host run has no descriptor table");
      IPU_TRY(code.setzi(m(3), *run.run_table));
      IPU_TRY(code.setzi(m(4), host_run_state));
      const SymbolAddress host_run = IPU_TRY(code.symbol(symbols, host_run_symbol));
      IPU_TRY(code.call(host_run, registers::service_link));
    } else {
      IPU_TRY(code.setzi(m(3), run.address));
      IPU_TRY(code.call(repeat_call, registers::service_link));
    }
  }
  return {};
}

}  // namespace

// Groups consecutive phases with equal active flags, taking the address and table from the first
// phase of each group: flags T, T, F, T give runs of 2, 1 and 1.
std::vector<HostPhaseRun> host_phase_runs(std::span<const HostPhaseCall> phases) {
  std::vector<HostPhaseRun> runs;
  std::size_t i = 0;
  while (i < phases.size()) {
    std::size_t j = i + 1;
    while (j < phases.size() && phases[j].active == phases[i].active) ++j;
    runs.push_back({j - i, phases[i].active, phases[i].address, phases[i].run_table});
    i = j;
  }
  return runs;
}

Result<void> emit_host_phases(TileCode& code, const SymbolTable& symbols, std::span<const HostPhaseCall> phases,
                              uint32_t host_run_state) {
  return emit_host_runs(code, symbols, host_phase_runs(phases), host_run_state);
}

// Builds the host runs from the input and output phases, generates the code and returns its words
// as bytes.
Result<std::vector<uint8_t>> emit(const LoweredTileProgram& program, const SymbolTable& symbols,
                                  std::span<const uint32_t> plan_addresses,
                                  std::span<const ExchangeComputeRun> compute_runs,
                                  std::span<const StaticTemplatePlan> templates, const HostCode& host,
                                  const ProfileCode* profile, uint32_t generated_base) {
  const HostRuns runs{host_phase_runs(host.inputs), host_phase_runs(host.outputs), host.run_state};
  const TileCode code =
      IPU_TRY(generate(program, symbols, plan_addresses, compute_runs, templates, runs, profile, generated_base));
  return words_to_bytes(code.words);
}

Result<TileCode> generate(const LoweredTileProgram& program, const SymbolTable& symbols,
                          std::span<const uint32_t> plan_addresses, std::span<const ExchangeComputeRun> compute_runs,
                          std::span<const StaticTemplatePlan> templates, const HostRuns& host,
                          const ProfileCode* profile, uint32_t generated_base) {
  const auto& steps = program.steps;
  // A profile needs one boundary after each step's synchronisation and one after each step.
  if (profile != nullptr && (profile->after_sync.size() != steps.size() || profile->after_step.size() != steps.size()))
    return fail("profile boundary count differs from tile step count");
  // Sample slots advance with every sample; a body shared by several instances cannot follow them.
  if (profile != nullptr && !templates.empty()) return fail("profiled code cannot use static templates");

  TileCode code;
  // Most steps take three to five words.
  code.words.reserve(steps.size() * 4 + 16);
  // Needed by every program, also one whose exchanges never reach the barrier.
  const SymbolAddress worker_barrier = IPU_TRY(code.symbol(symbols, worker_barrier_symbol));
  KernelLookup kernels(symbols);

  IPU_TRY(emit_host_runs(code, symbols, host.inputs, host.run_state));

  // The prologue is emitted only when at least one exchange row is active on this tile.
  bool any_active = false;
  for (const LoweredTileStep& step : steps) {
    const auto* exchange = step.as_exchange();
    if (exchange != nullptr && exchange_row_is_active(exchange->row)) {
      any_active = true;
      break;
    }
  }
  if (any_active) IPU_TRY(emit_prologue(code));
  if (profile != nullptr) IPU_TRY(emit_cycle_sample(code, symbols, profile->initial));

  std::size_t s = 0;  // step
  std::size_t p = 0;  // plan address
  std::size_t r = 0;  // exchange-compute run
  std::size_t t = 0;  // template
  // Calls of template bodies, written before the bodies are placed: (word index, template).
  std::vector<std::pair<std::size_t, std::size_t>> template_calls;
  while (s < steps.size()) {
    // Only the next template is compared against the step index, so templates must come in step
    // order.
    if (t < templates.size() && !templates[t].instance_steps.empty() && templates[t].instance_steps.front().start == s) {
      const StaticTemplatePlan& plan = templates[t];
      for (const uint32_t record : plan.record_addresses) {
        IPU_TRY(code.setzi(m(2), record));
        // Recorded before the call is emitted, so the index names the placeholder call word.
        template_calls.emplace_back(code.words.size(), t);
        // The zero target is a placeholder; emit_templates rewrites this word once the bodies have
        // addresses.
        IPU_TRY(code.call(0, registers::service_link));
      }
      // The records carry the plan addresses of the instances' exchanges.
      for (const StepRange& range : plan.instance_steps)
        for (std::size_t x = range.start; x < range.end && x < steps.size(); ++x) p += steps[x].as_exchange() ? 1 : 0;
      // Resumes after the last instance; steps between instances emit no code of their own.
      s = plan.instance_steps.back().end;
      ++t;
      continue;
    }
    // A fused run takes m2 iterations, m3 its table, m4..m6 the operands of the step after its
    // start, and m7 the kernel address, then calls the run routine.
    if (r < compute_runs.size() && compute_runs[r].start_step == s) {
      const ExchangeComputeRun& run = compute_runs[r];
      // Planned runs always pair an exchange with a compute step; a run from elsewhere is checked
      // rather than trusted, since its kernel operands are read from that step.
      const LoweredComputeCommand* command = s + 1 < steps.size() ? compute_command(steps[s + 1]) : nullptr;
      if (command == nullptr) return fail("exchange-compute run does not start with an exchange and a compute step");
      IPU_TRY(require_two_inputs(*command, program.tile));
      const uint32_t iterations = IPU_TRY(narrow<uint32_t>(run.iterations));
      IPU_TRY(code.setzi(m(2), iterations));
      IPU_TRY(code.setzi(m(3), run.table_address));
      IPU_TRY(code.setzi(m(4), command->output_address));
      IPU_TRY(code.setzi(m(5), command->input_addresses[0]));
      IPU_TRY(code.setzi(m(6), command->input_addresses[1]));
      const SymbolAddress kernel = IPU_TRY(kernels.address(code, command->specialization().operation));
      IPU_TRY(code.setzi(m(7), kernel));
      const SymbolAddress run_routine = IPU_TRY(code.symbol(symbols, exchange_compute_run_symbol));
      IPU_TRY(code.call(run_routine, registers::service_link));
      // Each iteration is one exchange and one compute step: 3 iterations advance p by 3 and s by
      // 6.
      p += iterations;
      s += 2 * static_cast<std::size_t>(iterations);
      ++r;
      continue;
    }

    const LoweredTileStep& step = steps[s];
    if (const auto* exchange = step.as_exchange()) {
      // Exchange: the sync word, an optional profile sample, the barrier call when this tile's row
      // is active, then the plan call through kernel_link.
      code.instruction(ipu_exchange::entry_sync_word);
      if (profile != nullptr) IPU_TRY(emit_next_cycle_sample(code, symbols, profile->after_sync[s]));
      if (exchange_row_is_active(exchange->row)) IPU_TRY(code.call(worker_barrier, registers::barrier_link));
      // Fails when the plan addresses run out before the exchanges do.
      if (p >= plan_addresses.size()) return fail("missing exchange plan address");
      IPU_TRY(code.call(plan_addresses[p], registers::kernel_link));
      ++p;
    } else if (const LoweredComputeCommand* command = compute_command(step)) {
      IPU_TRY(emit_compute(code, *command, program.tile, kernels));
    }
    // Idle steps emit no code but still take their after-step sample.
    if (profile != nullptr) IPU_TRY(emit_next_cycle_sample(code, symbols, profile->after_step[s]));
    ++s;
  }
  // Every plan address must be consumed exactly once.
  if (p != plan_addresses.size()) return fail("unused exchange plan address");

  if (profile != nullptr && profile->aggregate_end) IPU_TRY(emit_cycle_sample(code, symbols, *profile->aggregate_end));
  IPU_TRY(emit_host_runs(code, symbols, host.outputs, host.run_state));
  const SymbolAddress complete = IPU_TRY(code.symbol(symbols, complete_symbol));
  IPU_TRY(code.jump(complete));

  // Template code sits after the completion jump, so it runs only when called.
  if (!templates.empty())
    IPU_TRY(emit_templates(code, symbols, templates, template_calls, worker_barrier.address, generated_base));
  return code;
}

// Mirrors the layout of generate at four bytes a word, leaving out templates, host runs, the
// prologue and profile samples.
StepCodeSize step_code_size(const LoweredTileProgram& program, std::span<const ExchangeComputeRun> runs) {
  StepCodeSize size;
  const auto& steps = program.steps;
  std::size_t s = 0;
  std::size_t r = 0;
  while (s < steps.size()) {
    if (r < runs.size() && runs[r].start_step == s) {
      // setzi m2..m7 and the call of the run routine.
      size.fused_run += 28;
      // Counts one kernel call per fused iteration, beside the one fixed 28-byte run call.
      size.fused_compute_calls += runs[r].iterations;
      s += 2 * runs[r].iterations;
      ++r;
      continue;
    }
    const LoweredTileStep& step = steps[s];
    if (const auto* exchange = step.as_exchange()) {
      // Synchronisation word, plan call, and the barrier call when the tile takes part.
      size.exchange += exchange_row_is_active(exchange->row) ? 12 : 8;
    } else if (const LoweredComputeCommand* command = compute_command(step)) {
      // setzi m2..m4, one setzi per argument, the kernel call.
      size.compute += 4 * (command->arguments().size() + 4);
      size.compute_calls += 1;
      size.compute_argument_words += command->arguments().size();
    }
    ++s;
  }
  return size;
}

}  // namespace ipu_runtime::static_codegen
