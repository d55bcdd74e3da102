// The tile image linker, on fixture objects from the test ELF builder and on stand-in compiler output.

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipu_common/log.hpp"
#include "ipu_elf/link.hpp"
#include "ipu_elf/relocation.hpp"
#include "ipu_elf/toolchain.hpp"
#include "ipu_elf_testing/elf_builder.hpp"

namespace ipu_elf {
namespace {

using namespace elf;
using ipu_elf_testing::ElfBuilder;
using ipu_elf_testing::SectionDesc;
using ipu_elf_testing::words;
using ::testing::ElementsAre;
using ::testing::Pair;

// Flags that the linker places: allocatable code, and allocatable writable data.
constexpr uint64_t kCode = SHF_ALLOC | SHF_EXECINSTR;
constexpr uint64_t kData = SHF_ALLOC | SHF_WRITE;

// Narrows a builder section index to the 16-bit st_shndx field of a symbol.
uint16_t idx(uint32_t section) { return static_cast<uint16_t>(section); }

// The relocation type as the object file carries it.
constexpr uint32_t rt(RelocationType type) { return static_cast<uint32_t>(type); }
// Numbers that name no relocation of the tile architecture.
constexpr uint32_t kUnknownType10 = 10;
// Used only to make the linker meet a relocation type it refuses.
constexpr uint32_t kUnknownType18 = 18;

// Builds LinkOptions in field order: base address, entry symbol, extra retained symbols, and an
// empty externals map.
LinkOptions options(uint32_t base, std::string entry = "start", std::vector<std::string> retained = {}) {
  return LinkOptions{base, std::move(entry), std::move(retained), {}};
}

// Collapses success to "linked" so that one table column can hold both outcomes.
std::string link_error(const std::vector<std::vector<uint8_t>>& objects, const LinkOptions& opts) {
  const auto result = link(objects, opts);
  if (result.has_value()) return "linked";
  return result.error().to_string();
}

// Reads a little-endian word at an absolute address by subtracting the image base. bytes.at throws
// for any address past the image, so a wrong layout fails loudly.
uint32_t word_at(const LinkedImage& image, uint32_t address) {
  const size_t o = address - image.base;
  return static_cast<uint32_t>(image.bytes.at(o)) | image.bytes.at(o + 1) << 8 | image.bytes.at(o + 2) << 16 |
         static_cast<uint32_t>(image.bytes.at(o + 3)) << 24;
}

// One object: a code section holding `start` with the given alignment.
std::vector<uint8_t> aligned_start(uint64_t alignment) {
  // The two words give 8 bytes, so the image length minus 8 is the alignment gap.
  ElfBuilder b;
  const auto text = b.add_section({.name = ".text", .flags = kCode, .alignment = alignment, .contents = words({1, 2})});
  b.add_symbol({.name = "start", .type = STT_FUNC, .shndx = idx(text)});
  return b.build();
}

TEST(Link, AlignmentAppliesToAbsoluteAddresses) {
  const std::vector<std::vector<uint8_t>> objects{aligned_start(64)};
  // 0x4C010 rounded up to 64 gives 0x4C040: a 0x30 = 48-byte zero gap plus the 8 code bytes makes
  // 56.
  const auto at_unaligned = link(objects, options(0x4C010));
  ASSERT_TRUE(at_unaligned.has_value()) << at_unaligned.error();
  EXPECT_EQ(at_unaligned->base, 0x4C010u);
  ASSERT_EQ(at_unaligned->bytes.size(), 56u);
  EXPECT_EQ(std::vector<uint8_t>(at_unaligned->bytes.begin(), at_unaligned->bytes.begin() + 48), std::vector<uint8_t>(48, 0));
  EXPECT_EQ(at_unaligned->symbols.at("start"), 0x4C040u);
  EXPECT_EQ(at_unaligned->entry, 0x4C040u);
  EXPECT_EQ(word_at(*at_unaligned, 0x4C040), 1u);

  // A base that is already aligned needs no gap, so the image is 8 bytes and the entry address is
  // unchanged.
  const auto at_aligned = link(objects, options(0x4C040));
  ASSERT_TRUE(at_aligned.has_value());
  EXPECT_EQ(at_aligned->bytes.size(), at_unaligned->bytes.size() - 48);
  EXPECT_EQ(at_aligned->entry, 0x4C040u);
}

TEST(Link, SectionAlignments) {
  struct Case {
    uint64_t alignment;
    std::string outcome;
    size_t bytes;
  };
  // Alignments 0, 1 and 2 leave 0x4C010 as it is. 32 moves the code to 0x4C020, a 16-byte gap. 3
  // and 12 are not powers of two. 2^63 cannot be applied without overflowing the address.
  const Case cases[] = {
      {0, "linked", 8}, {1, "linked", 8}, {2, "linked", 8}, {32, "linked", 8 + 16},
      {3, "link error: non-power-of-two section alignment", 0},
      {12, "link error: non-power-of-two section alignment", 0},
      {uint64_t{1} << 63, "link error: image address overflow", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alignment);
    ElfBuilder b;
    b.elf_class(ElfClass::Elf64);  // room for a 64-bit alignment
    const auto text = b.add_section({.name = ".text", .flags = kCode, .alignment = c.alignment, .contents = words({1, 2})});
    b.add_symbol({.name = "start", .type = STT_FUNC, .shndx = idx(text)});
    const std::vector<std::vector<uint8_t>> objects{b.build()};
    EXPECT_EQ(link_error(objects, options(0x4C010)), c.outcome);
    if (c.outcome == "linked") {
      EXPECT_EQ(link(objects, options(0x4C010))->bytes.size(), c.bytes);
    }
  }
}

// Only a global definition in a placed section can be a root; other kinds of definition are turned
// away here.
TEST(Link, RootsThatAreNotGlobalDefinitionsInASection) {
  ElfBuilder local;
  const auto t1 = local.add_section({.name = ".text", .flags = kCode, .alignment = 4, .contents = words({1})});
  local.add_symbol({.name = "start", .binding = STB_LOCAL, .type = STT_FUNC, .shndx = idx(t1)});
  local.add_symbol({.name = "other", .type = STT_FUNC, .shndx = idx(t1)});
  ElfBuilder absolute;
  absolute.add_symbol({.name = "start", .value = 0x4C100, .type = STT_FUNC, .shndx = SHN_ABS});
  ElfBuilder empty_section;
  const auto t2 = empty_section.add_section({.name = ".text", .flags = kCode, .alignment = 4});
  empty_section.add_symbol({.name = "start", .type = STT_FUNC, .shndx = idx(t2)});
  ElfBuilder unplaced_class;
  const auto t3 = unplaced_class.add_section({.name = ".note", .flags = 0, .contents = words({1})});
  unplaced_class.add_symbol({.name = "start", .type = STT_OBJECT, .shndx = idx(t3)});

  LinkOptions with_external = options(0x4C010);
  with_external.externals = {{"start", 0x4C200}};
  // "other" is found, so the refusal names "helper", the retained name that no object defines.
  LinkOptions missing_helper = options(0x4C010, "other", {"other", "helper"});

  struct Case {
    std::string what;
    std::vector<std::vector<uint8_t>> objects;
    LinkOptions opts;
    std::string outcome;
  };
  // Two texts: "missing retained symbol" when no global definition of the name exists at all, and
  // "missing entry symbol" when one exists but its section is empty or is not placed.
  const Case cases[] = {
      {"only a local definition", {local.build()}, options(0x4C010), "link error: missing retained symbol start"},
      {"only absolute", {absolute.build()}, options(0x4C010), "link error: missing retained symbol start"},
      {"only an external", {local.build()}, with_external, "link error: missing retained symbol start"},
      {"nowhere", {aligned_start(4)}, options(0x4C010, "begin"), "link error: missing retained symbol begin"},
      {"no objects", {}, options(0x4C010), "link error: missing retained symbol start"},
      {"a retained symbol", {local.build()}, missing_helper, "link error: missing retained symbol helper"},
      {"in an empty section", {empty_section.build()}, options(0x4C010), "link error: missing entry symbol start"},
      {"in a section that is not placed", {unplaced_class.build()}, options(0x4C010),
       "link error: missing entry symbol start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(link_error(c.objects, c.opts), c.outcome);
  }

  // With an external of its name, an entry whose section is not placed takes the external's address.
  const std::vector<std::vector<uint8_t>> objects{empty_section.build()};
  LinkOptions opts = options(0x4C010);
  opts.externals = {{"start", 0x5A000}};
  const auto linked = link(objects, opts);
  ASSERT_TRUE(linked.has_value()) << linked.error();
  EXPECT_EQ(linked->entry, 0x5A000u);
  EXPECT_TRUE(linked->bytes.empty());
}

TEST(Link, DuplicateDefinitions) {
  // Returns the builder rather than the bytes, so a case can build it more than once.
  auto defining = [](std::string name, uint8_t binding, uint64_t flags = kCode) {
    ElfBuilder b;
    const auto text = b.add_section({.name = ".text", .flags = flags, .alignment = 4, .contents = words({7})});
    b.add_symbol({.name = name, .binding = binding, .type = STT_FUNC, .shndx = idx(text)});
    return b;
  };
  // Two objects each with `start` and a local label "loop" in the placed code section.
  auto with_label = [](uint64_t label_section_flags) {
    ElfBuilder b;
    const auto text = b.add_section({.name = ".text", .flags = kCode, .alignment = 4, .contents = words({7})});
    const auto other = b.add_section({.name = ".other", .flags = label_section_flags, .alignment = 4, .contents = words({7})});
    b.add_symbol({.name = "loop", .binding = STB_LOCAL, .type = STT_NOTYPE, .shndx = idx(other)});
    b.add_symbol({.name = "start", .binding = STB_WEAK, .type = STT_FUNC, .shndx = idx(text)});
    // Without this relocation from .text to symbol 1 ("loop"), nothing reaches .other.
    if (label_section_flags != 0) b.relocate(text, {.offset = 0, .type = rt(RelocationType::Value32), .symbol = 1});
    return b;
  };
  ElfBuilder second = with_label(kCode);
  ElfBuilder absolute_a, absolute_b;
  absolute_a.add_symbol({.name = "limit", .value = 1, .type = STT_OBJECT, .shndx = SHN_ABS});
  absolute_b.add_symbol({.name = "limit", .value = 2, .type = STT_OBJECT, .shndx = SHN_ABS});
  ElfBuilder local_absolute;
  local_absolute.add_symbol({.name = "start", .value = 2, .binding = STB_LOCAL, .type = STT_OBJECT, .shndx = SHN_ABS});

  struct Case {
    std::string what;
    std::vector<std::vector<uint8_t>> objects;
    std::string entry;
    std::string outcome;
  };
  // A weak definition collides like a global one: no definition overrides another. The local
  // absolute "start" stays out of the global names, so it does not clash with the global one.
  const Case cases[] = {
      // Found before any root is looked up, even a root that does not exist.
      {"weak and global", {defining("f", STB_WEAK).build(), defining("f", STB_GLOBAL).build()}, "nowhere",
       "link error: duplicate symbol f"},
      {"two globals", {defining("f", STB_GLOBAL).build(), defining("f", STB_GLOBAL).build()}, "f",
       "link error: duplicate symbol f"},
      {"two weak definitions", {with_label(kCode).build(), defining("x", STB_GLOBAL).build(), second.build()}, "x",
       "link error: duplicate symbol start"},
      {"two absolute globals", {defining("start", STB_GLOBAL).build(), absolute_a.build(), absolute_b.build()}, "start",
       "link error: duplicate symbol limit"},
      {"a local absolute does not collide", {defining("start", STB_GLOBAL).build(), local_absolute.build()}, "start",
       "linked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(link_error(c.objects, options(0x4C010, c.entry)), c.outcome);
  }

  // The same local label in two objects: placed sections collide in the symbol map, unplaced ones do not.
  ElfBuilder a = with_label(kCode);
  ElfBuilder b;
  const auto t = b.add_section({.name = ".text", .flags = kCode, .alignment = 4, .contents = words({7})});
  const auto o = b.add_section({.name = ".other", .flags = kCode, .alignment = 4, .contents = words({7})});
  b.add_symbol({.name = "loop", .binding = STB_LOCAL, .shndx = idx(o)});
  b.add_symbol({.name = "second", .type = STT_FUNC, .shndx = idx(t)});
  b.relocate(t, {.offset = 0, .type = rt(RelocationType::Value32), .symbol = 1});
  // Retaining "second" places b's .text, whose relocation pulls in b's .other, so both "loop"
  // labels are placed and collide. Without it b is never reached, and the link succeeds.
  EXPECT_EQ(link_error({a.build(), b.build()}, options(0x4C010, "start", {"second"})), "link error: duplicate symbol loop");
  EXPECT_EQ(link_error({a.build(), b.build()}, options(0x4C010, "start")), "linked");
  ElfBuilder c = with_label(0);  // "loop" in a section that is reached but not placed
  EXPECT_EQ(link_error({c.build(), b.build()}, options(0x4C010, "start", {"second"})), "linked");
}

// Code reaches data and another object's function through relocations; everything else is dropped.
struct Program {
  // Holds the objects in link order; "main" comes first.
  std::vector<std::vector<uint8_t>> objects;
};

// Reached from start: .data through table, lib's .text through helper, and .bss through buffer via
// .data. Not reached: .text.unused and .text.cold.
Program reachability_program() {
  ElfBuilder main;
  const auto text = main.add_section({.name = ".text", .flags = kCode, .alignment = 4, .contents = words({0x19000000, 0, 0})});
  const auto data = main.add_section({.name = ".data", .flags = kData, .alignment = 8, .contents = words({0xAA, 0xBB})});
  const auto unused = main.add_section({.name = ".text.unused", .flags = kCode, .alignment = 4, .contents = words({0xCC})});
  const auto bss = main.add_section({.name = ".bss", .type = SHT_NOBITS, .flags = kData, .alignment = 4, .size = 12});
  const auto s_start = main.add_symbol({.name = "start", .type = STT_FUNC, .shndx = idx(text)});
  // table lies 4 bytes into .data, so it resolves to .data's address plus 4.
  const auto s_table = main.add_symbol({.name = "table", .value = 4, .binding = STB_LOCAL, .type = STT_OBJECT, .shndx = idx(data)});
  const auto s_helper = main.add_symbol({.name = "helper", .shndx = SHN_UNDEF});
  const auto s_io = main.add_symbol({.name = "io_port", .shndx = SHN_UNDEF});
  main.add_symbol({.name = "unused", .type = STT_FUNC, .shndx = idx(unused)});
  // buffer lies 8 bytes into .bss.
  const auto s_buffer = main.add_symbol({.name = "buffer", .value = 8, .binding = STB_LOCAL, .type = STT_OBJECT, .shndx = idx(bss)});
  main.add_symbol({.name = "local_abs", .value = 5, .binding = STB_LOCAL, .type = STT_OBJECT, .shndx = SHN_ABS});
  // This absolute global's 0x1234 is replaced in the symbol map by the external of the same name
  // given in the test.
  main.add_symbol({.name = "global_abs", .value = 0x1234, .type = STT_OBJECT, .shndx = SHN_ABS});
  (void)s_start;
  main.relocate(text, {.offset = 0, .type = rt(RelocationType::Immediate20), .symbol = s_table, .addend = 0});
  main.relocate(text, {.offset = 4, .type = rt(RelocationType::Value32), .symbol = s_helper, .addend = 8});
  main.relocate(text, {.offset = 8, .type = rt(RelocationType::Value32), .symbol = s_io, .addend = 0});
  main.relocate(data, {.offset = 0, .type = rt(RelocationType::Value32), .symbol = s_buffer, .addend = -4});
  // Never applied: the section is not reached (type 10 would fail).
  main.relocate(unused, {.offset = 0, .type = kUnknownType10, .symbol = s_table});

  ElfBuilder lib;
  const auto ltext = lib.add_section({.name = ".text", .flags = kCode, .alignment = 16, .contents = words({0x43A00000})});
  lib.add_section({.name = ".text.cold", .flags = kCode, .alignment = 4, .contents = words({0xDD})});
  lib.add_symbol({.name = "helper", .type = STT_FUNC, .shndx = idx(ltext)});
  // The literal 2 is .text.cold's section index, as it was added after .text.
  lib.add_symbol({.name = "cold", .type = STT_FUNC, .shndx = 2});
  return {{main.build(), lib.build()}};
}

TEST(Link, PlacesReachableSectionsAndAppliesTheirRelocations) {
  const Program p = reachability_program();
  LinkOptions opts = options(0x4C010);
  // io_port is defined only by the externals. global_abs shows in the symbol map with the
  // external's value rather than its own.
  opts.externals = {{"io_port", 0x50160}, {"global_abs", 0x9999}};
  ipu_common::log::ScopedCapture capture;
  const auto linked = link(p.objects, opts);
  ASSERT_TRUE(linked.has_value()) << linked.error();

  // .text at 0x4C010 (12 bytes), .data at 0x4C020 (8-aligned), .bss at 0x4C028 (12 bytes),
  // helper's .text at 0x4C040 (16-aligned). The unused and cold sections are left out.
  EXPECT_THAT(linked->symbols, ElementsAre(Pair("buffer", 0x4C030u), Pair("global_abs", 0x9999u),
                                           Pair("helper", 0x4C040u), Pair("io_port", 0x50160u),
                                           Pair("start", 0x4C010u), Pair("table", 0x4C024u)));
  // The image ends at .text (lib) 0x4C040 + 4 = 0x4C044, and 0x4C044 - 0x4C010 = 0x34. The gap
  // 0x4C034 to 0x4C040 is zero fill.
  ASSERT_EQ(linked->bytes.size(), 0x34u);
  EXPECT_EQ(word_at(*linked, 0x4C010), 0x19000000u | 0x4C024u);  // setzi immediate: table
  EXPECT_EQ(word_at(*linked, 0x4C014), 0x4C048u);                // helper + 8
  EXPECT_EQ(word_at(*linked, 0x4C018), 0x50160u);                // an undefined symbol only externals define
  EXPECT_EQ(word_at(*linked, 0x4C020), 0x4C02Cu);                // buffer - 4
  EXPECT_EQ(word_at(*linked, 0x4C024), 0xBBu);
  EXPECT_EQ(word_at(*linked, 0x4C028), 0u);                      // uninitialized bytes are zero
  EXPECT_EQ(word_at(*linked, 0x4C040), 0x43A00000u);
  EXPECT_EQ(linked->entry, 0x4C010u);

  // Events in order, with their fields.
  const auto& events = capture.events();
  // Exactly four log events, each in the ipu_elf target.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].message, "linking tile image");
  EXPECT_EQ(events[0].value("objects"), "2");
  EXPECT_EQ(events[0].value("base"), "0x4c010");
  EXPECT_EQ(events[0].value("entry"), "start");
  EXPECT_EQ(events[1].message, "retained reachable sections");
  EXPECT_EQ(events[1].value("sections"), "4");
  EXPECT_EQ(events[2].message, "resolved linked symbols");
  // Addresses are logged in decimal in name order; for example buffer 0x4C030 = 311344 and
  // global_abs 0x9999 = 39321.
  EXPECT_EQ(events[2].value("symbols"),
            "{\"buffer\": 311344, \"global_abs\": 39321, \"helper\": 311360, \"io_port\": 328032, \"start\": 311312, "
            "\"table\": 311332}");
  EXPECT_EQ(events[3].message, "tile image linked");
  EXPECT_EQ(events[3].value("bytes"), "52");
  EXPECT_EQ(events[3].value("symbols"), "6");
  EXPECT_EQ(events[3].value("entry"), "0x4c010");
  for (const auto& e : events) EXPECT_EQ(e.target, "ipu_elf");
}

// An external of the same name changes only the reported map and the entry point. The object's own
// relocation still resolves to its local definition.
TEST(Link, ExternalsNeverReplaceTheReferringObjectsOwnDefinition) {
  ElfBuilder b;
  const auto text = b.add_section({.name = ".text", .flags = kCode, .alignment = 4, .contents = words({0, 0})});
  const auto start = b.add_symbol({.name = "start", .type = STT_FUNC, .shndx = idx(text)});
  b.relocate(text, {.offset = 0, .type = rt(RelocationType::Value32), .symbol = start, .addend = 4});
  LinkOptions opts = options(0x4C010);
  opts.externals = {{"start", 0x60000}};
  const auto linked = link(std::vector<std::vector<uint8_t>>{b.build()}, opts);
  ASSERT_TRUE(linked.has_value());
  // start at 0x4C010 plus the addend 4.
  EXPECT_EQ(word_at(*linked, 0x4C010), 0x4C014u);  // the object's own start
  EXPECT_EQ(linked->symbols.at("start"), 0x60000u);  // the map shows the external
  EXPECT_EQ(linked->entry, 0x60000u);
}

// externals is rehashed to a different bucket count and filled in the opposite order, so its
// iteration order can differ; the linked image must still compare equal, including across a
// repeated link.
TEST(Link, IsDeterministicWhateverTheOrderOfExternals) {
  const Program p = reachability_program();
  LinkOptions a = options(0x4C010);
  LinkOptions b = options(0x4C010);
  for (int i = 0; i < 50; ++i) a.externals.emplace("ext" + std::to_string(i), 0x1000 + i);
  for (int i = 49; i >= 0; --i) b.externals.emplace("ext" + std::to_string(i), 0x1000 + i);
  // main references io_port, and the link fails without a definition for it.
  a.externals.emplace("io_port", 1);
  b.externals.emplace("io_port", 1);
  b.externals.rehash(512);
  const auto first = link(p.objects, a);
  const auto second = link(p.objects, b);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*first, *link(p.objects, a));
}

// An undefined reference binds to another object's local symbol when that symbol's section is placed
// through some other reference, and fails otherwise.
TEST(Link, UndefinedReferenceMayBindToAnotherObjectsLocal) {
  // With place_local true, the owner's .text refers to .data through its section symbol, which
  // places .data without naming counter.
  auto program = [](bool place_local) {
    ElfBuilder user;
    const auto text = user.add_section({.name = ".text", .flags = kCode, .alignment = 4, .contents = words({0})});
    user.add_symbol({.name = "start", .type = STT_FUNC, .shndx = idx(text)});
    const auto ref = user.add_symbol({.name = "counter", .shndx = SHN_UNDEF});
    user.relocate(text, {.offset = 0, .type = rt(RelocationType::Value32), .symbol = ref});
    ElfBuilder owner;
    const auto data = owner.add_section({.name = ".data", .flags = kData, .alignment = 4, .contents = words({5, 6})});
    const auto otext = owner.add_section({.name = ".text", .flags = kCode, .alignment = 4, .contents = words({0})});
    owner.add_symbol({.name = "counter", .value = 4, .binding = STB_LOCAL, .type = STT_OBJECT, .shndx = idx(data)});
    const auto sect = owner.add_symbol({.name = "", .binding = STB_LOCAL, .type = STT_SECTION, .shndx = idx(data)});
    owner.add_symbol({.name = "owner_entry", .type = STT_FUNC, .shndx = idx(otext)});
    if (place_local) owner.relocate(otext, {.offset = 0, .type = rt(RelocationType::Value32), .symbol = sect});
    return std::vector<std::vector<uint8_t>>{user.build(), owner.build()};
  };
  // owner_entry is retained so that the owner's .text is placed. counter is then 4 bytes into
  // .data, which is placed at 0x4C014, giving 0x4C018.
  const auto linked = link(program(true), options(0x4C010, "start", {"owner_entry"}));
  ASSERT_TRUE(linked.has_value()) << linked.error();
  EXPECT_EQ(linked->symbols.at("counter"), 0x4C018u);
  EXPECT_EQ(word_at(*linked, 0x4C010), 0x4C018u);
  // With .data unplaced, the local counter cannot satisfy the reference.
  EXPECT_EQ(link_error(program(false), options(0x4C010, "start", {"owner_entry"})), "link error: undefined symbol counter");
}

TEST(Link, RelocationTargetsThatCannotBeResolved) {
  struct Case {
    std::string what;
    std::function<void(ElfBuilder&, uint32_t text, uint32_t start)> add;
    std::string outcome;
  };
  // Each case adds one relocation to a fresh 8-byte .text that holds start.
  const Case cases[] = {
      {"symbol index 0", [](ElfBuilder& b, uint32_t text, uint32_t) { b.relocate(text, {.offset = 0, .type = rt(RelocationType::Value32), .symbol = 0}); },
       "link error: unsupported relocation target Absolute"},
      {"common symbol",
       [](ElfBuilder& b, uint32_t text, uint32_t) {
         // A common symbol lies in no section, so there is nothing to place it in.
         const auto c = b.add_symbol({.name = "shared", .value = 4, .size = 4, .type = STT_OBJECT, .shndx = SHN_COMMON});
         b.relocate(text, {.offset = 0, .type = rt(RelocationType::Value32), .symbol = c});
       },
       "link error: relocation symbol has no section"},
      {"undefined everywhere",
       [](ElfBuilder& b, uint32_t text, uint32_t) {
         const auto u = b.add_symbol({.name = "missing", .shndx = SHN_UNDEF});
         b.relocate(text, {.offset = 0, .type = rt(RelocationType::Value32), .symbol = u});
       },
       "link error: undefined symbol missing"},
      {"symbol in a reached section that is not placed",
       [](ElfBuilder& b, uint32_t text, uint32_t) {
         // .comment has no flags: it is reached through the relocation but never placed.
         const auto note = b.add_section({.name = ".comment", .contents = words({1})});
         const auto n = b.add_symbol({.name = "note", .binding = STB_LOCAL, .type = STT_OBJECT, .shndx = idx(note)});
         b.relocate(text, {.offset = 0, .type = rt(RelocationType::Value32), .symbol = n});
       },
       "link error: symbol refers to discarded section"},
      {"negative value",
       [](ElfBuilder& b, uint32_t text, uint32_t start) { b.relocate(text, {.offset = 0, .type = rt(RelocationType::Value32), .symbol = start, .addend = -0x4C011}); },
       "link error: negative relocation value"},
      {"value does not fit the field",
       [](ElfBuilder& b, uint32_t text, uint32_t start) { b.relocate(text, {.offset = 0, .type = rt(RelocationType::Value16), .symbol = start}); },
       "link error: unrepresentable relocation type 2 value 0x4c010"},
      {"unknown type", [](ElfBuilder& b, uint32_t text, uint32_t start) { b.relocate(text, {.offset = 0, .type = kUnknownType18, .symbol = start}); },
       "link error: unknown Colossus relocation 18"},
      {"symbol past the table",
       [](ElfBuilder& b, uint32_t text, uint32_t) { b.relocate(text, {.offset = 0, .type = rt(RelocationType::Value32), .symbol = 40}); },
       "object error: no symbol with index 40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ElfBuilder b;
    const auto text = b.add_section({.name = ".text", .flags = kCode, .alignment = 4, .contents = words({0, 0})});
    const auto start = b.add_symbol({.name = "start", .type = STT_FUNC, .shndx = idx(text)});
    c.add(b, text, start);
    EXPECT_EQ(link_error({b.build()}, options(0x4C010)), c.outcome);
  }
}

TEST(Link, RelocationValueOverflowInSigned64Bits) {
  ElfBuilder b;
  b.elf_class(ElfClass::Elf64);
  const auto text = b.add_section({.name = ".text", .flags = kCode, .alignment = 4, .contents = words({0, 0})});
  b.add_symbol({.name = "start", .type = STT_FUNC, .shndx = idx(text)});
  // 0x7FFFFFFFFFFFFFFF plus addend 1 goes past INT64_MAX.
  const auto big = b.add_symbol({.name = "big", .value = 0x7FFFFFFFFFFFFFFF, .binding = STB_LOCAL, .shndx = SHN_ABS});
  b.relocate(text, {.offset = 0, .type = rt(RelocationType::Value64), .symbol = big, .addend = 1});
  EXPECT_EQ(link_error({b.build()}, options(0x4C010)), "link error: relocation value overflow");
}

// A relocation is bounded by its own section: a field past the section's end must not land in the
// section placed after it.
TEST(Link, RelocationsAreBoundedByTheirOwnSection) {
  struct Case {
    std::string what;
    uint32_t type;
    uint64_t offset;
    std::string outcome;
  };
  // .text is 8 bytes. Offset 8 is its end, offset 6 leaves only 2 of a word's 4 bytes, and 8 bytes
  // from offset 4 end at 12.
  const Case cases[] = {
      {"word at the section end", 4, 8, "link error: relocation outside section"},
      {"word straddling the section end", 4, 6, "link error: relocation outside section"},
      {"word field straddling the end", 3, 5, "link error: relocation outside section"},
      {"eight bytes from inside", 5, 4, "link error: relocation outside section"},
      {"byte at the section end", 1, 8, "link error: unrepresentable relocation type 1 value 0x12"},
      {"last word of the section", 4, 4, "linked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ElfBuilder b;
    const auto text = b.add_section({.name = ".text", .flags = kCode, .alignment = 4, .contents = words({0, 0})});
    const auto next = b.add_section({.name = ".text.next", .flags = kCode, .alignment = 4, .contents = words({0x11111111})});
    const auto start = b.add_symbol({.name = "start", .type = STT_FUNC, .shndx = idx(text)});
    // next is retained, so .text.next is placed directly after .text, where an overrun would land;
    // its word must stay 0x11111111.
    b.add_symbol({.name = "next", .type = STT_FUNC, .shndx = idx(next)});
    const auto small = b.add_symbol({.name = "small", .value = 0x12, .type = STT_OBJECT, .shndx = SHN_ABS});
    b.relocate(text, {.offset = c.offset, .type = c.type, .symbol = c.type == 1 ? small : start});
    const auto result = link(std::vector<std::vector<uint8_t>>{b.build()}, options(0x4C010, "start", {"next"}));
    if (c.outcome == "linked") {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(word_at(*result, 0x4C014), 0x4C010u);
      EXPECT_EQ(word_at(*result, 0x4C018), 0x11111111u);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(), c.outcome);
    }
  }
}

// The image must end inside the 32-bit address space; a huge uninitialized section fails before any
// memory is asked for.
TEST(Link, ImageSizeAndAddressLimits) {
  auto program = [](uint64_t bss_size, uint64_t bss_alignment, ElfClass cls) {
    ElfBuilder b;
    b.elf_class(cls);
    const auto text = b.add_section({.name = ".text", .flags = kCode, .alignment = 4, .contents = words({0})});
    const auto bss = b.add_section({.name = ".bss", .type = SHT_NOBITS, .flags = kData, .alignment = bss_alignment, .size = bss_size});
    const auto start = b.add_symbol({.name = "start", .type = STT_FUNC, .shndx = idx(text)});
    const auto buf = b.add_symbol({.name = "buf", .binding = STB_LOCAL, .type = STT_OBJECT, .shndx = idx(bss)});
    (void)start;
    // The None relocation reaches .bss so that it is placed, and writes nothing.
    b.relocate(text, {.offset = 0, .type = rt(RelocationType::None), .symbol = buf});
    return std::vector<std::vector<uint8_t>>{b.build()};
  };
  struct Case {
    std::string what;
    uint64_t bss_size;
    uint64_t bss_alignment;
    uint32_t base;
    std::string outcome;
    ElfClass cls = ElfClass::Elf32;
  };
  // Each case places 4 bytes of code then the .bss, so the code ends at base + 4, for example
  // 0x4C014.
  const Case cases[] = {
      {"4 GiB of uninitialized data", 0xFFFFFFFF, 4, 0x4C010, "link error: image size overflow"},
      {"one byte past the address space", 0xFFFFFFFF - 0x4C014 + 2, 4, 0x4C010, "link error: image size overflow"},
      {"aligned start at 2^32", 4, 32, 0xFFFFFFF0, "link error: image address overflow"},
      {"ends exactly at 2^32", 8, 4, 0xFFFFFFF4, "linked"},
      // base + end would wrap past 2^64 back below the limit.
      {"64-bit size that wraps the end", 0xFFFFFFFFFFFFFFF0, 4, 0x4C010, "link error: image size overflow",
       ElfClass::Elf64},
      {"64-bit size one byte too long", 0xFFFFFFFF - 0x4C014 + 2, 4, 0x4C010, "link error: image size overflow",
       ElfClass::Elf64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(link_error(program(c.bss_size, c.bss_alignment, c.cls), options(c.base)), c.outcome);
  }
}

// Symbol addresses must fit in 32 bits: an absolute symbol's value, and a placed section's address
// plus the symbol's value. Values beyond 32 bits need 64-bit objects.
TEST(Link, SymbolAddressLimits) {
  constexpr uint64_t text_address = 0x4C010;  // the image base; the section needs no gap
  auto program = [](ElfClass cls, bool absolute, uint64_t value) {
    ElfBuilder b;
    b.elf_class(cls);
    const auto text = b.add_section({.name = ".text", .flags = kCode, .alignment = 4, .contents = words({0})});
    b.add_symbol({.name = "start", .type = STT_FUNC, .shndx = idx(text)});
    b.add_symbol({.name = "far", .value = value, .type = STT_OBJECT, .shndx = absolute ? SHN_ABS : idx(text)});
    return std::vector<std::vector<uint8_t>>{b.build()};
  };
  struct Case {
    std::string what;
    ElfClass cls;
    bool absolute;
    uint64_t value;
    std::string outcome;
  };
  // The section cases are chosen so that 0x4C010 + value is 0xFFFFFFFF, 2^32, or wraps 64 bits
  // back to 0.
  const Case cases[] = {
      {"absolute at the last address", ElfClass::Elf64, true, 0xFFFFFFFF, "linked"},
      {"absolute at 2^32", ElfClass::Elf64, true, 0x100000000, "link error: absolute symbol value overflow"},
      {"absolute at 2^64 - 1", ElfClass::Elf64, true, UINT64_MAX, "link error: absolute symbol value overflow"},
      {"section symbol at the last address", ElfClass::Elf32, false, 0xFFFFFFFF - text_address, "linked"},
      {"section symbol at 2^32", ElfClass::Elf32, false, 0x100000000 - text_address,
       "link error: symbol address overflow"},
      {"section symbol whose sum wraps 64 bits", ElfClass::Elf64, false, UINT64_MAX - text_address + 1,
       "link error: symbol address overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto objects = program(c.cls, c.absolute, c.value);
    EXPECT_EQ(link_error(objects, options(0x4C010)), c.outcome);
    if (c.outcome == "linked") {
      // Only the cases that link are checked, and in each of them far resolves to the last 32-bit
      // address.
      EXPECT_EQ(link(objects, options(0x4C010))->symbols.at("far"), 0xFFFFFFFFu);
    }
  }
}

TEST(Link, ObjectFailures) {
  std::vector<uint8_t> not_elf{1, 2, 3};
  // The second object is refused even though the first is valid.
  EXPECT_EQ(link_error({aligned_start(4), not_elf}, options(0x4C010)), "object error: not an ELF file");

  // Section contents that cannot be read (the stored size reaches past the end of the file but fits
  // the tile memory window), and a compressed section whose expanded length differs from its stored
  // size.
  ElfBuilder outside;
  // Only 4 bytes are written but 0x10000 is declared; that is under the 0x9C000 window, so the
  // refusal comes from reading past the end of the file.
  const auto text = outside.add_section({.name = ".text", .flags = kCode, .alignment = 4, .contents = words({0}), .size = 0x10000});
  outside.add_symbol({.name = "start", .type = STT_FUNC, .shndx = idx(text)});
  EXPECT_EQ(link_error({outside.build()}, options(0x4C010)), "object error: section 1 lies outside the file");

  ElfBuilder compressed;
  // 256 zero bytes are compressed with no declared size given to the builder.
  const auto ctext = compressed.add_section({.name = ".text", .flags = kCode, .alignment = 4,
                                             .contents = std::vector<uint8_t>(256, 0), .compression = ipu_elf_testing::Compression::Zlib});
  compressed.add_symbol({.name = "start", .type = STT_FUNC, .shndx = idx(ctext)});
  EXPECT_EQ(link_error({compressed.build()}, options(0x4C010)), "link error: section data size mismatch");
}

// A refusal of an object carries the object's place in the list, not the index of the section it was
// found in (1 here, so the bad object sits at places 0 and 2): found while tracing what is reachable
// (a relocation's symbol past the table) or while filling the image (contents outside the file).
TEST(Link, RefusedObjectIsNamedByItsPlace) {
  // Each good object defines only its own name. The entry "start" exists only in the bad object,
  // so the link gets as far as it.
  const auto good = [](const std::string& name) {
    ElfBuilder b;
    const auto text = b.add_section({.name = ".text", .flags = kCode, .alignment = 4, .contents = words({0})});
    b.add_symbol({.name = name, .type = STT_FUNC, .shndx = idx(text)});
    return b.build();
  };
  ElfBuilder tracing;
  const auto traced = tracing.add_section({.name = ".text", .flags = kCode, .alignment = 4, .contents = words({0})});
  tracing.add_symbol({.name = "start", .type = STT_FUNC, .shndx = idx(traced)});
  tracing.relocate(traced, {.offset = 0, .type = rt(RelocationType::Value32), .symbol = 40});
  ElfBuilder filling;
  const auto filled =
      filling.add_section({.name = ".text", .flags = kCode, .alignment = 4, .contents = words({0}), .size = 0x10000});
  filling.add_symbol({.name = "start", .type = STT_FUNC, .shndx = idx(filled)});
  struct Case {
    std::vector<uint8_t> bad;
    std::string text;
  };
  const Case cases[] = {{tracing.build(), "object error: no symbol with index 40"},
                        {filling.build(), "object error: section 1 lies outside the file"}};
  for (const Case& c : cases)
    for (const size_t place : {0u, 2u}) {
      SCOPED_TRACE(testing::Message() << c.text << " at " << place);
      std::vector<std::vector<uint8_t>> objects{good("a"), good("b"), good("c")};
      objects[place] = c.bad;
      const auto linked = link(objects, options(0x4C010));
      ASSERT_FALSE(linked.has_value());
      EXPECT_EQ(linked.error().to_string(), c.text);
      ASSERT_NE(linked.error().object_cause(), nullptr);
      // The object index is the bad object's place in the list.
      EXPECT_EQ(linked.error().object_cause()->object, place);
    }
}

// --- Stand-in compiler output -------------------------------------------------------------------------

class LinkStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name make the directory unique per run and per test; it is cleared
    // first in case a leftover directory has the same name.
    dir_ = std::filesystem::temp_directory_path() /
           ("ipu_elf_link_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<uint8_t> compile(const std::filesystem::path& source, const std::string& name,
                               std::vector<std::string> flags = {}) {
    // On a failed compile the test fails and an empty object is returned, so the link then fails
    // too, rather than reading a missing file.
    const auto artifact = Toolchain::from_sdk(HESTREL_STANDIN_SDK_DIR).compile(source, dir_, name, flags);
    EXPECT_TRUE(artifact.has_value()) << artifact.error();
    if (!artifact) return {};
    std::ifstream in(artifact->object, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::filesystem::path dir_;
};

TEST_F(LinkStandin, RelocationsLandWhereTheSourceSays) {
  {
    std::ofstream(dir_ / "main.S") << R"(
.section .text.main, "ax", 4
.global start
start:
  .reloc 3, 0x19500000, table + 4     // setzi m5, table + 4
  .reloc 8, 0x18A00000, helper        // call helper, link m10
  .word helper - 8
.section .rodata.main, "a", 16
table:
  .word 1, 2, 3
)";
    std::ofstream(dir_ / "lib.S") << R"(
.section .text.lib, "ax", 4
.global helper
.type helper, @function
  .word 0
helper:
  .word 0x43A00000
)";
  }
  const std::vector<std::vector<uint8_t>> objects{compile(dir_ / "main.S", "main"), compile(dir_ / "lib.S", "lib")};
  const auto linked = link(objects, options(0x4C010));
  ASSERT_TRUE(linked.has_value()) << linked.error();
  // .text.main at 0x4C010 (12 bytes), .rodata.main at 0x4C020, .text.lib at 0x4C02C.
  const uint32_t table = linked->symbols.at("table");
  const uint32_t helper = linked->symbols.at("helper");
  EXPECT_EQ(table, 0x4C020u);
  EXPECT_EQ(helper, 0x4C030u);
  EXPECT_EQ(word_at(*linked, 0x4C010), 0x19500000u | (table + 4));
  // The call field takes the helper's address divided by 4: 0x4C030 / 4 = 0x1300C.
  EXPECT_EQ(word_at(*linked, 0x4C014), 0x18A00000u | (helper / 4));
  // The plain word is helper - 8 = 0x4C028.
  EXPECT_EQ(word_at(*linked, 0x4C018), helper - 8);
  EXPECT_EQ(word_at(*linked, helper), 0x43A00000u);
}

TEST_F(LinkStandin, DeviceObjectsLinkToTheSameLengthAtTwoBases) {
  const std::filesystem::path device = HESTREL_DEVICE_DIR;
  const std::vector<std::vector<uint8_t>> objects{
      compile(device / "static_runtime.S", "mlp-runtime"),
      compile(device / "gemm_f32_64_amp.S", "mlp-gemm",
              {"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_SMALL_ROWS=12", "-DGEMM_LARGE_ROWS=13"}),
      compile(device / "gelu_relayout_f32.S", "mlp-gelu")};
  const std::vector<std::string> retained{"tolvane_gelu_c16_to_a8", "tolvane_gemm_f32_init_small_rows",
                                          "tolvane_static_complete", "tolvane_static_host_run",
                                          "tolvane_static_repeat_call", "tolvane_static_worker_barrier"};
  const auto first = link(objects, options(0x4C010, "tolvane_static_start", retained));
  ASSERT_TRUE(first.has_value()) << first.error();
  // 0x61234 is already a multiple of 4, so the mask leaves it unchanged. A second base shows that
  // the layout length does not depend on where the image starts.
  const auto second = link(objects, options(0x61234 & ~3u, "tolvane_static_start", retained));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(first->bytes.size(), second->bytes.size());
  // The entry is placed first, at the base itself.
  EXPECT_EQ(first->entry, 0x4C010u);
  for (const char* patch_site : {"tolvane_static_program_address", "tolvane_static_worker_sync_context_base",
                                 "tolvane_static_worker_base", "tolvane_static_prng_seed_base",
                                 "tolvane_static_completion_address", "tolvane_static_sample_worker_base",
                                 "tolvane_static_sample_next_worker_base"}) {
    SCOPED_TRACE(patch_site);
    ASSERT_TRUE(first->symbols.contains(patch_site));
    // Each patch site's word must carry 0x19 in its top byte, the same value as the first
    // relocated word in RelocationsLandWhereTheSourceSays.
    EXPECT_EQ(word_at(*first, first->symbols.at(patch_site)) & 0xFF000000u, 0x19000000u);  // a setzi word
  }
}

}  // namespace
}  // namespace ipu_elf
