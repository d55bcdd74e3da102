// The runtime block and its packing, template record placement, retained symbols, the two link
// passes, the tensor overlap check and the setzi patches of a tile's runtime.

#include "lib/packaging/runtime_block.hpp"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_compiler_testing/allocations.hpp"
#include "lib/packaging/linking.hpp"
#include "lib/packaging/template_records.hpp"
#include "lib/tile_memory/placement.hpp"
#include "support/failure.hpp"
#include "support/kernel_objects.hpp"
#include "support/lowered_steps.hpp"

namespace ipu_runtime {
namespace {

using ipu_compiler_testing::home;
using ipu_runtime::testing::device_kernel_objects;
using ipu_runtime_testing::failure;

// Turns a missing error into an empty string, so comparing against an expected message fails with
// a readable difference rather than dereferencing nothing.
std::string message_of(const std::optional<Error>& error) { return error ? error->to_string() : std::string(); }

// Host plans as layout leaves them: the idle plan at the plan end, the run state after it.
TileHostPlans provisional_plans(uint32_t idle, uint32_t run_state) {
  // The plan region starts at the idle plan, a 12-byte ordinary object. The run state is an 8-byte
  // data object, and the region ends just after it.
  TileHostPlans plans;
  plans.start = idle;
  plans.idle_address = idle;
  plans.ordinary_objects = {{idle, idle + 12}};
  plans.data_objects = {{run_state, run_state + 8}};
  plans.run_state = run_state;
  plans.end = run_state + 8;
  return plans;
}

// Tile plans with only what the link passes read: each tile's symbol list and placed image base.
std::vector<TilePlan> tiles_with(const std::vector<std::vector<std::string>>& lists,
                                 const std::vector<uint32_t>& image_bases = {}) {
  // Tiles past the end of image_bases keep their default image base, which is enough for the
  // preliminary link because it never reads that base.
  std::vector<TilePlan> tiles(lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    tiles[i].retained_symbols = lists[i];
    if (i < image_bases.size()) tiles[i].bases.image_base = image_bases[i];
  }
  return tiles;
}

// Half-open containment within a single range. A span that crosses two adjacent ranges counts as
// outside, so the test also checks that the block was not split.
bool inside(std::span<const AddressRange> ranges, uint32_t start, uint32_t end) {
  for (const AddressRange& range : ranges)
    if (range.start <= start && end <= range.end) return true;
  return false;
}

TEST(RuntimeBlock, CompletionWordOffsetFollowsTheProvisionalPlanEnd) {
  // Plan end (mod 64) -> completion word offset from the block's start: align_up(W' + 2016, 64) - W'.
  struct Case {
    uint32_t plan_end;
    uint32_t offset;
  };
  // Worked case: plan end 0x58028 sits 40 bytes past a 64-byte boundary, so 40 + 2016 = 2056
  // rounds up to 2112, and 2112 - 40 gives the offset 2072. Likewise 32 + 2016 = 2048 is already
  // aligned, giving 2016, and 0 + 2016 rounds up to 2048.
  for (const Case c : {Case{0x58020, 2016}, Case{0x58040, 2048}, Case{0x58028, 2072}}) {
    SCOPED_TRACE(c.plan_end);
    // The run state is put 8 bytes before the wanted end, so the provisional plans.end equals
    // c.plan_end.
    TileHostPlans plans = provisional_plans(0x58000, c.plan_end - 8);
    // No tensors are passed, so nothing blocks the packing and only the block's own alignment
    // decides the offset.
    const auto placement = pack_host_runtime(plans, {}, 3, 0x58000);
    ASSERT_TRUE(placement.has_value()) << placement.error();
    EXPECT_EQ(placement->completion - placement->worker_sync, c.offset);
    // Packing keeps the block's start, worker_sync, 8-byte aligned.
    EXPECT_EQ(placement->worker_sync % 8, 0u);
    // The block [W, W + c + 4) lies in one packed range, apart from the idle plan and the run state.
    EXPECT_TRUE(inside(placement->ranges, placement->worker_sync, placement->completion + 4));
    EXPECT_TRUE(inside(placement->ranges, plans.idle_address, plans.idle_address + 12));
    EXPECT_TRUE(inside(placement->ranges, plans.run_state, plans.run_state + 8));
    EXPECT_FALSE(ranges_overlap(plans.idle_address, plans.idle_address + 12, placement->worker_sync,
                                placement->completion + 4));
    EXPECT_FALSE(ranges_overlap(plans.run_state, plans.run_state + 8, placement->worker_sync,
                                placement->completion + 4));
    // The block was added to the objects packed without interleaving.
    ASSERT_EQ(plans.ordinary_objects.size(), 2u);
    // The object added for the block is exactly the completion offset plus its 4-byte word.
    EXPECT_EQ(plans.ordinary_objects[1].end - plans.ordinary_objects[1].start, c.offset + 4);
    // The plans now span the packed ranges.
    for (std::size_t k = 1; k < placement->ranges.size(); ++k)
      EXPECT_LE(placement->ranges[k - 1].start, placement->ranges[k].start);
    EXPECT_EQ(plans.start, placement->ranges.front().start);
    uint32_t end = 0;
    for (const AddressRange& range : placement->ranges) end = std::max(end, range.end);
    EXPECT_EQ(plans.end, end);
  }
}

TEST(RuntimeBlock, PackingAvoidsTensorsAndMovesEveryHostPlanAddress) {
  // Tensors fill the tile except one gap at [0x70000, 0x71000); everything packs there.
  const std::vector<AddressRange> tensors{{0x4C018, 0x50000}, {0x58000, 0x70000}, {0x71000, 0xE8000}};
  // Idle plan at 0x58000 and run state at 0x58010, both inside the tensor [0x58000, 0x70000), so
  // both must be moved.
  TileHostPlans plans = provisional_plans(0x58000, 0x58010);
  // The active phase's plan address equals the idle plan's start, and its copy source and run
  // table equal the run state's start. Its copy destination 0x50000 is not the start of any
  // host-plan object.
  plans.active = {TileHostPhase{2, 0x58000, HostPacketCopy{0x58010, 0x50000, 2}, 0x58010}};
  const auto placement = pack_host_runtime(plans, tensors, 3, 0x58000);
  ASSERT_TRUE(placement.has_value()) << placement.error();
  for (const AddressRange& range : placement->ranges) {
    // Every packed range has to fit in the single free gap, since every other byte from 0x4C018 up
    // to 0xE8000 is a tensor.
    EXPECT_GE(range.start, 0x70000u);
    EXPECT_LE(range.end, 0x71000u);
  }
  EXPECT_GE(placement->worker_sync, 0x70000u);
  EXPECT_GE(plans.idle_address, 0x70000u);
  // One object, the idle plan, moved the active phase's plan with it; one, the run state, moved the
  // packet copy source, the run table and the run state.
  EXPECT_EQ(plans.active[0].address, plans.idle_address);
  ASSERT_TRUE(plans.active[0].packet_copy.has_value());
  EXPECT_EQ(plans.active[0].packet_copy->source, plans.run_state);
  EXPECT_EQ(plans.active[0].run_table, plans.run_state);
  EXPECT_EQ(plans.active[0].packet_copy->destination, 0x50000u);  // not relocated
  EXPECT_GE(plans.run_state, 0x70000u);
}

TEST(RuntimeBlock, PackingFailures) {
  {
    TileHostPlans plans = provisional_plans(0x58000, 0x58010);
    // 0x58004 lies inside the idle plan's object [0x58000, 0x5800C) but is not an object start,
    // and packing rejects it rather than moving it.
    plans.active = {TileHostPhase{0, 0x58004, std::nullopt, std::nullopt}};
    EXPECT_EQ(message_of(failure(pack_host_runtime(plans, {}, 0, 0x58000))),
              "missing relocation for static object 0x58004");
  }
  {
    TileHostPlans plans = provisional_plans(0x58000, 0x58010);
    plans.end = 0xFFFFF800;  // the block's completion word would pass 2^32
    EXPECT_EQ(message_of(failure(pack_host_runtime(plans, {}, 0, 0x58000))), "static host runtime address overflow");
  }
}

// Each record is `words` copies of the word 1, and its address starts at 0 until
// place_template_records fills it in.
StaticTemplatePlan template_with_records(std::vector<std::size_t> record_words) {
  StaticTemplatePlan plan;
  plan.name = "layer";
  for (std::size_t words : record_words) {
    plan.records.emplace_back(words, StaticTemplateRecordWord::word(1));
    plan.record_addresses.push_back(0);
  }
  return plan;
}

TEST(TemplateRecords, EmptyRecordsTakeNoRoomAndOthersAvoidHostRuntimeAndEachOther) {
  std::vector<StaticTemplatePlan> templates{template_with_records({0, 3, 2}), template_with_records({4})};
  const std::vector<AddressRange> host_runtime{{0x58000, 0x58900}};
  // Only the host runtime range is passed as an obstacle here, with no tensors.
  const auto ranges = place_template_records(templates, {}, 5, 0x58000, host_runtime);
  ASSERT_TRUE(ranges.has_value()) << ranges.error();
  // A zero-word record is not given room: it is left at 0x4C000 and gets no returned range, so
  // three ranges come back for four records.
  EXPECT_EQ(templates[0].record_addresses[0], 0x4C000u);
  ASSERT_EQ(ranges->size(), 3u);
  // Word counts times 4 bytes: 3, 2 and 4 words give 12, 8 and 16. The ranges come back in record
  // order across templates.
  const std::vector<uint32_t> sizes{12, 8, 16};
  const std::vector<uint32_t> addresses{templates[0].record_addresses[1], templates[0].record_addresses[2],
                                        templates[1].record_addresses[0]};
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ((*ranges)[k], (AddressRange{addresses[k], addresses[k] + sizes[k]}));
    EXPECT_EQ(addresses[k] % 4, 0u);
    EXPECT_FALSE(ranges_overlap(addresses[k], addresses[k] + sizes[k], 0x58000, 0x58900));
    // Besides the host runtime, the test expects placement to stay clear of [0x50000, 0x58000) and
    // below 0x4C018.
    EXPECT_FALSE(ranges_overlap(addresses[k], addresses[k] + sizes[k], 0x50000, 0x58000));
    EXPECT_GE(addresses[k], 0x4C018u);
    for (std::size_t j = 0; j < k; ++j)
      EXPECT_FALSE(ranges_overlap(addresses[k], addresses[k] + sizes[k], addresses[j], addresses[j] + sizes[j]));
  }
}

TEST(TemplateRecordSegments, TouchingRecordsMergeEmptyOnesVanishAndSymbolsResolve) {
  StaticTemplatePlan plan;
  plan.name = "layer";
  using Word = StaticTemplateRecordWord;
  plan.records = {{Word::word(1), Word::symbol("tolvane_static_complete")}, {}, {Word::word(3)}, {Word::word(4)}};
  // Record 0 is two words at 0x5C000, so it ends at 0x5C008, where record 2 begins; the two merge
  // into one 12-byte segment. The empty record at 0x4C000 yields nothing, and record 3 at 0x5C100
  // stays separate.
  plan.record_addresses = {0x5C000, 0x4C000, 0x5C008, 0x5C100};
  const std::vector<StaticTemplatePlan> templates{plan};
  // The symbol word is stored little-endian, so 0x6000C appears as the bytes 0C 00 06 00 in the
  // first segment's blob.
  const SymbolTable symbols{{"tolvane_static_complete", 0x6000C}};
  ipu_package::Application app;
  std::vector<ipu_package::Segment> segments;
  ASSERT_TRUE(append_template_record_segments(app, segments, templates, symbols).has_value());
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0], (ipu_package::Segment{0x5C000, 12, segments[0].blob, 0, 12, 1}));
  EXPECT_EQ(app.blobs().at(segments[0].blob).bytes,
            (std::vector<uint8_t>{1, 0, 0, 0, 0x0C, 0x00, 0x06, 0x00, 3, 0, 0, 0}));
  EXPECT_EQ(segments[1], (ipu_package::Segment{0x5C100, 4, segments[1].blob, 0, 4, 1}));
  EXPECT_EQ(app.blobs().at(segments[1].blob).bytes, (std::vector<uint8_t>{4, 0, 0, 0}));

  // With the symbol absent from the table, appending fails and names the unresolved symbol.
  const SymbolTable without;
  std::vector<ipu_package::Segment> none;
  EXPECT_EQ(message_of(failure(append_template_record_segments(app, none, templates, without))),
            "static template references missing tolvane_static_complete");
}

