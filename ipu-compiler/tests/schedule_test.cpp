/*
 * Exercises the allocation lookups, the u32 alignment helper, compile-error formatting,
 * allocation-kind equality, the sorted key-value metadata on kernel commands, and deep copying of
 * a whole schedule. Allocations are built with the home and staging helpers. Each AllocationIndex
 * test builds the index over a local vector that outlives it, since the index hands back pointers
 * into that vector. The lookup tests settle three rules together: list order decides between
 * matches, a staged copy answers only inside its lifetime, and a home answers at any phase.
 */
#include <ipu_compiler/schedule.hpp>
#include <ipu_compiler_testing/allocations.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ipu_compiler {
namespace {

using ipu_compiler_testing::home;
using ipu_compiler_testing::staging;

// Allocations 1, 3 and 4 match tensor 7 on tile 3, whatever their kind or lifetime; allocation 0
// is on tile 1 and allocation 2 is tensor 8.
TEST(AllocationIndex, AtListsOnlyTheExactPairInListOrder) {
  const std::vector<Allocation> allocations = {
      home({.tensor = 7, .tile = 1, .address = 0xA0000}),
      staging({.tensor = 7, .tile = 3, .address = 0x50000, .live_from = 2, .live_until = 3}, 2),
      home({.tensor = 8, .tile = 3, .address = 0xA1000}),
      home({.tensor = 7, .tile = 3, .address = 0xA2000}),
      staging({.tensor = 7, .tile = 3, .address = 0x51000, .live_from = 4, .live_until = 5}, 4),
  };
  const AllocationIndex index(allocations);
  const auto found = index.at(TensorId{7}, 3);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], &allocations[1]);
  EXPECT_EQ(found[1], &allocations[3]);
  EXPECT_EQ(found[2], &allocations[4]);
  // A pair with no allocation gives an empty result, not an error.
  EXPECT_TRUE(index.at(TensorId{7}, 2).empty());
  EXPECT_TRUE(index.at(TensorId{9}, 3).empty());
}

// Whatever the tensor numbering, a pair's allocations are exactly those of a scan of the list, in
// list order; tensors and tiles are interleaved and out of order in the list.
TEST(AllocationIndex, AtMatchesAScanForDenseAndSparseTensorNumbers) {
  struct Numbering {
    const char* name;
    std::vector<uint64_t> tensors;  // the tensor numbers used, in place of 0, 1, 2
  };
  // The sparse numbering uses values near the top of the 64-bit range, including the lifetime
  // constant live_forever as a tensor number.
  const std::vector<Numbering> numberings = {
      {"dense from 0", {0, 1, 2}},
      {"dense from 1000", {1002, 1000, 1001}},
      {"sparse", {uint64_t{1} << 60, 5, live_forever}},
  };
  for (const Numbering& n : numberings) {
    SCOPED_TRACE(n.name);
    const auto t = n.tensors;
    // Tensor t[1] has two homes on tile 4, and tile 65535 is the largest uint16_t tile.
    const std::vector<Allocation> allocations = {
        home({.tensor = t[1], .tile = 4, .address = 0xA0000}),
        staging({.tensor = t[0], .tile = 2, .address = 0x50000, .live_from = 1, .live_until = 2}, 1),
        home({.tensor = t[1], .tile = 0, .address = 0xA1000}),
        staging({.tensor = t[1], .tile = 4, .address = 0x51000, .live_from = 3, .live_until = 4}, 3),
        home({.tensor = t[2], .tile = 1, .address = 0xA2000}),
        home({.tensor = t[0], .tile = 2, .address = 0xA3000}),
        staging({.tensor = t[1], .tile = 0, .address = 0x52000, .live_from = 5, .live_until = 6}, 5),
        home({.tensor = t[1], .tile = 4, .address = 0xA4000}),
        home({.tensor = t[0], .tile = 65535, .address = 0xA5000}),
    };
    const AllocationIndex index(allocations);
    // Extra probes sit next to or on the numbers the numberings use. Each probe's expectation
    // comes from a plain scan, so both matches and misses are checked.
    std::vector<uint64_t> probes = t;
    for (const uint64_t extra : {uint64_t{3}, uint64_t{999}, uint64_t{1003}, (uint64_t{1} << 60) + 1,
                                 live_forever - 1, live_forever})
      probes.push_back(extra);
    for (const uint64_t tensor : probes) {
      for (const uint16_t tile : {uint16_t{0}, uint16_t{1}, uint16_t{2}, uint16_t{3}, uint16_t{4}, uint16_t{65535}}) {
        std::vector<const Allocation*> expected;
        for (const Allocation& a : allocations)
          if (a.tensor.value == tensor && a.tile == tile) expected.push_back(&a);
        const auto found = index.at(TensorId{tensor}, tile);
        EXPECT_EQ(std::vector<const Allocation*>(found.begin(), found.end()), expected)
            << "tensor " << tensor << " tile " << tile;
      }
    }
    // Two homes match; the first in list order, 0xA0000, answers rather than 0xA4000.
    EXPECT_EQ(index.home_address(TensorId{t[1]}, 4), 0xA0000u);
    // Phase 4 lies in the staged copy's lifetime from 3 to 4, so the staged address wins over the
    // home.
    EXPECT_EQ(index.compute_input_address(TensorId{t[1]}, 4, 4), 0x51000u);
  }
}

