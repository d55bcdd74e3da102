/*
 * Tests the tile debug paths of Device against a simulated card. These paths are raw per-tile
 * debug register access, decoding of context state and exception status, and word, program counter
 * and worker status reads done by injecting instructions. Each test clears the card's trace, makes
 * one call and compares the recorded register reads and writes with an expected sequence built
 * from the offset constants and the inject helper. TileAccessTest adds SimulatedTiles on the same
 * card. It models context states, stop requests and instruction execution, and it records protocol
 * faults, so tests can also check that the host kept the protocol. Timing is measured on the
 * card's simulated clock, not real time.
 */
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_driver/debug.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver_testing/card_tiles.hpp"
#include "support/card.hpp"

namespace ipu_driver {
namespace {

using namespace std::chrono_literals;
using ipu_driver_test::CardTest;
using ipu_driver_test::SimulatedCard;
using ipu_driver_test::TraceEntry;
using ipu_driver_testing::SimulatedTiles;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// One register access as the card saw it: 'R' or 'W', offset, value.
struct Access {
  char kind;
  uint32_t offset;
  uint32_t value;
  // Defaulted equality lets whole vectors of accesses be compared in one expectation.
  friend bool operator==(const Access&, const Access&) = default;
  // Lets gtest print each mismatching access readably when a sequence comparison fails.
  friend std::ostream& operator<<(std::ostream& out, const Access& a) {
    // Switches back to decimal so later output on the same stream is not left in hex.
    return out << a.kind << " 0x" << std::hex << a.offset << " = 0x" << a.value << std::dec;
  }
};

// Keeps only reads and writes from the trace and drops every other entry kind, such as sleeps or
// opens, so expected sequences list register traffic alone.
std::vector<Access> accesses(const SimulatedCard& card) {
  std::vector<Access> out;
  for (const TraceEntry& entry : card.trace()) {
    if (entry.kind == TraceEntry::Kind::Read) out.push_back({'R', entry.offset, entry.value});
    if (entry.kind == TraceEntry::Kind::Write) out.push_back({'W', entry.offset, entry.value});
  }
  return out;
}

// True if any recorded write hit the offset, whatever value was written.
bool wrote(const SimulatedCard& card, uint32_t offset) {
  for (const auto& [written, value] : card.writes())
    if (written == offset) return true;
  return false;
}

// Tile 3's block: 0x30000 + 0x40 * 3.
constexpr uint32_t t3 = 0x300C0;
// Register N of tile 3 is at t3 + 4 * N. As the tests use them, r0 holds the context states, r1
// the stop mask, r6 takes resume bits, r7 the address then the data, r8 the instruction status, r9
// the command, r4 the context and r3 the instruction.
constexpr uint32_t r0 = t3, r1 = t3 + 4, r3 = t3 + 12, r4 = t3 + 16, r6 = t3 + 24, r7 = t3 + 28, r8 = t3 + 32,
                   r9 = t3 + 36;

// The three writes and the one status read of an injected instruction that finishes at once.
void inject(std::vector<Access>& out, uint32_t context, uint32_t instruction) {
  // The order matters: the simulated tiles fault on an instruction without the command (r9 = 6) or
  // with the context written before the command, as SimulatedTilesNoticeProtocolSlips shows.
  out.push_back({'W', r9, 6});
  out.push_back({'W', r4, context});
  out.push_back({'W', r3, instruction});
  // A status of 0 on the first poll means the instruction finished without error, so no further
  // polls appear.
  out.push_back({'R', r8, 0});
}

using TileDebugRegisterTest = CardTest;

// Offsets are 0x30000 + 0x40 * tile + 4 * register. Tile 5, register 8 gives 0x30000 + 0x140 +
// 0x20 = 0x30160. Tile 5119, register 15 gives 0x7FFC0 + 0x3C = 0x7FFFC, the last word of the
// window.
TEST_F(TileDebugRegisterTest, BlockOffsetsAndTheWindowLimit) {
  ASSERT_TRUE(device.write_tile_debug(5, 8, 0xAB));
  ASSERT_TRUE(device.write_tile_debug(5119, 15, 0xCD));
  EXPECT_EQ(card.writes(), (Writes{{0x30160, 0xAB}, {0x7FFFC, 0xCD}}));
  EXPECT_EQ(device.read_tile_debug(5, 8), 0xABu);

  struct Case {
    uint16_t tile;
    uint32_t debug_register;
    const char* error;
  };
  // Tile 5120 starts exactly at 0x80000, the window end. Tile 65535, register 15 gives 0x30000 +
  // 0x3FFFC0 + 0x3C = 0x42FFFC. Register 0x40000000 times 4 is 0x100000000, so the message shows
  // the offset is formed in 64 bits.
  const Case refused[] = {
      {5120, 0, "invalid device data: configuration offset 0x80000"},
      {65535, 15, "invalid device data: configuration offset 0x42fffc"},
      // A register number far past the block is refused, not wrapped back into the window.
      {0, 0x40000000, "invalid device data: configuration offset 0x100030000"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.error);
    card.clear_trace();
    auto read = device.read_tile_debug(c.tile, c.debug_register);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), c.error);
    auto written = device.write_tile_debug(c.tile, c.debug_register, 1);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().to_string(), c.error);
    // Each refusal happens before the card is touched, for reads and writes alike.
    EXPECT_EQ(card.register_accesses(), 0u);
  }
}