// Compute step whose operation name is all that retained_symbols reads; the input addresses are
// arbitrary.
ipu_compiler::LoweredTileStep compute_step(const std::string& operation) {
  testing::HeldCommand held;
  held.command.specialization.operation = operation;
  held.input_addresses = {0xA0000, 0xA1000};
  return testing::compute_step(std::move(held));
}

TEST(RetainedSymbols, RuntimeRoutinesRunsAndKernelsSortedOnce) {
  ipu_compiler::LoweredTileProgram program;
  program.steps = {compute_step("gemm"), {ipu_compiler::LoweredTileStep::IdleCompute{{}, 1}}, compute_step("copy_u64"),
                   compute_step("gemm")};
  using List = std::vector<std::string>;
  // With no runs and no profiling: one symbol per distinct operation with the tolvane_ prefix
  // (gemm appears twice but is listed once), plus four runtime routines, all sorted together. The
  // idle step adds nothing.
  EXPECT_EQ(retained_symbols(program, {}, false),
            (List{"tolvane_copy_u64", "tolvane_gemm", "tolvane_static_complete", "tolvane_static_host_run",
                  "tolvane_static_repeat_call", "tolvane_static_worker_barrier"}));
  // A run over the idle and the copy step: its kernel is its first compute step's.
  const std::vector<ExchangeComputeRun> runs{{1, 1, 0x5A000, {}}};
  EXPECT_EQ(retained_symbols(program, runs, false),
            (List{"tolvane_copy_u64", "tolvane_gemm", "tolvane_static_complete", "tolvane_static_exchange_compute_run",
                  "tolvane_static_host_run", "tolvane_static_repeat_call", "tolvane_static_worker_barrier"}));
  // A run of two pairs, and a kernel after it.
  ipu_compiler::LoweredTileProgram paired;
  paired.steps = {testing::active_exchange(0), compute_step("gemm"), testing::active_exchange(2), compute_step("gemm"),
                  compute_step("gelu")};
  // A run of two exchange/compute pairs, followed by a gelu step outside the run, still keeps both
  // gemm and gelu.
  const std::vector<ExchangeComputeRun> pair_run{{0, 2, 0x5A000, {}}};
  EXPECT_EQ(retained_symbols(paired, pair_run, false),
            (List{"tolvane_gelu", "tolvane_gemm", "tolvane_static_complete", "tolvane_static_exchange_compute_run",
                  "tolvane_static_host_run", "tolvane_static_repeat_call", "tolvane_static_worker_barrier"}));
  // With the flag set, an empty program keeps the four runtime routines and adds the two
  // sample-cycle routines. It has no kernels and no exchange-run symbol.
  EXPECT_EQ(retained_symbols({}, {}, true),
            (List{"tolvane_static_complete", "tolvane_static_host_run", "tolvane_static_repeat_call",
                  "tolvane_static_sample_cycle", "tolvane_static_sample_cycle_next", "tolvane_static_worker_barrier"}));
}

