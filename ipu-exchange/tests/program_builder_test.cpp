/*
 * Tests plan_event_cycles and PlanProgramBuilder, which merges the exchange rows of several slots
 * into one tile program. append_scheduled_row keeps only the first entry word and drops each row's
 * return word. It shortens the row's first delay by the cycles the program already spans, then
 * appends the rest, and it refuses a faulty row as a whole. finish pads with delay words until the
 * program spans the requested horizon, then appends the return word. finish is called on an rvalue
 * builder, but a refused finish leaves the words in place.
 */
#include <vector>

#include <gtest/gtest.h>

#include "ipu_exchange/instructions.hpp"
#include "ipu_exchange/program_builder.hpp"
#include "ipu_exchange/topology.hpp"

using namespace ipu_exchange;

namespace {

// Delay 9 takes 10 cycles and a count-0 send takes one more, giving 11. In row_b, delay 19 gives
// 20 + 1 = 21. Unused row slots are zero.
const ExchangeRow row_a{0x41800003, 0x40A00009, 0x78000001, 0x43A00000, 0, 0, 0, 0, 0};  // span 11
const ExchangeRow row_b{0x41800003, 0x40A00013, 0x78000002, 0x43A00000, 0, 0, 0, 0, 0};  // span 21

// value() throws std::bad_expected_access on an error, so an overflowing span fails the calling
// test.
uint32_t span_of(std::span<const uint32_t> words) { return plan_event_cycles(words).value(); }

// Appends and expects a failure that leaves the builder as it was.
void expect_refused(PlanProgramBuilder& builder, const ExchangeRow& row, const char* detail) {
  // Snapshots are taken before the append so the test can show that the refusal changed neither
  // the words nor the cycle count.
  const std::vector<uint32_t> words = builder.words();
  const uint32_t cycles = builder.event_cycles();
  auto done = builder.append_scheduled_row(row);
  ASSERT_FALSE(done.has_value()) << detail;
  EXPECT_EQ(done.error(), ExchangeError::schedule(detail));
  EXPECT_EQ(builder.words(), words) << detail;
  EXPECT_EQ(builder.event_cycles(), cycles) << detail;
}

}  // namespace

TEST(PlanEventCycles, SumsAdvancesAndRefusesMoreThan32Bits) {
  // An empty word sequence spans zero cycles.
  EXPECT_EQ(plan_event_cycles(std::vector<uint32_t>{}).value(), 0u);
  EXPECT_EQ(plan_event_cycles(row_b).value(), 21u);
  // 8191 full delay words and one of 0x7FFFF cycles reach 0xFFFFFFFF exactly; one cycle more overflows.
  std::vector<uint32_t> words(8191, delay(0x7FFFF));
  words.push_back(delay(0x7FFFE));
  EXPECT_EQ(plan_event_cycles(words).value(), 0xFFFFFFFFu);
  words.push_back(delay(0));
  EXPECT_EQ(plan_event_cycles(words).error(), ExchangeError::schedule("plan event horizon overflow"));
}

// row_a ends at cycle 11, so row_b's 20-cycle delay is cut to 20 − 11 = 9 cycles and written as
// delay(8) = 0x40A00008. Its send then ends at cycle 21, just as in row_b alone. finish(30) pads
// the remaining 9 cycles with another delay(8) before the return word.
TEST(PlanProgramBuilder, MergesRowsInTimeOrder) {
  PlanProgramBuilder builder;
  ASSERT_TRUE(builder.append_scheduled_row(row_a).has_value());
  EXPECT_EQ(builder.event_cycles(), 11u);
  ASSERT_TRUE(builder.append_scheduled_row(row_b).has_value());
  EXPECT_EQ(builder.words(), (std::vector<uint32_t>{0x41800003, 0x40A00009, 0x78000001, 0x40A00008, 0x78000002}));
  EXPECT_EQ(builder.event_cycles(), 21u);
  auto program = std::move(builder).finish(30);
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_EQ(*program, (std::vector<uint32_t>{0x41800003, 0x40A00009, 0x78000001, 0x40A00008, 0x78000002, 0x40A00008,
                                             0x43A00000}));
  EXPECT_EQ(span_of(*program), 30u);
}

// After row_b the program spans 21 cycles. row_a's first event ends at cycle 10, inside that span,
// so row_a overlaps.
TEST(PlanProgramBuilder, RefusedRowsLeaveTheBuilderUnchanged) {
  const ExchangeRow empty_body{0x41800003, 0x43A00000};
  // A 64-word send ends after the program, but a send's advance cannot be rewritten.
  const ExchangeRow send_first{0x41800003, 0x7FE00001, 0x43A00000};
  // The first word differs from the accepted entry word, so this row is refused as "exchange row
  // entry"; in no_return the last word is a send rather than the return word.
  const ExchangeRow no_entry{0x41800001, 0x40A00040, 0x43A00000};
  const ExchangeRow no_return{0x41800003, 0x40A00040, 0x78000001};

  PlanProgramBuilder builder;
  ASSERT_TRUE(builder.append_scheduled_row(row_b).has_value());
  expect_refused(builder, row_a, "overlapping tile exchange roles");
  expect_refused(builder, empty_body, "exchange row has no timed event");
  expect_refused(builder, send_first, "first scheduled event is not a delay");
  expect_refused(builder, no_entry, "exchange row entry");
  expect_refused(builder, no_return, "exchange row return");
  // A first event ending exactly where the program ends still overlaps it.
  expect_refused(builder, ExchangeRow{0x41800003, delay(20), 0x78000001, 0x43A00000}, "overlapping tile exchange roles");
  // One cycle later fits: the delay shrinks to a single cycle.
  ASSERT_TRUE(builder.append_scheduled_row(ExchangeRow{0x41800003, delay(21), 0x78000001, 0x43A00000}).has_value());
  // delay(21) takes 22 cycles, one past the 21 already spanned, so it is written as delay(0) and
  // the send ends at cycle 23.
  EXPECT_EQ(builder.words().back(), 0x78000001u);
  EXPECT_EQ(builder.words()[builder.words().size() - 2], delay(0));
  EXPECT_EQ(builder.event_cycles(), 23u);
}

