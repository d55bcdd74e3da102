#pragma once
// The ELF object reader: sections, symbols and relocations of relocatable objects (compressed sections
// expanded) and the program segments of executables. ELF32 and ELF64, either byte order.
//
// A file is checked once, when it is parsed: the section header table, the section name table, the
// symbol table with its string table, every relocation section and the program header table must lie
// inside the file and agree with each other. After that, listing cannot fail; only reading a section's
// or a segment's contents can, because those ranges are not needed to trust the rest of the file.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu_common/expected.hpp"
#include "ipu_elf/error.hpp"

namespace ipu_elf {

namespace elf {
inline constexpr uint32_t SHT_NULL = 0, SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_RELA = 4,
                          SHT_NOBITS = 8, SHT_REL = 9, SHT_SYMTAB_SHNDX = 18, SHT_CREL = 0x40000014;
inline constexpr uint64_t SHF_WRITE = 0x1, SHF_ALLOC = 0x2, SHF_EXECINSTR = 0x4, SHF_STRINGS = 0x20,
                          SHF_TLS = 0x400, SHF_COMPRESSED = 0x800;
inline constexpr uint16_t SHN_UNDEF = 0, SHN_LORESERVE = 0xFF00, SHN_ABS = 0xFFF1, SHN_COMMON = 0xFFF2,
                          SHN_XINDEX = 0xFFFF;
inline constexpr uint8_t STB_LOCAL = 0, STB_GLOBAL = 1, STB_WEAK = 2;
inline constexpr uint8_t STT_NOTYPE = 0, STT_OBJECT = 1, STT_FUNC = 2, STT_SECTION = 3, STT_FILE = 4,
                         STT_COMMON = 5, STT_TLS = 6;
inline constexpr uint32_t ELFCOMPRESS_ZLIB = 1, ELFCOMPRESS_ZSTD = 2;
inline constexpr uint32_t PT_NULL = 0, PT_LOAD = 1;
inline constexpr uint16_t ET_REL = 1, ET_EXEC = 2;
inline constexpr uint16_t EM_COLOSSUS = 0xF8;
}  // namespace elf

enum class ElfClass : uint8_t { Elf32 = 1, Elf64 = 2 };
enum class ByteOrder : uint8_t { Little = 1, Big = 2 };

// What a section holds, for placement. The first matching rule decides: an executable section is
// code even when it is also thread-local or writable; every SHT_NOBITS section that is not
// thread-local is uninitialized data, allocated or not.
enum class SectionClass : uint8_t { Code, WritableData, ReadOnlyData, ReadOnlyStrings, UninitializedData, Other };

struct Section {
  uint32_t index = 0;               // place in the section header table (listing starts at 1)
  std::optional<std::string> name;  // nothing when the name lies outside the name table or is not UTF-8
  uint32_t type = 0;
  uint64_t flags = 0;
  uint64_t address = 0;
  uint64_t offset = 0;
  uint64_t size = 0;  // the stored size, also for a compressed section
  uint32_t link = 0;
  uint32_t info = 0;
  uint64_t alignment = 0;
  uint64_t entry_size = 0;
  SectionClass section_class = SectionClass::Other;
};

struct Symbol {
  uint32_t index = 0;
  std::optional<std::string> name;  // nothing when it cannot be read
  uint64_t value = 0;
  uint64_t size = 0;
  uint8_t binding = 0;
  uint8_t type = 0;
  uint16_t shndx = 0;                   // st_shndx as stored
  std::optional<uint32_t> section;      // present only when the symbol lies in a section
  bool undefined = false;
  bool absolute = false;
  bool common = false;
  bool definition = false;

  bool global() const { return binding != elf::STB_LOCAL; }
  bool weak() const { return binding == elf::STB_WEAK; }
  bool file() const { return type == elf::STT_FILE; }
};

struct Relocation {
  uint64_t offset = 0;               // within the section it applies to
  uint32_t type = 0;                 // the ELF relocation type
  std::optional<uint32_t> symbol;    // nothing: the relocation has no target (symbol index 0)
  int64_t addend = 0;                // r_addend of RELA entries, 0 for REL entries
};

struct ProgramHeader {
  uint32_t type = 0;
  uint32_t flags = 0;
  uint64_t offset = 0;
  uint64_t virtual_address = 0;
  uint64_t physical_address = 0;
  uint64_t file_size = 0;
  uint64_t memory_size = 0;
  uint64_t alignment = 0;
};

class ObjectFile {
 public:
  // Parses a whole ELF file; the object keeps its own copy of the bytes.
  static ipu_common::Result<ObjectFile, ObjectError> parse(std::span<const uint8_t> bytes);

  ElfClass elf_class() const { return class_; }
  ByteOrder byte_order() const { return order_; }
  uint16_t file_type() const { return file_type_; }
  uint16_t machine() const { return machine_; }
  uint64_t entry() const { return entry_; }

  // Sections 1, 2, ... in table order (the null section is left out).
  const std::vector<Section>& sections() const { return sections_; }
  // Symbols 1, 2, ... in table order (the null symbol is left out); empty without a symbol table.
  const std::vector<Symbol>& symbols() const { return symbols_; }
  const std::vector<ProgramHeader>& program_headers() const { return program_headers_; }

  // Lookups fail for index 0 and for an index past the table.
  ipu_common::Result<const Section*, ObjectError> section(uint64_t index) const;
  ipu_common::Result<const Symbol*, ObjectError> symbol(uint64_t index) const;
  ipu_common::Result<std::string, ObjectError> symbol_name(const Symbol& symbol) const;

  // The section's bytes with compression undone; none for SHT_NOBITS.
  ipu_common::Result<std::vector<uint8_t>, ObjectError> section_contents(const Section& section) const;
  // The relocations that apply to this section: those of every relocation section naming it, in
  // ascending section order, entries in file order.
  std::span<const Relocation> relocations(const Section& section) const;
  // The file bytes of a program segment (p_filesz from p_offset).
  ipu_common::Result<std::vector<uint8_t>, ObjectError> segment_contents(const ProgramHeader& segment) const;

 private:
  std::vector<uint8_t> bytes_;
  ElfClass class_ = ElfClass::Elf32;
  ByteOrder order_ = ByteOrder::Little;
  uint16_t file_type_ = 0;
  uint16_t machine_ = 0;
  uint64_t entry_ = 0;
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
  std::vector<ProgramHeader> program_headers_;
  // Per section index: the relocations that apply to it, already read and validated.
  std::vector<std::vector<Relocation>> relocations_;
};

}  // namespace ipu_elf