TEST(TileLinks, EqualListsShareLinksAndEqualBasesShareFinalLinks) {
  const std::vector<std::string> runtime{"tolvane_static_complete", "tolvane_static_host_run",
                                         "tolvane_static_repeat_call", "tolvane_static_worker_barrier"};
  std::vector<std::string> with_gelu = runtime;
  with_gelu.insert(with_gelu.begin(), "tolvane_gelu_c16_to_a8");
  const std::vector<std::vector<std::string>> lists{runtime, with_gelu, runtime, runtime};
  // Preliminary images are shared by tiles with equal symbol lists: tiles 0, 2 and 3 share image 0
  // and tile 1 gets image 1.
  const auto preliminary = link_preliminary(device_kernel_objects(), tiles_with(lists));
  ASSERT_TRUE(preliminary.has_value()) << preliminary.error();
  ASSERT_EQ(preliminary->images.size(), 2u);
  EXPECT_EQ(preliminary->tile_image, (std::vector<std::size_t>{0, 1, 0, 0}));
  for (const auto& image : preliminary->images) {
    // Each preliminary image is linked at 0x4C010 with its entry there, whatever the tile's base.
    EXPECT_EQ(image.base, 0x4C010u);
    EXPECT_EQ(image.entry, 0x4C010u);
  }
  EXPECT_TRUE(preliminary->images[1].symbols.contains("tolvane_gelu_c16_to_a8"));
  EXPECT_FALSE(preliminary->images[0].symbols.contains("tolvane_gelu_c16_to_a8"));

  // Tiles 0 and 3 share list and base; tile 2 shares the list at another base.
  const std::vector<uint32_t> bases{0x60000, 0x60000, 0x64000, 0x60000};
  // Final images are shared only when both the list and the base match, so tile 2 gets a third
  // image despite sharing tile 0's list.
  const auto final_links = link_final(device_kernel_objects(), tiles_with(lists, bases), *preliminary);
  ASSERT_TRUE(final_links.has_value()) << final_links.error();
  ASSERT_EQ(final_links->images.size(), 3u);
  EXPECT_EQ(final_links->tile_image, (std::vector<std::size_t>{0, 1, 2, 0}));
  for (std::size_t tile = 0; tile < 4; ++tile) {
    const auto& image = final_links->images[final_links->tile_image[tile]];
    EXPECT_EQ(image.base, bases[tile]);
    // Relinking at the placed base must not change an image's length, since its placement was
    // planned from the preliminary size.
    EXPECT_EQ(image.bytes.size(), preliminary->images[preliminary->tile_image[tile]].bytes.size());
  }
}

