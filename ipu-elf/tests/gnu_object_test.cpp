// The object reader on files that GNU as and objcopy wrote (tests/gnu_objects, made by its script),
// checked against what readelf reports for the same files, so that a layout mistake shared by our
// own ELF writer and our reader cannot pass unnoticed.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_elf/object.hpp"
#include "ipu_elf/toolchain.hpp"

namespace ipu_elf {
namespace {

using namespace elf;

// Directory of the prebuilt fixture objects, fixed at build time; every readelf call and every
// file read below is relative to it.
const std::string fixtures = HESTREL_GNU_OBJECTS_DIR;

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Runs a shell command and returns everything it wrote to stdout. If popen fails the result is
// empty, so the count assertions in the tests fail rather than the process crashing. The
// unique_ptr's deleter calls pclose on every return path.
std::string run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  char buffer[4096];
  // fread returns 0 at end of stream or on error, either of which ends the loop; each chunk is
  // appended with its exact length, so output containing NUL bytes is kept intact.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
  return out;
}

std::string readelf(const std::string& arguments, const std::string& file) {
  // -W keeps every table row on one line, which the row regexes below need. stderr is discarded so
  // that warnings cannot be mixed into the parsed output.
  return run(std::string(HESTREL_READELF) + " -W " + arguments + " " + fixtures + "/" + file + " 2>/dev/null");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Takes bare hex digits; std::stoull also accepts a leading 0x and throws on text that is not a
// number, which aborts the test with an exception.
uint64_t hex(const std::string& digits) { return std::stoull(digits, nullptr, 16); }

// --- What readelf reports ---------------------------------------------------------------------------

struct ToolSection {
  uint32_t index;
  std::string name;
  uint32_t type;
  uint64_t offset, size, entry_size, flags;
  uint32_t link, info;
  uint64_t alignment;
};

struct ToolSymbol {
  uint32_t index;
  uint64_t value, size;
  uint8_t type, binding;
  uint16_t shndx;
  std::string name;  // readelf shows a section symbol under its section's name
};

struct ToolRelocation {
  uint32_t section;  // the relocation section
  uint64_t offset;
  uint32_t type, symbol;
  int64_t addend;
};

// Maps readelf's type column to the SHT_ value. An unknown name fails the test and returns ~0u, so
// the later field comparison fails as well instead of matching by accident.
uint32_t section_type(const std::string& name) {
  static const std::map<std::string, uint32_t> types{{"NULL", SHT_NULL},     {"PROGBITS", SHT_PROGBITS},
                                                     {"SYMTAB", SHT_SYMTAB}, {"STRTAB", SHT_STRTAB},
                                                     {"RELA", SHT_RELA},     {"NOBITS", SHT_NOBITS},
                                                     {"REL", SHT_REL}};
  auto found = types.find(name);
  EXPECT_NE(found, types.end()) << "section type " << name;
  return found == types.end() ? ~0u : found->second;
}

// ORs together one SHF_ bit per flag letter; for example "AX" gives 0x2 | 0x4 = 0x6. An unknown
// letter fails the test and adds nothing to the value.
uint64_t section_flags(const std::string& letters) {
  static const std::map<char, uint64_t> flags{{'W', 0x1},   {'A', 0x2},   {'X', 0x4},   {'M', 0x10},
                                              {'S', 0x20},  {'I', 0x40},  {'L', 0x80},  {'O', 0x100},
                                              {'G', 0x200}, {'T', 0x400}, {'C', 0x800}, {'E', 0x80000000}};
  uint64_t value = 0;
  for (char letter : letters) {
    auto found = flags.find(letter);
    EXPECT_NE(found, flags.end()) << "section flag " << letter;
    if (found != flags.end()) value |= found->second;
  }
  return value;
}

std::vector<ToolSection> tool_sections(const std::string& file) {
  // Columns: index, name (possibly empty), type, address (skipped), offset, size, entry size,
  // flags, link, info and alignment. Headers and the key do not match and are skipped.
  static const std::regex row(
      R"(^\s*\[\s*(\d+)\]\s+(\S*)\s+(\S+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([A-Za-z]*)\s+(\d+)\s+(\d+)\s+(\d+)$)");
  std::vector<ToolSection> sections;
  for (const std::string& line : lines_of(readelf("-S", file))) {
    std::smatch m;
    // Row 0 is the null section. Skipping it makes this list line up with the reader's sections()
    // position by position, because SectionsMatchReadelf compares the index at each position.
    if (!std::regex_match(line, m, row) || m[1] == "0") continue;
    sections.push_back({static_cast<uint32_t>(std::stoul(m[1])), m[2], section_type(m[3]), hex(m[4]), hex(m[5]),
                        hex(m[6]), section_flags(m[7]), static_cast<uint32_t>(std::stoul(m[8])),
                        static_cast<uint32_t>(std::stoul(m[9])), std::stoull(m[10])});
  }
  return sections;
}

std::vector<ToolSymbol> tool_symbols(const std::string& file) {
  // Columns: number, value, size, type, binding, visibility (skipped), section index and an
  // optional name. Section symbols often have an empty name, hence the optional space before it.
  static const std::regex row(R"(^\s*(\d+):\s+([0-9a-f]+)\s+(\S+)\s+(\S+)\s+(\S+)\s+\S+\s+(\S+) ?(.*)$)");
  static const std::map<std::string, uint8_t> types{{"NOTYPE", STT_NOTYPE},   {"OBJECT", STT_OBJECT},
                                                    {"FUNC", STT_FUNC},       {"SECTION", STT_SECTION},
                                                    {"FILE", STT_FILE},       {"COMMON", STT_COMMON},
                                                    {"TLS", STT_TLS}};
  static const std::map<std::string, uint8_t> bindings{{"LOCAL", STB_LOCAL}, {"GLOBAL", STB_GLOBAL},
                                                       {"WEAK", STB_WEAK}};
  static const std::map<std::string, uint16_t> special{{"UND", SHN_UNDEF}, {"ABS", SHN_ABS}, {"COM", SHN_COMMON}};
  std::vector<ToolSymbol> symbols;
  for (const std::string& line : lines_of(readelf("-s", file))) {
    std::smatch m;
    // Entry 0 is the null symbol; skipping it keeps this list aligned with the reader's symbols().
    if (!std::regex_match(line, m, row) || m[1] == "0") continue;
    const std::string ndx = m[6];
    // Base 0 parses the size as decimal, or as hex when it carries a 0x prefix. types.at and
    // bindings.at throw on an unlisted name, which aborts the test.
    symbols.push_back({static_cast<uint32_t>(std::stoul(m[1])), hex(m[2]), std::stoull(m[3], nullptr, 0),
                       types.at(m[4]), bindings.at(m[5]),
                       special.contains(ndx) ? special.at(ndx) : static_cast<uint16_t>(std::stoul(ndx)), m[7]});
  }
  return symbols;
}

// r_info gives the type (low 8 bits) and the symbol (the rest); readelf prints RELA addends as a sign
// and a hexadecimal magnitude after the symbol's name.
std::vector<ToolRelocation> tool_relocations(const std::string& file, const std::vector<ToolSection>& sections) {
  // A header names the relocation section whose entries follow; its name is looked up among the
  // parsed sections to get the index.
  static const std::regex header(R"(^Relocation section '([^']+)' at offset 0x[0-9a-f]+ contains \d+ entr(y|ies):$)");
  // The offset and info fields are each 8 hex digits. The trailing sign and magnitude are
  // optional, so a REL entry, which has no addend, still matches and keeps addend 0.
  static const std::regex entry(R"(^([0-9a-f]{8})\s+([0-9a-f]{8})\s.*?(?:\s([+-]) ([0-9a-f]+))?$)");
  std::vector<ToolRelocation> relocations;
  // Index of the relocation section whose entries are being read. It stays 0 until a header is
  // matched, so an entry before any header would be recorded against section 0.
  uint32_t current = 0;
  for (const std::string& line : lines_of(readelf("-r", file))) {
    std::smatch m;
    if (std::regex_match(line, m, header)) {
      current = 0;
      // With duplicate names the last match wins. No match leaves 0 and fails the test.
      for (const ToolSection& s : sections)
        if (s.name == m[1].str()) current = s.index;
      EXPECT_NE(current, 0u) << line;
    } else if (std::regex_match(line, m, entry)) {
      const uint64_t info = hex(m[2]);
      int64_t addend = 0;
      // For example, "- 10" gives -16: the magnitude is hex and the sign is applied afterwards.
      if (m[3].matched) addend = (m[3] == "-" ? -1 : 1) * static_cast<int64_t>(hex(m[4]));
      // Info 0x0000050a, for example, splits into type 0x0a and symbol 5.
      relocations.push_back({current, hex(m[1]), static_cast<uint32_t>(info & 0xFF),
                             static_cast<uint32_t>(info >> 8), addend});
    }
  }
  return relocations;
}

// A section's contents as readelf dumps them, decompressed.
std::vector<uint8_t> tool_contents(const std::string& file, uint32_t index) {
  // Each dump row is an address followed by 35 characters: up to four 8-digit groups with spaces
  // between them. The ASCII column after them is ignored.
  static const std::regex row(R"(^  0x[0-9a-f]{8} (.{35}) .*$)");
  std::vector<uint8_t> bytes;
  // -z makes readelf dump compressed sections expanded, which is the form section_contents
  // returns.
  for (const std::string& line : lines_of(readelf("-z -x " + std::to_string(index), file))) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    std::string digits;
    for (char c : m[1].str())
      if (c != ' ') digits += c;
    // Spaces are stripped and the digits taken two at a time in file order; a short final row just
    // gives fewer pairs.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) bytes.push_back(static_cast<uint8_t>(hex(digits.substr(i, 2))));
  }
  return bytes;
}

// --- The comparison ---------------------------------------------------------------------------------

struct Fixture {
  // Expected counts for this fixture. Matching them also shows that readelf ran and its output
  // parsed.
  const char* file;
  size_t sections;
  size_t symbols;
  size_t relocations;
};

// Two otherwise identical debug objects, so that both zlib and zstd expansion are compared against
// readelf.
const Fixture all_fixtures[] = {
    {"kernel_x32.o", 13, 17, 7},
    {"legacy_i386.o", 8, 4, 3},
    {"debug_zlib.o", 10, 3, 3},
    {"debug_zstd.o", 10, 3, 3},
};

class GnuObjectTest : public ::testing::TestWithParam<Fixture> {
 protected:
  void SetUp() override {
    auto parsed = ObjectFile::parse(read_file(fixtures + "/" + GetParam().file));
    // A parse failure ends the test here, so the tests below may dereference object_ freely.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    object_ = std::move(*parsed);
    sections_ = tool_sections(GetParam().file);
    // The counts also show that readelf ran and its output was understood.
    ASSERT_EQ(sections_.size(), GetParam().sections);
  }

