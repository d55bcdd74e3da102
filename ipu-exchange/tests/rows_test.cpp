/*
 * Tests the rows that Topology builds for point-to-point and multicast exchanges, the edits that
 * adjust them afterwards, and the debug events logged once a plan is built. point_to_point returns
 * a sender row and a receiver template whose first word is a patch index. finalize_point_receiver
 * turns that template into a receiver row that carries the sender's selector. multicast returns a
 * sender row and one receiver row per receiver. offset_plan and the patch functions rewrite a row
 * in place and leave it unchanged when they refuse, and spans are measured with plan_event_cycles.
 */
#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_common/log.hpp"
#include "ipu_exchange/instructions.hpp"
#include "ipu_exchange/program_builder.hpp"
#include "ipu_exchange/topology.hpp"

using namespace ipu_exchange;
namespace log = ipu_common::log;

namespace {

// value() throws on a horizon overflow, so a row whose span overflows fails the test.
uint32_t span_of(std::span<const uint32_t> words) { return plan_event_cycles(words).value(); }

// Cycles before the row's first send word starts.
uint32_t cycles_before_send(const ExchangeRow& row) {
  // Only words whose top five bits match 0x78000000 count as send words, so send_off words such as
  // 0x74600001 are passed over. When no send is found, the whole row is summed.
  auto send = std::find_if(row.begin(), row.end(), [](uint32_t w) { return (w & 0xF8000000u) == 0x78000000u; });
  return span_of(std::span<const uint32_t>(row.begin(), send));
}

// A function-local static, built on first use and shared by every test in this file.
const Topology& c600() {
  static const Topology topology = Topology::c600();
  return topology;
}

}  // namespace

