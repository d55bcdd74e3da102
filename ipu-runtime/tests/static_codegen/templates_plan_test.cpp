/*
 * Tests static template planning. phase_range_to_step_range maps a half-open phase range onto the
 * contiguous tile steps it covers. plan_static_templates checks each region's instances and folds
 * them into one shared step list. For each instance it writes a record holding each exchange's
 * plan address plus only the words that differ between instances: activity flags, sender patches,
 * call flags, kernel symbols and operands. Records are placed one after another at word-aligned
 * addresses from a cursor. Failures are checked by exact error text, and successes by template
 * steps, records, record addresses and the final cursor.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "static_codegen/templates.hpp"
#include "support/lowered_steps.hpp"

using namespace ipu_runtime;
using namespace ipu_runtime::testing;
using ipu_compiler::LoweredTileStep;
using Word = StaticTemplateRecordWord;

namespace {

// The k-th exchange step gets 0x58000 + 0x20*k; the expected records below rely on these values.
std::vector<uint32_t> addresses_for(const ipu_compiler::LoweredTileProgram& p) {
  std::vector<uint32_t> out;
  for (const auto& step : p.steps)
    if (step.as_exchange()) out.push_back(0x58000 + 0x20 * static_cast<uint32_t>(out.size()));
  return out;
}

// Runs the planner with one plan address per exchange step; by default there are no sender patches
// and the cursor is 0.
Result<StaticTemplatePlans> plan(const ipu_compiler::LoweredTileProgram& p, std::vector<StaticTemplateRegion> regions,
                                 std::vector<std::optional<StaticPlanPatch>> patches = {}, uint32_t cursor = 0) {
  return plan_static_templates(p, addresses_for(p), patches, regions, cursor);
}

// Builds a record of plain value words only, with no symbol words.
std::vector<Word> values(std::initializer_list<uint32_t> words) {
  std::vector<Word> out;
  for (uint32_t w : words) out.push_back(Word::word(w));
  return out;
}

// Exchange phase 2k, compute phase 2k + 1, for k = 0 .. count - 1.
std::vector<LoweredTileStep> layers(std::size_t count) {
  std::vector<LoweredTileStep> steps;
  for (uint64_t k = 0; k < count; ++k) {
    steps.push_back(active_exchange(2 * k));
    steps.push_back(compute_step(2 * k + 1));
  }
  return steps;
}

void expect_failure(const Result<StaticTemplatePlans>& result, const std::string& message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error::message(message));
}

}  // namespace

// A range maps to the steps whose phase lies inside it: {1, 4} takes phases 1 and 3 at steps 2 and
// 3, and {4, 9} stops at the last step. {2, 3} and {5, 7} hold no step and are refused as not
// contiguous rather than mapped to an empty range.
TEST(StaticTemplatePlanning, PhaseRangeToStepRange) {
  // Phases: 0 (two epochs), 1, 3, 4.
  const auto p = program({active_exchange(0), active_exchange(0, 2), compute_step(1), idle_step(3), compute_step(4)});
  struct Case {
    PhaseRange phases;
    std::optional<StepRange> steps;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{0, 1}, StepRange{0, 2}, ""},
      {{0, 2}, StepRange{0, 3}, ""},
      {{1, 4}, StepRange{2, 4}, ""},
      {{2, 4}, StepRange{3, 4}, ""},
      {{4, 9}, StepRange{4, 5}, ""},
      {{3, 3}, std::nullopt, "static template phase range is empty"},
      {{4, 2}, std::nullopt, "static template phase range is empty"},
      {{2, 3}, std::nullopt, "static template phase range does not map to contiguous tile steps"},
      {{5, 7}, std::nullopt, "static template phase range does not map to contiguous tile steps"},
  };
  for (const auto& c : cases) {
    const auto range = phase_range_to_step_range(p, c.phases);
    if (c.steps) {
      ASSERT_TRUE(range.has_value()) << c.phases.start << ".." << c.phases.end << ": " << range.error();
      EXPECT_EQ(*range, *c.steps) << c.phases.start;
    } else {
      ASSERT_FALSE(range.has_value()) << c.phases.start;
      EXPECT_EQ(range.error(), Error::message(c.message)) << c.phases.start;
    }
  }
  // Steps out of phase order inside the range.
  const auto unordered = program({compute_step(2), compute_step(0), compute_step(5)});
  // [1, 6) covers phases 2 and 5 at steps 0 and 2, but step 1 (phase 0) lies between them, so the
  // range is refused.
  const auto range = phase_range_to_step_range(unordered, {1, 6});
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(range.error(), Error::message("static template phase range does not map to contiguous tile steps"));
}

// layers(4) gives one step per phase 0..7, so phase and step numbers coincide. Each instance must
// start where the previous one ended, also across regions, and all must span equal phase counts.
// An empty instance is reported by the range mapping rather than as a differing count. {8, 10},
// past the last step, fails that same mapping.
TEST(StaticTemplatePlanning, RegionRefusals) {
  const auto p = program(layers(4));  // phases 0..7
  struct Case {
    std::string name;
    std::vector<StaticTemplateRegion> regions;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"one instance", {{"layer", {{0, 2}}}}, "template layer requires at least two instances"},
      {"no instance", {{"layer", {}}}, "template layer requires at least two instances"},
      {"gap", {{"layer", {{2, 4}, {5, 7}}}}, "template layer instances must be ordered, contiguous, and non-overlapping"},
      {"reversed", {{"layer", {{4, 6}, {2, 4}}}}, "template layer instances must be ordered, contiguous, and non-overlapping"},
      {"overlap", {{"layer", {{0, 2}, {1, 3}}}}, "template layer instances must be ordered, contiguous, and non-overlapping"},
      {"second region starts inside the first",
       {{"a", {{0, 2}, {2, 4}}}, {"b", {{3, 5}, {5, 7}}}},
       "template b instances must be ordered, contiguous, and non-overlapping"},
      {"phase counts", {{"layer", {{0, 2}, {2, 5}}}}, "template layer instances have different phase counts"},
      {"empty instance", {{"layer", {{0, 2}, {2, 2}}}}, "static template phase range is empty"},
      {"instance past the steps", {{"layer", {{0, 2}, {8, 10}}}},
       "static template phase range does not map to contiguous tile steps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(plan(p, c.regions), c.message);
  }

  // Two regions one after the other are fine.
  const auto ok = plan(p, {{"a", {{0, 2}, {2, 4}}}, {"b", {{4, 6}, {6, 8}}}});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  ASSERT_EQ(ok->plans.size(), 2u);
  // Each instance keeps its own step range in instance_steps.
  EXPECT_EQ(ok->plans[0].instance_steps, (std::vector<StepRange>{{0, 2}, {2, 4}}));
  EXPECT_EQ(ok->plans[1].instance_steps, (std::vector<StepRange>{{4, 6}, {6, 8}}));
}

TEST(StaticTemplatePlanning, AGapIsOnlyAGapWhenTheTileHasStepsThere) {
  // Phase 6 has steps: [4, 6) and [7, 9) leave step 6 out.
  const auto with_steps = program(layers(5));
  expect_failure(plan(with_steps, {{"t", {{4, 6}, {7, 9}}}}),
                 "template t instances must be ordered, contiguous, and non-overlapping");
  // [4, 6) and [6, 8) are contiguous.
  const auto ok = plan(with_steps, {{"t", {{4, 6}, {6, 8}}}});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->plans[0].instance_steps, (std::vector<StepRange>{{4, 6}, {6, 8}}));
}

// Each instance spans two phases, compared by position within the instance, so the error names
// phase 1 although the second instance's step sits at phase 3. In the last case the second
// instance has no step at that position, which counts as a change of kind.
TEST(StaticTemplatePlanning, PhaseShapeRefusals) {
  struct Case {
    std::string name;
    std::vector<LoweredTileStep> steps;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"epoch counts",
       {compute_step(0), active_exchange(1), compute_step(2), active_exchange(3), active_exchange(3, 2)},
       "template t changes exchange epoch count in phase 1"},
      {"exchange against compute",
       {compute_step(0), active_exchange(1), compute_step(2), compute_step(3)},
       "template t changes phase kind in phase 1"},
      {"exchange against no step",
       {compute_step(0), active_exchange(1), compute_step(2)},
       "template t changes phase kind in phase 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(plan(program(c.steps), {{"t", {{0, 2}, {2, 4}}}}), c.message);
  }
}

// Each instance is a single exchange phase. The template's active flag follows the first instance.
// When instances disagree, dynamic_active is set and every record gains a 0/1 flag after the plan
// address. An exchange with an empty row counts as active. Without patches no sender offset is
// set.
TEST(StaticTemplatePlanning, ExchangeActivity) {
  struct Case {
    std::string name;
    LoweredTileStep first;
    LoweredTileStep second;
    bool active;
    bool dynamic_active;
    std::vector<Word> first_record;
    std::vector<Word> second_record;
  };
  const std::vector<Case> cases = {
      {"both inactive", inactive_exchange(0), inactive_exchange(1), false, false, values({0x58000}),
       values({0x58020})},
      {"both active", active_exchange(0), active_exchange(1), true, false, values({0x58000}), values({0x58020})},
      {"second inactive", active_exchange(0), inactive_exchange(1), true, true, values({0x58000, 1}),
       values({0x58020, 0})},
      {"first inactive", inactive_exchange(0), active_exchange(1), false, true, values({0x58000, 0}),
       values({0x58020, 1})},
      {"empty row takes part", exchange_step(0, {}), inactive_exchange(1), true, true, values({0x58000, 1}),
       values({0x58020, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = plan(program({c.first, c.second}), {{"x", {{0, 1}, {1, 2}}}});
    ASSERT_TRUE(result.has_value()) << result.error();
    const StaticTemplatePlan& t = result->plans.at(0);
    ASSERT_EQ(t.steps.size(), 1u);
    const auto* step = t.steps[0].as_exchange();
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->active, c.active);
    EXPECT_EQ(step->dynamic_active, c.dynamic_active);
    EXPECT_FALSE(step->sender_word_offset.has_value());
    EXPECT_EQ(t.records, (std::vector<StaticTemplateRecord>{c.first_record, c.second_record}));
  }
}

// A difference in any one instance, here the middle one, makes every record carry the flag, the
// first and last included.
TEST(StaticTemplatePlanning, OnlyAMiddleInstanceDiffersInActivity) {
  const auto result = plan(program({active_exchange(0), inactive_exchange(1), active_exchange(2)}),
                           {{"x", {{0, 1}, {1, 2}, {2, 3}}}});
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto* step = result->plans.at(0).steps.at(0).as_exchange();
  ASSERT_NE(step, nullptr);
  EXPECT_TRUE(step->active);
  EXPECT_TRUE(step->dynamic_active);
  EXPECT_EQ(result->plans[0].records, (std::vector<StaticTemplateRecord>{values({0x58000, 1}), values({0x58020, 0}),
                                                                        values({0x58040, 1})}));
}

// Each patch gives an address, a word offset and an instruction word: 0x58008 is 0x58000 + 2*4 and
// 0x5804C is 0x58040 + 3*4. The template's offset comes from the first patched instance, which is
// 3 in "first unpatched". When the patched instances share an offset, records hold the instruction
// and then the plan address. Otherwise the patch address comes first, copied from the patch rather
// than derived from the instance's plan. An unpatched instance writes 0 for each patch word, and
// an empty patch list patches nothing.
TEST(StaticTemplatePlanning, SenderPatchesInTheRecords) {
  const auto p = program({active_exchange(0), active_exchange(1), active_exchange(2)});
  const StaticPlanPatch a{0x58008, 2, 0x78000011};
  const StaticPlanPatch b{0x58028, 2, 0x78000022};
  const StaticPlanPatch c{0x5804C, 3, 0x78000033};
  struct Case {
    std::string name;
    std::vector<std::optional<StaticPlanPatch>> patches;
    std::optional<uint16_t> offset;
    bool dynamic;
    std::vector<StaticTemplateRecord> records;
  };
  const std::vector<Case> cases = {
      {"same offset", {a, b, a}, 2, false,
       {values({0x78000011, 0x58000}), values({0x78000022, 0x58020}), values({0x78000011, 0x58040})}},
      {"offsets differ", {a, b, c}, 2, true,
       {values({0x58008, 0x78000011, 0x58000}), values({0x58028, 0x78000022, 0x58020}),
        values({0x5804C, 0x78000033, 0x58040})}},
      {"first unpatched", {std::nullopt, c, b}, 3, true,
       {values({0, 0, 0x58000}), values({0x5804C, 0x78000033, 0x58020}), values({0x58028, 0x78000022, 0x58040})}},
      {"only the last patched", {std::nullopt, std::nullopt, b}, 2, false,
       {values({0, 0x58000}), values({0, 0x58020}), values({0x78000022, 0x58040})}},
      {"no patch", {}, std::nullopt, false, {values({0x58000}), values({0x58020}), values({0x58040})}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto result = plan(p, {{"x", {{0, 1}, {1, 2}, {2, 3}}}}, k.patches);
    ASSERT_TRUE(result.has_value()) << result.error();
    const auto* step = result->plans.at(0).steps.at(0).as_exchange();
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->sender_word_offset, k.offset);
    EXPECT_EQ(step->dynamic_sender_offset, k.dynamic);
    EXPECT_EQ(result->plans[0].records, k.records);
  }
}

// Instance 0 (phase 0) is idle, so the call becomes conditional and each record starts with a 0/1
// call flag. Among the calling instances only the output differs, so it is the one dynamic
// operand; operands list the output, then inputs, then arguments. The call-less instance still
// holds o2, the template's value, as its output word.
TEST(StaticTemplatePlanning, ConditionalCallWithOneDynamicOperand) {
  const uint32_t o2 = 0xA4000;
  const uint32_t o3 = 0xA8000;
  const auto p = program({idle_step(0), compute_step(1, {"gemm", o2, {0xA1000, 0xA2000}, {5}}),
                          compute_step(2, {"gemm", o3, {0xA1000, 0xA2000}, {5}})});
  const auto result = plan(p, {{"x", {{0, 1}, {1, 2}, {2, 3}}}});
  ASSERT_TRUE(result.has_value()) << result.error();
  const StaticTemplatePlan& t = result->plans.at(0);
  ASSERT_EQ(t.steps.size(), 1u);
  const auto* step = t.steps[0].as_compute();
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->operation, "gemm");
  EXPECT_EQ(step->operands, (std::vector<uint32_t>{o2, 0xA1000, 0xA2000, 5}));
  EXPECT_EQ(step->dynamic_operands, (std::vector<bool>{true, false, false, false}));
  EXPECT_TRUE(step->conditional);
  EXPECT_FALSE(step->dynamic_kernel);
  EXPECT_EQ(t.records, (std::vector<StaticTemplateRecord>{values({0, o2}), values({1, o2}), values({1, o3})}));
}

// Different operations set dynamic_kernel and put the kernel as a symbol word, tolvane_ plus the
// operation, ahead of the differing operands. Here only the third argument, operand 5, differs.
// The template keeps the first instance's operation name.
TEST(StaticTemplatePlanning, DifferentOperationsGoThroughSymbolWords) {
  const auto p = program({compute_step(0, {"gemm", 0xA0000, {0xA1000, 0xA2000}, {1, 2, 3}}), idle_step(1),
                          compute_step(2, {"gelu", 0xA0000, {0xA1000, 0xA2000}, {1, 2, 4}}), idle_step(3)});
  const auto result = plan(p, {{"x", {{0, 2}, {2, 4}}}});
  ASSERT_TRUE(result.has_value()) << result.error();
  const StaticTemplatePlan& t = result->plans.at(0);
  ASSERT_EQ(t.steps.size(), 2u);
  const auto* step = t.steps[0].as_compute();
  ASSERT_NE(step, nullptr);
  EXPECT_TRUE(step->dynamic_kernel);
  EXPECT_FALSE(step->conditional);
  EXPECT_EQ(step->operation, "gemm");
  EXPECT_EQ(step->dynamic_operands, (std::vector<bool>{false, false, false, false, false, true}));
  EXPECT_TRUE(t.steps[1].is_idle());
  EXPECT_EQ(t.records, (std::vector<StaticTemplateRecord>{{Word::symbol("tolvane_gemm"), Word::word(3)},
                                                           {Word::symbol("tolvane_gelu"), Word::word(4)}}));

  // A conditional call with differing kernels: the instance without the call has the value 0.
  const auto q = program({compute_step(0, {"gemm"}), compute_step(1, {"gelu"}), idle_step(2)});
  // When both a call flag and a dynamic kernel are needed, the flag comes first in the record and
  // the kernel word follows.
  const auto conditional = plan(q, {{"y", {{0, 1}, {1, 2}, {2, 3}}}});
  ASSERT_TRUE(conditional.has_value()) << conditional.error();
  EXPECT_EQ(conditional->plans[0].records,
            (std::vector<StaticTemplateRecord>{{Word::word(1), Word::symbol("tolvane_gemm")},
                                               {Word::word(1), Word::symbol("tolvane_gelu")},
                                               {Word::word(0), Word::word(0)}}));
}

TEST(StaticTemplatePlanning, SeveralCallsInOnePhase) {
  // Instance 0 makes two calls in its compute phase, instance 1 one.
  const auto p = program({compute_step(0, {"gemm", 0xA0000}), compute_step(0, {"gemm", 0xA0100}),
                          compute_step(1, {"gemm", 0xA0000})});
  // Calls are matched by their position within the phase. The first calls agree and need no record
  // word. The second call exists only in instance 0, so it becomes conditional with instance 0's
  // operands, and the records hold just its flag.
  const auto result = plan(p, {{"x", {{0, 1}, {1, 2}}}});
  ASSERT_TRUE(result.has_value()) << result.error();
  const StaticTemplatePlan& t = result->plans.at(0);
  ASSERT_EQ(t.steps.size(), 2u);
  EXPECT_FALSE(t.steps[0].as_compute()->conditional);
  EXPECT_EQ(t.steps[1].as_compute()->operands[0], 0xA0100u);
  EXPECT_TRUE(t.steps[1].as_compute()->conditional);
  EXPECT_EQ(t.records, (std::vector<StaticTemplateRecord>{values({1}), values({0})}));
}

// Each case varies only the phase-1 call. Instances must agree on input and argument counts, and
// one input or six arguments are refused even when both instances agree.
TEST(StaticTemplatePlanning, ComputeAbiRefusals) {
  struct Case {
    std::string name;
    CommandSpec first;
    CommandSpec second;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"input count differs", {"gemm", 0xA0000, {1, 2}, {}}, {"gemm", 0xA0000, {1, 2, 3}, {}},
       "template t changes compute ABI in phase 1 call 0"},
      {"argument count differs", {"gemm", 0xA0000, {1, 2}, {7}}, {"gemm", 0xA0000, {1, 2}, {}},
       "template t changes compute ABI in phase 1 call 0"},
      {"one input", {"gemm", 0xA0000, {1}, {}}, {"gemm", 0xA0000, {1}, {}},
       "template t has unsupported compute ABI in phase 1 call 0"},
      {"six arguments", {"gemm", 0xA0000, {1, 2}, {1, 2, 3, 4, 5, 6}}, {"gemm", 0xA0000, {1, 2}, {1, 2, 3, 4, 5, 6}},
       "template t has unsupported compute ABI in phase 1 call 0"},
      // No register is left for the kernel address of a call with four or five arguments.
      {"dynamic kernel with four arguments", {"gemm", 0xA0000, {1, 2}, {1, 2, 3, 4}},
       {"gelu", 0xA0000, {1, 2}, {1, 2, 3, 4}}, "template t has unsupported compute ABI in phase 1 call 0"},
      {"dynamic kernel with five arguments", {"gemm", 0xA0000, {1, 2}, {1, 2, 3, 4, 5}},
       {"gelu", 0xA0000, {1, 2}, {1, 2, 3, 4, 5}}, "template t has unsupported compute ABI in phase 1 call 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = program({idle_step(0), compute_step(1, c.first), idle_step(2), compute_step(3, c.second)});
    expect_failure(plan(p, {{"t", {{0, 2}, {2, 4}}}}), c.message);
  }
  // The widest accepted shapes: five arguments with one kernel, three with differing kernels.
  for (const auto& [first, second] : std::vector<std::pair<CommandSpec, CommandSpec>>{
           {{"gemm", 0xA0000, {1, 2}, {1, 2, 3, 4, 5}}, {"gemm", 0xA0000, {1, 2}, {1, 2, 3, 4, 6}}},
           {{"gemm", 0xA0000, {1, 2}, {1, 2, 3}}, {"gelu", 0xA0000, {1, 2}, {1, 2, 3}}}}) {
    const auto p = program({idle_step(0), compute_step(1, first), idle_step(2), compute_step(3, second)});
    const auto ok = plan(p, {{"t", {{0, 2}, {2, 4}}}});
    EXPECT_TRUE(ok.has_value()) << ok.error();
  }
}

// Extra plan addresses or patches are refused even without regions. Too few addresses fail when a
// region needs them and pass without regions, as the last two calls show.
TEST(StaticTemplatePlanning, PlanAndPatchCounts) {
  const auto p = program({active_exchange(0), active_exchange(1)});
  const std::vector<StaticTemplateRegion> none;
  const std::vector<StaticTemplateRegion> regions = {{"x", {{0, 1}, {1, 2}}}};
  const std::vector<uint32_t> three = {0x58000, 0x58010, 0x58020};
  const std::vector<uint32_t> one = {0x58000};
  const std::vector<std::optional<StaticPlanPatch>> no_patches;
  const std::vector<std::optional<StaticPlanPatch>> three_patches(3);

  expect_failure(plan_static_templates(p, three, no_patches, none, 0),
                 "unused exchange plan while planning static templates");
  // {three.data(), 2} passes only the first two addresses, matching the two exchanges, so it is
  // the patch count that fails.
  expect_failure(plan_static_templates(p, {three.data(), 2}, three_patches, none, 0),
                 "unused exchange plan patch while planning static templates");
  expect_failure(plan_static_templates(p, one, no_patches, regions, 0), "template exchange has no plan address");
  // Without regions there is nothing to plan and the cursor stays.
  const auto empty = plan_static_templates(p, one, no_patches, none, 0x123);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->plans.empty());
  EXPECT_EQ(empty->cursor, 0x123u);
}

TEST(StaticTemplatePlanning, RecordAddresses) {
  // Records: instance 0 has 3 words, instance 1 has 3 words (plan address, active flag, output).
  const auto p = program({active_exchange(0), compute_step(1, {"gemm", 0xA0000}), inactive_exchange(2),
                          compute_step(3, {"gemm", 0xA0100})});
  // Cursor 0x61 rounds up to 0x64, and each 3-word record takes 12 bytes, giving addresses 0x64
  // and 0x70 and a final cursor of 0x7C.
  const auto result = plan(p, {{"x", {{0, 2}, {2, 4}}}}, {}, 0x61);
  ASSERT_TRUE(result.has_value()) << result.error();
  const StaticTemplatePlan& t = result->plans.at(0);
  EXPECT_EQ(t.records, (std::vector<StaticTemplateRecord>{values({0x58000, 1, 0xA0000}), values({0x58020, 0, 0xA0100})}));
  EXPECT_EQ(t.record_addresses, (std::vector<uint32_t>{0x64, 0x70}));
  EXPECT_EQ(result->cursor, 0x7Cu);

  // Empty records take no room.
  const auto idle = plan(program({idle_step(0), idle_step(1)}), {{"i", {{0, 1}, {1, 2}}}}, {}, 0x5);
  ASSERT_TRUE(idle.has_value()) << idle.error();
  // 0x5 still rounds up to 0x8 although nothing is placed, and both empty records share that
  // address; the two idle instances fold into a single idle step.
  EXPECT_EQ(idle->plans[0].record_addresses, (std::vector<uint32_t>{0x8, 0x8}));
  EXPECT_EQ(idle->cursor, 0x8u);
  EXPECT_EQ(idle->plans[0].steps.size(), 1u);
  EXPECT_TRUE(idle->plans[0].steps[0].is_idle());

  // Two 12-byte records starting at 0xFFFFFFF0 would end 8 bytes past 2^32.
  expect_failure(plan(p, {{"x", {{0, 2}, {2, 4}}}}, {}, 0xFFFFFFF0), "static template record address overflow");
  // Rounding up alone would wrap to 0.
  expect_failure(plan(p, {{"x", {{0, 2}, {2, 4}}}}, {}, 0xFFFFFFFE), "static template record address overflow");
}
