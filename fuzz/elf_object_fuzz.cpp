// The ELF object reader and kernel object inspection on arbitrary bytes: every listing and every
// content read of an accepted file, checked against the reading rules.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>

#include "check.hpp"
#include "ipu_common/text.hpp"
#include "ipu_elf/object.hpp"
#include "ipu_elf/toolchain.hpp"

namespace {

using namespace ipu_elf;
using namespace ipu_elf::elf;
using hestrel_fuzz::require;

// Reads the file's own numbers, independently of the reader, for the compression header.
uint64_t read_number(std::span<const uint8_t> bytes, uint64_t offset, unsigned width, bool big_endian) {
  // Assembles width bytes into one number, first byte highest when big-endian: bytes 01 02 with
  // width 2 give 0x0102 big-endian and 0x0201 little-endian. Nothing is bounds-checked, so the
  // caller must already know that offset + width lies inside bytes.
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t byte = bytes[offset + i];
    value |= big_endian ? byte << (8 * (width - 1 - i)) : byte << (8 * i);
  }
  return value;
}

// Only SHT_PROGBITS and SHT_NOBITS can get a class other than Other, and the order of the flag
// tests decides ties. Executable beats TLS, TLS beats writable, and writable beats strings, so
// ALLOC|WRITE|STRINGS gives WritableData and ALLOC|EXECINSTR|TLS gives Code.
SectionClass expected_class(uint32_t type, uint64_t flags) {
  if (type == SHT_PROGBITS) {
    if (!(flags & SHF_ALLOC)) return SectionClass::Other;
    if (flags & SHF_EXECINSTR) return SectionClass::Code;
    if (flags & SHF_TLS) return SectionClass::Other;
    if (flags & SHF_WRITE) return SectionClass::WritableData;
    if (flags & SHF_STRINGS) return SectionClass::ReadOnlyStrings;
    return SectionClass::ReadOnlyData;
  }
  if (type == SHT_NOBITS) return (flags & SHF_TLS) ? SectionClass::Other : SectionClass::UninitializedData;
  return SectionClass::Other;
}

// Each listed section must carry the table index i + 1, since entry 0 is never listed. Looking
// that index up must return the very same object, and its class must match expected_class. A
// failed content read only needs a refusal text; a successful one must obey the rule for its kind.
void check_sections(const ObjectFile& object, std::span<const uint8_t> bytes) {
  const bool is32 = object.elf_class() == ElfClass::Elf32;
  const bool big = object.byte_order() == ByteOrder::Big;
  const auto& sections = object.sections();
  for (size_t i = 0; i < sections.size(); ++i) {
    const Section& s = sections[i];
    require(s.index == i + 1, "sections listed out of table order");
    const auto looked_up = object.section(s.index);
    require(looked_up.has_value() && *looked_up == &s, "section lookup disagrees with the listing");
    if (s.name) require(ipu_common::valid_utf8(*s.name), "section name is not UTF-8");
    require(s.section_class == expected_class(s.type, s.flags), "section class", fmt::format("section {}", s.index));

    const auto contents = object.section_contents(s);
    if (!contents) {
      hestrel_fuzz::require_text(contents.error());
      continue;
    }
    if (s.type == SHT_NOBITS) {
      require(contents->empty(), "uninitialized section with contents");
    } else if (s.flags & SHF_COMPRESSED) {
      // The header lay inside the file, or the contents could not have been read.
      const unsigned header = is32 ? 12 : 24;
      // This check has to come before the read below, because read_number indexes the file's bytes
      // without bounds checks.
      require(s.size >= header && s.offset + header <= bytes.size(), "compressed contents without a header");
      // ch_size sits after the 4-byte ch_type in an ELF32 compression header. In ELF64 a 4-byte
      // reserved field follows ch_type, which puts ch_size at offset 8.
      const uint64_t declared = is32 ? read_number(bytes, s.offset + 4, 4, big) : read_number(bytes, s.offset + 8, 8, big);
      require(contents->size() == declared, "expanded length differs from ch_size");
    } else {
      // Plain sections must be exactly sh_size bytes copied from sh_offset in the file.
      require(contents->size() == s.size, "contents length differs from sh_size");
      require(std::equal(contents->begin(), contents->end(), bytes.begin() + static_cast<std::ptrdiff_t>(s.offset)),
              "contents differ from the file's bytes");
    }
  }
  // Index 0 and the index one past the last listed section must both be refused, and that refusal
  // must carry text.
  const uint64_t past = sections.size() + 1;
  require(!object.section(0).has_value() && !object.section(past).has_value(), "lookup of a section that is not listed");
  hestrel_fuzz::require_text(object.section(past).error());
}