// A missing home is a Memory error whose display is the kind prefix followed by the message naming
// tensor and tile.
TEST(AllocationIndex, MissingHomeNamesTensorAndTile) {
  const AllocationIndex empty(std::span<const Allocation>{});
  const auto result = empty.home_address(TensorId{7}, 3);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), CompileError::Kind::Memory);
  EXPECT_EQ(result.error().to_string(), "SRAM allocation failed: missing home allocation for tensor 7 on tile 3");

  // Staged copies that are not live at the phase do not stand in for a missing home.
  const std::vector<Allocation> only_staging = {
      staging({.tensor = 7, .tile = 3, .address = 0x50000, .live_from = 4, .live_until = 5}, 4)};
  const AllocationIndex index(only_staging);
  // Phase 6 is past live_until 5, so the staged copy does not answer and there is no home to fall
  // back to; message() carries the text without the prefix.
  const auto input = index.compute_input_address(TensorId{7}, 3, 6);
  ASSERT_FALSE(input.has_value());
  EXPECT_EQ(input.error().message(), "missing home allocation for tensor 7 on tile 3");
  // At phase 5 the staged copy answers even though the tensor has no home.
  EXPECT_EQ(index.compute_input_address(TensorId{7}, 3, 5), 0x50000u);
}

TEST(AllocationIndex, ComputeInputPrefersAStagedCopyLiveAtThePhase) {
  // The staged copy is filled by phase 4 and read by phase 5 only.
  const std::vector<Allocation> allocations = {
      home({.tensor = 7, .tile = 3, .address = 0xA0000}),
      staging({.tensor = 7, .tile = 3, .address = 0x50000, .live_from = 4, .live_until = 5}, 4)};
  const AllocationIndex index(allocations);
  struct Case {
    uint64_t phase;
    uint32_t address;
  };
  // With live_from 4 and live_until 5, phases 3 and 4 fall outside the lifetime and get the home,
  // phase 5 gets the staged copy, and phase 6 is past it again. A copy is live after live_from, up
  // to and including live_until.
  for (const Case& c : {Case{3, 0xA0000}, Case{4, 0xA0000}, Case{5, 0x50000}, Case{6, 0xA0000}}) {
    SCOPED_TRACE(c.phase);
    EXPECT_EQ(index.compute_input_address(TensorId{7}, 3, c.phase), c.address);
  }
}

TEST(AllocationIndex, FirstMatchingAllocationInListOrderWins) {
  const std::vector<Allocation> allocations = {
      staging({.tensor = 7, .tile = 3, .address = 0x52000, .live_from = 1, .live_until = 2}, 1),  // not live at 5
      staging({.tensor = 7, .tile = 3, .address = 0x50000, .live_from = 4, .live_until = 5}, 4),
      staging({.tensor = 7, .tile = 3, .address = 0x51000, .live_from = 3, .live_until = 6}, 3),
      home({.tensor = 7,
            .tile = 3,
            .address = 0xA0000,
            .live_from = 2,
            .live_until = 3}),  // a home answers at any phase, whatever its lifetime
      home({.tensor = 7, .tile = 3, .address = 0xB0000}),
  };
  const AllocationIndex index(allocations);
  // At phase 5 the first staging (1 to 2) is not live and the second (4 to 5) is, so the second
  // answers although the third (3 to 6) is live too.
  EXPECT_EQ(index.compute_input_address(TensorId{7}, 3, 5), 0x50000u);
  // At phase 6 the second staging has ended, leaving the third.
  EXPECT_EQ(index.compute_input_address(TensorId{7}, 3, 6), 0x51000u);
  EXPECT_EQ(index.home_address(TensorId{7}, 3), 0xA0000u);
  // No staging is live at phase 9, so the first home in list order answers.
  EXPECT_EQ(index.compute_input_address(TensorId{7}, 3, 9), 0xA0000u);
}