// State is (r0 >> 2 * context) & 3. For example, 0xC0 for context 3 is 0xC0 >> 6 = 3, 0x9 for
// context 1 is 0x9 >> 2 = 2, and 0x80000000 for context 15 is bit 31..30 = 2.
TEST_F(TileDebugRegisterTest, ContextStateIsTwoBitsPerContext) {
  struct Case {
    uint32_t states;
    uint32_t context;
    uint32_t expected;
  };
  const Case cases[] = {
      {0xC0, 3, 3}, {0xC0, 0, 0}, {0xC0, 2, 0}, {0xC0, 4, 0},
      {0x4, 1, 1},  {0x9, 0, 1},  {0x9, 1, 2},  {0x80000000, 15, 2}, {0x40000000, 15, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.states << " context " << c.context);
    card.set_cell(r0, c.states);
    EXPECT_EQ(device.tile_context_state(3, c.context), c.expected);
  }
  card.clear_trace();
  // Context 16 would need bits 32 and 33, which a 32-bit register lacks. It is refused without
  // reading r0.
  auto beyond = device.tile_context_state(3, 16);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().to_string(), "invalid device data: tile context 16 out of range");
  EXPECT_EQ(card.register_accesses(), 0u);
}

// The cause is (status >> 4) & 0xF. For 0x1F0 that is 0xF, so bit 8 is ignored. For 0xFFFFFF8F it
// is 8, so the low nibble and the upper bits are ignored.
TEST(TileExceptionTest, CauseIsBitsFourToSevenOfTheStatus) {
  struct Case {
    uint32_t status;
    TileException::Kind kind;
    const char* name;
  };
  const Case cases[] = {
      {0x90, TileException::Kind::InvalidOperand, "TEXCPT_INVALID_OP"},
      {0x1F0, TileException::Kind::InstructionBreak, "TEXCPT_IBRK"},
      {0xF, TileException::Kind::None, "TEXCPT_NONE"},
      {0xFFFFFF8F, TileException::Kind::InvalidMemoryAddress, "TEXCPT_INVALID_ADDR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TileException exception = TileException::from_status(c.status);
    EXPECT_EQ(exception.kind(), c.kind);
    EXPECT_EQ(exception.architecture_name(), c.name);
    EXPECT_EQ(exception.to_string(), c.name);
    std::ostringstream out;
    out << exception;
    EXPECT_EQ(out.str(), c.name);
  }
}

TEST(TileExceptionTest, EveryValueHasItsArchitectureName) {
  const char* names[16] = {
      "TEXCPT_NONE",       "TEXCPT_RBRK",        "TEXCPT_PBRK0",        "TEXCPT_PBRK1",
      "TEXCPT_BOS",        "TEXCPT_FP",          "TEXCPT_CONFLICT",     "TEXCPT_EXCONF",
      "TEXCPT_INVALID_ADDR", "TEXCPT_INVALID_OP", "TEXCPT_INVALID_PC",  "TEXCPT_DBRK",
      "TEXCPT_INVALID_INSTR", "TEXCPT_EXERR",     "TEXCPT_MEMERR",       "TEXCPT_IBRK",
  };
  const TileException::Kind kinds[16] = {
      TileException::Kind::None,
      TileException::Kind::RetirementBreak,
      TileException::Kind::PatchedBreak0,
      TileException::Kind::PatchedBreak1,
      TileException::Kind::BreakOnSync,
      TileException::Kind::FloatingPoint,
      TileException::Kind::MemoryConflict,
      TileException::Kind::InvalidExchangeConfiguration,
      TileException::Kind::InvalidMemoryAddress,
      TileException::Kind::InvalidOperand,
      TileException::Kind::InvalidProgramCounter,
      TileException::Kind::DataBreak,
      TileException::Kind::InvalidInstruction,
      TileException::Kind::ExchangeError,
      TileException::Kind::MemoryError,
      TileException::Kind::InstructionBreak,
  };
  for (uint32_t value = 0; value < 16; ++value) {
    SCOPED_TRACE(value);
    // The low bits are set to 0x3 in every status to show that they never change the decoded
    // value.
    const TileException exception = TileException::from_status(value << 4 | 0x3);
    EXPECT_EQ(exception.kind(), kinds[value]);
    EXPECT_EQ(exception.value(), value);
    EXPECT_EQ(exception.architecture_name(), names[value]);
  }
}

// Every TileAccessTest has its SimulatedTiles attached to the fixture's card, so tile register
// traffic goes through the tile model.
struct TileAccessTest : CardTest {
  SimulatedTiles tiles{card};
};

// Context 0 is running (state 1) and answers a stop on the second poll. Context 4's bit (0x10) is
// already in the stop mask from an earlier request.
TEST_F(TileAccessTest, WordReadThroughARunningSupervisorStopsReadsAndResumesIt) {
  tiles.set_context_state(3, 0, 1);
  tiles.stop_after(3, 0, 2);
  tiles.set_stop_mask(3, 0x10);
  tiles.stop_after(3, 4, std::nullopt);  // context 4 was asked to stop earlier and has not yet
  tiles.set_word(3, 0x4C100, 0xCAFEF00D);

  auto word = device.read_tile_word(3, 0x4C100);
  ASSERT_TRUE(word) << word.error();
  EXPECT_EQ(*word, 0xCAFEF00Du);

  // The sequence is: save the mask (0x10), see state 1, add context 0's bit (0x11), poll until
  // state 2, then write the address. After the injected instructions it reads the data, restores
  // the saved mask rather than clearing it, and resumes only context 0.
  std::vector<Access> expected = {
      {'R', r1, 0x10}, {'R', r0, 1},     {'W', r1, 0x11},     {'R', r0, 1},
      {'R', r0, 1},    {'R', r0, 2},     {'W', r7, 0x4C100},
  };
  inject(expected, 0, 0x41010070);
  inject(expected, 0, 0x01F01000);
  inject(expected, 0, 0x43008070);
  expected.push_back({'R', r7, 0xCAFEF00D});
  expected.push_back({'W', r1, 0x10});
  expected.push_back({'W', r6, 0x1});
  EXPECT_EQ(accesses(card), expected);
  // Context 0 ends running again and context 4's pending stop bit is preserved.
  EXPECT_EQ(tiles.context_state(3, 0), 1u);
  EXPECT_EQ(tiles.stop_mask(3), 0x10u);
  EXPECT_TRUE(tiles.faults().empty());
}

TEST_F(TileAccessTest, QuiescentContextsAreReadWithoutStopOrResume) {
  struct Case {
    uint32_t state;
    uint32_t context;
    bool inactive_read;  // through read_tile_word_from_inactive_context
  };
  // States 2 and 3 are stopped for any read. State 0 counts as quiescent only through the
  // inactive-context read.
  const Case cases[] = {{2, 0, false}, {3, 0, false}, {2, 5, true}, {3, 5, true}, {0, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " context " << c.context);
    tiles.set_context_state(3, c.context, c.state);
    // If the read asked for a stop here it would never be answered and the read would time out, so
    // success shows that no stop was requested.
    tiles.stop_after(3, c.context, std::nullopt);  // a stop request would never be answered
    tiles.set_word(3, 0xE7FFC, 0x5A5A0000 + c.state);
    card.clear_trace();
    auto word = c.inactive_read ? device.read_tile_word_from_inactive_context(3, c.context, 0xE7FFC)
                                : device.read_tile_word(3, 0xE7FFC);
    ASSERT_TRUE(word) << word.error();
    EXPECT_EQ(*word, 0x5A5A0000 + c.state);

    // The r0 value holds only this context's bits. For example, state 3 in context 5 reads 3 << 10
    // = 0xC00.
    std::vector<Access> expected = {{'R', r1, 0}, {'R', r0, c.state << (2 * c.context)}, {'W', r7, 0xE7FFC}};
    inject(expected, c.context, 0x41010070);
    inject(expected, c.context, 0x01F01000);
    inject(expected, c.context, 0x43008070);
    expected.push_back({'R', r7, 0x5A5A0000 + c.state});
    EXPECT_EQ(accesses(card), expected);
    // Resets the context so the next case's r0 shows only its own context's bits.
    tiles.set_context_state(3, c.context, 0);
  }
  EXPECT_TRUE(tiles.faults().empty());
}

TEST_F(TileAccessTest, InactiveWorkerIsReadAsIsButItsProgramCounterNeedsAStopThatTimesOut) {
  tiles.set_context_state(3, 2, 0);
  tiles.stop_after(3, 2, std::nullopt);
  tiles.set_word(3, 0x4C000, 7);
  // An inactive context (state 0) is read through the inactive-context path without touching the
  // stop mask.
  EXPECT_EQ(device.read_tile_word_from_inactive_context(3, 2, 0x4C000), 7u);
  EXPECT_FALSE(wrote(card, r1));
  const std::size_t injected = tiles.injected().size();

  card.clear_trace();
  const auto start = card.now();
  auto pc = device.read_tile_program_counter(3, 2);
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().kind(), DriverError::Kind::Timeout);
  EXPECT_EQ(pc.error().to_string(), "device timeout: stopping tile context");
  // The stop poll is given up after 100 ms of simulated time, with less than 1 ms of overshoot.
  EXPECT_GE(card.now() - start, 100ms);
  EXPECT_LT(card.now() - start, 101ms);
  // The stop request stays set, nothing is resumed and no instruction was injected.
  EXPECT_EQ(card.writes(), (Writes{{r1, 0x4}}));
  EXPECT_EQ(tiles.stop_mask(3), 0x4u);
  EXPECT_TRUE(tiles.resumed().empty());
  EXPECT_EQ(tiles.injected().size(), injected);
}