// For logical 0 to 1 the sender waits delay 0x8B (139, so 140 cycles) and then sends, which gives
// 140 + 1 = 141 for count 1. Larger counts use a count-63 send word of 64 words followed by a
// send_off word, and 4148 = 64 + 4084 is the largest count accepted. The finished receiver spans
// 170 + count + phase, and physical 1 lies in row 0 with phase 0, which gives 171.
TEST(PointToPoint, RowsOfTheNeighbourPair) {
  struct Case {
    uint32_t count;
    ExchangeRow sender;
    ExchangeRow final_receiver;
  } cases[] = {
      {1,
       {0x41800003, 0x40A0008B, 0x78000001, 0x43A00000, 0, 0, 0, 0, 0},
       {0x41800003, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, 0x43A00000, 0, 0, 0}},
      {100,
       {0x41800003, 0x40A0008B, 0x7FE00001, 0x74600001, 0x43A00000, 0, 0, 0, 0},
       {0x41800003, 0x641C0000, 0x61980000, 0x640BC640, 0x40A00038, 0x43A00000, 0, 0, 0}},
      {4148,
       {0x41800003, 0x40A0008B, 0x7FE00001, 0x766FC001, 0x43A00000, 0, 0, 0, 0},
       {0x41800003, 0x641C0000, 0x61980000, 0x67FFC640, 0x40A00038, 0x43A00000, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto plan = c600().point_to_point(0, 1, c.count);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->sender, c.sender) << c.count;
    EXPECT_EQ(plan->receiver[0], 1u) << "patch index";
    // Word 0 is the patch index. The remaining words are the finished row moved one place on, so
    // finalizing with selector 0 yields exactly the words after the index.
    EXPECT_TRUE(std::equal(plan->receiver.begin() + 1, plan->receiver.end(), c.final_receiver.begin()));
    EXPECT_EQ(finalize_point_receiver(plan->receiver, 0).value(), c.final_receiver) << c.count;
  }
  auto one = c600().point_to_point(0, 1, 1).value();
  EXPECT_EQ(span_of(one.sender), 141u);
  EXPECT_EQ(span_of(finalize_point_receiver(one.receiver, 0).value()), 171u);
}

// Physical 64 lies in row 1, which gives phase 2 × 1 = 2 and a span of 170 + count + 2. At count
// 51 the tail starts with an XPIC word and puts the PIC word second. From count 52 the PIC word
// comes first and the closing delay grows from 55 to 56.
TEST(PointToPoint, ReceiverTailsAroundTheXpicBoundary) {
  // Logical 2 is physical 64 (row 1, receiver phase 2).
  struct Case {
    uint32_t count;
    std::vector<uint32_t> tail;
  } cases[] = {
      {51, {delay_xpic(50, 0, 1600), delay_pic(2, 0, 0), delay(55)}},
      {52, {delay_pic(52, 0, 0), delay_xpic(0, 0, 1600), delay(56)}},
      {53, {delay_pic(53, 0, 0), delay_xpic(0, 0, 1600), delay(56)}},
  };
  for (const auto& c : cases) {
    auto plan = c600().point_to_point(0, 2, c.count).value();
    // Template words 3..5 are the tail: index 0 is the patch index, and words 1 and 2 are the
    // entry word and the first XPIC word.
    std::vector<uint32_t> tail(plan.receiver.begin() + 3, plan.receiver.begin() + 6);
    EXPECT_EQ(tail, c.tail) << c.count;
    EXPECT_EQ(plan.receiver[6], return_word);
    EXPECT_EQ(span_of(finalize_point_receiver(plan.receiver, 0).value()), 170 + c.count + 2) << c.count;
  }
}

// The checks run in this order: count (1..4148), duplicate tile, tile range, sender delay,
// receiver phase. Count 0 on the pair 5 → 5 reports the count, not the duplicate. The pair 2000 →
// 2000 reports the duplicate even though its tiles lie beyond 1472, which is itself out of range.
// The small topologies place logical 0 and 1 at chosen physical tiles.
TEST(PointToPoint, FailuresInCheckOrder) {
  const Topology far_sender{{2018, 0}};     // row 31: its data would arrive after cycle 112
  const Topology far_receiver{{0, 2496}};   // row 39: receive phase 78 does not fit the PIC delay field
  const Topology last_row{{0, 2432}};       // row 38: receive phase 76 still fits
  struct Case {
    const Topology& topology;
    uint16_t sender, receiver;
    uint32_t count;
    ExchangeError error;
  } cases[] = {
      {c600(), 5, 5, 0, ExchangeError::count(0)},
      {c600(), 0, 1, 4149, ExchangeError::count(4149)},
      {c600(), 5, 5, 1, ExchangeError::duplicate_tile()},
      {c600(), 2000, 2000, 1, ExchangeError::duplicate_tile()},
      {c600(), 1472, 1473, 1, ExchangeError::tile(1472)},
      {c600(), 0, 1472, 1, ExchangeError::tile(1472)},
      {far_sender, 0, 1, 1, ExchangeError::schedule("sender delay")},
      {far_receiver, 0, 1, 53, ExchangeError::schedule("receiver phase")},
      {far_receiver, 0, 1, 1, ExchangeError::schedule("receiver phase")},
  };
  for (const auto& c : cases) {
    auto plan = c.topology.point_to_point(c.sender, c.receiver, c.count);
    ASSERT_FALSE(plan.has_value()) << c.error;
    EXPECT_EQ(plan.error(), c.error);
  }
  // On row 38 the receive phase is 76, and count 53 fills the PIC word's 7-bit delay field to its
  // largest value, 127. Row 39's phase 78 is refused for both count 1 and count 53.
  auto edge = last_row.point_to_point(0, 1, 53);
  ASSERT_TRUE(edge.has_value()) << edge.error();
  EXPECT_EQ(edge->receiver[3], delay_pic(127, 0, 0));
}

// The sender waits 31 cycles before the send word. Each receiver row's first word is an XPIC delay
// whose field is the receive cycle, 3 for logical 1 and 0 for logical 2, with selector 0 for
// sender physical 0. A receive cycle of 3 from a start of 31 means time_to_mux gives −28 for this
// pair, the value that also produces the point-to-point sender delay 111 + 28 = 139.
TEST(Multicast, RowsOfTheExamples) {
  const std::vector<uint16_t> two{1, 2};
  auto plan = c600().multicast(0, two, 1, 0);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->sender, (ExchangeRow{0x41800003, 0x40A0001E, 0x78000003, 0x43A00000, 0, 0, 0, 0, 0}));
  ASSERT_EQ(plan->receivers.size(), 2u);
  EXPECT_EQ(plan->receivers[0], (ExchangeRow{0x41800003, 0x6400C000, 0x61994000, 0x40A00005, 0x43A00000, 0, 0, 0, 0}));
  EXPECT_EQ(plan->receivers[1], (ExchangeRow{0x41800003, 0x64000000, 0x61A94000, 0x40A00005, 0x43A00000, 0, 0, 0, 0}));

  // One receiver: the send word takes its direction, the continued send goes both ways.
  const std::vector<uint16_t> one{1};
  auto single = c600().multicast(0, one, 100, 0).value();
  EXPECT_EQ(single.sender[2], 0x7FE00001u);
  EXPECT_EQ(single.sender[3], 0x74600003u);

  // Every tail shape carries the multicast PIC marker.
  struct Case {
    uint32_t count;
    std::vector<uint32_t> tail;
  } tails[] = {
      {2, {delay_xpic(1, 0, 1600), delay_pic(49, 0, 0) | 0x14000, delay(6)}},
      {52, {delay_pic(50, 0, 0) | 0x14000, delay_xpic(0, 0, 1600), delay(56)}},
      {4148, {delay_pic(51, 0, 0) | 0x14000, delay_xpic(4095, 0, 1600), delay(56)}},
  };
  // Receiver words 2..4 are the tail after the entry word and the XPIC receive word, and each PIC
  // word in the tail carries marker 0x14000.
  for (const auto& c : tails) {
    auto row = c600().multicast(0, one, c.count, 0).value().receivers[0];
    EXPECT_EQ(std::vector<uint32_t>(row.begin() + 2, row.begin() + 5), c.tail) << c.count;
    EXPECT_EQ(row[5], return_word);
  }
}