// While the builder spans zero cycles, a row with no body adds only its entry word. A row that
// starts with a send is copied as it is and spans 1 + 5 = 6 cycles.
TEST(PlanProgramBuilder, RowsWithoutTimedWordsOnlyFirst) {
  const ExchangeRow empty_body{0x41800003, 0x43A00000};
  const ExchangeRow send_first{0x41800003, 0x78000001, 0x40A00004, 0x43A00000};
  PlanProgramBuilder empty;
  ASSERT_TRUE(empty.append_scheduled_row(empty_body).has_value());
  EXPECT_EQ(empty.words(), std::vector<uint32_t>{0x41800003});
  ASSERT_TRUE(empty.append_scheduled_row(send_first).has_value());
  EXPECT_EQ(empty.words(), (std::vector<uint32_t>{0x41800003, 0x78000001, 0x40A00004}));
  EXPECT_EQ(empty.event_cycles(), 6u);
}

// finish fills the gap with delay words of at most 0x80000 cycles each plus one shorter word. For
// example, 0x100002 takes two delay(0x7FFFF) words and then delay(1) for the last 2 cycles. A
// horizon of 0 adds only the entry and return words.
TEST(PlanProgramBuilder, FinishSpansTheHorizonExactly) {
  struct Case {
    uint32_t horizon;
    std::vector<uint32_t> padding;
  } cases[] = {
      {0, {}},
      {1, {0x40A00000}},
      {0x80000, {0x40A7FFFF}},
      {0x80001, {0x40A7FFFF, 0x40A00000}},
      {0x100000, {0x40A7FFFF, 0x40A7FFFF}},
      {0x100002, {0x40A7FFFF, 0x40A7FFFF, 0x40A00001}},
  };
  for (const auto& c : cases) {
    auto program = PlanProgramBuilder{}.finish(c.horizon);
    ASSERT_TRUE(program.has_value()) << program.error();
    std::vector<uint32_t> expected{0x41800003};
    expected.insert(expected.end(), c.padding.begin(), c.padding.end());
    expected.push_back(0x43A00000);
    EXPECT_EQ(*program, expected) << c.horizon;
    EXPECT_EQ(span_of(*program), c.horizon);
  }
  // 0xFFFFFFFF needs 8191 full delay words plus one of 0x7FFFF cycles, 8192 in all, with the entry
  // and return words around them.
  auto longest = PlanProgramBuilder{}.finish(0xFFFFFFFF);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), 8192u + 2u);
  EXPECT_EQ(span_of(*longest), 0xFFFFFFFFu);
}

// A horizon below the 21 cycles already spanned is refused. The builder keeps its three words
// (entry, delay and send), so finish can be called again, and a horizon equal to the span adds no
// padding.
TEST(PlanProgramBuilder, FinishAtOrBelowTheProgramSpan) {
  PlanProgramBuilder builder;
  ASSERT_TRUE(builder.append_scheduled_row(row_b).has_value());
  auto early = std::move(builder).finish(20);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), ExchangeError::schedule("plan horizon precedes tile events"));
  EXPECT_EQ(builder.words().size(), 3u) << "a refused finish keeps the program";
  auto exact = std::move(builder).finish(21);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, (std::vector<uint32_t>{0x41800003, 0x40A00013, 0x78000002, 0x43A00000}));
}

// One tile sends in the first slot and receives a later multicast: every event keeps its cycle from
// the phase start, so the program's span is the later row's own span.
TEST(PlanProgramBuilder, MergedRowsKeepTheirPhaseTimes) {
  const Topology topology = Topology::c600();
  auto first = topology.point_to_point(0, 1, 100).value();
  auto later = topology.multicast(2, std::vector<uint16_t>{0, 3}, 51, 0).value();
  // The multicast slot starts 10 cycles after the point-to-point sender row ends, and offset_plan
  // moves every receive event later by that amount.
  const uint32_t slot_start = span_of(first.sender) + 10;
  ExchangeRow receive = later.receivers[0];
  ASSERT_TRUE(offset_plan(receive, slot_start).has_value());

  PlanProgramBuilder builder;
  ASSERT_TRUE(builder.append_scheduled_row(first.sender).has_value());
  EXPECT_EQ(builder.event_cycles(), span_of(first.sender));
  ASSERT_TRUE(builder.append_scheduled_row(receive).has_value());
  // Merging keeps phase times, so the program ends where the shifted receive row alone ends, not
  // at the sum of both spans.
  EXPECT_EQ(builder.event_cycles(), span_of(receive));
  EXPECT_EQ(builder.event_cycles(), span_of(builder.words()));
  const uint32_t horizon = span_of(receive) + 7;
  auto program = std::move(builder).finish(horizon).value();
  EXPECT_EQ(span_of(program), horizon);
  EXPECT_EQ(program.back(), return_word);
}