// Only the inactive-context word read takes state 0 as quiescent; every other read asks an inactive
// context to stop first, and resumes it afterwards.
TEST_F(TileAccessTest, InactiveContextsAreStoppedUnlessTheReadAllowsIt) {
  struct Case {
    const char* name;
    uint32_t context;
    std::function<std::expected<uint32_t, DriverError>()> read;
    bool stop_requested;
  };
  const Case cases[] = {
      {"supervisor word", 0, [&] { return device.read_tile_word(3, 0x4C000); }, true},
      {"program counter", 2, [&] { return device.read_tile_program_counter(3, 2); }, true},
      {"worker status", 2, [&] { return device.read_tile_worker_status(3, 2); }, true},
      {"inactive worker word", 2, [&] { return device.read_tile_word_from_inactive_context(3, 2, 0x4C000); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tiles.set_context_state(3, c.context, 0);
    card.clear_trace();
    auto result = c.read();
    ASSERT_TRUE(result) << result.error();
    const Writes writes = card.writes();
    // A stop request shows as the first write setting r1 to this context's bit alone, since the
    // mask starts empty in each case.
    const bool stop_requested = !writes.empty() && writes.front() == std::pair(r1, uint32_t{1} << c.context);
    EXPECT_EQ(stop_requested, c.stop_requested);
    // The resume write to r6 appears exactly when a stop was requested.
    EXPECT_EQ(wrote(card, r6), c.stop_requested);
    EXPECT_EQ(tiles.context_state(3, c.context), 0u);
  }
  EXPECT_TRUE(tiles.faults().empty()) << tiles.faults().front();
}

TEST_F(TileAccessTest, StopPollGivesUpAtTheDeadline) {
  // Each access moves the clock 50 ms: the second poll after the request lands on the deadline.
  card.set_access_step(50ms);
  struct Case {
    uint32_t polls_before_stop;
    bool stops;
  };
  for (Case c : {Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(c.polls_before_stop);
    tiles.set_context_state(3, 0, 1);
    // Clears the stop bit, because a timed-out stop leaves its request set.
    tiles.set_stop_mask(3, 0);
    tiles.stop_after(3, 0, c.polls_before_stop);
    auto word = device.read_tile_word(3, 0x4C000);
    EXPECT_EQ(word.has_value(), c.stops);
    if (!c.stops) {
      EXPECT_EQ(word.error().to_string(), "device timeout: stopping tile context");
    }
    // Resets the context so the next case starts from running again.
    tiles.set_context_state(3, 0, 1);
  }
}

// A stop request is answered by either stopped state; the trap state 3 counts as stopped too.
TEST_F(TileAccessTest, AStopRequestEndsInStateTwoOrThree) {
  for (uint32_t stopped : {2u, 3u}) {
    SCOPED_TRACE(stopped);
    tiles.set_context_state(3, 0, 1);
    // The fourth argument is the state the context lands in once it answers the stop.
    tiles.stop_after(3, 0, 1, stopped);
    tiles.set_word(3, 0x4C040, 0x600D0000 + stopped);
    card.clear_trace();
    auto word = device.read_tile_word(3, 0x4C040);
    ASSERT_TRUE(word) << word.error();
    EXPECT_EQ(*word, 0x600D0000 + stopped);
    const std::vector<Access> seen = accesses(card);
    // The stop mask read is 0, the request sets bit 0 and the second poll sees the stopped state.
    // Either stopped state leads on to the address write.
    const std::vector<Access> head = {{'R', r1, 0}, {'R', r0, 1}, {'W', r1, 0x1}, {'R', r0, 1}, {'R', r0, stopped}, {'W', r7, 0x4C040}};
    ASSERT_GE(seen.size(), head.size());
    EXPECT_EQ(std::vector<Access>(seen.begin(), seen.begin() + head.size()), head);
    // The access ends by restoring the mask to 0, then resuming context 0.
    EXPECT_EQ(std::vector<Access>(seen.end() - 2, seen.end()), (std::vector<Access>{{'W', r1, 0}, {'W', r6, 0x1}}));
  }
  EXPECT_TRUE(tiles.faults().empty()) << tiles.faults().front();
}

// The stop bit for context 2 is already set, so the host did not make this request and must not
// undo it.
TEST_F(TileAccessTest, AContextAlreadyAskedToStopIsNotResumed) {
  tiles.set_context_state(3, 2, 1);
  tiles.set_stop_mask(3, 0x4);
  tiles.set_program_counter(3, 2, 0x4C7A0);
  auto pc = device.read_tile_program_counter(3, 2);
  ASSERT_TRUE(pc) << pc.error();
  EXPECT_EQ(*pc, 0x4C7A0u);
  // The mask write still ORs in the bit (0x4 stays 0x4). The mask is restored to 0x4 at the end
  // and no r6 resume is written. The program counter read needs no address write and injects two
  // instructions.
  EXPECT_EQ(card.writes(), (Writes{{r1, 0x4}, {r9, 6}, {r4, 2}, {r3, 0x41000000}, {r9, 6}, {r4, 2},
                                   {r3, 0x43008070}, {r1, 0x4}}));
  // The context stays in stopped state 2 because nothing resumed it.
  EXPECT_EQ(tiles.context_state(3, 2), 2u);
}

TEST_F(TileAccessTest, ProgramCounterAndWorkerStatusInjectTheirWords) {
  tiles.set_context_state(3, 4, 1);
  tiles.set_program_counter(3, 4, 0x4D010);
  tiles.set_worker_status(3, 4, 0x95);
  EXPECT_EQ(device.read_tile_program_counter(3, 4), 0x4D010u);
  EXPECT_EQ(device.read_tile_worker_status(3, 4), 0x95u);
  using Injected = SimulatedTiles::Injected;
  // The program counter and the worker status each inject a different first instruction, followed
  // by the same second instruction.
  EXPECT_EQ(tiles.injected(), (std::vector<Injected>{{3, 4, 0x41000000}, {3, 4, 0x43008070},
                                                      {3, 4, 0x41000001}, {3, 4, 0x43008070}}));
  // Both were read with the worker stopped, and each time it was resumed.
  EXPECT_EQ(tiles.resumed(), (std::vector<std::pair<uint16_t, uint32_t>>{{3, 4}, {3, 4}}));
  EXPECT_EQ(tiles.context_state(3, 4), 1u);
  EXPECT_TRUE(tiles.faults().empty());
}

TEST_F(TileAccessTest, RefusalsComeBeforeAnyRegisterAccess) {
  struct Case {
    const char* name;
    std::function<std::expected<uint32_t, DriverError>()> call;
    const char* error;
  };
  // The valid tile memory window is 0x4C000 up to but not including 0xE8000, on 4-byte alignment.
  // A context-0 inactive read reports the context error even with a bad address, so the context is
  // checked first.
  const Case cases[] = {
      {"below the window", [&] { return device.read_tile_word(3, 0x4BFFC); },
       "invalid device data: invalid tile memory address 0x4bffc"},
      {"window end", [&] { return device.read_tile_word(3, 0xE8000); },
       "invalid device data: invalid tile memory address 0xe8000"},
      {"unaligned", [&] { return device.read_tile_word(3, 0x4C002); },
       "invalid device data: invalid tile memory address 0x4c002"},
      {"unaligned inactive", [&] { return device.read_tile_word_from_inactive_context(3, 1, 0xE7FFE); },
       "invalid device data: invalid tile memory address 0xe7ffe"},
      {"inactive through context 0", [&] { return device.read_tile_word_from_inactive_context(3, 0, 0x4C000); },
       "invalid device data: inactive SRAM diagnostic requires a worker context"},
      {"inactive through context 0, bad address",
       [&] { return device.read_tile_word_from_inactive_context(3, 0, 0x4C002); },
       "invalid device data: inactive SRAM diagnostic requires a worker context"},
      {"worker status of context 0", [&] { return device.read_tile_worker_status(3, 0); },
       "invalid device data: worker status requires a worker context"},
      {"context 16", [&] { return device.read_tile_program_counter(3, 16); },
       "invalid device data: tile context 16 out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    card.clear_trace();
    auto result = c.call();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), DriverError::Kind::Invalid);
    EXPECT_EQ(result.error().to_string(), c.error);
    EXPECT_EQ(card.register_accesses(), 0u);
  }
  // The lowest valid address is accepted.
  EXPECT_TRUE(device.read_tile_word(3, 0x4C000).has_value());
  // State 2 lets this read go ahead without a stop request, checking the highest valid word
  // 0xE7FFC.
  tiles.set_context_state(3, 0, 2);
  EXPECT_TRUE(device.read_tile_word(3, 0xE7FFC).has_value());
}

TEST_F(TileAccessTest, InjectedInstructionOutcomes) {
  // Stopped context 0 means execute_tile_instruction is tested without any stop or resume traffic.
  tiles.set_context_state(3, 0, 2);
  struct Case {
    // busy_reads is the number of status polls that report busy before the instruction finishes.
    std::optional<uint32_t> busy_reads;  // nothing: busy for ever
    std::optional<uint32_t> final_status;
    const char* error;  // null: success
    std::size_t status_reads;
    uint32_t busy_status = 0x8;  // what the status reads while busy
  };
  const Case cases[] = {
      {0, 0x10, nullptr, 1},  // neither busy nor an error code
      {3, std::nullopt, nullptr, 4},
      {0, 0x5, "invalid device data: TDI instruction failed with status 0x5", 1},
      {2, 0xA5, "invalid device data: TDI instruction failed with status 0xa5", 3},
      // While the busy bit is set the error bits mean nothing yet.
      {2, std::nullopt, nullptr, 3, 0xD},
      {std::nullopt, std::nullopt, "device timeout: TDI instruction", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error ? c.error : "success");
    tiles.tdi_busy_for(3, c.busy_reads, c.busy_status);
    tiles.tdi_final_status(3, c.final_status);
    card.clear_trace();
    const auto start = card.now();
    auto result = device.execute_tile_instruction(3, 0, 0x41000000);
    // The same three writes occur whatever the outcome: no retry, cancel or extra write follows a
    // failure or a timeout.
    EXPECT_EQ(card.writes(), (Writes{{r9, 6}, {r4, 0}, {r3, 0x41000000}}));
    if (!c.error) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), c.error);
    }
    std::size_t status_reads = 0;
    // Counts the polls of the status register r8 only.
    for (const Access& a : accesses(card)) status_reads += a.kind == 'R' && a.offset == r8;
    if (c.busy_reads) {
      EXPECT_EQ(status_reads, c.status_reads);
    } else {
      // Spins without sleeping until 100 ms have passed.
      EXPECT_GE(card.now() - start, 100ms);
      EXPECT_LT(card.now() - start, 101ms);
      for (const TraceEntry& entry : card.trace()) EXPECT_NE(entry.kind, TraceEntry::Kind::Sleep);
    }
  }
}

