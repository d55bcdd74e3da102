#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/packaging/exchange_plans.hpp"
#include "static_codegen/templates.hpp"
#include "support/lowered_steps.hpp"
#include "support/tile_machine.hpp"

using namespace ipu_runtime;
using namespace ipu_runtime::testing;
using Step = StaticTemplateStep;

namespace {

constexpr uint32_t base = 0x60000;
constexpr uint32_t barrier = 0x4D000;
const SymbolTable symbols = {{"tolvane_gemm", 0x70000}, {"tolvane_gelu", 0x70400}, {"tolvane_static_worker_barrier", barrier}};
const StaticTemplateExchanges exchanges{0x5F000, 0x5F100, 0x5F200};

StaticTemplatePlan body_of(std::vector<Step> steps) {
  StaticTemplatePlan plan;
  plan.name = "t";
  plan.steps = std::move(steps);
  return plan;
}

std::vector<uint32_t> emit_body(const StaticTemplatePlan& plan, std::vector<uint32_t> before = {}) {
  TileCode code{std::move(before)};
  const auto emitted = emit_static_template_body(code, plan, symbols, exchanges, base);
  EXPECT_TRUE(emitted.has_value()) << emitted.error();
  return code.words;
}

// Frame set-up and tear-down around every body.
const std::vector<uint32_t> prologue = {0x22BBFFF0, 0x4FB2F000, 0x4FB9F001};  // m11 -= 16; [m11] = m2; [m11+4] = m9
const std::vector<uint32_t> epilogue = {0x01B9F001, 0x22BB0010, 0x43900000};  // m9 = [m11+4]; m11 += 16; br m9

std::vector<uint32_t> framed(std::vector<uint32_t> middle) {
  std::vector<uint32_t> out = prologue;
  out.insert(out.end(), middle.begin(), middle.end());
  out.insert(out.end(), epilogue.begin(), epilogue.end());
  return out;
}

}  // namespace

TEST(StaticTemplateEmission, ExchangeSubroutines) {
  // Placed after four words already in the list: the subroutine starts at 0x60010.
  struct Case {
    std::optional<bool> active;
    uint32_t flag_word;
    uint32_t advance_word;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0x0120F001, 0x22220008},  // ld32 m0, [m2 + 4]; m2 += 8
      {true, 0x19000001, 0x22220004},          // setzi m0, 1; m2 += 4
      {false, 0x19000000, 0x22220004},         // setzi m0, 0; m2 += 4
  };
  for (const auto& c : cases) {
    TileCode code{{1, 2, 3, 4}};
    ASSERT_TRUE(emit_static_template_exchange(code, barrier, base, c.active).has_value());
    const std::vector<uint32_t> expected = {
        1, 2, 3, 4,
        0x01B2F000,  // ld32 m2, [m11]
        0x0128F000,  // ld32 m8, [m2]
        c.flag_word,
        c.advance_word,
        0x4FB2F000,  // st32 m2, [m11]
        0x41800003,
        0x1301800C,  // brz m0, 0x60030 (past the barrier call)
        0x18713400,  // call 0x4D000, link m7
        0x19A60038,  // setzi m10, 0x60038
        0x43800000,  // br m8
        0x43900000,  // br m9
    };
    EXPECT_EQ(code.words, expected) << (c.active ? (*c.active ? "always" : "never") : "record");
  }
}

TEST(StaticTemplateEmission, AllIdleBodyIsFrameOnly) {
  EXPECT_EQ(emit_body(body_of({Step{Step::Idle{}}, Step{Step::Idle{}}})), framed({}));
  EXPECT_EQ(emit_body(body_of({})), framed({}));
}