TEST(TileLinks, AFinalImageOfAnotherLengthFails) {
  // A 64-byte-aligned section lands after different padding at 0x4C010 and at a 16 KiB boundary.
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("ipu_runtime_links_" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  // The start section is 4-byte aligned and the kernel section 64-byte aligned, so the kernel's
  // offset depends on where the image is based.
  std::ofstream(directory / "aligned.S") << R"(
.section .text.start, "ax", 4
.global tolvane_static_start
tolvane_static_start:
  .word 0x43000000
.section .text.kernel, "ax", 64
.global tolvane_kernel
tolvane_kernel:
  .word 0x43A00000
)";
  const auto artifact = ipu_elf::Toolchain::from_sdk(HESTREL_STANDIN_SDK_DIR).compile(directory / "aligned.S", directory, "aligned", {});
  ASSERT_TRUE(artifact.has_value()) << artifact.error();
  std::ifstream in(artifact->object, std::ios::binary);
  // The whole object file is read into memory, so the directory can be removed before linking.
  const std::vector<std::vector<uint8_t>> objects{{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}};
  std::filesystem::remove_all(directory);

  const std::vector<std::vector<std::string>> lists{{"tolvane_kernel"}};
  const auto preliminary = link_preliminary(objects, tiles_with(lists));
  ASSERT_TRUE(preliminary.has_value()) << preliminary.error();
  // Assuming the 4-byte start word comes first: at 0x4C010 it ends at 0x4C014 and the kernel pads
  // to 0x4C040, 0x2C bytes. At 0x60000 it ends at 0x60004 and pads to 0x60040, 0x3C bytes. The
  // lengths differ, so the final link fails.
  EXPECT_EQ(message_of(failure(link_final(objects, tiles_with(lists, {0x60000}), *preliminary))),
            "linked image size changed after executable placement");
}

