/*
 * Turns repeated stretches of a tile's steps into one shared subroutine plus one record per
 * instance, and emits that code. plan_static_templates maps each region's phase ranges to step
 * ranges. It then walks the instances phase by phase, producing one shared exchange, compute or
 * idle step per slot and appending to each instance's record the words in which that instance
 * differs. The emitters read the records back in exactly the planned order: the body keeps a
 * record cursor in its stack frame, and each step loads its words from it and advances it. A
 * change to the record layout on one side must be mirrored on the other.
 */
#include "static_codegen/templates.hpp"

#include <algorithm>
#include <utility>

#include "ipu_common/checked.hpp"
#include "ipu_common/expected.hpp"
#include "ipu_exchange/instructions.hpp"
#include "lib/tile_memory/addresses.hpp"
#include "static_codegen/control_program.hpp"
#include "static_codegen/runs.hpp"

namespace ipu_runtime {

namespace {

using ipu_compiler::LoweredComputeCommand;
using ipu_compiler::LoweredTileProgram;
using ipu_compiler::LoweredTileStep;
using static_codegen::step_phase;

// Kernels with four or five scalar arguments take every register from m2 to m9 for operands, so a
// kernel address read from the record would have nowhere to live.
constexpr std::size_t max_arguments_with_dynamic_kernel = 3;

std::string ordering_message(const std::string& name) {
  return "template " + name + " instances must be ordered, contiguous, and non-overlapping";
}

std::string abi_message(const std::string& name, const char* what, std::size_t phase, std::size_t call) {
  return "template " + name + " " + what + " compute ABI in phase " + std::to_string(phase) + " call " +
         std::to_string(call);
}

// Operand j is later placed in register first_argument + j, so the order (output, inputs,
// arguments) fixes each operand's register. Example: output 0x100, inputs 0x200 and 0x300 and one
// argument 7 give [0x100, 0x200, 0x300, 7].
std::vector<uint32_t> operand_list(const LoweredComputeCommand& command) {
  std::vector<uint32_t> operands;
  operands.reserve(1 + command.input_addresses.size() + command.arguments().size());
  operands.push_back(command.output_address);
  operands.insert(operands.end(), command.input_addresses.begin(), command.input_addresses.end());
  operands.insert(operands.end(), command.arguments().begin(), command.arguments().end());
  return operands;
}

}  // namespace

Result<StepRange> phase_range_to_step_range(const LoweredTileProgram& program, PhaseRange phases) {
  if (phases.start >= phases.end) return fail("static template phase range is empty");
  const auto& steps = program.steps;
  // Gives the index of the first step whose phase is at least `phase`, or the step count if there
  // is none.
  const auto first_at_least = [&](uint64_t phase) {
    std::size_t s = 0;
    while (s < steps.size() && step_phase(steps[s]) < phase) ++s;
    return s;
  };
  const std::size_t start = first_at_least(phases.start);
  const std::size_t end = first_at_least(phases.end);
  // Every step between start and end must lie in the range. Example: step phases [0, 4, 1, 2] with
  // the range [1, 3) give start = end = 1, so the range fails even though phases 1 and 2 occur.
  bool contiguous = start < end;
  for (std::size_t s = start; contiguous && s < end; ++s) {
    const uint64_t phase = step_phase(steps[s]);
    contiguous = phase >= phases.start && phase < phases.end;
  }
  if (!contiguous) return fail("static template phase range does not map to contiguous tile steps");
  return StepRange{start, end};
}

Result<StaticTemplateStep> plan_template_compute_step(
    std::span<const std::vector<const LoweredComputeCommand*>> commands, std::size_t command_index,
    std::span<StaticTemplateRecord> records, const std::string& template_name, std::size_t relative_phase) {
  // present[n] is instance n's call at command_index, or null when that instance makes fewer calls
  // in this phase; the first present call becomes the reference.
  std::vector<const LoweredComputeCommand*> present(commands.size(), nullptr);
  const LoweredComputeCommand* reference = nullptr;
  std::size_t present_count = 0;
  for (std::size_t n = 0; n < commands.size(); ++n) {
    if (commands[n].size() <= command_index) continue;
    present[n] = commands[n][command_index];
    if (reference == nullptr) reference = present[n];
    ++present_count;
  }
  if (reference == nullptr) return fail(abi_message(template_name, "has unsupported", relative_phase, command_index));

  // All present calls must agree on their input and argument counts, so that the record layout is
  // the same for every instance.
  for (const auto* command : present)
    if (command != nullptr && (command->input_addresses.size() != reference->input_addresses.size() ||
                               command->arguments().size() != reference->arguments().size()))
      return fail(abi_message(template_name, "changes", relative_phase, command_index));
  if (reference->input_addresses.size() != 2 || reference->arguments().size() > 5)
    return fail(abi_message(template_name, "has unsupported", relative_phase, command_index));

  StaticTemplateStep::Compute step;
  step.operation = reference->specialization().operation;
  step.operands = operand_list(*reference);
  step.dynamic_operands.assign(step.operands.size(), false);
  // The step is conditional when any instance lacks the call; each record then opens the step with
  // a 1 or 0 flag that the body tests before calling.
  step.conditional = present_count < commands.size();
  std::vector<std::vector<uint32_t>> operands(commands.size());
  for (std::size_t n = 0; n < commands.size(); ++n) {
    if (present[n] == nullptr) continue;
    operands[n] = operand_list(*present[n]);
    // An operand becomes dynamic as soon as one instance differs from the reference, and only
    // dynamic operands are stored in the records.
    for (std::size_t k = 0; k < operands[n].size(); ++k)
      if (operands[n][k] != step.operands[k]) step.dynamic_operands[k] = true;
    if (present[n]->specialization().operation != step.operation) step.dynamic_kernel = true;
  }
  if (step.dynamic_kernel && reference->arguments().size() > max_arguments_with_dynamic_kernel)
    return fail(abi_message(template_name, "has unsupported", relative_phase, command_index));

  // Record words per instance follow the order in which emit_compute_step loads them: the call
  // flag, then the kernel symbol, then each dynamic operand. Example: with three instances where
  // instance 2 lacks the call and only the output differs (0x100, 0x140), the records are [1,
  // 0x100], [1, 0x140] and [0, 0x100]; the absent instance gets the reference operands.
  for (std::size_t n = 0; n < commands.size(); ++n) {
    StaticTemplateRecord& record = records[n];
    const bool has_call = present[n] != nullptr;
    if (step.conditional) record.push_back(StaticTemplateRecordWord::word(has_call ? 1 : 0));
    if (step.dynamic_kernel)
      record.push_back(has_call ? StaticTemplateRecordWord::symbol("tolvane_" + present[n]->specialization().operation)
                                : StaticTemplateRecordWord::word(0));
    const std::vector<uint32_t>& values = has_call ? operands[n] : step.operands;
    for (std::size_t k = 0; k < values.size(); ++k)
      if (step.dynamic_operands[k]) record.push_back(StaticTemplateRecordWord::word(values[k]));
  }
  return StaticTemplateStep{std::move(step)};
}

Result<StaticTemplatePlans> plan_static_templates(const LoweredTileProgram& program,
                                                  std::span<const uint32_t> plan_addresses,
                                                  std::span<const std::optional<StaticPlanPatch>> plan_patches,
                                                  std::span<const StaticTemplateRegion> regions, uint32_t cursor) {
  const auto& steps = program.steps;
  // Each Exchange step's position in the address and patch lists.
  std::vector<std::size_t> exchange_index(steps.size(), 0);
  std::size_t exchanges = 0;
  for (std::size_t s = 0; s < steps.size(); ++s)
    if (steps[s].as_exchange()) exchange_index[s] = exchanges++;
  // Fewer addresses or patches than Exchange steps pass here. A missing address fails only when a
  // template exchange needs it, and a missing patch means the exchange is unpatched.
  if (plan_addresses.size() > exchanges) return fail("unused exchange plan while planning static templates");
  if (plan_patches.size() > exchanges) return fail("unused exchange plan patch while planning static templates");

  StaticTemplatePlans result{{}, cursor};
  std::size_t previous_end = 0;
  for (const StaticTemplateRegion& region : regions) {
    const std::string& name = region.name;
    const std::size_t instances = region.phase_instances.size();
    if (instances < 2) return fail("template " + name + " requires at least two instances");

    std::vector<StepRange> ranges;
    ranges.reserve(instances);
    for (const PhaseRange& phases : region.phase_instances)
      ranges.push_back(IPU_TRY(phase_range_to_step_range(program, phases)));
    // Regions must come in step order without overlap, and each region's instances must follow one
    // another with no gap.
    if (ranges.front().start < previous_end) return fail(ordering_message(name));
    for (std::size_t n = 0; n + 1 < instances; ++n)
      if (ranges[n].end != ranges[n + 1].start) return fail(ordering_message(name));

    // Every instance must cover the same number of phases, because relative phase r is matched
    // across instances.
    const uint64_t phase_count = region.phase_instances.front().end - region.phase_instances.front().start;
    for (const PhaseRange& phases : region.phase_instances)
      if (phase_count == 0 || phases.end - phases.start != phase_count)
        return fail("template " + name + " instances have different phase counts");

    StaticTemplatePlan plan;
    plan.name = name;
    plan.instance_steps = ranges;
    plan.records.resize(instances);
    std::vector<std::vector<std::size_t>> collected(instances);
    // For relative phase r, collected[n] lists instance n's steps in that phase. An instance with
    // no step there clears all_exchange, so the phase fails as a kind change if any other instance
    // exchanges in it.
    for (uint64_t r = 0; r < phase_count; ++r) {
      bool all_exchange = true;
      bool any_exchange = false;
      for (std::size_t n = 0; n < instances; ++n) {
        collected[n].clear();
        const uint64_t phase = region.phase_instances[n].start + r;
        for (std::size_t s = ranges[n].start; s < ranges[n].end; ++s) {
          if (step_phase(steps[s]) != phase) continue;
          collected[n].push_back(s);
          const bool exchange = steps[s].as_exchange() != nullptr;
          any_exchange = any_exchange || exchange;
          all_exchange = all_exchange && exchange;
        }
        if (collected[n].empty()) all_exchange = false;
      }
      const std::string relative = std::to_string(r);

      if (all_exchange) {
        // Each instance must run the same number of exchange epochs in the phase, because epoch k
        // is matched across instances.
        const std::size_t epochs = collected.front().size();
        for (const auto& indices : collected)
          if (indices.size() != epochs)
            return fail("template " + name + " changes exchange epoch count in phase " + relative);
        for (std::size_t k = 0; k < epochs; ++k) {
          StaticTemplateStep::Exchange step;
          std::vector<bool> part(instances);
          std::vector<const StaticPlanPatch*> patch(instances, nullptr);
          for (std::size_t n = 0; n < instances; ++n) {
            const std::size_t s = collected[n][k];
            part[n] = exchange_row_is_active(steps[s].as_exchange()->row);
            const std::size_t index = exchange_index[s];
            if (index < plan_patches.size() && plan_patches[index]) patch[n] = &*plan_patches[index];
          }
          // Instance 0 sets the default activity; any disagreement makes the activity dynamic and
          // adds an activity word to every record.
          step.active = part.front();
          step.dynamic_active = std::ranges::any_of(part, [&](bool p) { return p != step.active; });
          // The first patched instance fixes the sender word offset. A different offset in another
          // instance makes the offset dynamic, and each record then carries its own word address.
          for (const StaticPlanPatch* p : patch) {
            if (p == nullptr) continue;
            if (!step.sender_word_offset) step.sender_word_offset = p->word_offset;
            else if (p->word_offset != *step.sender_word_offset) step.dynamic_sender_offset = true;
          }
          // Record words per instance, in the order emit_exchange_step and the exchange subroutine
          // read them: the patch word address (dynamic offset only), the patch instruction (0 when
          // unpatched), the plan address, and the activity flag (dynamic activity only).
          for (std::size_t n = 0; n < instances; ++n) {
            StaticTemplateRecord& record = plan.records[n];
            const std::size_t index = exchange_index[collected[n][k]];
            if (index >= plan_addresses.size()) return fail("template exchange has no plan address");
            if (step.sender_word_offset) {
              if (step.dynamic_sender_offset)
                record.push_back(StaticTemplateRecordWord::word(patch[n] ? patch[n]->word_address : 0));
              record.push_back(StaticTemplateRecordWord::word(patch[n] ? patch[n]->instruction : 0));
            }
            record.push_back(StaticTemplateRecordWord::word(plan_addresses[index]));
            if (step.dynamic_active) record.push_back(StaticTemplateRecordWord::word(part[n] ? 1 : 0));
          }
          // Built in place: g++ 12 falsely reports the Compute string in a moved temporary as uninitialized.
          plan.steps.emplace_back(step);
        }
      } else if (!any_exchange) {
        std::vector<std::vector<const LoweredComputeCommand*>> commands(instances);
        std::size_t calls = 0;
        for (std::size_t n = 0; n < instances; ++n) {
          for (const std::size_t s : collected[n])
            if (const auto* compute = steps[s].as_compute()) commands[n].push_back(compute->command.get());
          calls = std::max(calls, commands[n].size());
        }
        // A phase in which no instance calls a kernel, such as one holding only idle compute
        // steps, becomes one Idle step, which emits no code.
        if (calls == 0) plan.steps.push_back(StaticTemplateStep{StaticTemplateStep::Idle{}});
        for (std::size_t call = 0; call < calls; ++call)
          plan.steps.push_back(
              IPU_TRY(plan_template_compute_step(commands, call, plan.records, name, static_cast<std::size_t>(r))));
      } else {
        return fail("template " + name + " changes phase kind in phase " + relative);
      }
    }

    // Each record starts at the cursor rounded up to 4 and takes 4 bytes per word, in instance
    // order, and the cursor carries over to the next region. Example: a cursor of 0x2000 with
    // records of 3 and 2 words gives addresses 0x2000 and 0x200C and leaves the cursor at 0x2014.
    for (const StaticTemplateRecord& record : plan.records) {
      // Rounding up must not wrap a cursor at the top of the address range to a low address.
      const uint32_t address = IPU_TRY(align_up(result.cursor, 4, "static template record address overflow"));
      const auto words = std::in_range<uint32_t>(record.size()) ? ipu_common::mul<uint32_t>(
                                                                      static_cast<uint32_t>(record.size()), 4)
                                                                : std::nullopt;
      if (!words) return fail("static template record size overflow");
      const auto end = ipu_common::add<uint32_t>(address, *words);
      if (!end) return fail("static template record address overflow");
      plan.record_addresses.push_back(address);
      result.cursor = *end;
    }
    previous_end = ranges.back().end;
    result.plans.push_back(std::move(plan));
  }
  return result;
}

}  // namespace ipu_runtime

