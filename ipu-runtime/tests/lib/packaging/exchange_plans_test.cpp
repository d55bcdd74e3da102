/*
 * Checks how the exchange plans of one tile's lowered program are laid out from 0x58000. Each
 * exchange row is cut after its first return word, and rows that are equal after that cut are
 * stored once, each at an 8-byte-aligned address. plans.addresses gives, for each exchange step in
 * order, where its plan lies. Word-aligned run tables follow the plans for exchange and compute
 * steps unless profiling or a template region is given. Inside template regions the send word's
 * address field is cleared so instances share a plan, and each instance gets a patch record.
 */
#include "lib/packaging/exchange_plans.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_common/log.hpp"
#include "support/lowered_steps.hpp"

using namespace ipu_runtime;
using namespace ipu_runtime::testing;
using Word = StaticTemplateRecordWord;

namespace {

// First word of every hand-written row; the inactive plan also carries it, as its second word.
constexpr uint32_t sync_word = 0x41800001;

// Counts the exchange steps, which layout_exchange_plans takes as its second argument; the
// comparison adds 1 for each step whose as_exchange() is non-null.
std::size_t exchanges_in(const ipu_compiler::LoweredTileProgram& p) {
  std::size_t n = 0;
  for (const auto& step : p.steps) n += step.as_exchange() != nullptr;
  return n;
}

// Lays out one program; on failure it records a failing expectation and returns an empty
// TileExchangePlans, so the test still runs and reports its later checks.
TileExchangePlans layout(const ipu_compiler::LoweredTileProgram& p, std::vector<StaticTemplateRegion> regions = {},
                         bool profiling = false) {
  auto plans = layout_exchange_plans(p, exchanges_in(p), regions, profiling);
  EXPECT_TRUE(plans.has_value()) << plans.error();
  return plans ? std::move(*plans) : TileExchangePlans{};
}

}  // namespace

// Compute and idle steps store nothing, so every list is empty and the end stays at the region
// base 0x58000.
TEST(ExchangePlanRegion, ProgramWithoutExchanges) {
  const auto plans = layout(program({compute_step(0), idle_step(1)}));
  EXPECT_TRUE(plans.addresses.empty());
  EXPECT_TRUE(plans.rows.empty());
  EXPECT_TRUE(plans.compute_runs.empty());
  EXPECT_TRUE(plans.templates.empty());
  EXPECT_EQ(plans.end, 0x58000u);
}

// The first plan ends at 0x5800C and the next start rounds up to 0x58010; the 5-word plan ends at
// 0x58024, so the next starts at 0x58028; the end 0x58044 itself is not rounded. Steps 2 and 5
// match earlier plans only once their words past the return are dropped.
TEST(ExchangePlanRegion, DistinctPlansAreStoredOnceEightByteAligned) {
  const auto plans = layout(program({
      exchange_step(0, {sync_word, 0x11, return_word}),                       // 3 words at 0x58000
      exchange_step(1, {sync_word, 0x22, 0x23, 0x24, return_word}),           // 5 words at 0x58010
      exchange_step(2, {sync_word, 0x11, return_word, 0x99, 0x98}),           // the first plan again
      exchange_step(3, {sync_word, 0x33, 0x34, return_word}),                 // 4 words at 0x58028
      exchange_step(4, {sync_word, 0x44, 0x45}),                              // no return: all words, at 0x58038
      exchange_step(5, {sync_word, 0x22, 0x23, 0x24, return_word, 0, 0, 7}),  // the second plan again
  }));
  EXPECT_EQ(plans.addresses, (std::vector<uint32_t>{0x58000, 0x58010, 0x58000, 0x58028, 0x58038, 0x58010}));
  // rows lists only the distinct plans, in first-seen order, while addresses has one entry per
  // exchange step.
  EXPECT_EQ(plans.rows, (std::vector<ExchangePlanRow>{
                            {0x58000, {sync_word, 0x11, return_word}},
                            {0x58010, {sync_word, 0x22, 0x23, 0x24, return_word}},
                            {0x58028, {sync_word, 0x33, 0x34, return_word}},
                            {0x58038, {sync_word, 0x44, 0x45}},
                        }));
  EXPECT_EQ(plans.end, 0x58044u);
}

