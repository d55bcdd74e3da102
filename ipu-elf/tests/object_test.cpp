// The object reader and kernel object inspection.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipu_elf/object.hpp"
#include "ipu_elf/toolchain.hpp"
#include "ipu_elf_testing/elf_builder.hpp"

namespace ipu_elf {
namespace {

using namespace elf;
using ipu_elf_testing::Compression;
using ipu_elf_testing::ElfBuilder;
using ipu_elf_testing::patch;
using ipu_elf_testing::RelocationSectionDesc;
using ipu_elf_testing::SectionDesc;
using ipu_elf_testing::SymbolDesc;
using ipu_elf_testing::words;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Flags for an allocated, executable section; SectionClasses shows that a PROGBITS section
// carrying both flags is classed as Code.
constexpr uint64_t kCode = SHF_ALLOC | SHF_EXECINSTR;

// Every code section made here is 4-byte aligned; the default body of two arbitrary words only
// ensures the section is not empty.
SectionDesc code_section(std::string name, std::vector<uint8_t> contents = words({0x11111111, 0x22222222})) {
  return SectionDesc{.name = std::move(name), .flags = kCode, .alignment = 4, .contents = std::move(contents)};
}

// The EXPECT attaches the reader's own message, so a parse that should have worked reports its
// cause rather than only failing at value().
ObjectFile parse_ok(const std::vector<uint8_t>& bytes) {
  auto parsed = ObjectFile::parse(bytes);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
  return std::move(parsed).value();
}

// --- Inspection header checks ---------------------------------------------------------------------

std::vector<uint8_t> minimal_object() {
  // The smallest object inspect_object accepts: one code section plus what the builder adds, which
  // the no-symbol-table test shows is only .shstrtab.
  ElfBuilder b;
  b.add_section(code_section(".text"));
  return b.build();
}

// Link-kind errors come from the header checks inspect_object runs first; Object-kind errors come
// from the full reader, which runs only after those checks pass.
TEST(InspectObject, HeaderChecksComeBeforeTheReader) {
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
    ElfError::Kind kind;
    std::string display;
  };
  const std::string not_elf32 = "link error: kernel object is not little-endian ELF32";
  // Copies a valid object and overwrites one byte at an ELF header offset: 1 lies within the
  // magic, 6 is EI_VERSION and 18 is the low byte of the little-endian e_machine.
  auto edited = [](size_t offset, uint8_t value) {
    auto bytes = minimal_object();
    bytes[offset] = value;
    return bytes;
  };
  // 19 bytes stop one byte short of a full e_machine at bytes 18 and 19, so the header checks
  // cannot confirm the machine and report the file as not ELF32. 20 bytes hold the whole
  // identification and machine, so they pass those checks and then fail in the reader, which needs
  // the complete file header.
  std::vector<uint8_t> nineteen = minimal_object();
  nineteen.resize(19);
  std::vector<uint8_t> twenty = minimal_object();
  twenty.resize(20);
  // ELF64 and big-endian files get the same not-ELF32 text as short or non-ELF input, so class,
  // byte order, length and magic share one message.
  ElfBuilder b64;
  b64.elf_class(ElfClass::Elf64).add_section(code_section(".text"));
  ElfBuilder big;
  big.byte_order(ByteOrder::Big).add_section(code_section(".text"));
  // A machine value other than Colossus is named in hex in the message, and machine 0 below is
  // reported the same way.
  ElfBuilder x86;
  x86.machine(0x3E).add_section(code_section(".text"));

