/*
 * Drives Loader against a simulated card and a simulated bootloader that watch every register
 * access, ioctl and pause. Loader::create reads the bootloader ELF into an image padded to whole
 * kibibytes and touches no register. install_bootloader pushes that image word by word through the
 * autoloader registers and then starts two stages, polling for the busy bit to clear after each
 * start. load validates the package, frames each tile image into 1024-byte frames, and submits
 * 64-tile batches through an attached host buffer, with exchange buffers and the CCSR parked while
 * it works. It then hands shakes through GS1 marks and restores every register before detaching,
 * whether it succeeds or fails. Several tests cover each stage in isolation, and others trace the
 * full order of a load.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_common/fatal.hpp"
#include "ipu_common/log.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver/loader.hpp"
#include "ipu_driver_testing/card_loader.hpp"
#include "ipu_elf_testing/elf_builder.hpp"
#include "ipu_package/application.hpp"
#include "support/card.hpp"

namespace ipu_driver {
namespace {

using namespace std::chrono_literals;
using ipu_driver_test::CardTest;
using ipu_driver_test::SimulatedCard;
using ipu_driver_test::TraceEntry;
using ipu_driver_testing::SimulatedBootloader;
using ipu_elf_testing::ElfBuilder;
using ipu_elf_testing::SegmentDesc;
using ipu_package::Application;
using ipu_package::Bytes;
using ipu_package::Segment;
using ipu_package::TileImage;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// Deterministic pseudo-random bytes from a linear congruential sequence, keeping bits 16 to 23 of
// the state. Each seed gives its own contents, so a misplaced blob or frame shows up as a byte
// mismatch.
Bytes pattern(std::size_t size, uint32_t seed) {
  Bytes bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

// Little-endian 32-bit read. The top byte is widened to uint32_t before the 24-bit shift because a
// promoted int would overflow for bytes of 0x80 and above.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// An executable ELF with entry 0x4C000, the bootloader's address, holding the given segments in
// order.
std::vector<uint8_t> bootloader_file(const std::vector<SegmentDesc>& segments) {
  ElfBuilder builder;
  builder.file_type(ipu_elf::elf::ET_EXEC).entry(0x4C000);
  for (const SegmentDesc& segment : segments) builder.add_segment(segment);
  return builder.build();
}

// A single load segment of `size` bytes at the bootloader address. Seed 99 matches the contents
// the padding test compares against.
std::vector<uint8_t> bootloader_file(std::size_t size) {
  return bootloader_file({SegmentDesc{.address = 0x4C000, .contents = pattern(size, 99)}});
}

// One segment at the loader address per tile: a `size`-byte image.
Application simple_app(std::size_t tiles, std::size_t size = 64) {
  Application app;
  // All tiles share one blob, so every tile carries the same image. Sizes below the minimum still
  // frame to 17 frames, as the batch tests assume.
  const std::size_t blob = app.add_blob(pattern(size, 5));
  for (std::size_t i = 0; i < tiles; ++i)
    app.tiles.push_back(TileImage{.physical_tile = static_cast<uint32_t>(i),
                                  .segments = {Segment{.address = 0x4C010,
                                                       .memory_size = static_cast<uint32_t>(size),
                                                       .blob = blob,
                                                       .file_size = static_cast<uint32_t>(size)}}});
  return app;
}

// Exchange-buffer registers as the card knows them, and their operational words.
std::vector<uint32_t> exchange_buffer_registers() {
  std::vector<uint32_t> out;
  // 16 registers in two runs of eight. Index 15 is 0x1B804 + 7 × 0x400 = 0x1D404, the offset the
  // bootloader test spoils.
  for (uint32_t i = 0; i < 8; ++i) out.push_back(0x5404 + 0x400 * i);
  for (uint32_t i = 0; i < 8; ++i) out.push_back(0x1B804 + 0x400 * i);
  return out;
}
constexpr uint32_t primary_word = 0x2;         // request id 0
constexpr uint32_t secondary_word = 0x20820A;  // request id 1 in the fields at bits 3, 9, 15, 21
constexpr uint32_t parked_word = 0x7FFFFFA;    // request id 63
// Seeded into cell 0x2000 by the fixture, so the tests can check that the CCSR is parked by
// clearing bits 0x402 and is later written back with exactly this value.
constexpr uint32_t saved_ccsr = 0x40F;

// Each test gets a fresh card, a device and a simulated bootloader attached to that card. Tests
// that need a clean bootloader record for a single load create another SimulatedBootloader on the
// same card.
struct LoaderTest : CardTest {
  SimulatedBootloader boot{card};
  LoaderTest() { card.set_cell(0x2000, saved_ccsr); }

  Loader make_loader(std::size_t bootloader_bytes = 1024) {
    auto loader = Loader::create(device, bootloader_file(bootloader_bytes));
    // A missing loader makes every later step meaningless, so the failure is recorded and the run
    // is aborted instead of returning an empty object.
    if (!loader) {
      ADD_FAILURE() << loader.error();
      ipu_common::fatal("make_loader", "the loader was not created");
    }
    return std::move(*loader);
  }

  // The exchange buffers and the CCSR are back in their operational state, and no buffer is attached.
  void expect_released() {
    EXPECT_TRUE(card.attachments().empty());
    const Writes writes = card.writes();
    // The release sequence is the last 17 writes: 16 exchange-buffer restores in register order,
    // then the CCSR. Fewer than 17 writes means the release never ran.
    ASSERT_GE(writes.size(), 17u);
    const auto registers = exchange_buffer_registers();
    for (std::size_t i = 0; i < 16; ++i)
      EXPECT_EQ(writes[writes.size() - 17 + i], std::pair(registers[i], i < 8 ? primary_word : secondary_word));
    EXPECT_EQ(writes.back(), std::pair(0x2000u, saved_ccsr));
  }
};

// ---- The bootloader image ----

TEST(BootloaderImageTest, ContentsArePaddedToWholeKibibytes) {
  struct Case {
    std::size_t size;
    std::size_t stored;
  };
  // Stored sizes round up to the next 1024: 1 → 1024, 1025 → 2048. 4096 is the largest size
  // accepted, and the 4097 case below is refused.
  for (Case c : {Case{1000, 1024}, Case{1, 1024}, Case{1024, 1024}, Case{1025, 2048}, Case{4096, 4096}}) {
    SCOPED_TRACE(c.size);
    const Bytes contents = pattern(c.size, 99);
    auto image = read_bootloader_image(bootloader_file(c.size));
    ASSERT_TRUE(image) << image.error();
    ASSERT_EQ(image->size(), c.stored);
    EXPECT_TRUE(std::equal(contents.begin(), contents.end(), image->begin()));
    // The padding after the segment's bytes is all zero, up to the stored size.
    EXPECT_TRUE(std::all_of(image->begin() + c.size, image->end(), [](uint8_t b) { return b == 0; }));
  }
  auto too_long = read_bootloader_image(bootloader_file(4097));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().debug_string(), "Invalid(\"bootloader exceeds descriptor area\")");
}

TEST(BootloaderImageTest, OnlyNonEmptyLoadSegmentsAtTheLoaderAddressCount) {
  const Bytes wanted = pattern(512, 1);
  // Only the fourth segment counts. The first is at 0x4C004, the second has memory size 0, the
  // third has type 4, and the last is at 0x50000, so its 8000 bytes are neither counted nor
  // checked against the 4096 limit. The 512 wanted bytes pad to 1024.
  auto image = read_bootloader_image(bootloader_file({
      SegmentDesc{.address = 0x4C004, .contents = pattern(64, 2)},
      SegmentDesc{.address = 0x4C000, .contents = pattern(32, 3), .memory_size = 0},
      SegmentDesc{.type = 4, .address = 0x4C000, .contents = pattern(64, 4)},  // not a load segment
      SegmentDesc{.address = 0x4C000, .contents = wanted},
      SegmentDesc{.address = 0x50000, .contents = pattern(8000, 5)},
  }));
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->size(), 1024u);
  EXPECT_TRUE(std::equal(wanted.begin(), wanted.end(), image->begin()));
}

TEST(BootloaderImageTest, RefusedImages) {
  const Bytes twice = pattern(128, 7);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    const char* debug;
  };
  const Case cases[] = {
      {"two identical segments",
       bootloader_file({SegmentDesc{.address = 0x4C000, .contents = twice},
                        SegmentDesc{.address = 0x4C000, .contents = twice}}),
       "Invalid(\"multiple bootloader load segments\")"},
      // The second is refused when it is met, even though the first one was too long.
      {"second after a long one",
       bootloader_file({SegmentDesc{.address = 0x4C000, .contents = pattern(5000, 1)},
                        SegmentDesc{.address = 0x4C000, .contents = twice}}),
       "Invalid(\"multiple bootloader load segments\")"},
      {"none at the address", bootloader_file({SegmentDesc{.address = 0x4C010, .contents = twice}}),
       "Invalid(\"missing bootloader segment\")"},
      {"only an empty one",
       bootloader_file({SegmentDesc{.address = 0x4C000, .contents = {}, .memory_size = 0}}),
       "Invalid(\"missing bootloader segment\")"},
  };
  // Every row must fail, and the exact debug text tells which rule refused the image.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = read_bootloader_image(c.file);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().debug_string(), c.debug);
  }
}

TEST(BootloaderImageTest, ReaderFailuresAreElfErrors) {
  const Bytes not_elf = pattern(200, 1);
  // Bytes without an ELF header fail inside the object reader, and the driver reports them as kind
  // Elf rather than Invalid.
  auto garbage = read_bootloader_image(not_elf);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), DriverError::Kind::Elf);

  // A segment whose file size reaches past the end of the file.
  ElfBuilder builder;
  builder.file_type(ipu_elf::elf::ET_EXEC);
  builder.add_segment(SegmentDesc{.address = 0x4C000, .contents = pattern(64, 1)});
  auto layout = builder.layout();
  // Overwrites the segment's file size, at offset 16 of the program header, with 0x100000. The
  // header now points far past the end of the built file.
  ipu_elf_testing::patch(layout.bytes, layout.program_header_offset + 16, 0x100000, 4);
  auto outside = read_bootloader_image(layout.bytes);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), DriverError::Kind::Elf);
  EXPECT_NE(outside.error().elf_error(), nullptr);
}

TEST_F(LoaderTest, CreatingTheLoaderTouchesNoRegister) {
  Loader loader = make_loader(1000);
  EXPECT_EQ(loader.bootloader().size(), 1024u);
  // Creating a loader only parses the ELF. The empty trace shows that no register read, write or
  // ioctl happened.
  EXPECT_TRUE(card.trace().empty());
}

// A segment with a memory size but no file bytes would start the autoloader on nothing.
TEST_F(LoaderTest, BootloaderWithoutFileContentsIsRefusedBeforeAnyRegisterWrite) {
  auto loader = Loader::create(device, bootloader_file({SegmentDesc{.address = 0x4C000, .contents = {},
                                                                    .memory_size = 256}}));
  // Creation accepts a segment with memory but no file bytes and gives an empty image. The refusal
  // comes only when the image would be used, from both load and install_bootloader, and before any
  // write.
  ASSERT_TRUE(loader) << loader.error();
  EXPECT_TRUE(loader->bootloader().empty());
  auto loaded = loader->load(simple_app(64), 23);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), "invalid device data: bootloader segment has no file contents");
  EXPECT_TRUE(card.writes().empty());
  EXPECT_FALSE(loader->install_bootloader(64));
  EXPECT_TRUE(card.writes().empty());
}

// ---- The autoloader ----

TEST_F(LoaderTest, InstallPushesEveryWordThenStartsBothStages) {
  Loader loader = make_loader(4096);
  ipu_common::log::ScopedCapture capture;
  // The capture must already exist when the install runs, so that the debug event below is
  // recorded.
  ASSERT_TRUE(loader.install_bootloader(1472));

  // Written by hand: reset, 1024 words with a control read after every 32nd, then both stages.
  std::vector<std::tuple<char, uint32_t, uint32_t>> expected;
  expected.emplace_back('W', 0x2068, 0);
  const Bytes& words = loader.bootloader();
  for (uint32_t w = 0; w < 1024; ++w) {
    expected.emplace_back('W', 0x2070, le32(words.data() + 4 * w));
    if (w % 32 == 31) expected.emplace_back('R', 0x2068, 0);
  }
  // After the 1024 words and the reset come the stages. The first descriptor's low bits hold the
  // image's byte count (0x1000 = 4096), and the second descriptor's low bits hold its kibibyte
  // count (4). The second start word is (1472 − 1) shifted left by 9, ORed with 0x13F: 0xB7E00 |
  // 0x13F = 0xB7F3F.
  expected.emplace_back('W', 0x206C, 0x2001000);
  expected.emplace_back('W', 0x2068, 0x10013F);
  expected.emplace_back('R', 0x2068, 0x10003F);  // the card clears the busy bit when done
  expected.emplace_back('W', 0x206C, 0x209C004);
  expected.emplace_back('W', 0x2068, 0xB7F3F);
  expected.emplace_back('R', 0x2068, 0xB7E3F);
  std::vector<std::tuple<char, uint32_t, uint32_t>> seen;
  for (const TraceEntry& entry : card.trace())
    seen.emplace_back(entry.kind == TraceEntry::Kind::Write ? 'W' : 'R', entry.offset, entry.value);
  EXPECT_EQ(seen, expected);

  EXPECT_EQ(boot.pushed_bootloader(), words);
  EXPECT_EQ(boot.booted_tiles(), 1472u);
  EXPECT_TRUE(boot.faults().empty()) << boot.faults().front();

  // The event reports the requested tile count and the padded image size, not the size of the ELF
  // segment.
  const auto events = capture.sink().with_message("installing secondary bootloader");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->level, ipu_common::log::Level::Debug);
  EXPECT_EQ(events[0]->target, "ipu_driver");
  EXPECT_EQ(events[0]->value("tile_count"), "1472");
  EXPECT_EQ(events[0]->value("bootloader_bytes"), "4096");
}

TEST_F(LoaderTest, InstallWordsForOtherSizes) {
  struct Case {
    std::size_t bytes;
    std::size_t tiles;
    Writes stages;  // the last four writes
  };
  // The same rule holds for other sizes. 1000 bytes pad to 1024, so the descriptors end in 0x400
  // and 1, and the second start word for 64 tiles is 63 << 9 | 0x13F = 0x7F3F. Writes total one
  // reset plus one per word plus four stage writes.
  const Case cases[] = {
      {1000, 64, {{0x206C, 0x2000400}, {0x2068, 0x10013F}, {0x206C, 0x209C001}, {0x2068, 0x7F3F}}},
      {3072, 2048, {{0x206C, 0x2000C00}, {0x2068, 0x10013F}, {0x206C, 0x209C003}, {0x2068, 0xFFF3F}}},
      {2048, 1, {{0x206C, 0x2000800}, {0x2068, 0x10013F}, {0x206C, 0x209C002}, {0x2068, 0x13F}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Loader loader = make_loader(c.bytes);
    card.clear_trace();
    ASSERT_TRUE(loader.install_bootloader(c.tiles));
    const Writes writes = card.writes();
    ASSERT_EQ(writes.size(), 1 + loader.bootloader().size() / 4 + 4);
    EXPECT_EQ(Writes(writes.end() - 4, writes.end()), c.stages);
    EXPECT_EQ(boot.booted_tiles(), c.tiles);
  }
  EXPECT_TRUE(boot.faults().empty()) << boot.faults().front();
}

TEST_F(LoaderTest, AutoloaderWaitPollsWithPauses) {
  Loader loader = make_loader();
  // After each start, two polls see the busy bit and the third sees it clear.
  boot.autoloader_busy_for(2);
  ASSERT_TRUE(loader.install_bootloader(64));
  // Each stage: busy, pause, busy, pause, done.
  std::vector<TraceEntry::Kind> tail;
  bool after_first_start = false;
  for (const TraceEntry& entry : card.trace()) {
    // Only the accesses after the first stage's start are collected. This leaves out the control
    // reads made every 32 words during the push.
    if (entry.kind == TraceEntry::Kind::Write && entry.offset == 0x2068 && entry.value == 0x10013F) after_first_start = true;
    if (after_first_start && entry.kind != TraceEntry::Kind::Write) tail.push_back(entry.kind);
    if (entry.kind == TraceEntry::Kind::Sleep) {
      // Every pause the wait makes carries the same argument, 100'000.
      EXPECT_EQ(entry.argument, 100'000u);
    }
  }
  using K = TraceEntry::Kind;
  const std::vector<K> stage = {K::Read, K::Sleep, K::Read, K::Sleep, K::Read};
  std::vector<K> expected = stage;
  expected.insert(expected.end(), stage.begin(), stage.end());
  EXPECT_EQ(tail, expected);
}

TEST_F(LoaderTest, WaitAutoloaderTimesOutAfterItsDeadline) {
  // With no end to the busy time, only the deadline can end the wait. The simulated clock advances
  // by the pauses, so the elapsed time reaches 2 s and overshoots it by less than one more pause.
  boot.autoloader_busy_for(std::nullopt);
  const auto start = card.now();
  auto result = device.wait_autoloader(2s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug_string(), "Timeout(\"hardware autoloader\")");
  EXPECT_GE(card.now() - start, 2s);
  EXPECT_LT(card.now() - start, 2s + 1ms);

  // A zero time-out still reads once, and a free autoloader passes on that read.
  card.clear_trace();
  // With a zero timeout the busy autoloader still gets exactly one read before the wait gives up.
  // That is why the single access is counted even on failure.
  EXPECT_FALSE(device.wait_autoloader(0s));
  EXPECT_EQ(card.register_accesses(), 1u);
  boot.autoloader_busy_for(0);
  card.clear_trace();
  EXPECT_TRUE(device.wait_autoloader(0s));
  EXPECT_EQ(card.register_accesses(), 1u);

  // A failing control read ends the wait at once with an Io error, not a Timeout.
  card.fail_register(0x2068, EIO);
  auto failed = device.wait_autoloader(2s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), DriverError::Kind::Io);
}

TEST_F(LoaderTest, ABusyAutoloaderEndsTheInstall) {
  Loader loader = make_loader();
  boot.autoloader_busy_for(std::nullopt);
  auto result = loader.install_bootloader(64);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "device timeout: hardware autoloader");
  // The install stops at the first stage. Its start is the last write, and the second stage's
  // descriptor and start are never written.
  EXPECT_EQ(card.writes().back(), std::pair(0x2068u, 0x10013Fu));
}

// ---- Framing ----

TEST(FrameTileTest, PaddedSmallImageIsSeventeenFrames) {
  Bytes image = pattern(992, 3);
  // The minimum tile image size used by the framing: 992 random bytes padded with zeros to 16692,
  // which takes ceil(16692 / 992) = 17 frames.
  image.resize(16692, 0);
  auto frames = frame_tile(0x5A3, image);
  ASSERT_TRUE(frames) << frames.error();
  ASSERT_EQ(frames->size(), 17u * 1024);
  for (uint32_t k = 0; k < 17; ++k) {
    SCOPED_TRACE(k);
    const uint8_t* frame = frames->data() + 1024 * k;
    EXPECT_EQ(le32(frame), k);
    EXPECT_EQ(le32(frame + 4), 0x5A3u);
    // Each frame holds a 16-byte header (frame index, tile id, a flag word that only the last
    // frame sets to 0x08000000, and zero), 992 payload bytes, then 16 bytes of 0xFF.
    EXPECT_EQ(le32(frame + 8), k == 16 ? 0x08000000u : 0u);
    EXPECT_EQ(le32(frame + 12), 0u);
    EXPECT_TRUE(std::equal(frame + 16, frame + 16 + (k == 16 ? 820 : 992), image.begin() + 992 * k));
    EXPECT_TRUE(std::all_of(frame + 1008, frame + 1024, [](uint8_t b) { return b == 0xFF; }));
  }
  const uint8_t* last = frames->data() + 16 * 1024;
  // The last frame carries 16692 − 16 × 992 = 820 payload bytes, ending at offset 16 + 820 = 836.
  // The rest of its payload area is zero-filled.
  EXPECT_TRUE(std::all_of(last + 836, last + 1008, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(last[835], image[16691]);
}

TEST(FrameTileTest, WholeFramesCarryFullPayloads) {
  // An image that is an exact multiple of 992 fills 20 frames with no padding. The flag still goes
  // on frame 19, the last one.
  const Bytes image = pattern(992 * 20, 4);
  auto frames = frame_tile(7, image);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 20u * 1024);
  for (uint32_t k = 0; k < 20; ++k) {
    const uint8_t* frame = frames->data() + 1024 * k;
    EXPECT_EQ(le32(frame + 8), k == 19 ? 0x08000000u : 0u) << k;
    EXPECT_TRUE(std::equal(frame + 16, frame + 1008, image.begin() + 992 * k)) << k;
  }
}

TEST(FrameTileTest, FrameCountRoundsUp) {
  struct Case {
    std::size_t bytes;
    std::size_t frames;
  };
  // The frame count is ceil(bytes / 992): 992 fits one frame and 993 needs two. The minimum of
  // 16692 bytes is not applied by frame_tile itself.
  for (Case c : {Case{1, 1}, Case{991, 1}, Case{992, 1}, Case{993, 2}, Case{1984, 2}, Case{1985, 3}}) {
    auto frames = frame_tile(1, pattern(c.bytes, 1));
    ASSERT_TRUE(frames);
    EXPECT_EQ(frames->size(), c.frames * 1024) << c.bytes;
    EXPECT_EQ(le32(frames->data() + (c.frames - 1) * 1024 + 8), 0x08000000u) << c.bytes;
  }
  auto empty = frame_tile(1, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().debug_string(), "Invalid(\"cannot frame empty tile image\")");
}

// ---- Loading ----

TEST_F(LoaderTest, TileCountsOfWholeBatchesUpTo2048) {
  Loader loader = make_loader();
  // Each count is refused: 1473, 100 and 32 are not multiples of 64, and 2112 is 33 batches, above
  // the 2048-tile limit. The "loading application" event is still logged once, so the tile-count
  // check comes after that event but before any write.
  for (std::size_t tiles : {1473u, 2112u, 100u, 32u}) {
    SCOPED_TRACE(tiles);
    card.clear_trace();
    ipu_common::log::ScopedCapture capture;
    auto result = loader.load(simple_app(tiles), 23);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "invalid device data: tile count is not complete loader batches");
    EXPECT_TRUE(card.writes().empty());
    const auto events = capture.sink().with_message("loading application");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->level, ipu_common::log::Level::Info);
    EXPECT_EQ(events[0]->value("tile_count"), std::to_string(tiles));
    EXPECT_EQ(events[0]->value("final_mark"), "23");
  }

  // No tiles: validation fails first, before the event.
  ipu_common::log::ScopedCapture capture;
  // An empty application fails package validation, so the error is of kind Package and comes
  // before the logging event.
  auto none = loader.load(Application{}, 23);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "package error: invalid package: application has no tiles");
  EXPECT_EQ(none.error().kind(), DriverError::Kind::Package);
  EXPECT_TRUE(capture.sink().with_message("loading application").empty());
  EXPECT_TRUE(card.writes().empty());

  for (std::size_t tiles : {64u, 2048u}) {
    SCOPED_TRACE(tiles);
    SimulatedBootloader fresh(card);
    ASSERT_TRUE(loader.load(simple_app(tiles), 0));
    EXPECT_EQ(fresh.booted_tiles(), tiles);
    // A valid load sends one batch per 64 tiles and one received image per tile. With final mark
    // 0, the last GS1 mark is the batch count: 64 → 1 and 2048 → 32.
    EXPECT_EQ(fresh.batches().size(), tiles / 64);
    EXPECT_EQ(fresh.received().size(), tiles);
    // Without a final mark, the batch count.
    EXPECT_EQ(fresh.final_mark(), tiles / 64);
    EXPECT_TRUE(fresh.faults().empty()) << fresh.faults().front();
  }
}

TEST_F(LoaderTest, OneBatchFromInstallToRelease) {
  Loader loader = make_loader();
  ipu_common::log::ScopedCapture capture;
  Application app = simple_app(64);
  ASSERT_TRUE(loader.load(app, 5));
  EXPECT_TRUE(boot.faults().empty()) << boot.faults().front();
  // The marks for one batch are 1 for batch 0, 1 for the execute sentinel, then the given final
  // mark, 5.
  EXPECT_EQ(boot.mark_writes(), (std::vector<uint32_t>{1, 1, 5}));
  EXPECT_TRUE(boot.execute_sentinel_taken());
  EXPECT_EQ(boot.final_mark(), 5u);
  EXPECT_EQ(ipu_driver_testing::compare_loaded_images(boot, app), std::vector<std::string>{});

  // The order of the stages, as register writes and requests.
  const auto& trace = card.trace();
  auto position = [&](auto&& match) {
    return std::find_if(trace.begin(), trace.end(), match) - trace.begin();
  };
  // The index of the last write to the autoloader control register, found by scanning the trace
  // backwards and converting the reverse offset back to a forward index.
  const auto last_autoloader = trace.size() - 1 - (std::find_if(trace.rbegin(), trace.rend(), [](const TraceEntry& e) {
                                                    return e.kind == TraceEntry::Kind::Write && e.offset == 0x2068;
                                                  }) - trace.rbegin());
  const auto enable = position([](const TraceEntry& e) { return e.kind == TraceEntry::Kind::Write && e.offset == 0x3044; });
  const auto attach = position([](const TraceEntry& e) { return e.kind == TraceEntry::Kind::Ioctl && e.request == 0xC008ED0B; });
  const auto park = position([](const TraceEntry& e) { return e.kind == TraceEntry::Kind::Write && e.value == parked_word; });
  const auto first_mark = position([](const TraceEntry& e) { return e.kind == TraceEntry::Kind::Write && e.offset == 0x302C; });
  EXPECT_EQ(trace[enable].value, 0x800u);
  // The required order: the autoloader finishes, then host buffers are enabled (0x3044 ← 0x800),
  // the buffer is attached, the exchange buffers are parked, and only then is the first GS1 mark
  // written.
  EXPECT_LT(last_autoloader, static_cast<std::size_t>(enable));
  EXPECT_LT(enable, attach);
  EXPECT_LT(attach, park);
  EXPECT_LT(park, first_mark);

  // Between parking and the first mark: the CCSR parked, then the primary instances restored.
  Writes between;
  for (auto i = park; i < first_mark; ++i)
    if (trace[i].kind == TraceEntry::Kind::Write) between.emplace_back(trace[i].offset, trace[i].value);
  const auto registers = exchange_buffer_registers();
  Writes expected_between;
  for (uint32_t r : registers) expected_between.emplace_back(r, parked_word);
  // Parking the CCSR clears bits 0x402 from the saved value, so 0x40F is written as 0x00D. The
  // saved value comes back only at release.
  expected_between.emplace_back(0x2000, saved_ccsr & ~0x402u);
  for (std::size_t i = 0; i < 8; ++i) expected_between.emplace_back(registers[i], primary_word);
  EXPECT_EQ(between, expected_between);

  // GS1 from the first mark on: each mark is written, read back and waited for; the sentinel's mark
  // and the final mark each follow a wait for 0.
  std::vector<std::tuple<char, uint32_t>> gs1;
  for (const TraceEntry& e : trace)
    if ((e.kind == TraceEntry::Kind::Write || e.kind == TraceEntry::Kind::Read) && e.offset == 0x302C)
      gs1.emplace_back(e.kind == TraceEntry::Kind::Write ? 'W' : 'R', e.value);
  EXPECT_EQ(gs1, (std::vector<std::tuple<char, uint32_t>>{
                     {'W', 1}, {'R', 0}, {'R', 0}, {'R', 0}, {'W', 1}, {'R', 0}, {'R', 0}, {'W', 5}, {'R', 0}, {'R', 0}}));

  // After the final mark: every instance and the CCSR restored, twice (the explicit restore and the
  // guard's release), then buffer 0 detached.
  Writes tail;
  // Walks back from the end of the trace to the last GS1 write, collecting the writes that follow
  // it. Inserting at the front keeps them in forward order.
  for (std::size_t i = trace.size(); i-- > 0;) {
    if (trace[i].kind == TraceEntry::Kind::Write && trace[i].offset == 0x302C) break;
    if (trace[i].kind == TraceEntry::Kind::Write) tail.emplace(tail.begin(), trace[i].offset, trace[i].value);
  }
  Writes restore;
  for (std::size_t i = 0; i < 16; ++i) restore.emplace_back(registers[i], i < 8 ? primary_word : secondary_word);
  restore.emplace_back(0x2000, saved_ccsr);
  Writes twice = restore;
  twice.insert(twice.end(), restore.begin(), restore.end());
  EXPECT_EQ(tail, twice);
  // Exactly two ioctls: the attach and then the detach that ends the load.
  EXPECT_EQ(card.requests(), (std::vector<uint64_t>{0xC008ED0B, 0xC008ED0C}));
  EXPECT_TRUE(card.attachments().empty());

  const auto loaded = capture.sink().with_message("application loaded and initial synchronization completed");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->level, ipu_common::log::Level::Info);
  EXPECT_EQ(loaded[0]->value("tile_count"), "64");
}

TEST_F(LoaderTest, FinalMarkIsTheGivenOneOrTheBatchCount) {
  Loader loader = make_loader();
  struct Case {
    std::size_t tiles;
    uint32_t final_mark;
    uint32_t written;
  };
  // A final mark of 0 means "use the batch count": 192 tiles give 3. Any non-zero mark up to
  // 0xFFFF is written as given.
  for (Case c : {Case{64, 23, 23}, Case{64, 5, 5}, Case{192, 0, 3}, Case{192, 0xFFFF, 0xFFFF}}) {
    SCOPED_TRACE(c.final_mark);
    SimulatedBootloader fresh(card);
    ASSERT_TRUE(loader.load(simple_app(c.tiles), c.final_mark));
    EXPECT_EQ(fresh.mark_writes().back(), c.written);
    EXPECT_EQ(fresh.final_mark(), c.written);
  }
  // A mark that does not fit in 16 bits is the mark writer's failure, passed on unchanged.
  SimulatedBootloader fresh(card);
  // 0x10000 fails only when the final mark is written, after the batches have been sent.
  // expect_released shows that the registers are still restored on this late failure.
  auto too_big = loader.load(simple_app(64), 0x10000);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().to_string(), "invalid device data: HSP mark out of range");
  expect_released();
}

TEST_F(LoaderTest, BatchHeaderAndFrames) {
  // Tile 0 sends 17 frames (a small image, padded), tile 1 20 frames, the rest 17.
  Application app = simple_app(128, 100);
  const std::size_t big = app.add_blob(pattern(992 * 20, 8));
  app.tiles[1].segments = {Segment{.address = 0x4C010, .memory_size = 992 * 20, .blob = big, .file_size = 992 * 20}};
  Loader loader = make_loader();
  ipu_common::log::ScopedCapture capture;
  ASSERT_TRUE(loader.load(app, 23));
  EXPECT_TRUE(boot.faults().empty()) << boot.faults().front();
  ASSERT_EQ(boot.batches().size(), 2u);

  const auto& entries = boot.batches()[0].entries;
  // Entries are (byte offset, frame count) after the 4096-byte batch header. A 17-frame tile takes
  // 17 × 1024 = 17408 bytes, so tile 1 starts at 4096 + 17408 = 21504, and tile 2 at 21504 + 20 ×
  // 1024 = 41984.
  EXPECT_EQ(entries[0], std::pair(4096u, 17u));
  EXPECT_EQ(entries[1], std::pair(21504u, 20u));
  EXPECT_EQ(entries[2], std::pair(41984u, 17u));
  EXPECT_EQ(entries[63], std::pair(41984u + 61 * 17408u, 17u));
  EXPECT_EQ(boot.batches()[1].entries[0], std::pair(4096u, 17u));
  std::vector<uint32_t> second(64);
  for (uint32_t i = 0; i < 64; ++i) second[i] = 64 + i;
  EXPECT_EQ(boot.batches()[1].tiles, second);

  EXPECT_EQ(boot.received().at(1).size(), 992u * 20);
  // A tile receives its whole framed payload, padding included: 17 × 992 bytes for the small
  // image.
  EXPECT_EQ(boot.received().at(0).size(), 992u * 17);
  EXPECT_EQ(ipu_driver_testing::compare_loaded_images(boot, app), std::vector<std::string>{});

  const auto batches = capture.sink().with_message("submitting application tile batch");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0]->level, ipu_common::log::Level::Debug);
  EXPECT_EQ(batches[0]->value("batch"), "0");
  EXPECT_EQ(batches[0]->value("first_tile"), "0");
  // The transport size is header plus frames: 4096 + 63 × 17408 + 20480 for the first batch, 4096
  // + 64 × 17408 for the second.
  EXPECT_EQ(batches[0]->value("transport_bytes"), std::to_string(4096 + 63 * 17408 + 20480));
  EXPECT_EQ(batches[1]->value("batch"), "1");
  EXPECT_EQ(batches[1]->value("first_tile"), "64");
  EXPECT_EQ(batches[1]->value("transport_bytes"), std::to_string(4096 + 64 * 17408));
}

TEST_F(LoaderTest, TilesMustBeginAtTheSecondaryLoaderAddress) {
  Loader loader = make_loader();
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    const char* error;  // null: loaded
  };
  // The lowest segment address across a tile must be 0x4C010. The message prints that address in
  // decimal as Some(...) (311296 is 0x4C000, 311328 is 0x4C020), or None when the tile has no
  // segments.
  const Case cases[] = {
      {"at the bootloader's address", {Segment{.address = 0x4C000, .memory_size = 64, .file_size = 0}},
       "invalid device data: tile 7 begins at Some(311296), not secondary-loader address 0x4c010"},
      {"above", {Segment{.address = 0x4C020, .memory_size = 64}},
       "invalid device data: tile 7 begins at Some(311328), not secondary-loader address 0x4c010"},
      {"no segments", {}, "invalid device data: tile 7 begins at None, not secondary-loader address 0x4c010"},
      // The lowest segment decides, wherever it stands in the list.
      {"lowest second", {Segment{.address = 0x4D000, .memory_size = 16}, Segment{.address = 0x4C010, .memory_size = 16}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedBootloader fresh(card);
    Application app = simple_app(64);
    app.tiles[7].segments = c.segments;
    card.clear_trace();
    auto result = loader.load(app, 23);
    // A null error marks the row that must load. Rows that fail must do so before any GS1 mark,
    // and still release the registers.
    if (!c.error) {
      EXPECT_TRUE(result) << result.error();
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.error);
    EXPECT_TRUE(fresh.mark_writes().empty());
    expect_released();
  }
}

TEST_F(LoaderTest, ABatchThatDoesNotFitTheTransportIsRefusedBeforeItIsCopied) {
  // 64 tiles spanning the whole window from the loader address: 645 frames each, and the 64th
  // tile's frames would end past the buffer.
  Application app;
  // Each tile's image reaches 0xE8000: 638960 bytes, or ceil(638960 / 992) = 645 frames of 1024
  // bytes. 64 such tiles need 41280 frames, but the buffer holds (0x2842000 − 4096) / 1024 =
  // 41220.
  const uint32_t span = 0xE8000 - 0x4C010;
  const std::size_t blob = app.add_blob(pattern(span, 2));
  for (uint32_t i = 0; i < 64; ++i)
    app.tiles.push_back(TileImage{.physical_tile = i,
                                  .segments = {Segment{.address = 0x4C010, .memory_size = span, .blob = blob,
                                                       .file_size = span}}});
  Loader loader = make_loader();
  auto result = loader.load(app, 23);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "invalid device data: tile batch exceeds transport");
  EXPECT_TRUE(boot.mark_writes().empty());
  expect_released();

  // Frames that end exactly at the buffer's end fit: 63 x 645 + 585 frames fill the 0x2842000 - 4096
  // bytes. One byte more takes a 586th frame, which does not.
  struct Case {
    uint32_t last_bytes;
    bool fits;
  };
  // With 63 × 645 frames already placed, 41220 − 40635 = 585 frames remain for tile 63. 585 × 992
  // bytes fit exactly, and one more byte needs a 586th frame.
  for (Case c : {Case{585 * 992, true}, Case{585 * 992 + 1, false}}) {
    SCOPED_TRACE(c.last_bytes);
    app.tiles[63].segments[0].memory_size = app.tiles[63].segments[0].file_size = c.last_bytes;
    SimulatedBootloader fresh(card);
    ipu_common::log::ScopedCapture capture;
    auto loaded = loader.load(app, 23);
    EXPECT_EQ(loaded.has_value(), c.fits);
    if (!c.fits) {
      EXPECT_EQ(loaded.error().to_string(), "invalid device data: tile batch exceeds transport");
      continue;
    }
    EXPECT_TRUE(fresh.faults().empty()) << fresh.faults().front();
    // Tile 63 starts at 4096 + 63 × 645 × 1024 = 4096 + 63 × 660480, and the batch fills the
    // buffer to its last byte.
    EXPECT_EQ(fresh.batches()[0].entries[63], std::pair(4096u + 63 * 660480u, 585u));
    const auto batch = capture.sink().with_message("submitting application tile batch");
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0]->value("transport_bytes"), std::to_string(0x2842000));
    EXPECT_EQ(ipu_driver_testing::compare_loaded_images(fresh, app), std::vector<std::string>{});
  }
}

TEST_F(LoaderTest, PackageFailuresComeFromValidation) {
  Loader loader = make_loader();
  Application app = simple_app(64);
  // Giving tile 3 the id 9 duplicates tile 9's id. Package validation refuses the application
  // before any register write.
  app.tiles[3].physical_tile = 9;  // a second tile 9
  auto result = loader.load(app, 23);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), DriverError::Kind::Package);
  EXPECT_EQ(result.error().to_string(), "package error: invalid package: duplicate physical tile 9");
  EXPECT_TRUE(card.writes().empty());
}

TEST_F(LoaderTest, MarkWaitFailuresNameTheirStage) {
  Loader loader = make_loader();
  const std::string stall = "device timeout: HSP register 0x302c: expected 0, observed ";
  struct Case {
    std::size_t tiles;
    std::size_t stalled_write;
    std::string error;
  };
  // stalled_write counts GS1 mark writes from 0. With 64 tiles these are batch 0, the sentinel,
  // then the final mark. With 192 tiles, write 2 is batch 2's mark. The observed value is the mark
  // left in place.
  const Case stalls[] = {
      {64, 0, "device timeout: bootloader batch 0: " + stall + "1"},
      {192, 2, "device timeout: bootloader batch 2: " + stall + "1"},
      {64, 1, "device timeout: execute sentinel: " + stall + "1"},
      {64, 2, "device timeout: application initial sync: " + stall + "23"},
  };
  for (const Case& c : stalls) {
    SCOPED_TRACE(c.error);
    card.clear_trace();
    SimulatedBootloader fresh(card);
    fresh.stall_at_mark_write(c.stalled_write);
    const auto start = card.now();
    auto result = loader.load(simple_app(c.tiles), 23);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), DriverError::Kind::Timeout);
    EXPECT_EQ(result.error().to_string(), c.error);
    // Each stall runs until a mark wait gives up, which the simulated clock shows as between 10
    // and 11 seconds.
    EXPECT_GE(card.now() - start, 10s);
    EXPECT_LT(card.now() - start, 11s);
    expect_released();
  }

  // GS1 reads of one batch: 0 the batch mark's read-back, 1 its wait, 2 the wait before the
  // sentinel, 3 the sentinel mark's read-back, 4 its wait, 5 the final mark's read-back, 6 its wait.
  const std::string io = "configuration register access: Input/output error (os error 5)";
  struct ReadCase {
    std::size_t read;
    std::string error;
    DriverError::Kind kind;
  };
  // A failed read inside a wait is wrapped in a Timeout that names the stage. Read 3, the sentinel
  // mark's read-back, is passed on as the bare Io error. Every failure still leaves nothing
  // attached.
  const ReadCase reads[] = {
      {1, "device timeout: bootloader batch 0: " + io, DriverError::Kind::Timeout},
      {2, "device timeout: before execute sentinel: " + io, DriverError::Kind::Timeout},
      {3, io, DriverError::Kind::Io},
      {4, "device timeout: execute sentinel: " + io, DriverError::Kind::Timeout},
      {6, "device timeout: application initial sync: " + io, DriverError::Kind::Timeout},
  };
  for (const ReadCase& c : reads) {
    SCOPED_TRACE(c.read);
    // Each row uses its own card and device, so the injected read failure affects only this load.
    SimulatedCard faulty;
    Device faulty_device = ipu_driver_test::open_device(faulty);
    SimulatedBootloader fresh(faulty);
    fresh.fail_mark_read(c.read, EIO);
    auto faulty_loader = Loader::create(faulty_device, bootloader_file(1024));
    ASSERT_TRUE(faulty_loader);
    auto result = faulty_loader->load(simple_app(64), 23);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().to_string(), c.error);
    EXPECT_TRUE(faulty.attachments().empty());
  }
}

TEST_F(LoaderTest, LoaderFailuresBeforeTheTransportLeaveNothingAttached) {
  Loader loader = make_loader();
  // Attaching fails with ENOMEM. Host buffers were already enabled (the last write is 0x3044 ←
  // 0x800), but nothing remains attached.
  card.fail_request(0xC008ED0B, ENOMEM);
  auto result = loader.load(simple_app(64), 23);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "attach host buffer: Cannot allocate memory (os error 12)");
  EXPECT_EQ(card.writes().back(), std::pair(0x3044u, 0x800u));
  EXPECT_TRUE(card.attachments().empty());
}

// A full card: 1472 tiles with several segments each, blobs shared between tiles and images that
// differ from tile to tile, in a package order that is not the order of the tile ids.
TEST_F(LoaderTest, FullCardReceivesEveryTileImage) {
  Application app;
  const std::size_t runtime = app.add_blob(pattern(3000, 1));
  const std::size_t table = app.add_blob(pattern(4096, 2));
  std::vector<std::size_t> own;
  for (uint32_t i = 0; i < 1472; ++i) {
    own.push_back(app.add_blob(pattern(700 * (i % 5 + 1), 100 + i)));
    // Multiplying by 7, which shares no factor with 1472 = 2⁶ × 23, gives every tile a distinct id
    // in a scrambled order.
    TileImage tile{.physical_tile = (i * 7) % 1472, .entry_point = 0x4C010, .segments = {}};
    tile.segments.push_back(Segment{.address = 0x4D000, .memory_size = 700 * (i % 5 + 1), .blob = own.back(),
                                    .file_size = 700 * (i % 5 + 1)});
    tile.segments.push_back(Segment{.address = 0x4C010, .memory_size = 3000, .blob = runtime, .file_size = 3000});
    tile.segments.push_back(Segment{.address = 0x52000, .memory_size = 4000, .blob = table,
                                    .blob_offset = (i % 3) * 16, .file_size = 2000});
    if (i % 4 == 0)
      tile.segments.push_back(Segment{.address = 0x60000, .memory_size = 256, .blob = own.back(), .file_size = 256});
    app.tiles.push_back(std::move(tile));
  }
  ASSERT_TRUE(app.validate());

  Loader loader = make_loader(4096);
  ipu_common::log::ScopedCapture capture{ipu_common::log::Filter(ipu_common::log::Level::Info)};
  // A final mark other than the 23 batches, so that writing the batch count instead would show.
  auto result = loader.load(app, 7);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(boot.faults().empty()) << boot.faults().front();
  EXPECT_EQ(boot.booted_tiles(), 1472u);
  EXPECT_EQ(boot.batches().size(), 23u);
  // Marks are 23 batch marks of 1, the sentinel's 1, then the final mark 7.
  std::vector<uint32_t> marks(23, 1);
  marks.push_back(1);
  marks.push_back(7);
  EXPECT_EQ(boot.mark_writes(), marks);
  EXPECT_EQ(boot.final_mark(), 7u);
  EXPECT_EQ(boot.received().size(), 1472u);
  EXPECT_EQ(ipu_driver_testing::compare_loaded_images(boot, app), std::vector<std::string>{});

  // Batches carry the package's tiles in package order.
  for (std::size_t b = 0; b < 23; ++b)
    for (std::size_t slot = 0; slot < 64; ++slot)
      ASSERT_EQ(boot.batches()[b].tiles[slot], app.tiles[64 * b + slot].physical_tile);

  // Two tiles checked against images put together here: tile 0 (with the high segment) and tile 1.
  for (uint32_t i : {0u, 1u}) {
    SCOPED_TRACE(i);
    const Bytes& got = boot.received().at((i * 7) % 1472);
    // A tile's image runs from 0x4C010 to the end of its highest segment. For tile 0, whose
    // 256-byte segment is at 0x60000, that is 0x140F0 = 82160 bytes. For tile 1, ending at 0x52000
    // + 4000, it is 28560 bytes.
    const std::size_t length = i % 4 == 0 ? 0x60000 + 256 - 0x4C010 : 0x52000 + 4000 - 0x4C010;
    // Images shorter than 16692 bytes are padded to it first. Tile 0 takes ceil(82160 / 992) = 83
    // frames and tile 1 takes 29.
    const std::size_t frames = (std::max<std::size_t>(length, 16692) + 991) / 992;
    ASSERT_EQ(got.size(), frames * 992);
    // The expected image is zero wherever no segment writes, so gaps between segments and the
    // table's memory past its 2000 file bytes must arrive as zeros.
    Bytes expected(got.size(), 0);
    const Bytes rt = pattern(3000, 1), tb = pattern(4096, 2), mine = pattern(700 * (i % 5 + 1), 100 + i);
    std::copy(rt.begin(), rt.end(), expected.begin());
    std::copy(mine.begin(), mine.end(), expected.begin() + (0x4D000 - 0x4C010));
    std::copy(tb.begin() + (i % 3) * 16, tb.begin() + (i % 3) * 16 + 2000, expected.begin() + (0x52000 - 0x4C010));
    if (i % 4 == 0) std::copy(mine.begin(), mine.begin() + 256, expected.begin() + (0x60000 - 0x4C010));
    EXPECT_TRUE(got == expected);
  }

  const auto loading = capture.sink().with_message("loading application");
  ASSERT_EQ(loading.size(), 1u);
  EXPECT_EQ(loading[0]->value("tile_count"), "1472");
  EXPECT_EQ(loading[0]->value("final_mark"), "7");
}

// The stand-in bootloader reads a batch only from a card made ready for it, so that a loader that
// skips a step shows as a fault.
TEST(SimulatedBootloaderTest, NoticesACardNotReadyForStreaming) {
  // Builds a spoiler that takes over one register: reads return the stored cell and writes are
  // dropped. The loader's writes to that register then never land.
  auto ignore_writes_to = [](uint32_t offset) {
    return [offset](SimulatedCard& card) {
      card.on_registers(offset, offset,
                        {[](SimulatedCard& c, uint32_t at) { return c.cell(at); }, [](SimulatedCard&, uint32_t, uint32_t) {}});
    };
  };
  struct Case {
    const char* name;
    std::function<void(SimulatedCard&)> spoil;
    std::vector<std::string> faults;
  };
  const Case cases[] = {
      {"instance 0 never written", ignore_writes_to(0x5404),
       {"batch 0: exchange buffer 0 holds 0x0, expected 0x2", "execute sentinel: exchange buffer 0 holds 0x0, expected 0x2"}},
      {"instance 15 never written", ignore_writes_to(0x1D404),
       {"batch 0: exchange buffer 15 holds 0x0, expected 0x7fffffa",
        "execute sentinel: exchange buffer 15 holds 0x0, expected 0x7fffffa"}},
      {"CCSR never written", ignore_writes_to(0x2000),
       {"batch 0: CCSR 0x40f not parked", "execute sentinel: CCSR 0x40f not parked"}},
      {"host buffers never enabled", ignore_writes_to(0x3044),
       {"batch 0 without 0x3044 <- 0x800 after the bootloader was booted",
        "execute sentinel without 0x3044 <- 0x800 after the bootloader was booted"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedCard card;
    card.set_cell(0x2000, saved_ccsr);
    Device device = ipu_driver_test::open_device(card);
    SimulatedBootloader boot(card);
    c.spoil(card);
    auto loader = Loader::create(device, bootloader_file(1024));
    ASSERT_TRUE(loader);
    ASSERT_TRUE(loader->load(simple_app(64), 23));
    EXPECT_EQ(boot.faults(), c.faults);
  }
}

TEST_F(LoaderTest, SimulatedAutoloaderRefusesWritesWhileBusy) {
  // The test writes straight to the device registers without polling. Writes to a busy autoloader
  // should then be reported as faults.
  boot.autoloader_busy_for(3);  // after each start; the reset ends any busy time
  ASSERT_TRUE(device.write_config(0x2068, 0));
  for (int w = 0; w < 256; ++w) ASSERT_TRUE(device.write_config(0x2070, w));
  ASSERT_TRUE(device.write_config(0x206C, 0x2000400));
  ASSERT_TRUE(device.write_config(0x2068, 0x10013F));
  ASSERT_TRUE(device.write_config(0x206C, 0x209C001));
  ASSERT_TRUE(device.write_config(0x2068, 0x7F3F));
  // The first start leaves the autoloader busy, so the second descriptor and the second start both
  // come while it is busy. No tiles count as booted.
  EXPECT_EQ(boot.faults(), (std::vector<std::string>{"autoloader descriptor 0x209c001 written while busy",
                                                     "autoloader start 0x7f3f while busy"}));
  EXPECT_EQ(boot.booted_tiles(), std::nullopt);
}

// The comparison that tests lean on notices a tile whose bytes differ.
TEST_F(LoaderTest, LoadedImagesAreComparedByteForByte) {
  Loader loader = make_loader();
  // 2000-byte images are padded to the minimum, so each tile receives 17 × 992 = 16864 bytes.
  Application app = simple_app(64, 2000);
  ASSERT_TRUE(loader.load(app, 23));
  Application other = simple_app(64, 2000);
  const std::size_t changed = other.add_blob(pattern(2000, 6));
  other.tiles[9].segments[0].blob = changed;
  EXPECT_EQ(ipu_driver_testing::compare_loaded_images(boot, other),
            std::vector<std::string>{"tile 9: received 16864 bytes that differ from its 2000-byte image"});
  // Moving tile 9 to id 4000 yields two reports: nothing arrived for 4000, and tile 9's bytes have
  // no package entry.
  other.tiles[9].physical_tile = 4000;
  EXPECT_EQ(ipu_driver_testing::compare_loaded_images(boot, other),
            (std::vector<std::string>{"tile 4000: nothing received", "tile 9: received but not in the package"}));
}

}  // namespace
}  // namespace ipu_driver
