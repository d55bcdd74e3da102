/*
 * Checks plan_exchange_compute_runs, which scans a lowered tile program for runs of two or more
 * exchange-then-compute pairs whose compute calls match. For each run it lays a table of
 * per-exchange plan words at word-aligned addresses, starting from a cursor. The tests build step
 * lists with the support helpers and pass one plan address per exchange step. They compare the
 * start and length of each run, the full run records, or the exact error text. same_compute_abi,
 * the comparison that decides whether pairs match, is tested on its own at the end.
 */
#include "static_codegen/runs.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/lowered_steps.hpp"

using namespace ipu_runtime;
using namespace ipu_runtime::testing;
using ipu_compiler::LoweredTileStep;

namespace {

// Plan addresses 0x58000, 0x58010, ... one per exchange step.
std::vector<uint32_t> addresses_for(const ipu_compiler::LoweredTileProgram& p) {
  std::vector<uint32_t> out;
  for (const auto& step : p.steps)
    if (step.as_exchange()) out.push_back(0x58000 + 0x10 * static_cast<uint32_t>(out.size()));
  return out;
}

// Keeps only a run's start step and iteration count, so cases can ignore table addresses and
// entries.
struct RunShape {
  std::size_t start;
  std::size_t iterations;
  friend bool operator==(const RunShape&, const RunShape&) = default;
};

// Projects each run onto its RunShape, keeping the runs' order.
std::vector<RunShape> shapes(const ExchangeComputeRuns& runs) {
  std::vector<RunShape> out;
  for (const auto& run : runs.runs) out.push_back({run.start_step, run.iterations});
  return out;
}

// Same operation and inputs as with_argument but another output address, so a pair using it cannot
// join a run of default compute steps.
const CommandSpec other_output{"gemm", 0xA4000, {0xA1000, 0xA2000}, {}};
// Carries the scalar argument 7; the cases show that pairs whose commands take a scalar argument
// form no run, even when every pair matches.
const CommandSpec with_argument{"gemm", 0xA0000, {0xA1000, 0xA2000}, {7}};

}  // namespace

// Each expected entry is {start step, pairs}. Traced for "a run, a lone pair, a run": steps 0–3
// give {0, 2}; the pair at 4–5 writes elsewhere and idle step 6 cuts it off; steps 7–12 give {7,
// 3}. A compute step must directly follow its exchange, and one or three inputs also block a run.
// A run can start after steps that fit no run, such as a leading compute or a pair with arguments.
TEST(ExchangeComputeRuns, WhichStepListsFormRuns) {
  struct Case {
    std::string name;
    std::vector<LoweredTileStep> steps;
    std::vector<RunShape> expected;
  };
  const std::vector<Case> cases = {
      {"two pairs", {active_exchange(0), compute_step(1), active_exchange(2), compute_step(3)}, {{0, 2}}},
      {"two pairs then idle",
       {active_exchange(0), compute_step(1), active_exchange(2), compute_step(3), idle_step(4)},
       {{0, 2}}},
      {"three steps", {active_exchange(0), compute_step(1), active_exchange(2)}, {}},
      {"second pair writes elsewhere",
       {active_exchange(0), compute_step(1), active_exchange(2), compute_step(3, other_output)},
       {}},
      {"third pair writes elsewhere",
       {active_exchange(0), compute_step(1), active_exchange(2), compute_step(3), active_exchange(4),
        compute_step(5, other_output)},
       {{0, 2}}},
      {"first command has a scalar argument",
       {active_exchange(0), compute_step(1, with_argument), active_exchange(2), compute_step(3, with_argument),
        active_exchange(4), compute_step(5, with_argument)},
       {}},
      {"one input",
       {active_exchange(0), compute_step(1, {"gemm", 0xA0000, {0xA1000}, {}}), active_exchange(2),
        compute_step(3, {"gemm", 0xA0000, {0xA1000}, {}})},
       {}},
      {"three inputs",
       {active_exchange(0), compute_step(1, {"gemm", 0xA0000, {1, 2, 3}, {}}), active_exchange(2),
        compute_step(3, {"gemm", 0xA0000, {1, 2, 3}, {}})},
       {}},
      {"starts after a pair that cannot",
       {active_exchange(0), compute_step(1, with_argument), active_exchange(2), compute_step(3), active_exchange(4),
        compute_step(5)},
       {{2, 2}}},
      {"starts after a leading compute",
       {compute_step(0), active_exchange(1), compute_step(2), active_exchange(3), compute_step(4)},
       {{1, 2}}},
      {"idle step breaks the pattern",
       {active_exchange(0), compute_step(1), active_exchange(2), idle_step(3), active_exchange(4), compute_step(5)},
       {}},
      {"two exchanges in a row",
       {active_exchange(0), active_exchange(0), compute_step(1), active_exchange(2), compute_step(3)},
       {{1, 2}}},
      {"a compute step where the next exchange should be",
       {active_exchange(0), compute_step(1), compute_step(1), compute_step(1)},
       {}},
      {"another operation",
       {active_exchange(0), compute_step(1), active_exchange(2), compute_step(3, {"gelu", 0xA0000, {0xA1000, 0xA2000}, {}})},
       {}},
      {"a run, a lone pair, a run",
       {active_exchange(0), compute_step(1), active_exchange(2), compute_step(3), active_exchange(4),
        compute_step(5, other_output), idle_step(6), active_exchange(7), compute_step(8), active_exchange(9),
        compute_step(10), active_exchange(11), compute_step(12)},
       {{0, 2}, {7, 3}}},
  };
  for (const auto& c : cases) {
    const auto p = program(c.steps);
    // Cursor 0x58100 is already word aligned, so only the step pattern decides the result.
    const auto runs = plan_exchange_compute_runs(p, addresses_for(p), 0x58100, true);
    ASSERT_TRUE(runs.has_value()) << c.name << ": " << runs.error();
    EXPECT_EQ(shapes(*runs), c.expected) << c.name;
  }
}