  // Set only in SetUp; the tests dereference it after SetUp's assertions have passed.
  std::optional<ObjectFile> object_;
  std::vector<ToolSection> sections_;
};

TEST_P(GnuObjectTest, SectionsMatchReadelf) {
  EXPECT_EQ(object_->elf_class(), ElfClass::Elf32);
  EXPECT_EQ(object_->byte_order(), ByteOrder::Little);
  EXPECT_EQ(object_->machine(), EM_COLOSSUS);
  ASSERT_EQ(object_->sections().size(), sections_.size());
  for (size_t i = 0; i < sections_.size(); ++i) {
    const ToolSection& t = sections_[i];
    const Section& s = object_->sections()[i];
    SCOPED_TRACE(t.name);
    EXPECT_EQ(s.index, t.index);
    EXPECT_EQ(s.name, t.name);
    EXPECT_EQ(s.type, t.type);
    EXPECT_EQ(s.flags, t.flags);
    EXPECT_EQ(s.offset, t.offset);
    EXPECT_EQ(s.size, t.size);  // the stored size, also when compressed
    EXPECT_EQ(s.entry_size, t.entry_size);
    EXPECT_EQ(s.link, t.link);
    EXPECT_EQ(s.info, t.info);
    EXPECT_EQ(s.alignment, t.alignment);
  }
}

TEST_P(GnuObjectTest, ContentsMatchReadelfDecompressed) {
  size_t compared = 0;
  for (const Section& s : object_->sections()) {
    // NOBITS and empty sections have no bytes in the file for readelf to dump.
    if (s.type == SHT_NOBITS || s.size == 0) continue;
    SCOPED_TRACE(*s.name);
    auto contents = object_->section_contents(s);
    ASSERT_TRUE(contents.has_value()) << contents.error().to_string();
    EXPECT_EQ(*contents, tool_contents(GetParam().file, s.index));
    ++compared;
  }
  // Requires more than three compared sections, so a fixture whose sections were all skipped
  // cannot pass vacuously.
  EXPECT_GT(compared, 3u);
}

TEST_P(GnuObjectTest, SymbolsMatchReadelf) {
  const std::vector<ToolSymbol> symbols = tool_symbols(GetParam().file);
  ASSERT_EQ(symbols.size(), GetParam().symbols);
  ASSERT_EQ(object_->symbols().size(), symbols.size());
  for (size_t i = 0; i < symbols.size(); ++i) {
    const ToolSymbol& t = symbols[i];
    const Symbol& s = object_->symbols()[i];
    SCOPED_TRACE(t.name);
    EXPECT_EQ(s.index, t.index);
    EXPECT_EQ(s.value, t.value);
    EXPECT_EQ(s.size, t.size);
    EXPECT_EQ(s.type, t.type);
    EXPECT_EQ(s.binding, t.binding);
    EXPECT_EQ(s.shndx, t.shndx);
    // readelf prints a section symbol under its section's name, so the comparison goes through the
    // section the reader says the symbol lies in.
    if (t.type == STT_SECTION) {
      ASSERT_TRUE(s.section.has_value());
      EXPECT_EQ(object_->section(*s.section).value()->name, t.name);
    } else {
      EXPECT_EQ(s.name, t.name);
    }
    // Where the symbol lies and whether it defines its name, by the reading rules from readelf's fields.
    const bool in_section = t.shndx != SHN_UNDEF && t.shndx < SHN_LORESERVE;
    EXPECT_EQ(s.undefined, t.shndx == SHN_UNDEF);
    // A FILE symbol under ABS is not counted as absolute.
    EXPECT_EQ(s.absolute, t.shndx == SHN_ABS && t.type != STT_FILE);
    EXPECT_EQ(s.common, t.shndx == SHN_COMMON);
    EXPECT_EQ(s.section, in_section ? std::optional<uint32_t>(t.shndx) : std::nullopt);
    // OBJECT and FUNC always define their name. NOTYPE does too, unless it is a local whose name
    // starts with "$"; for example a local NOTYPE "$x" in .text is not a definition, but a global
    // NOTYPE "soft" is.
    const bool defining_type = t.type == STT_OBJECT || t.type == STT_FUNC ||
                               (t.type == STT_NOTYPE && !(t.binding == STB_LOCAL && t.name.starts_with("$")));
    EXPECT_EQ(s.definition, in_section && defining_type);
  }
}

TEST_P(GnuObjectTest, RelocationsMatchReadelf) {
  const std::vector<ToolRelocation> expected = tool_relocations(GetParam().file, sections_);
  ASSERT_EQ(expected.size(), GetParam().relocations);
  std::vector<ToolRelocation> read;
  for (const ToolSection& relocation_section : sections_) {
    if (relocation_section.type != SHT_RELA && relocation_section.type != SHT_REL) continue;
    // A relocation section's info field is the index of the section it patches, and the reader
    // lists relocations by that target section.
    const Section* target = object_->section(relocation_section.info).value();
    for (const Relocation& r : object_->relocations(*target))
      read.push_back({relocation_section.index, r.offset, r.type, r.symbol.value_or(0), r.addend});
  }
  // Each target section has one relocation section here, so the order is readelf's.
  ASSERT_EQ(read.size(), expected.size());
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read[i].section, expected[i].section);
    EXPECT_EQ(read[i].offset, expected[i].offset);
    EXPECT_EQ(read[i].type, expected[i].type);
    EXPECT_EQ(read[i].symbol, expected[i].symbol);
    EXPECT_EQ(read[i].addend, expected[i].addend);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GnuObjectTest, ::testing::ValuesIn(all_fixtures),
                         [](const auto& info) {
                           std::string name = info.param.file;
                           for (char& c : name)
                             if (c == '.') c = '_';
                           return name;
                         });