// The checks run in this order: count, sender tile, receiver set, start cycle, receive cycle,
// sender selector, receiver phase. A receiver set is refused when it is empty or holds the sender,
// a repeated tile or an out-of-range tile. For this sender and set the start cycle is 31 + offset,
// and start 4095 is the last accepted. In the 781 case the start is 4031 and arrival 112 cycles
// later gives 4143, which is refused.
TEST(Multicast, FailuresInCheckOrder) {
  // Physical 0x2000 needs 14 bits, one more than the receiver's 13-bit selector field holds.
  const Topology wide_selector{{0x2000, 0}};
  const Topology far_receiver{{0, 2496}};
  struct Case {
    const Topology& topology;
    uint16_t sender;
    std::vector<uint16_t> receivers;
    uint32_t count;
    uint32_t offset;
    ExchangeError error;
  } cases[] = {
      {c600(), 1472, {}, 0, 0, ExchangeError::count(0)},
      {c600(), 1472, {}, 1, 0, ExchangeError::tile(1472)},
      {c600(), 0, {}, 1, 0, ExchangeError::receiver_set()},
      {c600(), 0, {1, 0}, 1, 0, ExchangeError::receiver_set()},
      {c600(), 0, {1, 2, 1}, 1, 0, ExchangeError::receiver_set()},
      {c600(), 0, {1, 1472}, 1, 0, ExchangeError::receiver_set()},
      {c600(), 0, {1, 2}, 1, 4096, ExchangeError::schedule("multicast start cycle")},
      {c600(), 0, {1, 2}, 1, 0xFFFFFFFF, ExchangeError::schedule("multicast start cycle")},
      {c600(), 0, {1, 2}, 1, 4065, ExchangeError::schedule("multicast start cycle")},
      // Physical 1442 (logical 781) to physical 0 arrives 112 cycles after the send.
      {c600(), 781, {0}, 1, 4000, ExchangeError::schedule("multicast receive cycle")},
      {wide_selector, 0, {1}, 1, 0, ExchangeError::schedule("multicast sender selector")},
      {far_receiver, 0, {1}, 1, 0, ExchangeError::schedule("receiver phase")},
  };
  // Pins the logical-to-physical mapping that the 781 case relies on.
  ASSERT_EQ(c600().physical(781).value(), 1442);
  for (const auto& c : cases) {
    auto plan = c.topology.multicast(c.sender, c.receivers, c.count, c.offset);
    ASSERT_FALSE(plan.has_value()) << c.error;
    EXPECT_EQ(plan.error(), c.error);
  }
  // Start cycle 31 + 4064 = 4095 is the last one accepted.
  auto latest = c600().multicast(0, std::vector<uint16_t>{1, 2}, 1, 4064);
  ASSERT_TRUE(latest.has_value()) << latest.error();
  EXPECT_EQ(latest->sender[1], delay(4094));
  // The largest 13-bit selector still fits.
  auto widest = Topology{{0x1FFF, 0}}.multicast(0, std::vector<uint16_t>{1}, 1, 0);
  ASSERT_TRUE(widest.has_value()) << widest.error();
  // The sender's physical id appears in the low 13 bits of receiver word 1.
  EXPECT_EQ(widest->receivers[0][1] & 0x1FFFu, 0x1FFFu);
}

