// A compressed section's declared size is bounded before anything is allocated or inflated: an
// allocatable section by the tile memory window (0x9C000 bytes), any other by 64 MiB. A small
// object that declares gigabytes is refused at once, by the reader and so by the linker.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_elf/link.hpp"
#include "ipu_elf/object.hpp"
#include "ipu_elf_testing/elf_builder.hpp"

namespace ipu_elf {
namespace {

using namespace elf;
using ipu_elf_testing::Compression;
using ipu_elf_testing::ElfBuilder;
using ipu_elf_testing::SectionDesc;

constexpr uint64_t kData = SHF_ALLOC | SHF_WRITE;
constexpr uint64_t kWindow = 0x9C000;
constexpr uint64_t kOtherLimit = uint64_t{64} << 20;

// One compressed section of `size` zero bytes that declares `declared` bytes, and a symbol in it.
std::vector<uint8_t> object(uint64_t flags, Compression compression, size_t size, uint64_t declared) {
  ElfBuilder b;
  const uint32_t data = b.add_section({.name = ".data",
                                       .flags = flags,
                                       .alignment = 4,
                                       .contents = std::vector<uint8_t>(size),
                                       .compression = compression,
                                       .compressed_size = declared});
  b.add_symbol({.name = "start", .type = STT_OBJECT, .shndx = static_cast<uint16_t>(data)});
  return b.build();
}

std::string contents_outcome(const std::vector<uint8_t>& bytes) {
  const auto file = ObjectFile::parse(bytes);
  if (!file) return "refused: " + file.error().message;
  const auto contents = file->section_contents(file->sections()[0]);
  if (!contents) return contents.error().message;
  return "read " + std::to_string(contents->size());
}

TEST(CompressedBounds, DeclaredSizeIsBoundedByTheSectionsUse) {
  struct Case {
    uint64_t flags;
    size_t size;
    uint64_t declared;
    std::string outcome;
  };
  const Case cases[] = {
      {kData, kWindow, kWindow, "read 638976"},
      {kData, kWindow + 1, kWindow + 1,
       "section 1 declares 638977 bytes of contents, more than a tile's memory window of 638976"},
      {kData, 16, 3'000'000'000,
       "section 1 declares 3000000000 bytes of contents, more than a tile's memory window of 638976"},
      {0, kWindow + 1, kWindow + 1, "read 638977"},
      {0, 16, kOtherLimit + 1, "section 1 declares 67108865 bytes of contents, more than the limit of 67108864"},
      {0, 16, 0xFFFFFFFF, "section 1 declares 4294967295 bytes of contents, more than the limit of 67108864"},
  };
  for (const Compression compression : {Compression::Zlib, Compression::Zstd})
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << int(compression) << " " << c.flags << " " << c.declared);
      EXPECT_EQ(contents_outcome(object(c.flags, compression, c.size, c.declared)), c.outcome);
    }
}

// Within the bound, a stream that is longer or shorter than declared is refused as before.
TEST(CompressedBounds, StreamsThatDisagreeWithTheirDeclaredSize) {
  for (const Compression compression : {Compression::Zlib, Compression::Zstd}) {
    SCOPED_TRACE(int(compression));
    EXPECT_EQ(contents_outcome(object(kData, compression, 100, 101)),
              "section 1 decompresses to 100 bytes, not the declared 101");
    EXPECT_EQ(contents_outcome(object(kData, compression, 100, 99)),
              "section 1 decompresses to more than the declared 99 bytes");
    EXPECT_EQ(contents_outcome(object(kData, compression, 200000, 0)),
              "section 1 decompresses to more than the declared 0 bytes");
    EXPECT_EQ(contents_outcome(object(kData, compression, 0, 0)), "read 0");
  }
}

// The linker reads a placed section's contents through the reader, so it meets the same refusal,
// before it would compare the length with the section's size. The refusal tells which of the linked
// objects it concerns, without changing its text.
TEST(CompressedBounds, LinkerRefusesTheDeclaredGigabytesThroughTheReader) {
  ElfBuilder first;
  const uint32_t text = first.add_section({.name = ".text", .flags = SHF_ALLOC | SHF_EXECINSTR, .alignment = 4,
                                           .contents = std::vector<uint8_t>(8)});
  first.add_symbol({.name = "other", .type = STT_FUNC, .shndx = static_cast<uint16_t>(text)});
  const std::vector<std::vector<uint8_t>> objects{first.build(), object(kData, Compression::Zstd, 4096, 3'000'000'000)};
  const auto linked = link(objects, LinkOptions{0x4C010, "start", {}, {}});
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().to_string(),
            "object error: section 1 declares 3000000000 bytes of contents, more than a tile's memory window of 638976");
  ASSERT_NE(linked.error().object_cause(), nullptr);
  EXPECT_EQ(linked.error().object_cause()->object, 1u);

  // An object that cannot be read at all is named the same way.
  const std::vector<std::vector<uint8_t>> unreadable{objects[0], objects[0], {0x7F, 'E', 'L', 'F'}};
  const auto refused = link(unreadable, LinkOptions{0x4C010, "other", {}, {}});
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().object_cause(), nullptr) << refused.error().debug_string();
  EXPECT_EQ(refused.error().object_cause()->object, 2u);
}

}  // namespace
}  // namespace ipu_elf