// Cursor 0x5A001 rounds up to 0x5A004. The first table's 3 entries take 12 bytes, to 0x5A010,
// where the second table's 2 entries start, leaving the cursor at 0x5A018. Every exchange here is
// active, so each entry is its plan address with bit 0 set. The change of output at step 7 makes
// steps 6–9 a separate run.
TEST(ExchangeComputeRuns, TablesAreAlignedAndPlacedOneAfterAnother) {
  // A run of three pairs, then a run of two pairs on another output.
  const auto p = program({active_exchange(0), compute_step(1), active_exchange(2), compute_step(3),
                          active_exchange(4), compute_step(5), active_exchange(6), compute_step(7, other_output),
                          active_exchange(8), compute_step(9, other_output)});
  const std::vector<uint32_t> plans = {0x58000, 0x58010, 0x58020, 0x58030, 0x58040};
  const auto runs = plan_exchange_compute_runs(p, plans, 0x5A001, true);
  ASSERT_TRUE(runs.has_value()) << runs.error();
  ASSERT_EQ(runs->runs.size(), 2u);
  EXPECT_EQ(runs->runs[0], (ExchangeComputeRun{0, 3, 0x5A004, {0x58001, 0x58011, 0x58021}}));
  EXPECT_EQ(runs->runs[1], (ExchangeComputeRun{6, 2, 0x5A010, {0x58031, 0x58041}}));
  EXPECT_EQ(runs->cursor, 0x5A018u);
}

// Steps 1–6 form one run of three pairs with an inactive, an active and an empty-row exchange, so
// an inactive exchange does not end a run. Plan addresses may repeat, as 0x58040 does. The
// three-entry table sits at the aligned cursor 0x58090 and ends at 0x5809C.
TEST(ExchangeComputeRuns, EntriesMarkWhetherTheTileTakesPart) {
  // The first exchange (outside any run) takes a plan address, so the run's addresses are the
  // second and third.
  const auto p = program({inactive_exchange(0), inactive_exchange(1), compute_step(2), active_exchange(3),
                          compute_step(4), exchange_step(5, {}), compute_step(6)});
  const std::vector<uint32_t> plans = {0x58000, 0x58040, 0x58040, 0x58080};
  const auto runs = plan_exchange_compute_runs(p, plans, 0x58090, true);
  ASSERT_TRUE(runs.has_value()) << runs.error();
  ASSERT_EQ(runs->runs.size(), 1u);
  // Inactive: the address alone; active: bit 0 set; an empty row counts as active.
  EXPECT_EQ(runs->runs[0].table_entries, (std::vector<uint32_t>{0x58040, 0x58041, 0x58081}));
  EXPECT_EQ(runs->runs[0].start_step, 1u);
  EXPECT_EQ(runs->runs[0].table_address, 0x58090u);
  EXPECT_EQ(runs->cursor, 0x5809Cu);
}

TEST(ExchangeComputeRuns, DisabledGivesNothingWhateverTheSteps) {
  const auto p = program({active_exchange(0), compute_step(1), active_exchange(2), compute_step(3)});
  // Even more addresses than exchange steps are not looked at.
  const std::vector<uint32_t> plans = {0x58000, 0x58010, 0x58020};
  // With the last argument false the cursor comes back as given, even unaligned, and the plan
  // count that the enabled path refuses is not checked.
  const auto runs = plan_exchange_compute_runs(p, plans, 0x5A001, false);
  ASSERT_TRUE(runs.has_value()) << runs.error();
  EXPECT_TRUE(runs->runs.empty());
  EXPECT_EQ(runs->cursor, 0x5A001u);
}