// The timeline the rows promise: the point-to-point send arrives at the receiver's multiplexer at
// cycle 112, each multicast receiver switches to the sender when the data arrives, and every row's
// span matches its formula.
TEST(RowTimeline, SpansOverSampledPairsAndCounts) {
  const uint32_t counts[] = {1, 2, 51, 52, 53, 64, 65, 4148};
  for (uint16_t s = 0; s < 1472; s += 97) {
    for (uint16_t r = 5; r < 1472; r += 131) {
      if (s == r) continue;
      const uint16_t sp = c600().physical(s).value(), rp = c600().physical(r).value();
      const int32_t mux = time_to_mux(sp, rp);
      const uint32_t phase = 2u * (rp >> 6);
      for (uint32_t count : counts) {
        auto plan = c600().point_to_point(s, r, count).value();
        const int32_t sender_delay = 111 - mux;
        EXPECT_EQ(span_of(plan.sender), static_cast<uint32_t>(std::max(6, sender_delay + 1 + int32_t(count))));
        EXPECT_EQ(cycles_before_send(plan.sender), static_cast<uint32_t>(112 - mux));
        auto receiver = finalize_point_receiver(plan.receiver, sp).value();
        EXPECT_EQ(receiver[1], delay_xpic(112, 0, sp));
        EXPECT_EQ(span_of(receiver), 170 + count + phase) << s << "->" << r << " x" << count;

        // The second receiver lies 700 logical tiles on, or 701 when 700 would land on the sender.
        const uint16_t second = static_cast<uint16_t>((r + 700) % 1472 == s ? (r + 701) % 1472 : (r + 700) % 1472);
        const std::vector<uint16_t> receivers{r, second};
        // Each multicast receive cycle is the send start plus time_to_mux and is at least the
        // offset. The XPIC word's advance is that cycle plus one, and the receiver spans a further
        // 58 + count + phase, the same 58 that takes 112 to 170 in the point-to-point formula.
        for (uint32_t offset : {0u, 37u}) {
          auto multi = c600().multicast(s, receivers, count, offset).value();
          const uint32_t start = cycles_before_send(multi.sender);
          EXPECT_EQ(span_of(multi.sender), std::max(6u, start + count));
          for (std::size_t i = 0; i < receivers.size(); ++i) {
            const uint16_t p = c600().physical(receivers[i]).value();
            const int32_t receive_cycle = static_cast<int32_t>(start) + time_to_mux(sp, p);
            EXPECT_GE(receive_cycle, static_cast<int32_t>(offset));
            EXPECT_EQ(instruction_advance(multi.receivers[i][1]), static_cast<uint32_t>(receive_cycle) + 1);
            EXPECT_EQ(span_of(multi.receivers[i]), static_cast<uint32_t>(receive_cycle) + 58 + count + 2u * (p >> 6));
          }
        }
      }
    }
  }
}