void check_symbols(const ObjectFile& object) {
  const auto& symbols = object.symbols();
  for (size_t i = 0; i < symbols.size(); ++i) {
    const Symbol& s = symbols[i];
    require(s.index == i + 1, "symbols listed out of table order");
    const auto looked_up = object.symbol(s.index);
    require(looked_up.has_value() && *looked_up == &s, "symbol lookup disagrees with the listing");
    const auto name = object.symbol_name(s);
    require(name.has_value() == s.name.has_value(), "symbol name readable in one place only");
    if (s.name) {
      require(*name == *s.name, "symbol name differs between listing and lookup");
      require(ipu_common::valid_utf8(*s.name), "symbol name is not UTF-8");
    } else {
      hestrel_fuzz::require_text(name.error());
    }

    const uint16_t shndx = s.shndx;
    // Reserved indices have no section of their own. SHN_XINDEX is excluded because the real index
    // is then held elsewhere.
    const bool reserved = shndx >= SHN_LORESERVE && shndx != SHN_XINDEX;
    require(s.undefined == (shndx == SHN_UNDEF), "undefined differs from st_shndx 0");
    // A file symbol with SHN_ABS does not count as absolute.
    require(s.absolute == (shndx == SHN_ABS && s.type != STT_FILE), "absolute symbol rule");
    require(s.common == (shndx == SHN_COMMON), "common symbol rule");
    if (shndx == SHN_UNDEF || reserved) require(!s.section.has_value(), "symbol in a section it cannot lie in");
    if (shndx != SHN_UNDEF && shndx < SHN_LORESERVE) require(s.section == uint32_t{shndx}, "symbol section differs from st_shndx");
    // An extended index of 0 must not place the symbol in a section.
    if (shndx == SHN_XINDEX && s.section) require(*s.section != 0, "extended index 0 places a symbol in a section");
    // The definition rule is only checked when st_shndx itself tells where the symbol lies.
    if (shndx != SHN_XINDEX) {
      // Local NOTYPE symbols whose names start with '$' are not definitions; object, function and
      // other NOTYPE symbols are.
      const bool dollar_local = s.binding == STB_LOCAL && s.name && !s.name->empty() && (*s.name)[0] == '$';
      const bool by_type = s.type == STT_OBJECT || s.type == STT_FUNC || (s.type == STT_NOTYPE && !dollar_local);
      require(s.definition == (shndx != SHN_UNDEF && !reserved && by_type), "definition rule");
    }
  }
  require(!object.symbol(0).has_value() && !object.symbol(symbols.size() + 1).has_value(),
          "lookup of a symbol that is not listed");
}

void check_relocations(const ObjectFile& object) {
  for (const Section& s : object.sections())
    for (const Relocation& r : object.relocations(s)) {
      // ELF32 r_info keeps the relocation type in its low 8 bits, so a wider type means the reader
      // misdecoded it.
      if (object.elf_class() == ElfClass::Elf32) require(r.type <= 0xFF, "ELF32 relocation type wider than 8 bits");
      if (r.symbol) require(*r.symbol != 0, "symbol index 0 taken as a target");
    }
}

void check_segments(const ObjectFile& object) {
  for (const ProgramHeader& segment : object.program_headers()) {
    const auto contents = object.segment_contents(segment);
    if (contents) {
      // A readable segment yields exactly p_filesz bytes; any memory size beyond that is not part
      // of its contents.
      require(contents->size() == segment.file_size, "segment contents length differs from p_filesz");
    } else {
      hestrel_fuzz::require_text(contents.error());
    }
  }
}

// Uses std::string's operator<, which compares character by character.
bool sorted_bytewise(const std::vector<std::string>& names) { return std::is_sorted(names.begin(), names.end()); }

// Inspection: the two header checks in their order, then the reader.
void check_inspection(std::span<const uint8_t> bytes, bool parsed) {
  const auto summary = inspect_object(bytes);
  // Twenty bytes reach e_machine at offsets 18-19. Byte 4 equal to 1 means ELFCLASS32 and byte 5
  // equal to 1 means little-endian; this test comes first, then the machine, then the reader.
  const bool header_ok = bytes.size() >= 20 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F' &&
                         bytes[4] == 1 && bytes[5] == 1;
  if (!header_ok) {
    require(!summary && summary.error().to_string() == "link error: kernel object is not little-endian ELF32",
            "inspection of a file that is not little-endian ELF32");
    return;
  }
  // e_machine, read little-endian since the check above has already required that byte order.
  const unsigned machine = bytes[18] | bytes[19] << 8;
  if (machine != EM_COLOSSUS) {
    require(!summary && summary.error().to_string() == fmt::format("link error: ELF machine 0x{:x} is not Colossus", machine),
            "inspection of another machine's object");
    return;
  }
  // Only once both header checks pass must inspection accept exactly the files the reader accepts.
  require(summary.has_value() == parsed, "inspection and the reader disagree");
  if (!summary) {
    require(summary.error().kind() == ElfErrorKind::Object, "reader refusal not reported as an object error");
    hestrel_fuzz::require_text(summary.error());
    return;
  }
  require(summary->architecture == "Colossus", "architecture");
  require(sorted_bytewise(summary->defined_symbols) && sorted_bytewise(summary->undefined_symbols), "symbol lists unsorted");
  // Finds the first pair that is not strictly ascending, so {3, 3} fails just as {4, 3} does.
  require(std::adjacent_find(summary->relocation_types.begin(), summary->relocation_types.end(),
                             [](uint32_t a, uint32_t b) { return a >= b; }) == summary->relocation_types.end(),
          "relocation types not strictly ascending");
}

}  // namespace

// A parsed file goes through all four checks. Inspection runs on every input and is told whether
// the reader accepted it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto object = ObjectFile::parse(bytes);
  if (object) {
    check_sections(*object, bytes);
    check_symbols(*object);
    check_relocations(*object);
    check_segments(*object);
  } else {
    hestrel_fuzz::require_text(object.error());
  }
  check_inspection(bytes, object.has_value());
  return 0;
}
