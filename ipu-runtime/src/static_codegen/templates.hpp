#pragma once
// Static templates: a stretch of phases that repeats on a tile becomes one shared subroutine (the
// body), called once per repetition (an instance) with a pointer to that instance's record. What is
// equal between instances is written into the body as immediates; what differs goes into the records.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ipu_compiler/lowering.hpp"
#include "ipu_runtime/error.hpp"
#include "static_codegen/tile_code.hpp"

namespace ipu_runtime {

// Half-open range of schedule phase indices.
struct PhaseRange {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const PhaseRange&, const PhaseRange&) = default;
};

// Half-open range of indices into a tile's steps.
struct StepRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const StepRange&, const StepRange&) = default;
};

// The caller's request, the same for every tile: one phase range per instance, in order.
struct StaticTemplateRegion {
  std::string name;
  std::vector<PhaseRange> phase_instances;
};

// The sender instruction an exchange step needs at `word_offset` of its (shared, normalised) plan.
struct StaticPlanPatch {
  uint32_t word_address = 0;
  uint16_t word_offset = 0;
  uint32_t instruction = 0;
  friend bool operator==(const StaticPlanPatch&, const StaticPlanPatch&) = default;
};

// A record word: a value, or a symbol whose address replaces it when the record is written.
struct StaticTemplateRecordWord {
  std::variant<uint32_t, std::string> value;

  static StaticTemplateRecordWord word(uint32_t v) { return {v}; }
  static StaticTemplateRecordWord symbol(std::string name) { return {std::move(name)}; }
  const uint32_t* as_value() const { return std::get_if<uint32_t>(&value); }
  const std::string* as_symbol() const { return std::get_if<std::string>(&value); }

  friend bool operator==(const StaticTemplateRecordWord&, const StaticTemplateRecordWord&) = default;
};

using StaticTemplateRecord = std::vector<StaticTemplateRecordWord>;

struct StaticTemplateStep {
  struct Exchange {
    std::optional<uint16_t> sender_word_offset;  // first patched instance's offset, when any is patched
    bool dynamic_sender_offset = false;
    bool active = false;  // the first instance takes part
    bool dynamic_active = false;
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };
  struct Compute {
    std::string operation;            // the first present instance's
    std::vector<uint32_t> operands;   // output, inputs, scalar arguments
    std::vector<bool> dynamic_operands;
    bool dynamic_kernel = false;
    bool conditional = false;  // some instance has no call here
    friend bool operator==(const Compute&, const Compute&) = default;
  };
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };

  std::variant<Exchange, Compute, Idle> value;

  const Exchange* as_exchange() const { return std::get_if<Exchange>(&value); }
  const Compute* as_compute() const { return std::get_if<Compute>(&value); }
  bool is_idle() const { return std::holds_alternative<Idle>(value); }

  friend bool operator==(const StaticTemplateStep&, const StaticTemplateStep&) = default;
};

struct StaticTemplatePlan {
  std::string name;
  std::vector<StepRange> instance_steps;   // contiguous: each ends where the next begins
  std::vector<uint32_t> record_addresses;  // multiples of 4
  std::vector<StaticTemplateRecord> records;
  std::vector<StaticTemplateStep> steps;  // the body
};

struct StaticTemplatePlans {
  std::vector<StaticTemplatePlan> plans;  // in region order
  uint32_t cursor = 0;                    // first byte after the last record
};

// The steps whose phase lies in [phases.start, phases.end); they must form one contiguous block.
Result<StepRange> phase_range_to_step_range(const ipu_compiler::LoweredTileProgram& program, PhaseRange phases);

// One body step for call `command_index` of a compute phase; `commands` holds each instance's
// commands of the phase in step order. Extends every instance's record.
Result<StaticTemplateStep> plan_template_compute_step(
    std::span<const std::vector<const ipu_compiler::LoweredComputeCommand*>> commands, std::size_t command_index,
    std::span<StaticTemplateRecord> records, const std::string& template_name, std::size_t relative_phase);

// The templates of one tile. `plan_addresses` holds one address per Exchange step and `plan_patches`
// one optional patch per Exchange step, both in step order. Records are laid out from `cursor`.
Result<StaticTemplatePlans> plan_static_templates(const ipu_compiler::LoweredTileProgram& program,
                                                  std::span<const uint32_t> plan_addresses,
                                                  std::span<const std::optional<StaticPlanPatch>> plan_patches,
                                                  std::span<const StaticTemplateRegion> regions, uint32_t cursor);

// Addresses of the three shared exchange subroutines that bodies call.
struct StaticTemplateExchanges {
  uint32_t never_active = 0;
  uint32_t always_active = 0;
  uint32_t record_controlled = 0;  // reads the activity flag from the record
};

// Appends one exchange subroutine (eleven words), called by a body with link m9 while the record
// cursor lies at [m11]: it takes the plan address (and, when `active` is absent, the activity flag)
// from the record, synchronises, runs the worker barrier when taking part, and calls the plan.
// `generated_base` is the address of the code's first word. On failure the code is left as it was.
Result<void> emit_static_template_exchange(TileCode& code, uint32_t worker_barrier, uint32_t generated_base,
                                           std::optional<bool> active);

// Appends the body of `plan`, called with link m9 and m2 = the instance's record address. On failure
// the code is left as it was.
Result<void> emit_static_template_body(TileCode& code, const StaticTemplatePlan& plan, const SymbolTable& symbols,
                                       const StaticTemplateExchanges& template_exchanges, uint32_t generated_base);

}  // namespace ipu_runtime