TEST_F(TileAccessTest, InstructionPollGivesUpAtTheDeadline) {
  tiles.set_context_state(3, 0, 2);
  // Each access moves the clock 50 ms. One busy poll finishes in time, while two busy polls reach
  // the 100 ms deadline and time out.
  card.set_access_step(50ms);
  tiles.tdi_busy_for(3, 1);
  EXPECT_TRUE(device.execute_tile_instruction(3, 0, 0x41000000));
  tiles.tdi_busy_for(3, 2);
  auto late = device.execute_tile_instruction(3, 0, 0x41000000);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "device timeout: TDI instruction");
}

// The simulated tiles hold the host to the TDI protocol, so that a slip in it shows as a fault.
TEST_F(TileAccessTest, SimulatedTilesNoticeProtocolSlips) {
  tiles.set_context_state(3, 0, 2);
  struct Case {
    const char* name;
    Writes writes;  // debug registers of tile 3, in order
    const char* fault;
  };
  const Case cases[] = {
      {"no context", {{9, 6}, {3, 0x41000000}},
       "tile 3: instruction 0x41000000 without its context after the TDI command"},
      {"context before the command", {{4, 0}, {9, 6}, {3, 0x41000000}},
       "tile 3: instruction 0x41000000 without its context after the TDI command"},
      {"no command", {{4, 0}, {3, 0x41000000}}, "tile 3: instruction 0x41000000 without the TDI command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = tiles.faults().size();
    // The raw debug register writes go around the driver's injection helper, so the slip reaches
    // the tile model as given.
    for (const auto& [r, value] : c.writes) ASSERT_TRUE(device.write_tile_debug(3, r, value));
    ASSERT_EQ(tiles.faults().size(), before + 1);
    EXPECT_EQ(tiles.faults().back(), c.fault);
    // The tile model reports a faulted instruction as finished with error code 1.
    EXPECT_EQ(device.read_tile_debug(3, 8), 0x1u);  // the instruction ends with an error code
  }

  // A second instruction before the first has finished.
  tiles.tdi_busy_for(3, 2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(device.write_tile_debug(3, 9, 6));
    ASSERT_TRUE(device.write_tile_debug(3, 4, 0));
    ASSERT_TRUE(device.write_tile_debug(3, 3, 0x43008070));
  }
  EXPECT_EQ(tiles.faults().back(), "tile 3: instruction 0x43008070 while the previous one is busy");

  // A resume while the stop request is still set.
  tiles.set_stop_mask(3, 0x5);
  ASSERT_TRUE(device.write_tile_debug(3, 6, 0x4));
  EXPECT_EQ(tiles.faults().back(), "tile 3: context 2 resumed while its stop request is set");
  // The total is five faults: three from the cases, one busy overlap and one early resume.
  EXPECT_EQ(tiles.faults().size(), 5u);
}

TEST_F(TileAccessTest, AFailedAccessStillRestoresTheContext) {
  // Context 1 is running and context 8's stop bit (0x100) is set. The first injected instruction
  // fails with status 0x5.
  tiles.set_context_state(3, 1, 1);
  tiles.set_stop_mask(3, 0x100);
  tiles.tdi_final_status(3, 0x5);
  auto word = device.read_tile_word_from_inactive_context(3, 1, 0x4C000);
  ASSERT_FALSE(word);
  // The instruction's error is the one returned, even though clean-up writes follow it.
  EXPECT_EQ(word.error().to_string(), "invalid device data: TDI instruction failed with status 0x5");
  // Only the first instruction ran; then the mask went back and the worker was resumed.
  EXPECT_EQ(tiles.injected().size(), 1u);
  const Writes writes = card.writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[writes.size() - 2], std::pair(r1, 0x100u));
  EXPECT_EQ(writes.back(), std::pair(r6, 0x2u));
  EXPECT_EQ(tiles.context_state(3, 1), 1u);
}

// The three instructions succeed but the resume write to r6 fails. The read's word is then
// discarded and the resume's I/O error is returned.
TEST_F(TileAccessTest, AFailedRestoreReplacesTheResult) {
  tiles.set_context_state(3, 0, 1);
  tiles.set_word(3, 0x4C000, 1);
  card.fail_register(r6, EIO);
  auto word = device.read_tile_word(3, 0x4C000);
  ASSERT_FALSE(word);
  EXPECT_EQ(word.error().to_string(), "configuration register access: Input/output error (os error 5)");
  EXPECT_EQ(tiles.injected().size(), 3u);
}

}  // namespace
}  // namespace ipu_driver