TEST(AllocationIndex, StagingPhaseFieldIsNotConsulted) {
  // Only the lifetime decides whether a staged copy is live.
  std::vector<Allocation> allocations = {
      home({.tensor = 7, .tile = 3, .address = 0xA0000}),
      staging({.tensor = 7, .tile = 3, .address = 0x50000, .live_from = 4, .live_until = 5}, 4)};
  // The phase inside the kind now disagrees with the lifetime, but the lookup still answers by
  // lifetime.
  allocations[1].kind = AllocationKind::exchange_staging(99);
  const AllocationIndex index(allocations);
  EXPECT_EQ(index.compute_input_address(TensorId{7}, 3, 5), 0x50000u);
}

TEST(AlignU32, RoundsUpToAnyNonZeroAlignment) {
  struct Case {
    uint32_t value, alignment, expected;
  };
  // Alignments need not be powers of two, as 10 rounding to 12 for 3 shows; aligned values,
  // including 0 and 0xFFFFFFE0, come back unchanged.
  for (const Case& c : {Case{0, 32, 0}, Case{33, 32, 64}, Case{64, 32, 64}, Case{10, 3, 12}, Case{1, 1, 1},
                        Case{0xFFFFFFE0u, 32, 0xFFFFFFE0u}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(align_u32(c.value, c.alignment), c.expected);
  }
}

TEST(AlignU32DeathTest, RefusesZeroAlignmentAndOverflow) {
  // The death tests match the abort text: zero alignment names the alignment, and 0xFFFFFFF1
  // rounded up to 32 would be 0x100000000, which needs more than 32 bits.
  EXPECT_DEATH(align_u32(1, 0), "alignment");
  EXPECT_DEATH(align_u32(0xFFFFFFF1u, 32), "32 bits");
}

TEST(CompileError, DisplayDebugFormAndCause) {
  // ExchangeError converts implicitly to CompileError, which is how the exchange case below is
  // initialized.
  const auto exchange = ipu_exchange::ExchangeError::tile(1500);
  struct Case {
    CompileError error;
    CompileError::Kind kind;
    const char* display;
    const char* debug;
  };
  // The debug form wraps the payload in the kind name, quoting and escaping text as a string
  // literal, while an exchange error shows the nested error's debug form.
  const std::vector<Case> cases = {
      {CompileError::graph("empty GEMM plan in MLP"), CompileError::Kind::Graph, "invalid graph: empty GEMM plan in MLP",
       "Graph(\"empty GEMM plan in MLP\")"},
      {CompileError::memory("say \"no\"\n"), CompileError::Kind::Memory, "SRAM allocation failed: say \"no\"\n",
       "Memory(\"say \\\"no\\\"\\n\")"},
      {exchange, CompileError::Kind::Exchange, "exchange lowering failed: logical tile 1500 is out of range",
       "Exchange(Tile(1500))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    std::ostringstream out;
    out << c.error;
    EXPECT_EQ(out.str(), c.display);
    // Only an exchange error keeps a cause, and it equals the wrapped error.
    EXPECT_EQ(c.error.cause() != nullptr, c.kind == CompileError::Kind::Exchange);
  }
  ASSERT_NE(cases[2].error.cause(), nullptr);
  EXPECT_EQ(*cases[2].error.cause(), exchange);
}

TEST(CompileError, ExchangeErrorPropagatesImplicitly) {
  // std::unexpected of an ExchangeError converts into the CompileError error type without an
  // explicit wrapping call; the display then carries the exchange message after the kind prefix.
  const auto lower = []() -> std::expected<int, CompileError> {
    return std::unexpected(ipu_exchange::ExchangeError::count(5000));
  };
  const auto result = lower();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "exchange lowering failed: exchange count 5000 is outside 1..=4148");
}

TEST(AllocationKind, EqualityComparesVariantAndPhase) {
  EXPECT_EQ(AllocationKind::home(), AllocationKind::home());
  EXPECT_EQ(AllocationKind::exchange_staging(4), AllocationKind::exchange_staging(4));
  EXPECT_NE(AllocationKind::exchange_staging(4), AllocationKind::exchange_staging(5));
  // A staging at phase 0 still differs from a home, so the kind does not reduce to a phase number.
  EXPECT_NE(AllocationKind::exchange_staging(0), AllocationKind::home());
}

TEST(CommandMetadata, KeepsEntriesSortedByKeyWithLaterValuesReplacing) {
  // The repeated key wave keeps its later value 1, iteration is in key order, and size counts
  // distinct keys.
  CommandMetadata metadata{{"wave", "0"}, {"label", "GEMM block (0, 0) inner block 0"}, {"inner_block", "0"},
                           {"wave", "1"}};
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [key, value] : metadata) entries.emplace_back(key, value);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"inner_block", "0"}, {"label", "GEMM block (0, 0) inner block 0"}, {"wave", "1"}};
  EXPECT_EQ(entries, expected);
  EXPECT_EQ(metadata.size(), 3u);
  EXPECT_EQ(metadata.get("label"), "GEMM block (0, 0) inner block 0");
  EXPECT_FALSE(metadata.get("layer").has_value());

  // set adds a missing key in order or replaces an existing value.
  metadata.set("layer", "2");
  metadata.set("label", "MLP layer 2: " + std::string(*metadata.get("label")));
  EXPECT_EQ(metadata.get("layer"), "2");
  EXPECT_EQ(metadata.get("label"), "MLP layer 2: GEMM block (0, 0) inner block 0");
  // The debug form is a JSON-like object listing pairs in key order.
  EXPECT_EQ(metadata.debug_string(),
            "{\"inner_block\": \"0\", \"label\": \"MLP layer 2: GEMM block (0, 0) inner block 0\", \"layer\": \"2\", "
            "\"wave\": \"1\"}");
}