TEST(ExchangeComputeRuns, NoRunLeavesTheCursorUnrounded) {
  const auto p = program({active_exchange(0), compute_step(1), idle_step(2)});
  // No table is placed, so 0x58005 is not rounded up to 0x58008.
  const auto runs = plan_exchange_compute_runs(p, addresses_for(p), 0x58005, true);
  ASSERT_TRUE(runs.has_value()) << runs.error();
  EXPECT_TRUE(runs->runs.empty());
  EXPECT_EQ(runs->cursor, 0x58005u);
}

TEST(ExchangeComputeRuns, Refusals) {
  const auto pairs = program({active_exchange(0), compute_step(1), active_exchange(2), compute_step(3)});
  struct Case {
    std::string name;
    std::vector<uint32_t> plans;
    uint32_t cursor;
    std::string message;
  };
  // 0x58012 and 0x58002 are both refused: any address that is not a multiple of 4 fails, not only
  // one with bit 0 set, which keeps bit 0 free for the activity mark. For the table end,
  // 0xFFFFFFF8 is aligned and two 4-byte entries reach 2^32, which counts as overflow.
  const std::vector<Case> cases = {
      {"more addresses than exchanges", {0x58000, 0x58010, 0x58020}, 0x58100,
       "unused exchange plan while finding compact compute runs"},
      {"an exchange of the run without address", {0x58000}, 0x58100,
       "compact compute run exchange has no plan address"},
      {"unaligned plan address", {0x58000, 0x58012}, 0x58100, "exchange plan address is not word aligned"},
      {"plan address 2 modulo 4 with bit 0 clear", {0x58002, 0x58010}, 0x58100,
       "exchange plan address is not word aligned"},
      {"table end past 32 bits", {0x58000, 0x58010}, 0xFFFFFFF8, "compact exchange/compute run table address overflow"},
      // Rounding the cursor up would wrap to 0.
      {"cursor rounds past 32 bits", {0x58000, 0x58010}, 0xFFFFFFFE,
       "compact exchange/compute run table address overflow"},
  };
  for (const auto& c : cases) {
    // pairs needs exactly two plan addresses, so the first two cases give one too many and one too
    // few.
    const auto runs = plan_exchange_compute_runs(pairs, c.plans, c.cursor, true);
    ASSERT_FALSE(runs.has_value()) << c.name;
    EXPECT_EQ(runs.error(), Error::message(c.message)) << c.name;
  }
  // The last possible table fits exactly.
  const auto last = plan_exchange_compute_runs(pairs, std::vector<uint32_t>{0x58000, 0x58010}, 0xFFFFFFF1, true);
  ASSERT_TRUE(last.has_value()) << last.error();
  // 0xFFFFFFF1 rounds up to 0xFFFFFFF4, and two entries end at 0xFFFFFFFC, below 2^32.
  EXPECT_EQ(last->runs[0].table_address, 0xFFFFFFF4u);
  EXPECT_EQ(last->cursor, 0xFFFFFFFCu);
}

// Every case is checked in both argument orders, so the comparison must give the same answer
// either way; swapped inputs compare unequal, so input order matters.
TEST(ExchangeComputeRuns, SameComputeAbi) {
  const auto base = compute_step(1);
  const auto& reference = *base.as_compute()->command;
  struct Case {
    std::string name;
    CommandSpec spec;
    bool same;
  };
  const std::vector<Case> cases = {
      {"equal", {}, true},
      {"operation", {"gelu", 0xA0000, {0xA1000, 0xA2000}, {}}, false},
      {"output address", {"gemm", 0xA0004, {0xA1000, 0xA2000}, {}}, false},
      {"input addresses", {"gemm", 0xA0000, {0xA2000, 0xA1000}, {}}, false},
      {"input count", {"gemm", 0xA0000, {0xA1000, 0xA2000, 0xA3000}, {}}, false},
      {"arguments", {"gemm", 0xA0000, {0xA1000, 0xA2000}, {1}}, false},
  };
  for (const auto& c : cases) {
    const auto other = compute_step(9, c.spec);  // another phase and operation id do not matter
    EXPECT_EQ(same_compute_abi(reference, *other.as_compute()->command), c.same) << c.name;
    EXPECT_EQ(same_compute_abi(*other.as_compute()->command, reference), c.same) << c.name;
  }
}