  const Case cases[] = {
      {"19 bytes", nineteen, ElfError::Kind::Link, not_elf32},
      {"bad magic", edited(1, 'X'), ElfError::Kind::Link, not_elf32},
      {"64-bit", b64.build(), ElfError::Kind::Link, not_elf32},
      {"big-endian", big.build(), ElfError::Kind::Link, not_elf32},
      {"machine 0x3e", x86.build(), ElfError::Kind::Link, "link error: ELF machine 0x3e is not Colossus"},
      {"machine 0", edited(18, 0), ElfError::Kind::Link, "link error: ELF machine 0x0 is not Colossus"},
      {"20 bytes, good identification", twenty, ElfError::Kind::Object, ""},
      {"identification version 0", edited(6, 0), ElfError::Kind::Object, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = inspect_object(c.bytes);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    // An empty display marks the reader's errors, whose exact text is checked in the ObjectReader
    // tests; here only their kind matters.
    if (!c.display.empty()) {
      EXPECT_EQ(result.error().to_string(), c.display);
    }
  }
  // The unedited object is accepted, so each failure above comes from the one change made in its
  // case.
  EXPECT_TRUE(inspect_object(minimal_object()).has_value());
}

// --- Symbols ----------------------------------------------------------------------------------------

TEST(InspectObject, SymbolDefinitionRules) {
  ElfBuilder b;
  const auto text = static_cast<uint16_t>(b.add_section(code_section(".text")));
  const auto data = static_cast<uint16_t>(
      b.add_section({.name = ".data", .flags = SHF_ALLOC | SHF_WRITE, .alignment = 4, .contents = words({7})}));
  // A local name starting with '$' is left out of defined_symbols, while the global
  // "$global_dollar" is kept, as the expectation below shows.
  b.add_symbol({.name = "$local_mapping", .binding = STB_LOCAL, .type = STT_NOTYPE, .shndx = text});
  b.add_symbol({.name = "$global_dollar", .binding = STB_GLOBAL, .type = STT_NOTYPE, .shndx = text});
  b.add_symbol({.name = "local_label", .binding = STB_LOCAL, .type = STT_NOTYPE, .shndx = text});
  b.add_symbol({.name = "twice", .binding = STB_LOCAL, .type = STT_FUNC, .shndx = text});
  // The same name in two sections gives two entries; defined_symbols keeps duplicates.
  b.add_symbol({.name = "twice", .binding = STB_LOCAL, .type = STT_FUNC, .shndx = data});
  b.add_symbol({.name = "an_object", .type = STT_OBJECT, .shndx = data});
  // The absolute, common, section, file, TLS and reserved-index symbols end up in neither summary
  // list.
  b.add_symbol({.name = "absolute", .value = 0x1234, .type = STT_OBJECT, .shndx = SHN_ABS});
  b.add_symbol({.name = "common", .value = 4, .type = STT_OBJECT, .shndx = SHN_COMMON});
  b.add_symbol({.name = "text_section", .binding = STB_LOCAL, .type = STT_SECTION, .shndx = text});
  b.add_symbol({.name = "source.S", .binding = STB_LOCAL, .type = STT_FILE, .shndx = SHN_ABS});
  b.add_symbol({.name = "file_at_zero", .binding = STB_LOCAL, .type = STT_FILE, .shndx = SHN_UNDEF});
  b.add_symbol({.name = "thread_local", .type = STT_TLS, .shndx = data});
  // 0xFF05 is in ELF's reserved index range (at or above SHN_LORESERVE, 0xFF00), but it is none of
  // SHN_ABS, SHN_COMMON or SHN_XINDEX. The reader therefore gives it no section and none of the
  // undefined, absolute or common flags.
  b.add_symbol({.name = "reserved_index", .type = STT_FUNC, .shndx = 0xFF05});
  b.add_symbol({.name = "weak_undefined", .binding = STB_WEAK, .type = STT_NOTYPE, .shndx = SHN_UNDEF});
  b.add_symbol({.name = "callee", .type = STT_FUNC, .shndx = SHN_UNDEF});
  // An empty name is not listed. bad_name's name offset is replaced with 0xFFFF, which the reader
  // cannot resolve, so that symbol is dropped from both lists.
  b.add_symbol({.name = "", .type = STT_FUNC, .shndx = text});
  b.add_symbol({.name = "bad_name", .type = STT_FUNC, .shndx = text, .name_offset = 0xFFFF});
  const auto bytes = b.build();

  const auto summary = inspect_object(bytes);
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(summary->architecture, "Colossus");
  // Both lists come out sorted by name, with '$' before lowercase letters. Undefined symbols
  // include the weak one.
  EXPECT_THAT(summary->defined_symbols,
              ElementsAre("$global_dollar", "an_object", "local_label", "twice", "twice"));
  EXPECT_THAT(summary->undefined_symbols, ElementsAre("callee", "weak_undefined"));

  // The reader's per-symbol answers behind those lists.
  const ObjectFile file = parse_ok(bytes);
  // Returns the first symbol whose name was read and matches. A miss records a failure and returns
  // a default Symbol, so the checks that follow fail instead of crashing.
  auto find = [&](std::string_view name) {
    for (const auto& s : file.symbols())
      if (s.name && *s.name == name) return s;
    ADD_FAILURE() << "no symbol " << name;
    return Symbol{};
  };
  // An SHN_ABS symbol has the absolute flag and no section.
  EXPECT_TRUE(find("absolute").absolute);
  EXPECT_FALSE(find("absolute").section.has_value());
  EXPECT_FALSE(find("source.S").absolute);  // a file symbol lies in no section and is not absolute
  EXPECT_TRUE(find("source.S").file());
  EXPECT_TRUE(find("common").common);
  EXPECT_FALSE(find("reserved_index").section.has_value());
  EXPECT_FALSE(find("reserved_index").undefined || find("reserved_index").absolute || find("reserved_index").common);
  // A weak symbol also counts as global(), so weak() and global() are not exclusive.
  EXPECT_TRUE(find("weak_undefined").undefined && find("weak_undefined").weak() && find("weak_undefined").global());
  EXPECT_EQ(find("an_object").section, data);
  // bad_name was the 17th symbol added, and the message numbers it 17, so symbol indexes count the
  // null entry at 0.
  EXPECT_FALSE(file.symbols().back().name.has_value());
  EXPECT_EQ(file.symbol_name(file.symbols().back()).error().message, "the name of symbol 17 cannot be read");
}

TEST(ObjectReader, SymbolNamesThatAreNotUtf8CannotBeRead) {
  ElfBuilder b;
  const auto text = static_cast<uint16_t>(b.add_section(code_section(".text")));
  // "caf" plus a valid two-byte UTF-8 sequence is read intact. "bad" ends on a lead byte with no
  // continuation byte, and C0 AF is an overlong encoding. Both of those leave the name empty, but
  // the parse itself still succeeds.
  b.add_symbol({.name = "caf\xC3\xA9", .type = STT_FUNC, .shndx = text});
  b.add_symbol({.name = "bad\xC3", .type = STT_FUNC, .shndx = text});
  b.add_symbol({.name = "overlong\xC0\xAF", .type = STT_FUNC, .shndx = text});
  const ObjectFile file = parse_ok(b.build());
  ASSERT_EQ(file.symbols().size(), 3u);
  EXPECT_EQ(file.symbols()[0].name, "caf\xC3\xA9");
  EXPECT_FALSE(file.symbols()[1].name.has_value());
  EXPECT_FALSE(file.symbols()[2].name.has_value());
}

// extended_section puts SHN_XINDEX in the symbol's st_shndx; shndx keeps that raw value while
// section holds the resolved index.
TEST(ObjectReader, ExtendedSectionIndexes) {
  ElfBuilder b;
  b.add_section(code_section(".text"));
  const uint32_t data = b.add_section({.name = ".data", .flags = SHF_ALLOC | SHF_WRITE, .contents = words({1})});
  b.add_symbol({.name = "far", .type = STT_OBJECT, .extended_section = data});
  // An extended index of 0 resolves to no section, yet this symbol is not marked undefined, unlike
  // a plain SHN_UNDEF one.
  b.add_symbol({.name = "nowhere", .type = STT_OBJECT, .extended_section = 0});
  b.add_symbol({.name = "plain", .type = STT_OBJECT, .shndx = 1});
  const ObjectFile file = parse_ok(b.build());
  ASSERT_EQ(file.symbols().size(), 3u);
  EXPECT_EQ(file.symbols()[0].shndx, SHN_XINDEX);
  EXPECT_EQ(file.symbols()[0].section, data);
  EXPECT_TRUE(file.symbols()[0].definition);
  EXPECT_FALSE(file.symbols()[1].section.has_value());
  EXPECT_FALSE(file.symbols()[1].undefined);
  EXPECT_EQ(file.symbols()[2].section, 1u);
}

TEST(ObjectReader, ObjectWithoutSymbolTableHasNoSymbolsOrRelocationTypes) {
  const auto summary = inspect_object(minimal_object());
  ASSERT_TRUE(summary.has_value());
  EXPECT_THAT(summary->defined_symbols, IsEmpty());
  EXPECT_THAT(summary->undefined_symbols, IsEmpty());
  EXPECT_THAT(summary->relocation_types, IsEmpty());
  // Names come in section-table order without the null section, and the builder's .shstrtab is the
  // only one added.
  EXPECT_THAT(summary->sections, ElementsAre(".text", ".shstrtab"));
}

// Symbol and section lookups are 1-based, with index 0 refused as the null entry. sections() is a
// 0-based vector without that entry, so section(1) is sections()[0].
TEST(ObjectReader, LookupsByIndexFailAtZeroAndPastTheTable) {
  ElfBuilder b;
  const auto text = static_cast<uint16_t>(b.add_section(code_section(".text")));
  b.add_symbol({.name = "a", .type = STT_FUNC, .shndx = text});
  const ObjectFile file = parse_ok(b.build());
  EXPECT_FALSE(file.symbol(0).has_value());
  EXPECT_TRUE(file.symbol(1).has_value());
  EXPECT_FALSE(file.symbol(2).has_value());
  EXPECT_FALSE(file.section(0).has_value());
  EXPECT_EQ((*file.section(1))->name, ".text");
  EXPECT_FALSE(file.section(file.sections().size() + 1).has_value());
}

// --- Sections ---------------------------------------------------------------------------------------

TEST(ObjectReader, SectionClasses) {
  // Code needs both ALLOC and EXECINSTR, and that wins over TLS and WRITE. Any other TLS section
  // is Other, WRITE wins over STRINGS, and any NOBITS section without TLS is UninitializedData
  // even without ALLOC. STRTAB and processor-specific types are Other.
  struct Case {
    uint32_t type;
    uint64_t flags;
    SectionClass expected;
  };
  const Case cases[] = {
      {SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, SectionClass::Code},
      {SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR | SHF_TLS, SectionClass::Code},
      {SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR | SHF_WRITE, SectionClass::Code},
      {SHT_PROGBITS, SHF_ALLOC | SHF_TLS | SHF_WRITE, SectionClass::Other},
      {SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, SectionClass::WritableData},
      {SHT_PROGBITS, SHF_ALLOC | SHF_WRITE | SHF_STRINGS, SectionClass::WritableData},
      {SHT_PROGBITS, SHF_ALLOC | SHF_STRINGS, SectionClass::ReadOnlyStrings},
      {SHT_PROGBITS, SHF_ALLOC, SectionClass::ReadOnlyData},
      {SHT_PROGBITS, SHF_EXECINSTR, SectionClass::Other},
      {SHT_NOBITS, SHF_ALLOC | SHF_WRITE | SHF_TLS, SectionClass::Other},
      {SHT_NOBITS, SHF_ALLOC | SHF_WRITE, SectionClass::UninitializedData},
      {SHT_NOBITS, 0, SectionClass::UninitializedData},
      {SHT_STRTAB, SHF_ALLOC, SectionClass::Other},
      {0x70000001, SHF_ALLOC | SHF_EXECINSTR, SectionClass::Other},
  };
  ElfBuilder b;
  // All sections share the name "s", and NOBITS ones get no stored bytes. sections()[i] matches
  // cases[i] because the sections are added in case order.
  for (const auto& c : cases)
    b.add_section({.name = "s", .type = c.type, .flags = c.flags, .contents = c.type == SHT_NOBITS ? std::vector<uint8_t>{} : words({0})});
  const ObjectFile file = parse_ok(b.build());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(file.sections()[i].section_class, cases[i].expected);
  }
}

TEST(ObjectReader, UnreadableSectionNamesAreLeftOutOfTheSummary) {
  ElfBuilder b;
  b.add_section(code_section(".text"));
  // .lost's name offset is replaced with 0x7FFF, which the reader cannot resolve, so it is left
  // out. The section named "" is kept as an empty string, unlike an empty symbol name.
  b.add_section({.name = ".lost", .flags = SHF_ALLOC, .contents = words({0}), .name_offset = 0x7FFF});
  b.add_section({.name = "", .flags = SHF_ALLOC, .contents = words({0})});
  const auto summary = inspect_object(b.build());
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_THAT(summary->sections, ElementsAre(".text", "", ".shstrtab"));
}

TEST(ObjectReader, CompressedSectionsRoundTrip) {
  std::vector<uint8_t> contents;
  // i * 7 wraps modulo 256 in the cast, so the 5000 bytes repeat every 256 bytes and compress well
  // below their length, which the EXPECT_LT relies on.
  for (int i = 0; i < 5000; ++i) contents.push_back(static_cast<uint8_t>(i * 7));
  // All eight combinations are tried, because the compression header differs in size between ELF32
  // and ELF64 and its fields follow the file's byte order.
  for (const auto cls : {ElfClass::Elf32, ElfClass::Elf64})
    for (const auto order : {ByteOrder::Little, ByteOrder::Big})
      for (const auto compression : {Compression::Zlib, Compression::Zstd}) {
        SCOPED_TRACE(testing::Message() << int(cls) << " " << int(order) << " " << int(compression));
        ElfBuilder b;
        b.elf_class(cls).byte_order(order);
        b.add_section({.name = ".data", .flags = SHF_ALLOC, .alignment = 4, .contents = contents, .compression = compression});
        const ObjectFile file = parse_ok(b.build());
        const Section& s = file.sections()[0];
        EXPECT_TRUE(s.flags & SHF_COMPRESSED);
        EXPECT_LT(s.size, contents.size());  // the stored size, not the expanded one
        // section_contents expands the stored stream back to the full 5000 bytes, whatever size
        // the header records.
        const auto read = file.section_contents(s);
        ASSERT_TRUE(read.has_value()) << read.error().message;
        EXPECT_EQ(*read, contents);
      }
}

TEST(ObjectReader, CompressedSectionsThatCannotBeRead) {
  // compression_type and compressed_size overwrite the header's type and declared size, and size
  // cuts the stored bytes. ELF uses type 1 for zlib and 2 for zstd, so swapping the two feeds each
  // stream to the wrong decompressor.
  const std::vector<uint8_t> contents(100, 0xAB);
  struct Case {
    std::string what;
    SectionDesc desc;
    std::string message;
  };
  // The declared size is checked both ways. With 99, decompression fails once the output passes
  // it; with 101, the 100 bytes produced fall short. A zstd size of 2^30 breaks the 64 MiB limit
  // of 67108864 bytes. The last case sets SHF_COMPRESSED by hand on 3 bytes, fewer than a
  // compression header.
  const Case cases[] = {
      {"unknown type", {.name = "d", .contents = contents, .compression = Compression::Zlib, .compression_type = 3},
       "section 1 uses unknown compression type 3"},
      {"zlib, size too small", {.name = "d", .contents = contents, .compression = Compression::Zlib, .compressed_size = 99},
       "section 1 decompresses to more than the declared 99 bytes"},
      {"zlib, size too large", {.name = "d", .contents = contents, .compression = Compression::Zlib, .compressed_size = 101},
       "section 1 decompresses to 100 bytes, not the declared 101"},
      {"zstd, size too small", {.name = "d", .contents = contents, .compression = Compression::Zstd, .compressed_size = 10},
       "section 1 decompresses to more than the declared 10 bytes"},
      {"zstd, size too large", {.name = "d", .contents = contents, .compression = Compression::Zstd, .compressed_size = 1u << 30},
       "section 1 declares 1073741824 bytes of contents, more than the limit of 67108864"},
      {"zstd stream read as zlib", {.name = "d", .contents = contents, .compression = Compression::Zstd, .compression_type = 1},
       "section 1 holds a damaged zlib stream"},
      {"zlib stream read as zstd", {.name = "d", .contents = contents, .compression = Compression::Zlib, .compression_type = 2},
       "section 1 holds a damaged zstd stream"},
      {"zlib stream cut short", {.name = "d", .contents = contents, .size = 14, .compression = Compression::Zlib},
       "section 1 holds a damaged zlib stream"},
      {"zstd stream cut short", {.name = "d", .contents = contents, .size = 14, .compression = Compression::Zstd},
       "section 1 holds a damaged zstd stream"},
      {"shorter than its header", {.name = "d", .flags = SHF_COMPRESSED, .contents = {1, 2, 3}},
       "section 1 is too short for its compression header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ElfBuilder b;
    b.add_section(c.desc);
    // Every case parses; a bad compressed section fails only when its contents are read.
    const ObjectFile file = parse_ok(b.build());
    const auto read = file.section_contents(file.sections()[0]);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, c.message);
  }
}

TEST(ObjectReader, SectionContentsOutsideTheFileCannotBeRead) {
  ElfBuilder b;
  // .text declares 0x10000 bytes but only 8 are stored, so its contents would run past the file.
  // The same size on NOBITS .bss reads as empty, and its declared size is still reported.
  b.add_section({.name = ".text", .flags = kCode, .contents = words({1, 2}), .size = 0x10000});
  b.add_section({.name = ".bss", .type = SHT_NOBITS, .flags = SHF_ALLOC | SHF_WRITE, .size = 0x10000});
  const ObjectFile file = parse_ok(b.build());
  EXPECT_EQ(file.section_contents(file.sections()[0]).error().message, "section 1 lies outside the file");
  const auto bss = file.section_contents(file.sections()[1]);
  ASSERT_TRUE(bss.has_value());
  EXPECT_THAT(*bss, IsEmpty());
  EXPECT_EQ(file.sections()[1].size, 0x10000u);
}

// --- Relocations ------------------------------------------------------------------------------------

TEST(ObjectReader, RelocationListingOrderAndAddends) {
  // Rel and Rela entries differ in width and in how r_info packs symbol and type between ELF32 and
  // ELF64, so every class and byte order is tried.
  for (const auto cls : {ElfClass::Elf32, ElfClass::Elf64})
    for (const auto order : {ByteOrder::Little, ByteOrder::Big}) {
      SCOPED_TRACE(testing::Message() << int(cls) << " " << int(order));
      ElfBuilder b;
      b.elf_class(cls).byte_order(order);
      const uint32_t text = b.add_section(code_section(".text", words({0, 0, 0, 0, 0, 0})));
      const auto sym = b.add_symbol({.name = "f", .type = STT_FUNC, .shndx = static_cast<uint16_t>(text)});
      // Listed by relocation section index, then entry order; a REL entry has addend 0.
      b.add_relocation_section({.name = ".rela.first", .target = text, .rela = true,
                                .entries = {{.offset = 8, .type = 4, .symbol = sym, .addend = -4},
                                            {.offset = 0, .type = 2, .symbol = sym, .addend = 0x7FFFFFFF}}});
      // REL entries have no addend field, so the 99 given here is not stored and the reader
      // reports 0. An entry naming symbol 0 is reported with no symbol.
      b.add_relocation_section({.name = ".rel.second", .target = text, .rela = false,
                                .entries = {{.offset = 4, .type = 4, .symbol = sym, .addend = 99},
                                            {.offset = 12, .type = 0, .symbol = 0}}});
      // Ignored: linked to another section, or applying to section 0.
      b.add_relocation_section({.name = ".rela.other_link", .target = text, .entries = {{.offset = 16, .type = 5, .symbol = sym}},
                                .link = text});
      b.add_relocation_section({.name = ".rela.no_target", .target = 0, .entries = {{.offset = 20, .type = 6, .symbol = sym}}});
      const auto bytes = b.build();
      const ObjectFile file = parse_ok(bytes);
      const auto relocations = file.relocations(file.sections()[0]);
      ASSERT_EQ(relocations.size(), 4u);
      EXPECT_EQ(relocations[0].offset, 8u);
      EXPECT_EQ(relocations[0].addend, -4);
      EXPECT_EQ(relocations[0].symbol, sym);
      EXPECT_EQ(relocations[1].offset, 0u);
      EXPECT_EQ(relocations[1].type, 2u);
      EXPECT_EQ(relocations[1].addend, 0x7FFFFFFF);
      EXPECT_EQ(relocations[2].offset, 4u);
      EXPECT_EQ(relocations[2].addend, 0);
      EXPECT_EQ(relocations[3].type, 0u);
      EXPECT_FALSE(relocations[3].symbol.has_value());
      // inspect_object only accepts little-endian ELF32, so the summary is checked in that
      // combination alone. relocation_types is sorted and lists type 4 once, though two entries
      // use it.
      if (cls == ElfClass::Elf32 && order == ByteOrder::Little) {
        const auto summary = inspect_object(bytes);
        ASSERT_TRUE(summary.has_value());
        EXPECT_THAT(summary->relocation_types, ElementsAre(0u, 2u, 4u));
      }
    }
}

// Relocation sections that cannot be trusted make the whole file unreadable; in particular one whose
// entries cannot be read must not pass as a section without relocations.
TEST(ObjectReader, RefusesInconsistentRelocationSections) {
  struct Case {
    std::string what;
    RelocationSectionDesc desc;
    std::string message;
  };
  // .text is section 1 and the relocation section is 2; symbol 1 is "f", added after them.
  const std::vector<ipu_elf_testing::RelocationEntry> one = {{.offset = 0, .type = 4, .symbol = 1}};
  // ELF32 Rela entries are 12 bytes and Rel entries 8, so each kind refuses the other's entry
  // size.
  const Case cases[] = {
      {"target past the table", {.name = ".rela.x", .target = 40, .entries = one},
       "relocation section 2 applies to section 40, past the table"},
      {"target is a relocation section", {.name = ".rela.x", .target = 2, .entries = one},
       "relocation section 2 applies to relocation section 2"},
      {"entries past the end of the file", {.name = ".rela.x", .target = 1, .entries = one, .size = 0x12000},
       "relocation section 2 lies outside the file"},
      {"size not a whole number of entries", {.name = ".rela.x", .target = 1, .entries = one, .size = 11},
       "relocation section 2 size is not a whole number of entries"},
      {"wrong entry size", {.name = ".rela.x", .target = 1, .entries = one, .entry_size = 8},
       "relocation section 2 has entry size 8, not 12"},
      {"link past the table", {.name = ".rela.x", .target = 1, .entries = one, .link = 50},
       "relocation section 2 links to section 50, past the table"},
      {"REL entry size", {.name = ".rel.x", .target = 1, .rela = false, .entries = one, .entry_size = 12},
       "relocation section 2 has entry size 12, not 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ElfBuilder b;
    const auto text = static_cast<uint16_t>(b.add_section(code_section(".text")));
    b.add_relocation_section(c.desc);
    b.add_symbol({.name = "f", .type = STT_FUNC, .shndx = text});
    const auto parsed = ObjectFile::parse(b.build());
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, c.message);
    // The same bytes clear inspect_object's header checks, so the reader's refusal comes back as
    // an Object error, not a Link one.
    const auto inspected = inspect_object(b.build());
    ASSERT_FALSE(inspected.has_value());
    EXPECT_EQ(inspected.error().kind(), ElfError::Kind::Object);
  }
}

TEST(ObjectReader, CompactRelocationSectionsAreRefused) {
  ElfBuilder b;
  const auto text = static_cast<uint16_t>(b.add_section(code_section(".text")));
  b.add_symbol({.name = "f", .type = STT_FUNC, .shndx = text});
  // A compact (SHT_CREL) relocation section makes the parse fail rather than being skipped.
  b.add_section({.name = ".crel.text", .type = SHT_CREL, .contents = {0}, .link = 3, .info = text});  // 3: the symbol table
  const auto parsed = ObjectFile::parse(b.build());
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message, "relocation section 2 uses the unsupported compact encoding");
}