// Keys that planners write and any other keys share one order, a later entry replaces an earlier one,
// however many entries are given at once, and every key is found again.
TEST(CommandMetadata, OrdersPlannerKeysAndOtherKeysAlike) {
  using Entries = std::vector<CommandMetadata::Entry>;
  // Keys are chosen so that some are prefixes of others, such as output_block and
  // output_block_row, and rows appears twice.
  std::vector<Entries> cases = {
      {{"rows", "1"}, {"long", "2"}, {"label", "3"}, {"z", "4"}, {"a", "5"}, {"wave", "6"}, {"rows", "7"}},
      {{"output_block_row", "1"}, {"output_block", "2"}, {"output_block_rows", "3"}, {"output_block_column", "4"}},
  };
  // More entries than a command has, in reverse order, with repeats.
  Entries many;
  const std::vector<std::string> keys = {"wave", "w",     "rows",  "row", "layer",
                                         "lab",  "label", "bytes", "b",   "block_dimension"};
  // Two rounds give every key twice, so the second value must win for each of the ten keys.
  for (int round = 0; round < 2; ++round)
    for (const std::string& key : keys) many.emplace_back(key, round == 0 ? "first" : "second");
  cases.push_back(many);
  for (const Entries& entries : cases) {
    std::map<std::string, std::string> expected;
    // insert_or_assign lets a later entry replace an earlier one, which is the result the
    // constructor must match.
    for (const auto& [key, value] : entries) expected.insert_or_assign(std::string(key), std::string(value));
    const CommandMetadata metadata(entries);
    std::map<std::string, std::string> seen;
    std::vector<std::string> order;
    for (const auto& [key, value] : metadata) {
      seen.emplace(key, value);
      order.emplace_back(key);
    }
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    // An equal size with expected shows that no key is listed twice.
    EXPECT_EQ(order.size(), expected.size());
    for (const auto& [key, value] : expected) EXPECT_EQ(metadata.get(key), value) << key;
    // The absent probes include the empty key and prefixes or extensions of real keys; a probe is
    // expected to be found only if the case has it.
    for (const char* absent : {"", "a0", "layer", "inner_block", "m", "output_bytes", "zz"})
      EXPECT_EQ(metadata.get(absent).has_value(), expected.contains(absent)) << absent;
  }
}