// Any selector up to 0x1FFF is ORed into word 1 of the finished row. A 0x2000 selector and a patch
// index of 8 are both refused with the same detail.
TEST(RowEdits, FinalizePointReceiverChecksIndexAndSelector) {
  const ExchangeRow receiver_template = c600().point_to_point(0, 1, 1).value().receiver;
  EXPECT_EQ(finalize_point_receiver(receiver_template, 0x1FFF).value()[1], 0x641C0000u | 0x1FFF);
  EXPECT_EQ(finalize_point_receiver(receiver_template, 0x2000).error(),
            ExchangeError::schedule("point receiver patch index"));
  ExchangeRow bad = receiver_template;
  bad[0] = 8;
  EXPECT_EQ(finalize_point_receiver(bad, 0).error(), ExchangeError::schedule("point receiver patch index"));
}

// offset_plan inserts delay(cycles − 1) right after the entry word and moves every later word one
// place on, so the row's last slot must be free. A row whose ninth word is in use is refused as
// out of range, and so is any offset above 0x80000. A zero offset leaves an all-zero row
// unchanged. The entry and return checks report their own details.
TEST(RowEdits, OffsetPlan) {
  const ExchangeRow sender{0x41800003, 0x78000001, 0x40A00003, 0x43A00000, 0, 0, 0, 0, 0};
  struct Case {
    ExchangeRow row;
    uint32_t cycles;
    std::variant<ExchangeRow, const char*> result;
  } cases[] = {
      {ExchangeRow{}, 0, ExchangeRow{}},
      {sender, 1, ExchangeRow{0x41800003, 0x40A00000, 0x78000001, 0x40A00003, 0x43A00000, 0, 0, 0, 0}},
      {sender, 0x80000, ExchangeRow{0x41800003, 0x40A7FFFF, 0x78000001, 0x40A00003, 0x43A00000, 0, 0, 0, 0}},
      {sender, 0x80001, "plan offset range"},
      {ExchangeRow{0x41800003, 1, 2, 3, 4, 5, 6, 0x43A00000, 0}, 3,
       ExchangeRow{0x41800003, 0x40A00002, 1, 2, 3, 4, 5, 6, 0x43A00000}},
      {ExchangeRow{0x41800003, 1, 2, 3, 4, 5, 6, 7, 0x43A00000}, 3, "plan offset range"},
      {ExchangeRow{0x41800001, 0x43A00000}, 3, "plan offset entry"},
      {ExchangeRow{0x41800003, 0x78000001}, 3, "plan offset return"},
  };
  for (const auto& c : cases) {
    ExchangeRow row = c.row;
    auto done = offset_plan(row, c.cycles);
    if (auto* expected_row = std::get_if<ExchangeRow>(&c.result)) {
      ASSERT_TRUE(done.has_value()) << done.error();
      EXPECT_EQ(row, *expected_row);
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error(), ExchangeError::schedule(std::get<const char*>(c.result)));
      EXPECT_EQ(row, c.row) << "a failed edit leaves the row unchanged";
    }
  }
  // Every event moves by exactly the offset.
  ExchangeRow receiver = c600().multicast(0, std::vector<uint16_t>{1, 2}, 1, 0).value().receivers[1];
  // receivers[1] is the multicast row for logical 2; inserting 500 cycles makes its span exactly
  // 500 longer.
  const uint32_t before = span_of(receiver);
  ASSERT_TRUE(offset_plan(receiver, 500).has_value());
  EXPECT_EQ(span_of(receiver), before + 500);
}