TEST(StaticTemplateEmission, ExchangeStepsChooseTheirSubroutineAndPatchThePlan) {
  struct Case {
    std::string name;
    Step::Exchange step;
    std::vector<uint32_t> middle;
  };
  const std::vector<Case> cases = {
      {"never active", {std::nullopt, false, false, false}, {0x18917C00}},            // call 0x5F000, m9
      {"always active", {std::nullopt, false, true, false}, {0x18917C40}},            // call 0x5F100, m9
      {"record-controlled", {std::nullopt, false, true, true}, {0x18917C80}},         // call 0x5F200, m9
      {"record-controlled, first off", {std::nullopt, false, false, true}, {0x18917C80}},
      {"fixed patch offset",
       {uint16_t{5}, false, true, false},
       {
           0x01B1F000,  // ld32 m1, [m11]
           0x0113F000,  // ld32 m3, [m1]       the instruction
           0x22110004,  // m1 += 4
           0x4FB1F000,  // st32 m1, [m11]
           0x1331800A,  // brz m3, 0x60028     past the patch store, to the call (body word 10)
           0x0118F000,  // ld32 m8, [m1]       the plan address
           0x4F83F005,  // st32 m3, [m8 + 20]
           0x18917C40,  // call always-active
       }},
      {"patch offset from the record",
       {uint16_t{5}, true, false, true},
       {
           0x01B1F000,  // ld32 m1, [m11]
           0x0118F000,  // ld32 m8, [m1]       the patch address
           0x0113F001,  // ld32 m3, [m1 + 4]   the instruction
           0x22110008,  // m1 += 8
           0x4FB1F000,  // st32 m1, [m11]
           0x1331800A,  // brz m3, 0x60028     past the patch store, to the call (body word 10)
           0x4F83F000,  // st32 m3, [m8]
           0x18917C80,  // call record-controlled
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(emit_body(body_of({Step{c.step}})), framed(c.middle));
  }
}

TEST(StaticTemplateEmission, ComputeSteps) {
  struct Case {
    std::string name;
    Step::Compute step;
    std::vector<uint32_t> middle;
  };
  const std::vector<Case> cases = {
      {"all immediates",
       {"gemm", {0xA0000, 0xA1000, 0xA2000}, {false, false, false}, false, false},
       {0x192A0000, 0x193A1000, 0x194A2000, 0x18A1C000}},  // setzi m2..m4; call 0x70000, link m10
      {"conditional with a dynamic output",
       {"gemm", {0xA4000, 0xA1000, 0xA2000, 5}, {true, false, false, false}, false, true},
       {
           0x01B1F000,  // ld32 m1, [m11]
           0x0110F000,  // ld32 m0, [m1]       whether this instance calls
           0x0112F001,  // ld32 m2, [m1 + 4]   the output
           0x193A1000,  // setzi m3
           0x194A2000,  // setzi m4
           0x19500005,  // setzi m5, 5
           0x22110008,  // m1 += 8
           0x4FB1F000,  // st32 m1, [m11]
           0x1301800D,  // brz m0, 0x60034     past the call (body word 13)
           0x18A1C000,  // call tolvane_gemm, link m10
       }},
      {"kernel from the record",
       {"gemm", {0xA0000, 0xA1000, 0xA2000, 1, 2, 3}, {false, false, false, false, false, true}, true, false},
       {
           0x01B1F000,  // ld32 m1, [m11]
           0x0118F000,  // ld32 m8, [m1]       the kernel address
           0x192A0000, 0x193A1000, 0x194A2000, 0x19500001, 0x19600002,
           0x0117F001,  // ld32 m7, [m1 + 4]   the third argument
           0x22110008,  // m1 += 8
           0x4FB1F000,  // st32 m1, [m11]
           0x19A6003C,  // setzi m10, 0x6003C  the word after the branch (body word 15)
           0x43800000,  // br m8
       }},
      {"conditional kernel from the record",
       {"gemm", {0xA0000, 0xA1000, 0xA2000}, {false, false, false}, true, true},
       {
           0x01B1F000,  // ld32 m1, [m11]
           0x0110F000,  // ld32 m0, [m1]
           0x0118F001,  // ld32 m8, [m1 + 4]
           0x192A0000, 0x193A1000, 0x194A2000,
           0x22110008,  // m1 += 8
           0x4FB1F000,  // st32 m1, [m11]
           0x1301800E,  // brz m0, 0x60038     past the branch (body word 14)
           0x19A60038,  // setzi m10, 0x60038
           0x43800000,  // br m8
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(emit_body(body_of({Step{c.step}})), framed(c.middle));
  }
}

TEST(StaticTemplateEmission, FailuresLeaveTheCodeAsItWas) {
  const std::vector<uint32_t> before = {7, 8, 9};
  struct Case {
    std::string name;
    Step step;
    Error error;
  };
  const std::vector<Case> cases = {
      {"missing kernel", Step{Step::Compute{"relu", {1, 2, 3}, {false, false, false}, false, false}},
       Error::message("static runtime has no tolvane_relu symbol")},
      {"operand too wide for setzi", Step{Step::Compute{"gemm", {0x100000, 2, 3}, {false, false, false}, false, false}},
       Error(ipu_exchange::ExchangeError::schedule("setzi operand"))},
      {"patch offset too wide for st32", Step{Step::Exchange{uint16_t{0x1000}, false, true, false}},
       Error(ipu_exchange::ExchangeError::schedule("st32 operand"))},
      // A kernel address from the record would share m8 with an operand.
      {"kernel from the record with four arguments",
       Step{Step::Compute{"gemm", {1, 2, 3, 4, 5, 6, 7}, std::vector<bool>(7, false), true, false}},
       Error::message("template t has unsupported compute ABI")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TileCode code{before};
    const auto emitted = emit_static_template_body(code, body_of({Step{Step::Idle{}}, c.step}), symbols, exchanges, base);
    ASSERT_FALSE(emitted.has_value());
    EXPECT_EQ(emitted.error(), c.error);
    EXPECT_EQ(code.words, before);
  }
  // A subroutine placed at an address that is not a word address cannot branch within itself.
  TileCode code{before};
  const auto emitted = emit_static_template_exchange(code, barrier, 0x60002, std::nullopt);
  ASSERT_FALSE(emitted.has_value());
  EXPECT_EQ(emitted.error(), Error(ipu_exchange::ExchangeError::schedule("brz operand")));
  EXPECT_EQ(code.words, before);
}

namespace {

constexpr uint32_t sync_word = 0x41800001;
constexpr uint32_t send_a = 0x78012345;
constexpr uint32_t send_b = 0x78054325;

struct Call {
  std::string kernel;
  std::vector<uint32_t> operands;
};

// One instance's steps, by phase: an exchange, a compute phase with one call, then a compute phase
// with zero, one or two calls.
struct Instance {
  std::vector<uint32_t> row;
  Call first;
  std::vector<Call> second;
};

ipu_compiler::LoweredTileStep compute_of(uint64_t phase, const Call& call) {
  return compute_step(phase, {call.kernel, call.operands[0], {call.operands[1], call.operands[2]},
                              std::vector<uint32_t>(call.operands.begin() + 3, call.operands.end())});
}

}  // namespace

TEST(StaticTemplateEmission, RecordsReadThroughTheBodyGiveEachInstanceItsOwnOperands) {
  const std::vector<Instance> instances = {
      {{sync_word, send_a, return_word},
       {"gemm", {0xA0000, 0xA1000, 0xA2000, 5}},
       {{"gelu", {0xB0000, 0xB1000, 0xB2000}}, {"gelu", {0xB0100, 0xB1000, 0xB2000}}}},
      {{sync_word, send_b, return_word}, {"gemm", {0xA4000, 0xA1000, 0xA2000, 6}}, {}},
      {{inactive_word, sync_word, return_word, 0, 0, 0, 0, 0, 0},
       {"gelu", {0xA8000, 0xA1000, 0xA3000, 5}},
       {{"gelu", {0xB0000, 0xB1000, 0xB2400}}}},
  };
  // Phase 0 lies outside the template; instance k covers phases 1 + 3k .. 3 + 3k.
  std::vector<ipu_compiler::LoweredTileStep> steps = {exchange_step(0, {sync_word, 0x77, return_word})};
  for (std::size_t k = 0; k < instances.size(); ++k) {
    const uint64_t first = 1 + 3 * k;
    steps.push_back(exchange_step(first, instances[k].row));
    steps.push_back(compute_of(first + 1, instances[k].first));
    if (instances[k].second.empty()) steps.push_back(idle_step(first + 2));
    for (const Call& call : instances[k].second) steps.push_back(compute_of(first + 2, call));
  }
  const auto tile = program(steps);
  const std::vector<StaticTemplateRegion> regions = {{"layer", {{1, 4}, {4, 7}, {7, 10}}}};
  const auto plans = layout_exchange_plans(tile, 4, regions, false);
  ASSERT_TRUE(plans.has_value()) << plans.error();
  ASSERT_EQ(plans->templates.size(), 1u);
  StaticTemplatePlan plan = plans->templates[0];

  // The plans as the region holds them: the row of phase 0 at 0x58000, the shared plan of the two
  // sending instances with its send address cleared at 0x58010, the inactive plan at 0x58020.
  const std::vector<uint32_t> plan_of = {0x58010, 0x58010, 0x58020};
  const std::vector<bool> takes_part = {true, true, false};
  const std::vector<std::optional<uint32_t>> send = {send_a, send_b, std::nullopt};

  const SymbolTable table = {{"tolvane_gemm", 0x7A000}, {"tolvane_gelu", 0x7B000},
                             {"tolvane_static_worker_barrier", 0x7C000}};
  TileMachine machine;
  for (const auto& row : plans->rows) machine.load(row.address, row.words);
  // The pipeline places records wherever it finds room; here 0x70000, 0x70100, 0x70200.
  for (std::size_t k = 0; k < plan.records.size(); ++k) {
    plan.record_addresses[k] = 0x70000 + 0x100 * static_cast<uint32_t>(k);
    std::vector<uint32_t> words;
    for (const auto& word : plan.records[k]) words.push_back(word.as_value() ? *word.as_value() : table.at(*word.as_symbol()));
    machine.load(plan.record_addresses[k], words);
  }

  TileCode code;
  StaticTemplateExchanges subroutines;
  subroutines.never_active = base;
  ASSERT_TRUE(emit_static_template_exchange(code, 0x7C000, base, false).has_value());
  subroutines.always_active = base + 4 * static_cast<uint32_t>(code.words.size());
  ASSERT_TRUE(emit_static_template_exchange(code, 0x7C000, base, true).has_value());
  subroutines.record_controlled = base + 4 * static_cast<uint32_t>(code.words.size());
  ASSERT_TRUE(emit_static_template_exchange(code, 0x7C000, base, std::nullopt).has_value());
  const uint32_t body = base + 4 * static_cast<uint32_t>(code.words.size());
  const auto emitted = emit_static_template_body(code, plan, table, subroutines, base);
  ASSERT_TRUE(emitted.has_value()) << emitted.error();
  machine.load(base, code.words);

  machine.external(0x7C000, TileMachine::ExternalKind::Barrier);
  machine.external(0x7A000, TileMachine::ExternalKind::Kernel, "tolvane_gemm");
  machine.external(0x7B000, TileMachine::ExternalKind::Kernel, "tolvane_gelu");
  for (const auto& row : plans->rows) machine.external(row.address, TileMachine::ExternalKind::Plan);

  constexpr uint32_t stack = 0x7F000;
  constexpr uint32_t caller = 0x1FFF0;
  for (std::size_t k = 0; k < instances.size(); ++k) {
    SCOPED_TRACE(k);
    machine.events.clear();
    machine.syncs = 0;
    machine.reg[2] = plan.record_addresses[k];
    machine.reg[9] = caller;
    machine.reg[11] = stack;
    const auto fault = machine.run(body, caller);
    ASSERT_FALSE(fault.has_value()) << *fault;
    EXPECT_EQ(machine.reg[11], stack);
    EXPECT_EQ(machine.syncs, 1u);

    std::size_t e = 0;
    const auto& events = machine.events;
    if (takes_part[k]) {
      ASSERT_LT(e, events.size());
      EXPECT_EQ(events[e++].kind, TileMachine::ExternalKind::Barrier);
    }
    ASSERT_LT(e, events.size());
    EXPECT_EQ(events[e].kind, TileMachine::ExternalKind::Plan);
    EXPECT_EQ(events[e].address, plan_of[k]);
    if (send[k]) {
      EXPECT_EQ(events[e].words[1], *send[k]);  // the instance's own sender instruction
    }
    ++e;
    std::vector<Call> calls = {instances[k].first};
    calls.insert(calls.end(), instances[k].second.begin(), instances[k].second.end());
    for (const Call& call : calls) {
      ASSERT_LT(e, events.size());
      const auto& event = events[e++];
      EXPECT_EQ(event.kind, TileMachine::ExternalKind::Kernel);
      EXPECT_EQ(event.name, "tolvane_" + call.kernel);
      const std::vector<uint32_t> passed(event.regs.begin() + 2, event.regs.begin() + 2 + call.operands.size());
      EXPECT_EQ(passed, call.operands);
    }
    EXPECT_EQ(e, events.size());
  }
}