// Many distinct plans, each used again later: every repeat finds its own plan, however many there are.
TEST(ExchangePlanRegion, EveryRepeatFindsItsPlanAmongMany) {
  constexpr uint32_t distinct = 300;
  std::vector<ipu_compiler::LoweredTileStep> steps;
  for (uint32_t k = 0; k < distinct; ++k) steps.push_back(exchange_step(k, {sync_word, k, return_word}));
  // k counts down from 299 to 0 on phases 301 to 600, so the repeat of plan k is exchange
  // 2*distinct-1-k, and each repeat's plan lies a different distance back.
  for (uint32_t k = distinct; k-- > 0;) steps.push_back(exchange_step(2 * distinct - k, {sync_word, k, return_word}));
  const auto plans = layout(program(steps));
  ASSERT_EQ(plans.rows.size(), distinct);
  ASSERT_EQ(plans.addresses.size(), 2 * distinct);
  for (uint32_t k = 0; k < distinct; ++k) {
    // Three words each, every plan 8-byte aligned: 16 bytes apart.
    EXPECT_EQ(plans.rows[k], (ExchangePlanRow{0x58000 + 16 * k, {sync_word, k, return_word}})) << k;
    EXPECT_EQ(plans.addresses[k], 0x58000 + 16 * k) << k;
    EXPECT_EQ(plans.addresses[2 * distinct - 1 - k], 0x58000 + 16 * k) << k;
  }
  // The last plan starts at 0x58000 + 16*299 and is 12 bytes long; the end is not rounded up to 8.
  EXPECT_EQ(plans.end, 0x58000 + 16 * (distinct - 1) + 12);
}

// Every inactive exchange gets the same three-word row, so one plan serves all three; the compute
// and idle steps between them take no address.
TEST(ExchangePlanRegion, InactiveStepsShareOneTwelveBytePlan) {
  const auto plans = layout(program({inactive_exchange(0), compute_step(1), inactive_exchange(2), idle_step(3),
                                     inactive_exchange(4)}));
  EXPECT_EQ(plans.addresses, (std::vector<uint32_t>{0x58000, 0x58000, 0x58000}));
  EXPECT_EQ(plans.rows, (std::vector<ExchangePlanRow>{{0x58000, {inactive_word, sync_word, return_word}}}));
  EXPECT_EQ(plans.end, 0x5800Cu);
}

TEST(ExchangePlanRegion, RunTablesFollowThePlansWordAligned) {
  // The plans end at 0x5801C, which is word aligned, so the run table starts there without
  // rounding to 8. Its two entries are the plan addresses with bit 0 set, 8 bytes in all, which
  // ends the region at 0x58024.
  const auto p = program({active_exchange(0, 0xA), compute_step(1), active_exchange(2, 0xB), compute_step(3)});
  const auto plans = layout(p);
  EXPECT_EQ(plans.addresses, (std::vector<uint32_t>{0x58000, 0x58010}));
  ASSERT_EQ(plans.compute_runs.size(), 1u);
  EXPECT_EQ(plans.compute_runs[0], (ExchangeComputeRun{0, 2, 0x5801C, {0x58001, 0x58011}}));
  EXPECT_EQ(plans.end, 0x58024u);

  // With profiling, or with any template region, there are no runs and the region ends after the plans.
  const auto profiled = layout(p, {}, true);
  EXPECT_TRUE(profiled.compute_runs.empty());
  EXPECT_EQ(profiled.end, 0x5801Cu);
  // A template region of two instances, phases [0,2) and [2,4), leaves no run either.
  const auto templated = layout(p, {{"layer", {{0, 2}, {2, 4}}}});
  EXPECT_TRUE(templated.compute_runs.empty());
  EXPECT_EQ(templated.end, 0x5801Cu);
}

// Without a template region, a send word is stored as lowered, so two rows that differ only in it
// stay two plans.
TEST(ExchangePlanRegion, SendWordsOutsideTemplatesAreKept) {
  const auto plans = layout(program({exchange_step(0, {sync_word, 0x78012345, return_word}),
                                     exchange_step(1, {sync_word, 0x78054325, return_word})}));
  EXPECT_EQ(plans.rows, (std::vector<ExchangePlanRow>{{0x58000, {sync_word, 0x78012345, return_word}},
                                                      {0x58010, {sync_word, 0x78054325, return_word}}}));

  // A step in the phase right after the last instance lies outside the template.
  const auto after = layout(program({exchange_step(0, {sync_word, 0x78012345, return_word}),
                                     exchange_step(1, {sync_word, 0x78054325, return_word}),
                                     exchange_step(2, {sync_word, 0x780ABCD5, return_word})}),
                            {{"t", {{0, 1}, {1, 2}}}});
  // Both instances normalise to 0x78000005 and share the plan at 0x58000; the step at phase 2
  // keeps 0x780ABCD5 and gets its own plan.
  EXPECT_EQ(after.rows, (std::vector<ExchangePlanRow>{{0x58000, {sync_word, 0x78000005, return_word}},
                                                      {0x58010, {sync_word, 0x780ABCD5, return_word}}}));
  EXPECT_EQ(after.addresses, (std::vector<uint32_t>{0x58000, 0x58000, 0x58010}));
}