// patch_sender_address stores address / 4 in the base field at bit 3 of the send word and replaces
// any base already there, so 0x50004 becomes 0x14001 << 3. An address that is not a multiple of 4
// or is at least 0x100000 is refused, as is a row with no send word. Each refusal is reported as
// ExchangeError::address and leaves the row unchanged.
TEST(RowEdits, PatchSenderAddress) {
  // The continued send word ahead of the send word is not taken for it.
  const ExchangeRow row{0x41800003, 0x74600003, 0x7FE00001, 0x43A00000, 0, 0, 0, 0, 0};
  struct Case {
    ExchangeRow row;
    uint32_t address;
    std::optional<uint32_t> send_word;  // nothing: Address(address) and no change
  } cases[] = {
      {row, 0x50004, 0x7FE00001u | 0x14001u << 3},
      {row, 0xFFFFC, 0x7FE00001u | 0x3FFFFu << 3},
      {row, 0, 0x7FE00001u},
      {row, 0x50002, std::nullopt},
      {row, 0x100000, std::nullopt},
      {ExchangeRow{0x41800003, 0x40A00004, 0x43A00000}, 0x50000, std::nullopt},
  };
  for (const auto& c : cases) {
    ExchangeRow patched = c.row;
    auto done = patch_sender_address(patched, c.address);
    if (c.send_word) {
      ASSERT_TRUE(done.has_value()) << done.error();
      ExchangeRow expected_row = c.row;
      // In every passing case the patched word is row[2], since the send_off word at row[1] is
      // passed over.
      expected_row[2] = *c.send_word;
      EXPECT_EQ(patched, expected_row) << std::hex << c.address;
    } else {
      ASSERT_FALSE(done.has_value()) << std::hex << c.address;
      EXPECT_EQ(done.error(), ExchangeError::address(c.address));
      EXPECT_EQ(patched, c.row);
    }
  }
  // A patched address is replaced, not merged.
  ExchangeRow twice = row;
  ASSERT_TRUE(patch_sender_address(twice, 0xFFFFC).has_value());
  ASSERT_TRUE(patch_sender_address(twice, 0x50004).has_value());
  EXPECT_EQ(twice[2], 0x7FE00001u | 0x14001u << 3);
}

// Word-aligned addresses from 0x50000 to 0x57FFC are accepted, and (address − 0x50000) / 4 is
// written into the PIC word's low 13 bits, so 0x57FFC gives 0x1FFF. The 0x14000 marker is set and
// the delay field kept, so the advance stays 51. A row with no PIC word, such as a sender row, is
// refused.
TEST(RowEdits, PatchReceiverAddress) {
  // Bits 13 and 15 and the delay field survive; bits 14 and 16 are set.
  const uint32_t pic = delay_pic(50, 0, 0) | 0xA000u | 0x1FFFu;
  const ExchangeRow row{0x41800003, 0x641C0000, 0x64000640, pic, 0x40A00005, 0x43A00000, 0, 0, 0};
  struct Case {
    uint32_t address;
    std::optional<uint32_t> operand;  // bits 16..0 of the PIC word after the patch
  } cases[] = {
      {0x50000, 0x14000u | 0xA000u},
      {0x50004, 0x14001u | 0xA000u},
      {0x57FFC, 0x15FFFu | 0xA000u},
      {0x58000, std::nullopt},
      {0x4FFFC, std::nullopt},
      {0x50002, std::nullopt},
  };
  for (const auto& c : cases) {
    ExchangeRow patched = row;
    auto done = patch_receiver_address(patched, c.address);
    if (c.operand) {
      ASSERT_TRUE(done.has_value()) << done.error();
      EXPECT_EQ(patched[3] & 0x1FFFFu, *c.operand) << std::hex << c.address;
      EXPECT_EQ(patched[3] & ~0x1FFFFu, pic & ~0x1FFFFu);
      EXPECT_EQ(instruction_advance(patched[3]), 51u);
    } else {
      ASSERT_FALSE(done.has_value()) << std::hex << c.address;
      EXPECT_EQ(done.error(), ExchangeError::address(c.address));
      EXPECT_EQ(patched, row);
    }
  }
  ExchangeRow sender = c600().point_to_point(0, 1, 1).value().sender;
  EXPECT_EQ(patch_receiver_address(sender, 0x50000).error(), ExchangeError::address(0x50000));
}

