#pragma once
// A small declarative ELF writer for test fixtures and for the stand-in kernel compiler: sections,
// symbols, relocation sections and program segments, in either class and byte order, with optional
// zlib or zstd compression of section contents. Raw overrides (name offsets, compression header
// fields, links) and the patch and truncate helpers below produce malformed files on purpose.
//
//   ElfBuilder b;                                   // ELF32, little-endian, machine 0xF8, ET_REL
//   uint32_t text = b.add_section({.name = ".text", .flags = SHF_ALLOC | SHF_EXECINSTR,
//                                  .alignment = 4, .contents = words({0x1, 0x2})});
//   uint32_t start = b.add_symbol({.name = "start", .type = STT_FUNC, .shndx = uint16_t(text)});
//   b.relocate(text, {.offset = 4, .type = 4, .symbol = start, .addend = 8});
//   std::vector<uint8_t> object = b.build();

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu_elf/object.hpp"

namespace ipu_elf_testing {

using ipu_elf::ByteOrder;
using ipu_elf::ElfClass;

enum class Compression : uint8_t { None, Zlib, Zstd };

struct SectionDesc {
  std::string name = {};
  uint32_t type = ipu_elf::elf::SHT_PROGBITS;
  uint64_t flags = 0;
  uint64_t alignment = 1;
  std::vector<uint8_t> contents = {};        // uncompressed contents; none for SHT_NOBITS
  std::optional<uint64_t> size = std::nullopt;         // sh_size to write (SHT_NOBITS: the section's size)
  uint32_t link = 0;
  uint32_t info = 0;
  uint64_t entry_size = 0;
  Compression compression = Compression::None;  // sets SHF_COMPRESSED and writes the header
  std::optional<uint32_t> compression_type = std::nullopt;     // ch_type written instead of the real one
  std::optional<uint64_t> compressed_size = std::nullopt;      // ch_size written instead of the real one
  std::optional<uint32_t> name_offset = std::nullopt;          // sh_name written instead of the real offset
};

struct SymbolDesc {
  std::string name = {};
  uint64_t value = 0;
  uint64_t size = 0;
  uint8_t binding = ipu_elf::elf::STB_GLOBAL;
  uint8_t type = ipu_elf::elf::STT_NOTYPE;
  uint16_t shndx = 0;                         // a section index or an SHN_ value
  std::optional<uint32_t> extended_section = std::nullopt;   // writes SHN_XINDEX and this entry in the index table
  std::optional<uint32_t> name_offset = std::nullopt;        // st_name written instead of the real offset
};

struct RelocationEntry {
  uint64_t offset = 0;
  uint32_t type = 0;
  uint32_t symbol = 0;  // symbol index; 0 for none
  int64_t addend = 0;   // written only in RELA sections
};

struct RelocationSectionDesc {
  std::string name = {};
  uint32_t target = 0;                // sh_info
  bool rela = true;
  std::vector<RelocationEntry> entries = {};
  std::optional<uint32_t> link = std::nullopt;       // sh_link written instead of the symbol table's index
  std::optional<uint64_t> entry_size = std::nullopt; // sh_entsize written instead of the real one
  std::optional<uint64_t> size = std::nullopt;       // sh_size written instead of the real one
};

struct SegmentDesc {
  uint32_t type = ipu_elf::elf::PT_LOAD;
  uint32_t flags = 5;  // read and execute
  uint64_t address = 0;
  std::vector<uint8_t> contents = {};
  std::optional<uint64_t> memory_size = std::nullopt;  // default: the contents' size
  uint64_t alignment = 4;
};

// Where the parts of a built file lie, for tests that patch it.
struct Layout {
  std::vector<uint8_t> bytes = {};
  uint64_t section_header_offset = 0;   // e_shoff
  uint64_t section_header_size = 0;     // 40 or 64
  uint64_t program_header_offset = 0;   // e_phoff (0 without segments)
  std::vector<uint64_t> section_offsets = {};  // file offset of each section's data, by section index
  uint32_t symtab_index = 0;              // 0 without a symbol table
  uint32_t strtab_index = 0;
  uint32_t shstrtab_index = 0;

  uint64_t section_header(uint32_t index) const { return section_header_offset + index * section_header_size; }
};

class ElfBuilder {
 public:
  ElfBuilder& elf_class(ElfClass value) { class_ = value; return *this; }
  ElfBuilder& byte_order(ByteOrder value) { order_ = value; return *this; }
  ElfBuilder& machine(uint16_t value) { machine_ = value; return *this; }
  ElfBuilder& file_type(uint16_t value) { file_type_ = value; return *this; }
  ElfBuilder& entry(uint64_t value) { entry_ = value; return *this; }
  // Writes a symbol table even when no symbol was added.
  ElfBuilder& symbol_table(bool value) { force_symtab_ = value; return *this; }

  // Each returns the section's index: sections are numbered from 1 in the order they are added; the
  // symbol, string, extended-index and name tables follow them.
  uint32_t add_section(SectionDesc desc);
  uint32_t add_relocation_section(RelocationSectionDesc desc);
  // Adds an entry to ".rela" + the target's name, created on first use.
  void relocate(uint32_t target, RelocationEntry entry);
  // Symbols are numbered from 1 in the order they are added.
  uint32_t add_symbol(SymbolDesc desc);
  void add_segment(SegmentDesc desc);

  // Index that the symbol table will have (the first index after every added section).
  uint32_t symtab_index() const;

  Layout layout() const;
  std::vector<uint8_t> build() const { return layout().bytes; }

 private:
  struct Entry {
    SectionDesc section;
    std::optional<RelocationSectionDesc> relocations;
  };
  ElfClass class_ = ElfClass::Elf32;
  ByteOrder order_ = ByteOrder::Little;
  uint16_t machine_ = ipu_elf::elf::EM_COLOSSUS;
  uint16_t file_type_ = ipu_elf::elf::ET_REL;
  uint64_t entry_ = 0;
  bool force_symtab_ = false;
  std::vector<Entry> sections_ = {};
  std::vector<SymbolDesc> symbols_ = {};
  std::vector<SegmentDesc> segments_ = {};
};

// 32-bit words as little-endian bytes.
std::vector<uint8_t> words(std::initializer_list<uint32_t> values);
std::vector<uint8_t> words(std::span<const uint32_t> values);

// Raw edits of a built file.
void patch(std::vector<uint8_t>& bytes, uint64_t offset, uint64_t value, unsigned width,
           ByteOrder order = ByteOrder::Little);
void truncate(std::vector<uint8_t>& bytes, uint64_t size);

}  // namespace ipu_elf_testing