// What the rules make of the assembled kernel, written out by hand from its source.
TEST(GnuObjects, KernelSummaryAndSectionClasses) {
  const std::vector<uint8_t> bytes = read_file(fixtures + "/kernel_x32.o");
  auto summary = inspect_object(bytes);
  // The summary comes straight from the bytes, independent of the ObjectFile parsed below.
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(summary->sections,
            (std::vector<std::string>{".text", ".rela.text", ".data", ".rela.data", ".bss", ".rodata",
                                      ".rodata.str1.1", ".tbss", ".note.kernel", ".rela.note.kernel", ".symtab",
                                      ".strtab", ".shstrtab"}));
  // "$label" is a local label, "counter" thread-local, "shared" common, "span" absolute.
  EXPECT_EQ(summary->defined_symbols,
            (std::vector<std::string>{"buffer", "greeting", "helper", "limits", "soft", "start", "table"}));
  EXPECT_EQ(summary->undefined_symbols, (std::vector<std::string>{"external_io", "maybe"}));
  // Exactly one distinct relocation type appears across the object.
  EXPECT_EQ(summary->relocation_types, (std::vector<uint32_t>{10}));

  const ObjectFile object = ObjectFile::parse(bytes).value();
  // Sections absent from this map, such as the relocation and string tables, are not checked.
  const std::map<std::string, SectionClass> classes{
      {".text", SectionClass::Code},          {".data", SectionClass::WritableData},
      {".bss", SectionClass::UninitializedData}, {".rodata", SectionClass::ReadOnlyData},
      {".rodata.str1.1", SectionClass::ReadOnlyStrings}, {".tbss", SectionClass::Other},
      {".note.kernel", SectionClass::Other},  {".symtab", SectionClass::Other}};
  for (const Section& s : object.sections()) {
    if (classes.contains(*s.name)) {
      EXPECT_EQ(s.section_class, classes.at(*s.name)) << *s.name;
    }
  }
}

// REL entries have no addend field; the implicit addend in the contents is never read.
TEST(GnuObjects, RelAddendsAreZeroWhateverTheContentsHold) {
  // This fixture's relocations are REL entries, which carry no addend field.
  const ObjectFile object = ObjectFile::parse(read_file(fixtures + "/legacy_i386.o")).value();
  const Section* text = object.section(1).value();
  ASSERT_EQ(text->name, ".text");
  EXPECT_EQ(object.section_contents(*text).value()[0], 8);  // "word + 8"
  ASSERT_EQ(object.relocations(*text).size(), 2u);
  // The addend is 0 although the patched word already holds 8.
  EXPECT_EQ(object.relocations(*text)[0].addend, 0);
}

}  // namespace
}  // namespace ipu_elf
