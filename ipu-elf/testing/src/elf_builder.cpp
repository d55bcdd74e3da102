/*
 * Serialises the builder's recorded sections, symbols and segments into one ELF image held in
 * memory. Writer appends integers in the chosen byte order and class width, and Strings builds
 * string tables. layout() first turns each added section into its file bytes, then appends the
 * symbol, string and extended-index tables when needed, and puts the section-name table last. It
 * lays out the file body: reserved header space, segment contents, section contents, then the
 * section header table. The ELF header and program headers are written last because they need
 * offsets known only after the body is placed.
 */
#include "ipu_elf_testing/elf_builder.hpp"

#include <algorithm>
#include <stdexcept>

#include <zlib.h>
#include <zstd.h>

namespace ipu_elf_testing {
namespace {

using namespace ipu_elf::elf;

class Writer {
 public:
  Writer(ByteOrder order, ElfClass cls) : order_(order), cls_(cls) {}
  std::vector<uint8_t> out;

  void put(uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) {
      // For width 4 and value 0x11223344, little-endian emits 44 33 22 11 and big-endian emits 11
      // 22 33 44.
      const unsigned shift = 8 * (order_ == ByteOrder::Little ? i : width - 1 - i);
      out.push_back(static_cast<uint8_t>(value >> shift));
    }
  }
  void u8(uint64_t v) { put(v, 1); }
  void u16(uint64_t v) { put(v, 2); }
  void u32(uint64_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  // Address- and offset-sized fields are 4 bytes in ELF32 and 8 bytes in ELF64.
  void word(uint64_t v) { put(v, cls_ == ElfClass::Elf32 ? 4 : 8); }
  void bytes(std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
  // Pads with zero bytes; the a > 1 test also keeps an alignment of 0 from reaching the modulo.
  void align(uint64_t a) {
    while (a > 1 && out.size() % a != 0) out.push_back(0);
  }

 private:
  ByteOrder order_;
  ElfClass cls_;
};

// Any kind other than Zlib takes the zstd path; layout calls this only for compressed sections.
// Either library failing throws std::runtime_error.
std::vector<uint8_t> compress(Compression kind, std::span<const uint8_t> data) {
  if (kind == Compression::Zlib) {
    // compressBound gives the worst-case size, and compress2 then lowers `size` to the real
    // length.
    uLongf size = compressBound(data.size());
    std::vector<uint8_t> out(size);
    if (compress2(out.data(), &size, data.data(), data.size(), 6) != Z_OK) throw std::runtime_error("zlib failed");
    out.resize(size);
    return out;
  }
  std::vector<uint8_t> out(ZSTD_compressBound(data.size()));
  const size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(size)) throw std::runtime_error("zstd failed");
  out.resize(size);
  return out;
}

// A string table under construction; offset 0 holds the empty name.
struct Strings {
  std::vector<uint8_t> bytes{0};
  uint32_t add(const std::string& s) {
    // Empty names share offset 0; other strings are never merged, so a repeated name is stored
    // again.
    if (s.empty()) return 0;
    const auto offset = static_cast<uint32_t>(bytes.size());
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
    return offset;
  }
};

}  // namespace

uint32_t ElfBuilder::add_section(SectionDesc desc) {
  sections_.push_back({std::move(desc), std::nullopt});
  // Indices start at 1 because index 0 is the null section header that layout writes.
  return static_cast<uint32_t>(sections_.size());
}

uint32_t ElfBuilder::add_relocation_section(RelocationSectionDesc desc) {
  // Only name, type and alignment are set here; layout builds the entries, link, info and sizes
  // from the stored RelocationSectionDesc.
  SectionDesc section;
  section.name = desc.name;
  section.type = desc.rela ? SHT_RELA : SHT_REL;
  section.alignment = 4;
  sections_.push_back({std::move(section), std::move(desc)});
  return static_cast<uint32_t>(sections_.size());
}

void ElfBuilder::relocate(uint32_t target, RelocationEntry entry) {
  // `target` is 1-based, and at() throws for an index with no section, including 0. An existing
  // section is reused only if it is RELA, has this target and has the exact derived name.
  const std::string name = ".rela" + sections_.at(target - 1).section.name;
  for (auto& e : sections_)
    if (e.relocations && e.relocations->rela && e.relocations->target == target && e.section.name == name) {
      e.relocations->entries.push_back(entry);
      return;
    }
  add_relocation_section({.name = name, .target = target, .rela = true, .entries = {entry}});
}

uint32_t ElfBuilder::add_symbol(SymbolDesc desc) {
  symbols_.push_back(std::move(desc));
  return static_cast<uint32_t>(symbols_.size());
}

void ElfBuilder::add_segment(SegmentDesc desc) { segments_.push_back(std::move(desc)); }

// Matches layout's numbering only when a symbol table is actually written.
uint32_t ElfBuilder::symtab_index() const { return static_cast<uint32_t>(sections_.size()) + 1; }

Layout ElfBuilder::layout() const {
  const bool is32 = class_ == ElfClass::Elf32;
  const uint64_t ehsize = is32 ? 52 : 64, phentsize = is32 ? 32 : 56, shentsize = is32 ? 40 : 64;
  const bool has_symtab = force_symtab_ || !symbols_.empty();
  const bool has_xindex =
      std::any_of(symbols_.begin(), symbols_.end(), [](const SymbolDesc& s) { return s.extended_section.has_value(); });

  // Final section list: the added sections, then the generated tables.
  struct Out {
    SectionDesc desc;
    std::vector<uint8_t> data;  // file bytes
    uint64_t size = 0;          // sh_size
    uint32_t link = 0, info = 0;
    uint64_t entry_size = 0, flags = 0;
  };
  std::vector<Out> out;
  Layout result;
  const uint32_t added = static_cast<uint32_t>(sections_.size());
  // Known before any table is built, so relocation sections can link to the symbol table and the
  // symbol table to the string table.
  result.symtab_index = has_symtab ? added + 1 : 0;
  result.strtab_index = has_symtab ? added + 2 : 0;

  Writer scratch(order_, class_);
  for (const auto& e : sections_) {
    Out o;
    o.desc = e.section;
    o.flags = e.section.flags;
    o.link = e.section.link;
    o.info = e.section.info;
    o.entry_size = e.section.entry_size;
    if (e.relocations) {
      const auto& r = *e.relocations;
      Writer w(order_, class_);
      for (const auto& entry : r.entries) {
        w.word(entry.offset);
        // ELF32 r_info packs symbol << 8 with the type's low 8 bits, so symbol 2 with type 4 gives
        // 0x204; ELF64 uses symbol << 32 | type.
        if (is32)
          w.u32((static_cast<uint64_t>(entry.symbol) << 8) | (entry.type & 0xFF));
        else
          w.u64((static_cast<uint64_t>(entry.symbol) << 32) | entry.type);
        if (r.rela) w.word(static_cast<uint64_t>(entry.addend));
      }
      o.data = std::move(w.out);
      o.link = r.link.value_or(result.symtab_index);
      o.info = r.target;
      // Default entry sizes: 12 and 8 bytes for ELF32 RELA and REL, 24 and 16 for ELF64.
      o.entry_size = r.entry_size.value_or(is32 ? (r.rela ? 12 : 8) : (r.rela ? 24 : 16));
      o.size = r.size.value_or(o.data.size());
    } else if (e.section.type == SHT_NOBITS) {
      // NOBITS sections get no file bytes; sh_size is the given size, or 0.
      o.size = e.section.size.value_or(0);
    } else if (e.section.compression != Compression::None) {
      const auto packed = compress(e.section.compression, e.section.contents);
      Writer w(order_, class_);
      const uint32_t type = e.section.compression == Compression::Zlib ? ELFCOMPRESS_ZLIB : ELFCOMPRESS_ZSTD;
      // The compression header is ch_type, a reserved word in ELF64 only, ch_size (the
      // uncompressed length by default) and ch_addralign: 12 bytes in ELF32, 24 in ELF64.
      w.u32(e.section.compression_type.value_or(type));
      if (!is32) w.u32(0);
      w.word(e.section.compressed_size.value_or(e.section.contents.size()));
      w.word(e.section.alignment);
      w.bytes(packed);
      o.data = std::move(w.out);
      o.flags |= SHF_COMPRESSED;
      // sh_size covers the header plus the compressed bytes.
      o.size = e.section.size.value_or(o.data.size());
    } else {
      o.data = e.section.contents;
      o.size = e.section.size.value_or(o.data.size());
    }
    out.push_back(std::move(o));
  }

  if (has_symtab) {
    Strings names;
    Writer sym(order_, class_);
    Writer xindex(order_, class_);
    const uint64_t symsize = is32 ? 16 : 24;
    // Symbol 0 is the all-zero null entry, and the extended-index table carries a matching 0.
    for (uint64_t i = 0; i < symsize; ++i) sym.u8(0);
    xindex.u32(0);
    // sh_info becomes the 1-based index of the first non-local symbol, or count + 1 when every
    // symbol is local. For local, global, local it is 2; later locals are not reordered.
    uint32_t first_global = static_cast<uint32_t>(symbols_.size()) + 1;
    for (size_t i = 0; i < symbols_.size(); ++i) {
      const auto& s = symbols_[i];
      if (s.binding != STB_LOCAL && first_global > i + 1) first_global = static_cast<uint32_t>(i + 1);
      // value_or evaluates its argument first, so the name is added to the string table even when
      // an offset override is given.
      const uint32_t name = s.name_offset.value_or(names.add(s.name));
      // For example, binding 1 with type 2 gives st_info 0x12.
      const uint8_t info = static_cast<uint8_t>((s.binding << 4) | (s.type & 0xF));
      const uint16_t shndx = s.extended_section ? SHN_XINDEX : s.shndx;
      // ELF32 orders the fields name, value, size, info, other, shndx; ELF64 orders them name,
      // info, other, shndx, value, size.
      if (is32) {
        sym.u32(name);
        sym.u32(s.value);
        sym.u32(s.size);
        sym.u8(info);
        sym.u8(0);
        sym.u16(shndx);
      } else {
        sym.u32(name);
        sym.u8(info);
        sym.u8(0);
        sym.u16(shndx);
        sym.u64(s.value);
        sym.u64(s.size);
      }
      // One entry per symbol, 0 where none was given; the table is emitted only if some symbol has
      // an extended index.
      xindex.u32(s.extended_section.value_or(0));
    }
    Out symtab;
    symtab.desc.name = ".symtab";
    symtab.desc.type = SHT_SYMTAB;
    symtab.desc.alignment = is32 ? 4 : 8;
    symtab.data = std::move(sym.out);
    symtab.size = symtab.data.size();
    symtab.link = result.strtab_index;
    symtab.info = first_global;
    symtab.entry_size = symsize;
    out.push_back(std::move(symtab));
    Out strtab;
    strtab.desc.name = ".strtab";
    strtab.desc.type = SHT_STRTAB;
    strtab.data = std::move(names.bytes);
    strtab.size = strtab.data.size();
    out.push_back(std::move(strtab));
    if (has_xindex) {
      Out x;
      x.desc.name = ".symtab_shndx";
      x.desc.type = SHT_SYMTAB_SHNDX;
      x.desc.alignment = 4;
      x.data = std::move(xindex.out);
      x.size = x.data.size();
      x.link = result.symtab_index;
      x.entry_size = 4;
      out.push_back(std::move(x));
    }
  }

  Out shstrtab;
  shstrtab.desc.name = ".shstrtab";
  shstrtab.desc.type = SHT_STRTAB;
  out.push_back(std::move(shstrtab));
  // The section-name table is always last. Output position i is section index i + 1, since header
  // 0 is the null entry, so out.size() is its index.
  result.shstrtab_index = static_cast<uint32_t>(out.size());
  Strings section_names;
  std::vector<uint32_t> name_offsets;
  // The same eager evaluation applies, so overridden names still occupy table space.
  for (const auto& o : out) name_offsets.push_back(o.desc.name_offset.value_or(section_names.add(o.desc.name)));
  out.back().data = section_names.bytes;
  out.back().size = out.back().data.size();

  // File: header, program headers, segment contents, section contents, section header table.
  Writer w(order_, class_);
  // Header and program-header space is reserved as zeros and overwritten at the end.
  w.out.resize(ehsize);
  if (!segments_.empty()) result.program_header_offset = ehsize;
  w.out.resize(ehsize + phentsize * segments_.size());
  std::vector<uint64_t> segment_offsets;
  for (const auto& seg : segments_) {
    // The clamp to 1..16 affects only file placement; p_align and sh_addralign still record the
    // requested value.
    w.align(std::clamp<uint64_t>(seg.alignment, 1, 16));
    segment_offsets.push_back(w.out.size());
    w.bytes(seg.contents);
  }
  // One extra slot, so offsets are indexed by section number; slot 0, for the null section, stays
  // 0.
  result.section_offsets.assign(out.size() + 1, 0);
  for (size_t i = 0; i < out.size(); ++i) {
    w.align(std::clamp<uint64_t>(out[i].desc.alignment, 1, 16));
    result.section_offsets[i + 1] = w.out.size();
    w.bytes(out[i].data);
  }
  w.align(8);
  result.section_header_offset = w.out.size();
  result.section_header_size = shentsize;
  for (uint64_t i = 0; i < shentsize; ++i) w.u8(0);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto& o = out[i];
    w.u32(name_offsets[i]);
    w.u32(o.desc.type);
    w.word(o.flags);
    // sh_addr is always 0.
    w.word(0);
    w.word(result.section_offsets[i + 1]);
    w.word(o.size);
    w.u32(o.link);
    w.u32(o.info);
    w.word(o.desc.alignment);
    w.word(o.entry_size);
  }