// --- Malformed headers and tables ---------------------------------------------------------------------

TEST(ObjectReader, RefusesInconsistentTables) {
  ElfBuilder b;
  const auto text = static_cast<uint16_t>(b.add_section(code_section(".text")));
  b.add_symbol({.name = "f", .type = STT_FUNC, .shndx = text});
  const auto layout = b.layout();
  // ELF32 file header offsets of e_shnum, e_shstrndx and e_shentsize, each 2 bytes wide as the
  // edit widths show.
  const uint64_t shnum_at = 48, shstrndx_at = 50, shentsize_at = 46;
  // File offset of the symbol table's section header; in ELF32 layout +16 is sh_offset, +24
  // sh_link and +36 sh_entsize.
  const uint64_t symtab_header = layout.section_header(layout.symtab_index);

  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  auto edit = [&](uint64_t offset, uint64_t value, unsigned width) {
    auto bytes = layout.bytes;
    patch(bytes, offset, value, width);
    return bytes;
  };
  auto cut = [&](uint64_t size) {
    auto bytes = layout.bytes;
    ipu_elf_testing::truncate(bytes, size);
    return bytes;
  };
  // 51 bytes fall one short of the 52-byte ELF32 header. 64 is the ELF64 section header size,
  // where ELF32 uses 40, and 24 is the ELF64 symbol size, where ELF32 uses 16. Offsets 4 and 5 are
  // EI_CLASS and EI_DATA, whose valid values are 1 and 2.
  const Case cases[] = {
      {"section table cut short", cut(layout.bytes.size() - 1), "section header table lies outside the file"},
      {"section count past the file", edit(shnum_at, 200, 2), "section header table lies outside the file"},
      {"header cut short", cut(51), "file too short for the ELF file header"},
      {"section header size", edit(shentsize_at, 64, 2), "section header size 64 is wrong"},
      {"name table index past the table", edit(shstrndx_at, 60, 2), "section name table index 60 is past the table"},
      {"symbol table entry size", edit(symtab_header + 36, 24, 4), "symbol table entry size 24 is wrong"},
      {"symbol table past the file", edit(symtab_header + 16, 0xFFFFFF, 4), "symbol table section 2 lies outside the file"},
      {"symbol string table index", edit(symtab_header + 24, 0, 4), "symbol string table index 0 is not a section"},
      {"class 3", edit(4, 3, 1), "unknown ELF class 3"},
      {"data encoding 0", edit(5, 0, 1), "unknown ELF data encoding 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = ObjectFile::parse(c.bytes);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, c.message);
  }
  // The untouched layout parses, so each refusal above comes from its own edit.
  EXPECT_TRUE(ObjectFile::parse(layout.bytes).has_value());
}

// --- Program segments ---------------------------------------------------------------------------------

TEST(ObjectReader, ProgramSegments) {
  for (const auto cls : {ElfClass::Elf32, ElfClass::Elf64}) {
    SCOPED_TRACE(int(cls));
    ElfBuilder b;
    b.elf_class(cls).file_type(ET_EXEC).entry(0x4C000);
    // Three words give a file size of 12, while memory_size 16 adds 4 bytes that exist only in
    // memory; segment_contents returns just the stored 12. The PT_NULL entry is listed too.
    b.add_segment({.type = PT_LOAD, .flags = 5, .address = 0x4C000, .contents = words({1, 2, 3}), .memory_size = 16});
    b.add_segment({.type = PT_NULL, .address = 0});
    const auto layout = b.layout();
    const ObjectFile file = parse_ok(layout.bytes);
    EXPECT_EQ(file.file_type(), ET_EXEC);
    EXPECT_EQ(file.entry(), 0x4C000u);
    ASSERT_EQ(file.program_headers().size(), 2u);
    const auto& load = file.program_headers()[0];
    EXPECT_EQ(load.type, PT_LOAD);
    EXPECT_EQ(load.virtual_address, 0x4C000u);
    EXPECT_EQ(load.file_size, 12u);
    EXPECT_EQ(load.memory_size, 16u);
    EXPECT_EQ(load.flags, 5u);
    EXPECT_EQ(file.segment_contents(load).value(), words({1, 2, 3}));

    // A segment whose contents lie past the end of the file cannot be read.
    auto bytes = layout.bytes;
    // 16 and 32 are the offsets of p_filesz in an ELF32 and an ELF64 program header. 0x100000
    // pushes the segment past the file, which only segment_contents notices; the parse still
    // succeeds.
    patch(bytes, layout.program_header_offset + (cls == ElfClass::Elf32 ? 16 : 32), 0x100000,
          cls == ElfClass::Elf32 ? 4 : 8);
    const ObjectFile damaged = parse_ok(bytes);
    EXPECT_EQ(damaged.segment_contents(damaged.program_headers()[0]).error().message,
              "program segment lies outside the file");

    // A program header table past the end of the file is refused.
    bytes = layout.bytes;
    // 44 and 56 are the offsets of e_phnum in the ELF32 and ELF64 file headers. A count of 1000
    // pushes the program header table past the file, which the parse itself refuses.
    patch(bytes, cls == ElfClass::Elf32 ? 44 : 56, 1000, 2);
    EXPECT_EQ(ObjectFile::parse(bytes).error().message, "program header table lies outside the file");
  }
}

}  // namespace
}  // namespace ipu_elf
