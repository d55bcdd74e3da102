// The tile image linker refuses an image that could not fit the tile memory window (0x9C000 bytes,
// [0x4C000, 0xE8000)) before it allocates the image: small objects that declare gigabytes of
// uninitialized data, or an alignment gap of gigabytes, must not cost that memory.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_elf/link.hpp"
#include "ipu_elf_testing/elf_builder.hpp"

namespace ipu_elf {
namespace {

using namespace elf;
using ipu_elf_testing::ElfBuilder;
using ipu_elf_testing::words;

constexpr uint64_t kCode = SHF_ALLOC | SHF_EXECINSTR;
constexpr uint64_t kData = SHF_ALLOC | SHF_WRITE;
constexpr uint32_t kBase = 0x4C010;  // where packaging links every image first
constexpr uint64_t kWindow = 0x9C000;
const std::string kTooLarge = "link error: image size exceeds tile memory window";

LinkOptions options(uint32_t base) { return LinkOptions{base, "start", {}, {}}; }

std::string outcome(const std::vector<uint8_t>& object, uint32_t base = kBase) {
  const std::vector<std::vector<uint8_t>> objects{object};
  const auto result = link(objects, options(base));
  if (!result.has_value()) return result.error().to_string();
  return "linked " + std::to_string(result->bytes.size());
}

// One relocatable object whose only section is uninitialized data holding the entry symbol.
std::vector<uint8_t> lone_nobits(uint64_t size, uint64_t alignment) {
  ElfBuilder b;
  const auto bss = b.add_section({.name = ".bss", .type = SHT_NOBITS, .flags = kData, .alignment = alignment, .size = size});
  b.add_symbol({.name = "start", .type = STT_OBJECT, .shndx = static_cast<uint16_t>(bss)});
  return b.build();
}

TEST(LinkLimits, SmallObjectsThatDeclareGigabytesAreRefused) {
  const std::vector<uint8_t> huge_section = lone_nobits(0xC0000000, 4);
  const std::vector<uint8_t> huge_alignment = lone_nobits(4, 0x80000000);
  // Both are a few hundred bytes; linking either once asked for gigabytes.
  EXPECT_LT(huge_section.size(), 1024u);
  EXPECT_LT(huge_alignment.size(), 1024u);
  EXPECT_EQ(outcome(huge_section), kTooLarge);
  EXPECT_EQ(outcome(huge_alignment), kTooLarge);
}

// Code of 4 bytes, then uninitialized data: the image's length counts the gap that the data's
// alignment leaves after the code, and the data.
TEST(LinkLimits, ImageMayFillTheWindowExactly) {
  auto object = [](uint64_t bss_size, uint64_t bss_alignment) {
    ElfBuilder b;
    const auto text = b.add_section({.name = ".text", .flags = kCode, .alignment = 4, .contents = words({0x12345678})});
    const auto bss = b.add_section({.name = ".bss", .type = SHT_NOBITS, .flags = kData, .alignment = bss_alignment, .size = bss_size});
    b.add_symbol({.name = "start", .type = STT_FUNC, .shndx = static_cast<uint16_t>(text)});
    b.add_symbol({.name = "buf", .binding = STB_LOCAL, .type = STT_OBJECT, .shndx = static_cast<uint16_t>(bss)});
    b.relocate(text, {.offset = 0, .type = 0, .symbol = 2});  // keeps .bss
    return b.build();
  };
  struct Case {
    const char* what;
    uint64_t bss_size;
    uint64_t bss_alignment;
    uint32_t base;
    std::string expected;
  };
  // At 0x4C010 with alignment 4 the data follows the code at offset 4; with alignment 0x100 it starts
  // at 0x4C100, offset 0xF0.
  const Case cases[] = {
      {"window filled", kWindow - 4, 4, kBase, "linked " + std::to_string(kWindow)},
      {"one byte more", kWindow - 3, 4, kBase, kTooLarge},
      {"window filled after a gap", kWindow - 0xF0, 0x100, kBase, "linked " + std::to_string(kWindow)},
      {"gap makes it one byte too long", kWindow - 0xEF, 0x100, kBase, kTooLarge},
      // Beyond the 32-bit address space the image keeps its own text.
      {"past 2^32", 0xFFFFFFFF, 4, kBase, "link error: image size overflow"},
      {"small image near the top of the address space", 8, 4, 0xFFFFFFF0, "linked 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(object(c.bss_size, c.bss_alignment), c.base), c.expected);
  }
}

// Initialized contents count the same as uninitialized data.
TEST(LinkLimits, CodeLongerThanTheWindowIsRefused) {
  auto code = [](uint64_t bytes) {
    ElfBuilder b;
    const auto text = b.add_section({.name = ".text", .flags = kCode, .alignment = 4,
                                     .contents = std::vector<uint8_t>(bytes, 0x5A)});
    b.add_symbol({.name = "start", .type = STT_FUNC, .shndx = static_cast<uint16_t>(text)});
    return b.build();
  };
  EXPECT_EQ(outcome(code(kWindow), 0x4C000), "linked " + std::to_string(kWindow));
  EXPECT_EQ(outcome(code(kWindow + 4), 0x4C000), kTooLarge);
}

}  // namespace
}  // namespace ipu_elf