// Joined parts hold what the same entries give the constructor, whether the parts come in key order
// (copied as they are) or not (merged, the later entry winning), and a joined metadata is found again by
// every key.
TEST(CommandMetadata, JoinsPartsAsTheirEntriesInOrder) {
  using Entries = std::vector<CommandMetadata::Entry>;
  const CommandMetadata head{{"block_dimension", "64"}, {"inner_block", "3"}};
  const CommandMetadata tail{{"layer", "2"}, {"output_block_row", "7"}, {"wave", "0"}};
  const CommandMetadata other{{"a", "x"}, {"zz", "y"}};
  const CommandMetadata empty;
  struct Case {
    std::vector<CommandMetadata::Part> parts;
    Entries entries;  // the same entries in the same order
  };
  // A Part is either a reference to existing metadata or a single entry; each case pairs the parts
  // with the entries they flatten to.
  const std::vector<Case> cases = {
      {{std::cref(head), CommandMetadata::Entry{"label", "L"}, std::cref(tail)},
       {{"block_dimension", "64"}, {"inner_block", "3"}, {"label", "L"}, {"layer", "2"}, {"output_block_row", "7"},
        {"wave", "0"}}},
      {{std::cref(empty), std::cref(head), std::cref(empty), CommandMetadata::Entry{"long", "v"}},
       {{"block_dimension", "64"}, {"inner_block", "3"}, {"long", "v"}}},
      // The first key of a part equals the last of the one before: the later value wins.
      {{std::cref(tail), CommandMetadata::Entry{"wave", "1"}},
       {{"layer", "2"}, {"output_block_row", "7"}, {"wave", "0"}, {"wave", "1"}}},
      // Parts out of order, and parts that interleave.
      {{std::cref(tail), std::cref(head)},
       {{"layer", "2"}, {"output_block_row", "7"}, {"wave", "0"}, {"block_dimension", "64"}, {"inner_block", "3"}}},
      {{std::cref(other), std::cref(tail), CommandMetadata::Entry{"inner_block", "4"}, std::cref(head)},
       {{"a", "x"}, {"zz", "y"}, {"layer", "2"}, {"output_block_row", "7"}, {"wave", "0"}, {"inner_block", "4"},
        {"block_dimension", "64"}, {"inner_block", "3"}}},
      {{CommandMetadata::Entry{"rows", "1"}, CommandMetadata::Entry{"row_start", "2"}},
       {{"rows", "1"}, {"row_start", "2"}}},
      {{}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const CommandMetadata joined = CommandMetadata::joined(cases[i].parts);
    // The joined result must equal what the constructor builds from the flattened entries, and
    // every key it lists must be found by get.
    EXPECT_EQ(joined, CommandMetadata(cases[i].entries)) << "case " << i << ": " << joined.debug_string();
    for (const auto& [key, value] : joined) EXPECT_EQ(joined.get(key), value) << "case " << i << ": " << key;
  }
}

TEST(CommandMetadata, HoldsLongAndEmptyTexts) {
  // Lengths from 128 bytes on take more than one length byte.
  const std::string long_value(300, 'x');
  const CommandMetadata metadata{{"", ""}, {"long", long_value}, {std::string(200, 'k'), "v"}};
  EXPECT_EQ(metadata.size(), 3u);
  EXPECT_EQ(metadata.get(""), "");
  EXPECT_EQ(metadata.get("long"), long_value);
  EXPECT_EQ(metadata.get(std::string(200, 'k')), "v");
  // Default construction yields metadata with no entries, whose begin equals end.
  const CommandMetadata none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.begin(), none.end());
  EXPECT_EQ(none.size(), 0u);
}

TEST(Schedule, CopyIsDeepAndEqual) {
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.layouts.push_back(Layout{TensorId{1}, {0, 1}, Sharding::Rows, 32});
  schedule.phases.push_back(Phase::exchange({Transfer{0, 1, TensorId{1}, 64}}));
  schedule.phases.push_back(Phase::compute(
      OpId{1}, {KernelCommand{1, TensorId{2}, {TensorId{1}}, {3}, SpecializationKey{"op", {4}, 6, "r", 8}, {{"label", "x"}}}}));
  schedule.allocations.push_back(home({.tensor = 1, .tile = 0, .address = 0xA0000}));
  schedule.peak_sram[1] = 100;
  // The copy compares equal member by member, down to command metadata.
  Schedule copy = schedule;
  EXPECT_EQ(copy, schedule);
  // Changing the copy's command metadata leaves the original's label at x, so commands and their
  // metadata are not shared; the two schedules then differ.
  copy.phases[1].as_compute()->commands[0].metadata.set("label", "y");
  EXPECT_EQ(schedule.phases[1].as_compute()->commands[0].metadata.get("label"), "x");
  EXPECT_NE(copy, schedule);
}

}  // namespace
}  // namespace ipu_compiler