TEST(ExchangePlanRegion, TemplateStepsShareANormalisedPlanAndKeepTheirOwnPatches) {
  // An exchange outside the template comes first and has no patch; each instance's patch must still
  // reach that instance.
  const auto p = program({
      exchange_step(0, {sync_word, 7, return_word}),
      exchange_step(1, {sync_word, 0x78012345, return_word, 0x78000000}),
      compute_step(2),
      exchange_step(3, {sync_word, 0x78054325, return_word}),
      compute_step(4),
  });
  // The instances are phases [1,3) and [3,5), so step 0 lies outside. Step 1's word after its
  // return is dropped, so both instances normalise to the same three words.
  const auto plans = layout(p, {{"layer", {{1, 3}, {3, 5}}}});
  // The send word's address field (bits 3 to 20) is cleared: both instances share the plan at 0x58010.
  EXPECT_EQ(plans.rows, (std::vector<ExchangePlanRow>{{0x58000, {sync_word, 7, return_word}},
                                                      {0x58010, {sync_word, 0x78000005, return_word}}}));
  EXPECT_EQ(plans.addresses, (std::vector<uint32_t>{0x58000, 0x58010, 0x58010}));
  ASSERT_EQ(plans.templates.size(), 1u);
  const StaticTemplatePlan& t = plans.templates[0];
  const auto* step = t.steps.at(0).as_exchange();
  ASSERT_NE(step, nullptr);
  // The send word sits at index 1 in both instances, so the offset is fixed and each record holds
  // only the original send word and the plan address.
  EXPECT_EQ(step->sender_word_offset, std::optional<uint16_t>(1));
  EXPECT_FALSE(step->dynamic_sender_offset);
  // Records are indexed by template instance, not by exchange step: record 0 belongs to step 1,
  // because step 0 lies outside the template.
  EXPECT_EQ(t.records.at(0).at(0), Word::word(0x78012345));
  EXPECT_EQ(t.records.at(1).at(0), Word::word(0x78054325));
  EXPECT_EQ(t.records[0].at(1), Word::word(0x58010));
  EXPECT_EQ(t.records[1].at(1), Word::word(0x58010));
  EXPECT_EQ(plans.end, 0x5801Cu);
}

TEST(ExchangePlanRegion, PatchAddressesPointIntoTheStepsOwnPlan) {
  const auto p = program({
      exchange_step(0, {sync_word, 0x78012345, return_word}),
      exchange_step(1, {sync_word, 0x41, 0x78054325, return_word}),
      exchange_step(2, {sync_word, 0x42, return_word}),  // no send word: no patch
  });
  // There are three single-phase instances, and the send word is at index 1, then 2, then absent;
  // the rows differ, so nothing is shared: 3 words at 0x58000, 4 at 0x58010, then 0x58020.
  const auto plans = layout(p, {{"t", {{0, 1}, {1, 2}, {2, 3}}}});
  EXPECT_EQ(plans.addresses, (std::vector<uint32_t>{0x58000, 0x58010, 0x58020}));
  const StaticTemplatePlan& t = plans.templates.at(0);
  const auto* step = t.steps.at(0).as_exchange();
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->sender_word_offset, std::optional<uint16_t>(1));
  // Because the offsets differ, each record gains the patch word address: 0x58000 + 4*1 = 0x58004
  // and 0x58010 + 4*2 = 0x58018. The instance without a send word gets zero in both of the first
  // two fields.
  EXPECT_TRUE(step->dynamic_sender_offset);
  // Patch word address, instruction, plan address.
  EXPECT_EQ(t.records, (std::vector<StaticTemplateRecord>{
                           {Word::word(0x58004), Word::word(0x78012345), Word::word(0x58000)},
                           {Word::word(0x58018), Word::word(0x78054325), Word::word(0x58010)},
                           {Word::word(0), Word::word(0), Word::word(0x58020)},
                       }));
}