// normalize_sender_instruction returns the send word's index and original value and clears its
// base field in place. 0x7FEA0001 holds base 0xA0000 >> 3 = 0x14000 and becomes 0x7FE00001. A row
// with no send word gives nullopt and is left unchanged.
TEST(RowEdits, NormalizeSenderInstruction) {
  std::vector<uint32_t> words{0x41800003, 0x40A0008B, 0x7FEA0001, 0x74600001, 0x43A00000};
  auto found = normalize_sender_instruction(words);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first, 2u);
  EXPECT_EQ(found->second, 0x7FEA0001u);
  EXPECT_EQ(words, (std::vector<uint32_t>{0x41800003, 0x40A0008B, 0x7FE00001, 0x74600001, 0x43A00000}));

  std::vector<uint32_t> receiver{0x41800003, 0x641C0000, 0x64000640, 0x61900000, 0x43A00000};
  const auto unchanged = receiver;
  EXPECT_FALSE(normalize_sender_instruction(receiver).has_value());
  EXPECT_EQ(receiver, unchanged);
}

// Only the two calls that succeed log; the duplicate-tile and repeated-receiver failures emit
// nothing, which leaves exactly two captured events.
TEST(RowEvents, DebugEventsAfterCompletePlansOnly) {
  log::ScopedCapture capture;
  ASSERT_TRUE(c600().point_to_point(3, 5, 7).has_value());
  ASSERT_TRUE(c600().multicast(1, std::vector<uint16_t>{3, 5}, 9, 12).has_value());
  ASSERT_FALSE(c600().point_to_point(3, 3, 7).has_value());
  ASSERT_FALSE(c600().multicast(1, std::vector<uint16_t>{3, 3}, 9, 12).has_value());

  auto p2p = capture.sink().with_message("assembled point-to-point exchange");
  ASSERT_EQ(p2p.size(), 1u);
  EXPECT_EQ(p2p[0]->level, log::Level::Debug);
  EXPECT_EQ(p2p[0]->target, "ipu_exchange");
  EXPECT_EQ(p2p[0]->value("sender_logical"), "3");
  EXPECT_EQ(p2p[0]->value("receiver_logical"), "5");
  EXPECT_EQ(p2p[0]->value("count"), "7");

  auto multi = capture.sink().with_message("assembled multicast exchange");
  ASSERT_EQ(multi.size(), 1u);
  EXPECT_EQ(multi[0]->value("sender_logical"), "1");
  EXPECT_EQ(multi[0]->value("receiver_logical"), "[3, 5]");
  EXPECT_EQ(multi[0]->value("count"), "9");
  EXPECT_EQ(multi[0]->value("schedule_offset"), "12");
  EXPECT_EQ(capture.events().size(), 2u);

  // Fields in their order, integers as integers and the receiver list in debug form.
  using Kind = log::Field::Kind;
  // Reduces an event to its field names and kinds, so the order and typing of fields are checked
  // apart from their rendered values.
  const auto shape = [](const log::CapturedEvent& event) {
    std::vector<std::pair<std::string_view, Kind>> fields;
    for (const log::Field& field : event.fields) fields.emplace_back(field.name, field.kind);
    return fields;
  };
  EXPECT_EQ(shape(*p2p[0]), (std::vector<std::pair<std::string_view, Kind>>{
                                {"sender_logical", Kind::Unsigned},
                                {"receiver_logical", Kind::Unsigned},
                                {"count", Kind::Unsigned}}));
  EXPECT_EQ(shape(*multi[0]), (std::vector<std::pair<std::string_view, Kind>>{
                                  {"sender_logical", Kind::Unsigned},
                                  {"receiver_logical", Kind::Debug},
                                  {"count", Kind::Unsigned},
                                  {"schedule_offset", Kind::Unsigned}}));
}

// With the capture filtered at Info, the Debug-level plan events are dropped, so even calls that
// succeed leave no event.
TEST(RowEvents, NothingReachesASinkThatFiltersDebugOut) {
  log::ScopedCapture capture{log::Filter(log::Level::Info)};
  ASSERT_TRUE(c600().point_to_point(3, 5, 7).has_value());
  ASSERT_TRUE(c600().multicast(1, std::vector<uint16_t>{3, 5}, 9, 12).has_value());
  EXPECT_TRUE(capture.events().empty());
}