namespace ipu_runtime {

namespace {

namespace reg = registers;

constexpr uint16_t record_cursor_slot = 0;  // [m11 + 0]: the record cursor
constexpr uint16_t return_slot = 1;         // [m11 + 4]: the body's return address
// This is the body's stack frame, of which only the first two words are used.
constexpr int32_t frame_bytes = 16;
// Operands go to m2 upward; with a kernel address from the record m8 must stay free.
constexpr std::size_t max_operands = 8;
constexpr std::size_t max_operands_with_dynamic_kernel = reg::template_address - reg::first_argument;

// Restores the code to its length at construction unless released: a failed emit leaves nothing.
class CodeGuard {
 public:
  explicit CodeGuard(TileCode& code) : code_(code), size_(code.words.size()) {}
  ~CodeGuard() {
    if (!released_) code_.words.resize(size_);
  }
  CodeGuard(const CodeGuard&) = delete;
  CodeGuard& operator=(const CodeGuard&) = delete;
  void release() { released_ = true; }

 private:
  TileCode& code_;
  std::size_t size_;
  bool released_ = false;
};

// Returns the address of the word `ahead` words past the current end of the code, with the code
// placed at base.
Result<uint32_t> next_address(const TileCode& code, uint32_t base, std::size_t ahead = 0) {
  return generated_address(base, code.words.size() + ahead);
}

// Points the `brz` placeholder at `placeholder` to the word about to be appended.
Result<void> patch_forward_brz(TileCode& code, std::size_t placeholder, uint8_t condition, uint32_t base) {
  // This must be called right after the skipped code, since the target is wherever the next word
  // will go.
  const uint32_t target = IPU_TRY(next_address(code, base));
  code.words[placeholder] = IPU_TRY(ipu_exchange::encode_brz_m_immediate(condition, target));
  return {};
}

Result<void> emit_exchange_step(TileCode& code, const StaticTemplateStep::Exchange& step,
                                const StaticTemplateExchanges& exchanges, uint32_t base) {
  if (step.sender_word_offset) {
    IPU_TRY(code.ld32(reg::record_cursor, reg::stack_pointer, reg::zero, record_cursor_slot));
    if (step.dynamic_sender_offset) {
      IPU_TRY(code.ld32(reg::template_address, reg::record_cursor, reg::zero, 0));
      IPU_TRY(code.ld32(3, reg::record_cursor, reg::zero, 1));
      IPU_TRY(code.add_immediate(reg::record_cursor, reg::record_cursor, 8));
    } else {
      IPU_TRY(code.ld32(3, reg::record_cursor, reg::zero, 0));
      IPU_TRY(code.add_immediate(reg::record_cursor, reg::record_cursor, 4));
    }
    // The cursor is stored back past the patch words before the call, so the exchange subroutine
    // finds the plan address at the new cursor.
    IPU_TRY(code.st32(reg::record_cursor, reg::stack_pointer, reg::zero, record_cursor_slot));
    // An instance without a patch has the instruction 0 and skips the store.
    const std::size_t skip = code.words.size();
    IPU_TRY(code.brz(3, 0));
    if (step.dynamic_sender_offset) {
      IPU_TRY(code.st32(3, reg::template_address, reg::zero, 0));
    } else {
      // With a fixed offset, the target is sender_word_offset from the plan address, which is read
      // from the record word now under the cursor.
      IPU_TRY(code.ld32(reg::template_address, reg::record_cursor, reg::zero, 0));
      IPU_TRY(code.st32(3, reg::template_address, reg::zero, *step.sender_word_offset));
    }
    IPU_TRY(patch_forward_brz(code, skip, 3, base));
  }
  // The record-controlled subroutine reads an activity word, while the other two use a constant
  // activity and read only the plan address.
  const uint32_t subroutine = step.dynamic_active ? exchanges.record_controlled
                              : step.active       ? exchanges.always_active
                                                  : exchanges.never_active;
  // The call reuses service_link, which is why the body saves it in its frame at entry and reloads
  // it before returning.
  IPU_TRY(code.call(subroutine, reg::service_link));
  return {};
}

Result<void> emit_compute_step(TileCode& code, const StaticTemplateStep::Compute& step, const std::string& name,
                               const SymbolTable& symbols, uint32_t base) {
  // Operand j goes to register first_argument + j, so the operand count is bounded by the
  // registers available, and fewer are available when the kernel address needs its own register.
  const std::size_t limit = step.dynamic_kernel ? max_operands_with_dynamic_kernel : max_operands;
  if (step.operands.size() > limit || step.dynamic_operands.size() != step.operands.size())
    return fail("template " + name + " has unsupported compute ABI");

  const std::size_t dynamic = static_cast<std::size_t>(std::ranges::count(step.dynamic_operands, true));
  const std::size_t flags = (step.conditional ? 1 : 0) + (step.dynamic_kernel ? 1 : 0);
  const std::size_t record_words = dynamic + flags;
  if (record_words > 0) IPU_TRY(code.ld32(reg::record_cursor, reg::stack_pointer, reg::zero, record_cursor_slot));
  if (step.conditional) IPU_TRY(code.ld32(reg::jump_scratch, reg::record_cursor, reg::zero, 0));
  if (step.dynamic_kernel)
    IPU_TRY(code.ld32(reg::template_address, reg::record_cursor, reg::zero, step.conditional ? 1 : 0));
  // Operand words follow the flag and kernel words. Example: a conditional step with a dynamic
  // kernel and one dynamic operand reads words 0, 1 and 2 and advances the cursor by 12 bytes.
  uint16_t next_word = static_cast<uint16_t>(flags);
  for (std::size_t j = 0; j < step.operands.size(); ++j) {
    const auto target = static_cast<uint8_t>(reg::first_argument + j);
    if (step.dynamic_operands[j]) IPU_TRY(code.ld32(target, reg::record_cursor, reg::zero, next_word++));
    else IPU_TRY(code.setzi(target, step.operands[j]));
  }
  // The cursor is advanced and saved before the conditional branch, so a skipped call still uses
  // up its record words.
  if (record_words > 0) {
    IPU_TRY(code.add_immediate(reg::record_cursor, reg::record_cursor, static_cast<int32_t>(4 * record_words)));
    IPU_TRY(code.st32(reg::record_cursor, reg::stack_pointer, reg::zero, record_cursor_slot));
  }
  std::optional<std::size_t> skip;
  if (step.conditional) {
    skip = code.words.size();
    IPU_TRY(code.brz(reg::jump_scratch, 0));
  }
  // A kernel address taken from the record is entered by a plain branch, with the return address
  // set by hand in kernel_link.
  if (step.dynamic_kernel) {
    // The kernel returns to the word after the branch.
    IPU_TRY(code.setzi(reg::kernel_link, IPU_TRY(next_address(code, base, 2))));
    IPU_TRY(code.branch(reg::template_address));
  } else {
    const uint32_t kernel = IPU_TRY(symbol(symbols, std::string(kernel_symbol_prefix) + step.operation));
    IPU_TRY(code.call(kernel, reg::kernel_link));
  }
  // The branch for an absent call lands here, after the kernel call.
  if (skip) IPU_TRY(patch_forward_brz(code, *skip, reg::jump_scratch, base));
  return {};
}

}  // namespace

// Emits one shared exchange subroutine. When `active` is given it uses that constant as the
// activity; otherwise it reads the activity from the record word after the plan address. It takes
// the record cursor from the calling body's frame, moves it past its words and stores it back
// before the synchronisation word.
Result<void> emit_static_template_exchange(TileCode& code, uint32_t worker_barrier, uint32_t generated_base,
                                           std::optional<bool> active) {
  CodeGuard guard(code);
  const std::size_t start = code.words.size();
  // The cursor comes from the calling body's frame slot, which the body keeps current before each
  // call.
  IPU_TRY(code.ld32(reg::first_argument, reg::stack_pointer, reg::zero, record_cursor_slot));
  IPU_TRY(code.ld32(reg::template_address, reg::first_argument, reg::zero, 0));
  if (active) IPU_TRY(code.setzi(reg::jump_scratch, *active ? 1 : 0));
  else IPU_TRY(code.ld32(reg::jump_scratch, reg::first_argument, reg::zero, 1));
  IPU_TRY(code.add_immediate(reg::first_argument, reg::first_argument, active ? 4 : 8));
  IPU_TRY(code.st32(reg::first_argument, reg::stack_pointer, reg::zero, record_cursor_slot));
  code.instruction(ipu_exchange::entry_sync_word);
  // When the activity is 0, the branch goes past the worker barrier call. Both branch targets are
  // fixed word offsets from start, so adding or removing an instruction above them must change
  // those offsets.
  IPU_TRY(code.brz(reg::jump_scratch, IPU_TRY(generated_address(generated_base, start + 8))));
  IPU_TRY(code.call(worker_barrier, reg::barrier_link));
  // The plan returns through m10 to the final branch back to the body.
  IPU_TRY(code.setzi(reg::kernel_link, IPU_TRY(generated_address(generated_base, start + 10))));
  IPU_TRY(code.branch(reg::template_address));
  IPU_TRY(code.branch(reg::service_link));
  guard.release();
  return {};
}

// Emits the subroutine for one template. It opens a 16-byte frame, keeps the record address
// received in first_argument as the cursor and saves the return address in the frame. It then
// emits each planned step and returns through the saved service_link; Idle steps emit nothing.
Result<void> emit_static_template_body(TileCode& code, const StaticTemplatePlan& plan, const SymbolTable& symbols,
                                       const StaticTemplateExchanges& template_exchanges, uint32_t generated_base) {
  CodeGuard guard(code);
  IPU_TRY(code.add_immediate(reg::stack_pointer, reg::stack_pointer, -frame_bytes));
  IPU_TRY(code.st32(reg::first_argument, reg::stack_pointer, reg::zero, record_cursor_slot));
  IPU_TRY(code.st32(reg::service_link, reg::stack_pointer, reg::zero, return_slot));
  for (const StaticTemplateStep& step : plan.steps) {
    if (const auto* exchange = step.as_exchange())
      IPU_TRY(emit_exchange_step(code, *exchange, template_exchanges, generated_base));
    else if (const auto* compute = step.as_compute())
      IPU_TRY(emit_compute_step(code, *compute, plan.name, symbols, generated_base));
  }
  IPU_TRY(code.ld32(reg::service_link, reg::stack_pointer, reg::zero, return_slot));
  IPU_TRY(code.add_immediate(reg::stack_pointer, reg::stack_pointer, frame_bytes));
  IPU_TRY(code.branch(reg::service_link));
  guard.release();
  return {};
}

}  // namespace ipu_runtime