TEST(TensorOverlap, ReportsTheStaticRangeThatWasHit) {
  const std::vector<AddressRange> host{{0x5A000, 0x5A800}};
  const std::vector<AddressRange> records{{0x5B000, 0x5B010}};
  // Tile 1: image [0x60000, 0x60100), program [0x64000, 0x64040), empty plan region, one host-runtime
  // range, one template record range.
  std::vector<TileStaticRanges> tiles(2);
  // Tile 0 keeps default ranges, so only tile 1's statics can clash, and the "another tile" case
  // checks that ranges are compared per tile.
  tiles[1] = TileStaticRanges{0x60000, 0x100, 0x64000, 0x40, 0x58000, host, records};
  struct Case {
    const char* what;
    ipu_compiler::Allocation allocation;
    const char* message;  // empty: no overlap
  };
  const Case cases[] = {
      {"tensor around the empty plan region", home({.tensor = 7, .tile = 1, .address = 0x57FF0, .size = 0x20}),
       "static runtime 0x58000..0x58000 overlaps tensor 7 on tile 1 at 0x57ff0..0x58010"},
      {"tensor ending at the plan region", home({.tensor = 7, .tile = 1, .address = 0x57FF0, .size = 0x10}), ""},
      {"tensor starting at the plan region", home({.tensor = 7, .tile = 1, .address = 0x58000, .size = 0x10}), ""},
      {"image", home({.tensor = 9, .tile = 1, .address = 0x600F0, .size = 0x20}),
       "static runtime 0x60000..0x60100 overlaps tensor 9 on tile 1 at 0x600f0..0x60110"},
      {"program", home({.tensor = 9, .tile = 1, .address = 0x63FF0, .size = 0x20}),
       "static runtime 0x64000..0x64040 overlaps tensor 9 on tile 1 at 0x63ff0..0x64010"},
      {"host runtime", home({.tensor = 3, .tile = 1, .address = 0x5A7FC, .size = 4}),
       "static runtime 0x5a000..0x5a800 overlaps tensor 3 on tile 1 at 0x5a7fc..0x5a800"},
      {"template record", home({.tensor = 3, .tile = 1, .address = 0x5B00C, .size = 8}),
       "static runtime 0x5b000..0x5b010 overlaps tensor 3 on tile 1 at 0x5b00c..0x5b014"},
      {"touching the image's end", home({.tensor = 3, .tile = 1, .address = 0x60100, .size = 8}), ""},
      {"same range on another tile", home({.tensor = 3, .tile = 0, .address = 0x60000, .size = 0x100}), ""},
      {"allocation end overflow", home({.tensor = 3, .tile = 1, .address = 0xFFFFFFF0, .size = 0x20}),
       "allocation address overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<ipu_compiler::Allocation> allocations{c.allocation};
    const auto result = check_tensor_overlaps(allocations, tiles);
    // An empty expected message means the check must succeed.
    if (std::string(c.message).empty())
      EXPECT_TRUE(result.has_value()) << result.error();
    else
      EXPECT_EQ(message_of(failure(result)), c.message);
  }
}

TEST(TensorOverlap, ProgramEndOverflowIsReportedBeforeImageEndOverflow) {
  std::vector<TileStaticRanges> tiles(1);
  // Both the program and the image would end past 2^32; the program's end is checked first, so its
  // error is the one reported.
  tiles[0] = TileStaticRanges{0xFFFFFF00, 0x200, 0xFFFFFF00, 0x200, 0x58000, {}, {}};
  const std::vector<ipu_compiler::Allocation> allocations{
      home({.tensor = 1, .tile = 0, .address = 0xA0000, .size = 4})};
  EXPECT_EQ(message_of(failure(check_tensor_overlaps(allocations, tiles))), "generated tile program address overflow");
  // With the program now fitting, the image's overflowing end is reported next.
  tiles[0].program_length = 4;
  EXPECT_EQ(message_of(failure(check_tensor_overlaps(allocations, tiles))), "linked image address overflow");
  // No allocation, no check.
  EXPECT_TRUE(check_tensor_overlaps({}, tiles).has_value());
}

// An image at 0x60000 whose patch sites are setzi words of assorted registers, each site a symbol.
ipu_elf::LinkedImage patchable_image(bool profiling) {
  // 64 bytes of 0xEE, so any byte a patch should not touch is easy to spot.
  ipu_elf::LinkedImage image;
  image.base = 0x60000;
  image.entry = 0x60000;
  image.bytes.assign(64, 0xEE);
  const std::vector<std::string> sites = {"tolvane_static_program_address", "tolvane_static_worker_sync_context_base",
                                          "tolvane_static_worker_base", "tolvane_static_prng_seed_base",
                                          "tolvane_static_completion_address", "tolvane_static_sample_worker_base",
                                          "tolvane_static_sample_next_worker_base"};
  for (std::size_t k = 0; k < sites.size(); ++k) {
    // Without profiling only the first five sites are written; the two sample sites stay 0xEE and
    // have no symbol.
    if (!profiling && k >= 5) break;
    // Top byte 0x19, register k + 1 in bits 20..23, and 0xABCDE in the low 20 bits that patching
    // replaces; k = 0 gives 0x191ABCDE.
    const uint32_t word = 0x19000000u | static_cast<uint32_t>(k + 1) << 20 | 0xABCDE;
    // Written little-endian into the first 4 bytes of an 8-byte slot per site, at offset 8 * k.
    for (int b = 0; b < 4; ++b) image.bytes[8 * k + b] = static_cast<uint8_t>(word >> (8 * b));
    image.symbols[sites[k]] = image.base + static_cast<uint32_t>(8 * k);
  }
  return image;
}

// Reads a little-endian word, the inverse of how patchable_image writes one.
uint32_t word_at(const std::vector<uint8_t>& bytes, std::size_t offset) {
  return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 | uint32_t{bytes[offset + 2]} << 16 |
         uint32_t{bytes[offset + 3]} << 24;
}

TEST(SetziPatch, EverySiteGetsItsTileValueAndKeepsItsTopBits) {
  for (const bool profiling : {false, true}) {
    SCOPED_TRACE(profiling);
    const ipu_elf::LinkedImage image = patchable_image(profiling);
    // Program base 0x6C000, 5 and 9 for the logical and physical numbers of the comment below,
    // worker base 0x5A100, and completion 0x5A100 + 2048 = 0x5A900.
    const SetziPatchValues values{0x6C000, 5, 9, 0x5A100, 0x5A100 + 2048, profiling};
    const auto patched = patch_support_image(image, values);
    ASSERT_TRUE(patched.has_value()) << patched.error();
    ASSERT_EQ(patched->size(), image.bytes.size());
    // program base; logical 5 * 8; worker base W + 224; (physical 9 + 1) * 8; completion word; with
    // profiling, the worker base twice more.
    std::vector<uint32_t> expected{0x6C000, 40, 0x5A1E0, 80, 0x5A900};
    if (profiling) expected.insert(expected.end(), {0x5A1E0, 0x5A1E0});
    for (std::size_t k = 0; k < expected.size(); ++k) {
      SCOPED_TRACE(k);
      // Only the low 20 bits change; the opcode byte and register nibble of each site survive.
      EXPECT_EQ(word_at(*patched, 8 * k), 0x19000000u | static_cast<uint32_t>(k + 1) << 20 | expected[k]);
      // The second word of each slot is not part of a site and stays 0xEE.
      EXPECT_EQ(word_at(*patched, 8 * k + 4), 0xEEEEEEEEu);
    }
    // Bytes past the last patched site stay untouched, including the sample slots when profiling
    // is off.
    for (std::size_t offset = 8 * expected.size(); offset < patched->size(); ++offset)
      EXPECT_EQ((*patched)[offset], 0xEE);
  }
  // Without profiling the sample sites are neither needed nor touched.
  const ipu_elf::LinkedImage image = patchable_image(true);
  const auto patched = patch_support_image(image, SetziPatchValues{0x6C000, 5, 9, 0x5A100, 0x5A900, false});
  ASSERT_TRUE(patched.has_value()) << patched.error();
  // Offsets 40 and 48 are the two sample sites (k = 5 and 6), which are present here but must stay
  // as they were.
  EXPECT_EQ(word_at(*patched, 40), word_at(image.bytes, 40));
  EXPECT_EQ(word_at(*patched, 48), word_at(image.bytes, 48));
}

TEST(SetziPatch, Failures) {
  const SetziPatchValues values{0x6C000, 5, 9, 0x5A100, 0x5A900, false};
  {
    ipu_elf::LinkedImage image = patchable_image(false);
    image.symbols.erase("tolvane_static_worker_base");
    // A missing site symbol is reported by name rather than skipped.
    EXPECT_EQ(message_of(failure(patch_support_image(image, values))),
              "static runtime has no tolvane_static_worker_base symbol");
  }
  {
    // Profiling needs the sample sites.
    SetziPatchValues profiled = values;
    profiled.profiling = true;
    EXPECT_EQ(message_of(failure(patch_support_image(patchable_image(false), profiled))),
              "static runtime has no tolvane_static_sample_worker_base symbol");
  }
  {
    ipu_elf::LinkedImage image = patchable_image(false);
    // 0x5FFFC is below the image base 0x60000, so the site has no offset inside the image.
    image.symbols["tolvane_static_prng_seed_base"] = 0x5FFFC;
    EXPECT_EQ(message_of(failure(patch_support_image(image, values))),
              "tolvane_static_prng_seed_base precedes the linked image");
  }
  // A site whose word runs past the image's end, also where its offset plus 4 would wrap.
  for (const uint32_t site : {0x60000u + 62, 0x60000u + 61, 0x60000u + 64, 0xFFFFFFFEu}) {
    SCOPED_TRACE(site);
    ipu_elf::LinkedImage image = patchable_image(false);
    image.symbols["tolvane_static_completion_address"] = site;
    EXPECT_EQ(message_of(failure(patch_support_image(image, values))), "setzi patch is outside its encoding range");
  }
  {
    // The last word of the image can be patched.
    ipu_elf::LinkedImage image = patchable_image(false);
    // Offset 60 plus 4 is exactly 64, the image size, so the last whole word is accepted.
    image.symbols["tolvane_static_completion_address"] = 0x60000 + 60;
    EXPECT_TRUE(patch_support_image(image, values).has_value());
  }
  {
    SetziPatchValues high = values;
    // 0x100000 needs 21 bits and does not fit the 20-bit field; 0xFFFFF is the largest value that
    // does.
    high.program_base = 0x100000;
    EXPECT_EQ(message_of(failure(patch_support_image(patchable_image(false), high))),
              "setzi patch is outside its encoding range");
    high.program_base = 0xFFFFF;
    EXPECT_TRUE(patch_support_image(patchable_image(false), high).has_value());
  }
}

TEST(SymbolOffset, IsTheAddressLessTheBase) {
  const ipu_elf::LinkedImage image = patchable_image(false);
  // The prng seed site is the fourth one, k = 3, so its symbol is at 0x60000 + 24.
  EXPECT_EQ(symbol_offset(image, "tolvane_static_prng_seed_base"), 24u);
  EXPECT_EQ(symbol_offset(image, "tolvane_static_program_address"), 0u);
  // A missing symbol gives the same message as patching does.
  EXPECT_EQ(message_of(failure(symbol_offset(image, "tolvane_nothing"))), "static runtime has no tolvane_nothing symbol");
}

}  // namespace
}  // namespace ipu_runtime