  // Header and program headers, written into the space reserved at the start.
  Writer h(order_, class_);
  // e_ident holds the magic, the class and byte-order enums' numeric values, version 1 and OS ABI
  // 0, then eight zero bytes.
  h.bytes(std::vector<uint8_t>{0x7F, 'E', 'L', 'F', static_cast<uint8_t>(class_), static_cast<uint8_t>(order_), 1, 0});
  for (int i = 0; i < 8; ++i) h.u8(0);
  h.u16(file_type_);
  h.u16(machine_);
  h.u32(1);
  h.word(entry_);
  h.word(result.program_header_offset);
  h.word(result.section_header_offset);
  h.u32(0);
  h.u16(ehsize);
  h.u16(phentsize);
  h.u16(segments_.size());
  h.u16(shentsize);
  // e_shnum counts the null header as well.
  h.u16(out.size() + 1);
  h.u16(result.shstrtab_index);
  // ELF64 moves p_flags to second place. The physical address repeats the virtual one, and
  // p_filesz is the contents' length.
  for (size_t i = 0; i < segments_.size(); ++i) {
    const auto& seg = segments_[i];
    const uint64_t memsz = seg.memory_size.value_or(seg.contents.size());
    h.u32(seg.type);
    if (is32) {
      h.u32(segment_offsets[i]);
      h.u32(seg.address);
      h.u32(seg.address);
      h.u32(seg.contents.size());
      h.u32(memsz);
      h.u32(seg.flags);
      h.u32(seg.alignment);
    } else {
      h.u32(seg.flags);
      h.u64(segment_offsets[i]);
      h.u64(seg.address);
      h.u64(seg.address);
      h.u64(seg.contents.size());
      h.u64(memsz);
      h.u64(seg.alignment);
    }
  }
  // Overwrites the reserved zeros, which are exactly ehsize + phentsize × segment count bytes.
  std::copy(h.out.begin(), h.out.end(), w.out.begin());
  result.bytes = std::move(w.out);
  return result;
}

std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
  return words(std::span<const uint32_t>(values.begin(), values.size()));
}

std::vector<uint8_t> words(std::span<const uint32_t> values) {
  std::vector<uint8_t> out;
  out.reserve(values.size() * 4);
  // Always little-endian, whatever byte order the builder uses.
  for (uint32_t v : values)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

void patch(std::vector<uint8_t>& bytes, uint64_t offset, uint64_t value, unsigned width, ByteOrder order) {
  for (unsigned i = 0; i < width; ++i) {
    const unsigned shift = 8 * (order == ByteOrder::Little ? i : width - 1 - i);
    // at() throws if the patch would run past the end of the file.
    bytes.at(offset + i) = static_cast<uint8_t>(value >> shift);
  }
}

void truncate(std::vector<uint8_t>& bytes, uint64_t size) {
  // Only shrinks; a size at or beyond the current length leaves the bytes unchanged.
  if (size < bytes.size()) bytes.resize(size);
}

}  // namespace ipu_elf_testing