TEST(ExchangePlanRegion, ASendWordPastTheReturnIsNotPatched) {
  // The plan keeps only the words up to the return, so a patch of the later send word would write
  // past the plan's end into the next plan.
  const auto p = program({exchange_step(0, {sync_word, 0x11, return_word, 0x78012345}),
                          exchange_step(1, {sync_word, 0x12, return_word})});
  const auto plans = layout(p, {{"t", {{0, 1}, {1, 2}}}});
  EXPECT_EQ(plans.rows, (std::vector<ExchangePlanRow>{{0x58000, {sync_word, 0x11, return_word}},
                                                      {0x58010, {sync_word, 0x12, return_word}}}));
  const auto* step = plans.templates.at(0).steps.at(0).as_exchange();
  ASSERT_NE(step, nullptr);
  EXPECT_FALSE(step->sender_word_offset.has_value());
}

TEST(ExchangePlanRegion, PatchWordOffsetMustFitSixteenBits) {
  // The row is 0x10001 zero words with the send word last, at index 65536, one past what uint16_t
  // holds. With no return word the whole row is kept as the plan.
  std::vector<uint32_t> long_row(0x10001, 0);
  long_row[0x10000] = 0x78012345;
  const auto p = program({exchange_step(0, long_row), exchange_step(1, {sync_word, return_word})});
  const std::vector<StaticTemplateRegion> regions = {{"t", {{0, 1}, {1, 2}}}};
  // Called directly rather than through layout(), which would turn the expected error into a test
  // failure.
  const auto plans = layout_exchange_plans(p, 2, regions, false);
  ASSERT_FALSE(plans.has_value());
  EXPECT_EQ(plans.error(), Error::integer_conversion());
}

TEST(ExchangePlanRegion, TemplateFailuresPassThrough) {
  const auto p = program({active_exchange(0), active_exchange(1)});
  const std::vector<StaticTemplateRegion> regions = {{"solo", {{0, 1}}}};
  // A single-instance region is refused by the template step, and its message comes back unchanged
  // as the layout's error.
  const auto plans = layout_exchange_plans(p, 2, regions, false);
  ASSERT_FALSE(plans.has_value());
  EXPECT_EQ(plans.error(), Error::message("template solo requires at least two instances"));
}

TEST(ExchangePlanRegion, AllTilesAndTheEndsTheyReach) {
  using namespace ipu_common::log;
  const std::vector<ipu_compiler::LoweredTileProgram> programs = {
      program({exchange_step(0, {sync_word, 1, 2, 3, return_word})}, 0),        // ends 0x58014
      program({inactive_exchange(0), compute_step(1)}, 1),                 // ends 0x5800C
      program({exchange_step(0, {sync_word, 1, 2, 3, 4, 5, return_word})}, 2),  // ends 0x5801C
      program({exchange_step(0, {sync_word, 1, 2, return_word})}, 3),           // ends 0x58010
  };
  // Captures log events so the single summary event can be inspected.
  ScopedCapture capture;
  const auto regions = layout_exchange_plan_regions(programs, 1, {}, false);
  ASSERT_TRUE(regions.has_value()) << regions.error();
  ASSERT_EQ(regions->size(), 4u);
  EXPECT_EQ((*regions)[2].end, 0x5801Cu);
  // There is one debug event for all tiles, with ends in lower-case hex: the minimum comes from
  // tile 1's 12-byte inactive plan and the maximum from tile 2's seven words.
  const auto events = capture.sink().with_message("deduplicated device exchange plans");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->level, Level::Debug);
  EXPECT_EQ(events[0]->target, "ipu_runtime");
  EXPECT_EQ(events[0]->value("minimum_plan_end"), "0x5800c");
  EXPECT_EQ(events[0]->value("maximum_plan_end"), "0x5801c");

  capture.sink().clear();
  // With no programs, both ends report the region base 0x58000.
  const auto none = layout_exchange_plan_regions({}, 0, {}, false);
  ASSERT_TRUE(none.has_value());
  const auto empty = capture.sink().with_message("deduplicated device exchange plans");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0]->value("minimum_plan_end"), "0x58000");
  EXPECT_EQ(empty[0]->value("maximum_plan_end"), "0x58000");
}
