/*
 * Parses an ELF object from a byte buffer into an ObjectFile that keeps its own copy of the bytes.
 * Parsing runs in stages (identification, file header, section header table, named sections,
 * symbols, relocations, program headers), and each stage refuses a damaged file with an
 * ObjectError. Fields reads every multi-byte field in the file's byte order and class, and
 * in_range guards each offset before Fields touches it. Section 0 is read early because it carries
 * the section count, name table index and program header count that the file header cannot hold.
 * Section and segment contents are copied out on demand, and compressed sections are inflated
 * through zlib or zstd into a buffer bounded by the declared size.
 */
#include "ipu_elf/object.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "ipu_common/checked.hpp"
#include "ipu_common/expected.hpp"
#include "ipu_common/out_of_memory.hpp"
#include "ipu_common/tile_memory.hpp"

namespace ipu_elf {
namespace {

using namespace elf;

// Wraps a message as the error value for every refusal in this file, so a Result-returning
// function can simply `return refuse(...)`.
std::unexpected<ObjectError> refuse(std::string message) { return std::unexpected(ObjectError{std::move(message)}); }

// Fixed-width field reads in the file's byte order. Callers check the range first.
struct Fields {
  // Offsets are relative to the start of this span, which for a compressed section is the start of
  // that section's stored bytes.
  std::span<const uint8_t> bytes;
  ByteOrder order;
  ElfClass elf_class;

  // Assembles `width` bytes into one value. Byte i of a little-endian field lands at bits 8*i, and
  // a big-endian field is walked from its last byte. For the bytes 12 34, Little gives 0x3412 and
  // Big gives 0x1234. No range check is made here.
  uint64_t read(uint64_t offset, unsigned width) const {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
      const uint64_t b = bytes[offset + (order == ByteOrder::Little ? i : width - 1 - i)];
      v |= b << (8 * i);
    }
    return v;
  }
  uint16_t u16(uint64_t offset) const { return static_cast<uint16_t>(read(offset, 2)); }
  uint32_t u32(uint64_t offset) const { return static_cast<uint32_t>(read(offset, 4)); }
  uint64_t u64(uint64_t offset) const { return read(offset, 8); }
  // An address or offset field: 32 or 64 bits by class.
  uint64_t word(uint64_t offset) const { return elf_class == ElfClass::Elf32 ? u32(offset) : u64(offset); }
  bool is32() const { return elf_class == ElfClass::Elf32; }
};

// Whether [offset, offset + size) lies inside a buffer of `length` bytes.
bool in_range(uint64_t offset, uint64_t size, uint64_t length) {
  // The sum is checked for overflow, so an offset near 2^64 is reported out of range rather than
  // wrapping to a small end.
  const auto end = ipu_common::add(offset, size);
  return end && *end <= length;
}

// Accepts strict UTF-8. Each lead byte fixes one to three continuation bytes, each continuation
// must be 10xxxxxx, and the decoded value must not be overlong, a surrogate or above U+10FFFF. For
// example, C3 A9 decodes to 0xE9 and passes, while C0 80 decodes to 0 with one extra byte and is
// refused as overlong.
bool valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      // Bytes 0x80 to 0xBF cannot lead a sequence, and neither can 0xF8 and above.
      return false;
    }
    // The last continuation byte sits at i + extra, so it must be below the size; a sequence cut
    // off by the end of the text is refused.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += extra + 1;
  }
  return true;
}

// The NUL-terminated UTF-8 text at `offset` of a string table, or nothing.
std::optional<std::string> table_string(std::span<const uint8_t> table, uint64_t offset) {
  // An offset at or past the end of the table names no string.
  if (offset >= table.size()) return std::nullopt;
  const auto* start = reinterpret_cast<const char*>(table.data() + offset);
  const size_t room = table.size() - offset;
  // The search stops at the table's end, so text that runs off the end without a NUL is refused
  // rather than read past the table.
  const void* nul = std::memchr(start, 0, room);
  if (nul == nullptr) return std::nullopt;
  std::string text(start, static_cast<const char*>(nul));
  // A name that is not valid UTF-8 comes back as nothing, the same as a missing one.
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

// Maps a section's type and flags to a class. The checks run in order, so SHT_PROGBITS with
// ALLOC|EXECINSTR|WRITE gives Code, while ALLOC|WRITE|TLS gives Other because TLS is tested before
// WRITE. Non-allocated PROGBITS, and every type except PROGBITS and NOBITS, give Other.
SectionClass classify(uint32_t type, uint64_t flags) {
  const bool alloc = flags & SHF_ALLOC;
  if (type == SHT_PROGBITS) {
    if (!alloc) return SectionClass::Other;
    if (flags & SHF_EXECINSTR) return SectionClass::Code;
    if (flags & SHF_TLS) return SectionClass::Other;
    if (flags & SHF_WRITE) return SectionClass::WritableData;
    if (flags & SHF_STRINGS) return SectionClass::ReadOnlyStrings;
    return SectionClass::ReadOnlyData;
  }
  // NOBITS sections take no file bytes; thread-local ones are Other and the rest are
  // UninitializedData.
  if (type == SHT_NOBITS) return (flags & SHF_TLS) ? SectionClass::Other : SectionClass::UninitializedData;
  return SectionClass::Other;
}

// CREL counts as a relocation type so that read_relocations can refuse it by name instead of
// passing over it.
bool is_relocation_type(uint32_t type) { return type == SHT_REL || type == SHT_RELA || type == SHT_CREL; }

// The first output allocation in inflate_bounded; later growth doubles from here, capped at the
// declared size.
constexpr size_t kChunk = 64 * 1024;

// Deleter that lets a unique_ptr free the zstd stream on every return from inflate_zstd.
struct FreeDStream {
  void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};

// The largest contents a compressed section may declare, checked before anything is allocated or
// inflated. An allocatable section is placed in one tile's memory window, so it can never be larger.
// The system never places nor reads the other sections (debug data, notes); 64 MiB is far above any
// kernel object's and keeps what a forged header can cost small.
constexpr uint64_t kMaxAllocatableContents = ipu_common::tile_memory::size;
constexpr uint64_t kMaxOtherContents = uint64_t{64} << 20;

// The three errors inflate_bounded reports: output past the declared size, output ending before
// it, and a stream the library rejects or that runs out of input.
std::unexpected<ObjectError> too_long(uint32_t index, uint64_t expected) {
  return refuse(fmt::format("section {} decompresses to more than the declared {} bytes", index, expected));
}
std::unexpected<ObjectError> too_short(uint32_t index, uint64_t actual, uint64_t expected) {
  return refuse(fmt::format("section {} decompresses to {} bytes, not the declared {}", index, actual, expected));
}
std::unexpected<ObjectError> damaged(uint32_t index, std::string_view format) {
  return refuse(fmt::format("section {} holds a damaged {} stream", index, format));
}

// What one call of a decompressor did with the room it was given.
struct Inflated {
  // Bytes written into the room this call was given.
  size_t produced = 0;
  bool finished = false;  // the stream ended with the input
  bool damaged = false;   // the stream is not valid
  bool stalled = false;   // the input ran out inside the stream
};

// Runs `inflate(out, room)` until the stream ends. The output grows as the stream produces it, up to
// the declared size and never past it: a stream with one byte more is refused without inflating it.
template <class Inflate>
ipu_common::Result<std::vector<uint8_t>, ObjectError> inflate_bounded(uint64_t expected, uint32_t index,
                                                                      std::string_view format, Inflate&& inflate) {
  // `out` grows ahead of `used`, which counts only the bytes actually produced.
  std::vector<uint8_t> out;
  size_t used = 0;
  while (true) {
    uint8_t probe = 0;
    // Once the declared size is reached, the decompressor gets a one-byte probe buffer instead of
    // more room. Any byte written there means the stream is longer than declared.
    const bool full = used == expected;
    // Growth trace with expected 200000: 65536, then 131072, then min(200000, 262144) = 200000, so
    // the buffer never exceeds the declared size. With expected 0, `full` is true at once and only
    // the probe is ever offered.
    if (!full && used == out.size()) out.resize(std::min<uint64_t>(expected, std::max(2 * out.size(), kChunk)));
    const Inflated step = full ? inflate(&probe, 1) : inflate(out.data() + used, out.size() - used);
    // Damage and stall are checked before the produced count, so a stream that fails after partial
    // output is refused as a whole.
    if (step.damaged || step.stalled) return damaged(index, format);
    if (full && step.produced != 0) return too_long(index, expected);
    used += step.produced;
    // The loop ends only when the library reports the stream's end; every other step either adds
    // output or returns an error.
    if (step.finished) break;
  }
  // A stream that ends early leaves `used` below `expected` and is refused. On success `out`
  // already holds exactly `used` bytes, since it never grows past `expected`.
  if (used != expected) return too_short(index, used, expected);
  out.resize(used);
  return out;
}

// Memory running out inside zlib or zstd is memory running out (std::bad_alloc), not a damaged
// section; the streams are ended on that way out too.
ipu_common::Result<std::vector<uint8_t>, ObjectError> inflate_zlib(std::span<const uint8_t> input, uint64_t expected,
                                                                   uint32_t index) {
  // Zero-initialised so that zalloc, zfree and opaque are null, which inflateInit takes as zlib's
  // default allocator.
  z_stream stream{};
  if (const int rc = inflateInit(&stream); rc != Z_OK) {
    if (rc == Z_MEM_ERROR) ipu_common::out_of_memory();
    return refuse(fmt::format("section {} cannot be decompressed", index));
  }
  // Declared after the init check, so inflateEnd runs only on a stream that inflateInit set up,
  // whatever path leaves the function.
  struct End {
    z_stream* stream;
    ~End() { inflateEnd(stream); }
  } const end{&stream};
  stream.next_in = const_cast<Bytef*>(input.data());
  // z_stream's length fields are uInt, so the counts are clamped to UINT32_MAX before the
  // narrowing cast.
  stream.avail_in = static_cast<uInt>(std::min<size_t>(input.size(), UINT32_MAX));
  // Each call points zlib's output at the room inflate_bounded offers and reports one step. The
  // input position is kept in `stream` between calls.
  return inflate_bounded(expected, index, "zlib", [&stream](uint8_t* out, size_t room) {
    stream.next_out = out;
    stream.avail_out = static_cast<uInt>(std::min<size_t>(room, UINT32_MAX));
    const uInt before = stream.avail_out;
    const int rc = inflate(&stream, Z_NO_FLUSH);
    if (rc == Z_MEM_ERROR) ipu_common::out_of_memory();
    // Z_STREAM_END is the only finish. Z_BUF_ERROR means no progress was possible, which counts as
    // input running out. Any code other than Z_OK, Z_STREAM_END and Z_BUF_ERROR, such as
    // Z_DATA_ERROR, counts as damage.
    const Inflated step{.produced = before - stream.avail_out,
                        .finished = rc == Z_STREAM_END,
                        .damaged = rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR,
                        // Z_OK with room left means that every input byte was taken.
                        .stalled = rc == Z_BUF_ERROR || (rc == Z_OK && stream.avail_out != 0)};
    return step;
  });
}

ipu_common::Result<std::vector<uint8_t>, ObjectError> inflate_zstd(std::span<const uint8_t> input, uint64_t expected,
                                                                   uint32_t index) {
  const std::unique_ptr<ZSTD_DStream, FreeDStream> stream(ZSTD_createDStream());
  // Nothing but memory can be missing for a stream.
  if (stream == nullptr) ipu_common::out_of_memory();
  // in.pos advances across calls, so each decoder call resumes where the previous one stopped in
  // the payload.
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  return inflate_bounded(expected, index, "zstd", [&stream, &in](uint8_t* out, size_t room) {
    ZSTD_outBuffer buffer{out, room, 0};
    const size_t rc = ZSTD_decompressStream(stream.get(), &buffer, &in);
    if (ZSTD_isError(rc) && ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation) ipu_common::out_of_memory();
    const bool used_up = in.pos == in.size;
    // A return of 0 means a frame is complete and flushed. Finishing also requires all input to be
    // taken, so bytes after a frame keep the loop calling the decoder. A stall is a decoder that
    // still wants input (rc != 0) after all input is gone and without filling the room it was
    // given.
    const Inflated step{.produced = buffer.pos,
                        .finished = !ZSTD_isError(rc) && rc == 0 && used_up,
                        .damaged = ZSTD_isError(rc) != 0,
                        .stalled = !ZSTD_isError(rc) && rc != 0 && used_up && buffer.pos < room};
    return step;
  });
}

// The fields of the ELF file header that reading needs.
struct FileHeader {
  uint16_t file_type = 0;
  uint16_t machine = 0;
  uint64_t entry = 0;
  uint64_t phoff = 0;
  uint64_t shoff = 0;
  uint16_t phentsize = 0;
  uint64_t phnum = 0;
  uint16_t shentsize = 0;
  uint64_t shnum = 0;
  uint64_t shstrndx = 0;
};

// A section header with its name still an offset into the section name table.
struct RawSection {
  // Offset into the section name table; named_sections resolves it.
  uint32_t name;
  Section s;
};

// The section header table, counts and the name table index already taken from section 0 where the
// file header could not hold them.
struct SectionTable {
  std::vector<RawSection> raw;  // every entry, section 0 included
  // The name table index after the SHN_XINDEX escape has been resolved through section 0's
  // sh_link.
  uint64_t shstrndx = 0;
  uint64_t section0_info = 0;   // the program header count of files with very many segments
};

// Stage 1: the identification bytes, giving class and byte order.
ipu_common::Result<std::pair<ElfClass, ByteOrder>, ObjectError> read_identification(std::span<const uint8_t> bytes) {
  // Checks the identification bytes: the magic 7F 'E' 'L' 'F', then class (1 = 32-bit, 2 =
  // 64-bit), data encoding (1 = little, 2 = big) and version 1. The casts below run only after
  // both class and encoding are known to be 1 or 2.
  if (bytes.size() < 16 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F')
    return refuse("not an ELF file");
  if (bytes[4] != 1 && bytes[4] != 2) return refuse(fmt::format("unknown ELF class {}", bytes[4]));
  if (bytes[5] != 1 && bytes[5] != 2) return refuse(fmt::format("unknown ELF data encoding {}", bytes[5]));
  if (bytes[6] != 1) return refuse(fmt::format("unknown ELF identification version {}", bytes[6]));
  return std::pair{static_cast<ElfClass>(bytes[4]), static_cast<ByteOrder>(bytes[5])};
}

// Stage 2: the file header.
ipu_common::Result<FileHeader, ObjectError> read_file_header(const Fields& f) {
  const bool is32 = f.is32();
  // 52 and 64 are the ELF32 and ELF64 file header sizes, so every fixed offset read below lies
  // inside the buffer.
  if (f.bytes.size() < (is32 ? 52u : 64u)) return refuse("file too short for the ELF file header");
  FileHeader h;
  h.file_type = f.u16(16);
  h.machine = f.u16(18);
  // e_entry sits at 24 in both classes. The fields after it shift in ELF64 because entry, phoff
  // and shoff are 8 bytes wide there.
  h.entry = f.word(24);
  h.phoff = f.word(is32 ? 28 : 32);
  h.shoff = f.word(is32 ? 32 : 40);
  h.phentsize = f.u16(is32 ? 42 : 54);
  h.phnum = f.u16(is32 ? 44 : 56);
  h.shentsize = f.u16(is32 ? 46 : 58);
  h.shnum = f.u16(is32 ? 48 : 60);
  h.shstrndx = f.u16(is32 ? 50 : 62);
  return h;
}

// Stage 3: the section header table; counts and the name table index too large for the header live in
// section 0.
ipu_common::Result<SectionTable, ObjectError> read_section_table(const Fields& f, const FileHeader& header) {
  // With no section header table (shoff 0), the result has no entries at all, not even section 0.
  const bool is32 = f.is32();
  const uint64_t length = f.bytes.size();
  const uint64_t want_shentsize = is32 ? 40 : 64;
  const uint64_t shoff = header.shoff;
  SectionTable table;
  table.shstrndx = header.shstrndx;
  uint64_t shnum = 0;
  if (shoff != 0) {
    if (header.shentsize != want_shentsize)
      return refuse(fmt::format("section header size {} is wrong", header.shentsize));
    // Section 0 alone is range-checked first, because the true count may come from its sh_size and
    // cannot be known before reading it.
    if (!in_range(shoff, want_shentsize, length)) return refuse("section header table lies outside the file");
    const uint64_t section0_size = f.word(shoff + (is32 ? 20 : 32));
    const uint64_t section0_link = f.u32(shoff + (is32 ? 24 : 40));
    table.section0_info = f.u32(shoff + (is32 ? 28 : 44));
    // e_shnum 0 means the count is in section 0's sh_size, and e_shstrndx SHN_XINDEX means the
    // index is in its sh_link. For example, a file with 70000 sections stores 0 in e_shnum and
    // 70000 in section 0's sh_size.
    shnum = header.shnum == 0 ? section0_size : header.shnum;
    if (table.shstrndx == SHN_XINDEX) table.shstrndx = section0_link;
    // mul reports overflow, so a forged count cannot wrap the table size back into range. After
    // this check, every entry offset h below lies inside the file.
    const auto table_size = ipu_common::mul(shnum, want_shentsize);
    if (!table_size || !in_range(shoff, *table_size, length))
      return refuse("section header table lies outside the file");
  }

  table.raw.resize(shnum);
  for (uint64_t i = 0; i < shnum; ++i) {
    const uint64_t h = shoff + i * want_shentsize;
    Section& s = table.raw[i].s;
    table.raw[i].name = f.u32(h);
    s.index = static_cast<uint32_t>(i);
    s.type = f.u32(h + 4);
    if (is32) {
      s.flags = f.u32(h + 8);
      s.address = f.u32(h + 12);
      s.offset = f.u32(h + 16);
      s.size = f.u32(h + 20);
      s.link = f.u32(h + 24);
      s.info = f.u32(h + 28);
      s.alignment = f.u32(h + 32);
      s.entry_size = f.u32(h + 36);
    } else {
      s.flags = f.u64(h + 8);
      s.address = f.u64(h + 16);
      s.offset = f.u64(h + 24);
      s.size = f.u64(h + 32);
      s.link = f.u32(h + 40);
      s.info = f.u32(h + 44);
      s.alignment = f.u64(h + 48);
      s.entry_size = f.u64(h + 56);
    }
    s.section_class = classify(s.type, s.flags);
  }
  return table;
}

// The stored bytes of a table section that the rest of the file depends on.
ipu_common::Result<std::span<const uint8_t>, ObjectError> table_bytes(std::span<const uint8_t> file, const Section& s,
                                                                     std::string_view what) {
  // Table sections must be stored plainly in the file. NOBITS and compressed tables are refused
  // rather than read as entries.
  if (s.type == SHT_NOBITS) return refuse(fmt::format("{} section {} has no contents", what, s.index));
  if (s.flags & SHF_COMPRESSED) return refuse(fmt::format("{} section {} is compressed", what, s.index));
  if (!in_range(s.offset, s.size, file.size()))
    return refuse(fmt::format("{} section {} lies outside the file", what, s.index));
  return file.subspan(s.offset, s.size);
}

// Stage 4: sections 1, 2, ... with their names.
ipu_common::Result<std::vector<Section>, ObjectError> named_sections(std::span<const uint8_t> file,
                                                                     const SectionTable& table) {
  // The returned vector omits section 0, so section i sits at position i - 1, the mapping
  // ObjectFile::section relies on.
  const uint64_t shnum = table.raw.size();
  std::span<const uint8_t> names;
  // A name table index of SHN_UNDEF means the file has no section names; every name is then left
  // unset rather than refused.
  if (shnum != 0 && table.shstrndx != SHN_UNDEF) {
    if (table.shstrndx >= shnum)
      return refuse(fmt::format("section name table index {} is past the table", table.shstrndx));
    names = IPU_TRY(table_bytes(file, table.raw[table.shstrndx].s, "section name"));
  }
  std::vector<Section> sections;
  sections.reserve(shnum == 0 ? 0 : shnum - 1);
  for (uint64_t i = 1; i < shnum; ++i) {
    sections.push_back(table.raw[i].s);
    // An unreadable name (offset past the table, no NUL, or bad UTF-8) leaves only that section's
    // name empty; the object is not refused.
    if (!names.empty()) sections.back().name = table_string(names, table.raw[i].name);
  }
  return sections;
}

// Stage 5: the symbols of the first SHT_SYMTAB section, if any.
struct SymbolTable {
  // Section index of the symbol table, or empty when there is none. read_relocations uses it to
  // pick which relocation sections to read.
  std::optional<uint32_t> index;
  std::vector<Symbol> symbols;
};

ipu_common::Result<SymbolTable, ObjectError> read_symbols(const Fields& f, const SectionTable& table) {
  const bool is32 = f.is32();
  const auto& raw = table.raw;
  const uint64_t shnum = raw.size();
  SymbolTable result;
  // Only the first SHT_SYMTAB past section 0 is used. Without one, the result is empty and
  // read_relocations reads no relocation entries.
  for (const auto& r : raw)
    if (r.s.index != 0 && r.s.type == SHT_SYMTAB) {
      result.index = r.s.index;
      break;
    }
  if (!result.index) return result;

  const Section& symtab = raw[*result.index].s;
  const uint64_t entsize = is32 ? 16 : 24;
  // 16 and 24 are the ELF32 and ELF64 symbol entry sizes. This check, together with the
  // whole-number check below, keeps every entry read inside the table bytes.
  if (symtab.entry_size != entsize)
    return refuse(fmt::format("symbol table entry size {} is wrong", symtab.entry_size));
  const auto entries = IPU_TRY(table_bytes(f.bytes, symtab, "symbol table"));
  if (entries.size() % entsize != 0) return refuse("symbol table size is not a whole number of entries");
  // A link of 0 is refused as well as one past the end, so the string table is never section 0.
  if (symtab.link == 0 || symtab.link >= shnum)
    return refuse(fmt::format("symbol string table index {} is not a section", symtab.link));
  const auto strings = IPU_TRY(table_bytes(f.bytes, raw[symtab.link].s, "symbol string table"));

  // Extended section indexes: the SHT_SYMTAB_SHNDX section linked to this symbol table.
  std::span<const uint8_t> xindex;
  // If the extended index table is compressed or out of range, xindex stays empty and symbols
  // using SHN_XINDEX get no section.
  for (const auto& r : raw)
    if (r.s.index != 0 && r.s.type == SHT_SYMTAB_SHNDX && r.s.link == *result.index) {
      if (!(r.s.flags & SHF_COMPRESSED) && in_range(r.s.offset, r.s.size, f.bytes.size()))
        xindex = f.bytes.subspan(r.s.offset, r.s.size);
      break;
    }

  const uint64_t count = entries.size() / entsize;
  // Symbol 0 is the null entry and is skipped, so symbol i sits at position i - 1, which
  // ObjectFile::symbol relies on.
  for (uint64_t i = 1; i < count; ++i) {
    const uint64_t e = symtab.offset + i * entsize;
    Symbol s;
    s.index = static_cast<uint32_t>(i);
    const uint32_t name = f.u32(e);
    uint8_t info = 0;
    // ELF32 entries run name, value, size, info, other, shndx; ELF64 places info, other and shndx
    // before value and size.
    if (is32) {
      s.value = f.u32(e + 4);
      s.size = f.u32(e + 8);
      info = f.bytes[e + 12];
      s.shndx = f.u16(e + 14);
    } else {
      info = f.bytes[e + 4];
      s.shndx = f.u16(e + 6);
      s.value = f.u64(e + 8);
      s.size = f.u64(e + 16);
    }
    // st_info packs the binding in the high nibble and the type in the low one, so 0x12 gives
    // binding 1 and type 2.
    s.binding = info >> 4;
    s.type = info & 0xF;
    s.name = table_string(strings, name);
    // Reserved indexes set flags instead of a section: undefined, absolute (except file symbols)
    // and common. An extended index is looked up in this symbol's 4-byte word of the
    // SHT_SYMTAB_SHNDX table. Any other reserved value leaves the symbol with no section.
    if (s.shndx == SHN_UNDEF) {
      s.undefined = true;
    } else if (s.shndx == SHN_ABS) {
      s.absolute = s.type != STT_FILE;
    } else if (s.shndx == SHN_COMMON) {
      s.common = true;
    } else if (s.shndx == SHN_XINDEX) {
      if (in_range(i * 4, 4, xindex.size())) {
        const uint32_t target = Fields{xindex, f.order, f.elf_class}.u32(i * 4);
        if (target != 0) s.section = target;
      }
    } else if (s.shndx < SHN_LORESERVE) {
      s.section = s.shndx;
    }
    // A definition needs a real or extended section index and an object or function type, or no
    // type at all unless it is a local whose name starts with '$'. Undefined, absolute and common
    // symbols are never definitions.
    const bool placed_index = s.shndx != SHN_UNDEF && (s.shndx < SHN_LORESERVE || s.shndx == SHN_XINDEX);
    const bool dollar_local = s.binding == STB_LOCAL && s.name && !s.name->empty() && s.name->front() == '$';
    s.definition =
        placed_index && (s.type == STT_OBJECT || s.type == STT_FUNC || (s.type == STT_NOTYPE && !dollar_local));
    result.symbols.push_back(std::move(s));
  }
  return result;
}

// Stage 6: per section index, the relocations of the relocation sections linked to the symbol table.
// Their entries are read now: an object whose relocations cannot all be read is refused, so that no
// caller can mistake it for one without them.
ipu_common::Result<std::vector<std::vector<Relocation>>, ObjectError> read_relocations(
    const Fields& f, const SectionTable& table, std::optional<uint32_t> symtab_index) {
  const bool is32 = f.is32();
  const auto& raw = table.raw;
  const uint64_t shnum = raw.size();
  // One list per raw section index, section 0 included, so relocations[i] applies to section i.
  // Sections without relocations get an empty list.
  std::vector<std::vector<Relocation>> relocations(shnum);
  for (const auto& r : raw) {
    const Section& s = r.s;
    if (s.index == 0 || !is_relocation_type(s.type)) continue;
    // A link to another section means the relocations belong to some other symbol table and are
    // ignored; a link to no section at all is a damaged file.
    if (s.link >= shnum)
      return refuse(fmt::format("relocation section {} links to section {}, past the table", s.index, s.link));
    // A target of 0 (sh_info) names no section, and such relocations are skipped like those of
    // another symbol table.
    if (!symtab_index || s.link != *symtab_index || s.info == 0) continue;
    if (s.info >= shnum)
      return refuse(fmt::format("relocation section {} applies to section {}, past the table", s.index, s.info));
    // Relocations applying to a relocation section are refused, so each list applies to a
    // non-relocation section.
    if (is_relocation_type(raw[s.info].s.type))
      return refuse(fmt::format("relocation section {} applies to relocation section {}", s.index, s.info));
    if (s.type == SHT_CREL)
      return refuse(fmt::format("relocation section {} uses the unsupported compact encoding", s.index));
    const bool rela = s.type == SHT_RELA;
    // REL entries hold an offset and info (8 or 16 bytes); RELA entries add an addend (12 or 24
    // bytes).
    const uint64_t entsize = is32 ? (rela ? 12 : 8) : (rela ? 24 : 16);
    if (s.entry_size != entsize)
      return refuse(fmt::format("relocation section {} has entry size {}, not {}", s.index, s.entry_size, entsize));
    const auto entries = IPU_TRY(table_bytes(f.bytes, s, "relocation"));
    if (entries.size() % entsize != 0)
      return refuse(fmt::format("relocation section {} size is not a whole number of entries", s.index));
    auto& list = relocations[s.info];
    // Entries are read straight from the file, in a range table_bytes has already found inside it.
    // Several relocation sections may target one section; their entries are appended to the same
    // list in section order.
    for (uint64_t e = s.offset; e < s.offset + entries.size(); e += entsize) {
      Relocation rel;
      rel.offset = f.word(e);
      const uint64_t info = f.word(e + (is32 ? 4 : 8));
      // info splits into symbol and type by class. 64-bit info 0x0000000500000002 gives symbol 5
      // and type 2, and 32-bit info 0x502 also gives symbol 5 and type 2. Symbol 0 leaves
      // rel.symbol unset.
      const uint64_t symbol = is32 ? info >> 8 : info >> 32;
      rel.type = static_cast<uint32_t>(is32 ? info & 0xFF : info & 0xFFFFFFFF);
      if (symbol != 0) rel.symbol = static_cast<uint32_t>(symbol);
      if (rela)
        rel.addend =
            is32 ? static_cast<int64_t>(static_cast<int32_t>(f.u32(e + 8))) : static_cast<int64_t>(f.u64(e + 16));
      list.push_back(rel);
    }
  }
  return relocations;
}

// Stage 7: the program headers; a count too large for the header lives in section 0's sh_info.
ipu_common::Result<std::vector<ProgramHeader>, ObjectError> read_program_headers(const Fields& f,
                                                                                 const FileHeader& header,
                                                                                 const SectionTable& table) {
  const bool is32 = f.is32();
  std::vector<ProgramHeader> headers;
  uint64_t phnum = header.phnum;
  // A file with no program header table (offset or count 0) yields an empty list, not an error.
  if (header.phoff == 0 || phnum == 0) return headers;
  const uint64_t want = is32 ? 32 : 56;
  if (header.phentsize != want) return refuse(fmt::format("program header size {} is wrong", header.phentsize));
  // 0xFFFF in e_phnum is the escape for counts that do not fit; the real count is then section 0's
  // sh_info, read by read_section_table.
  if (phnum == 0xFFFF && header.shoff != 0) phnum = table.section0_info;
  const auto table_size = ipu_common::mul(phnum, want);
  if (!table_size || !in_range(header.phoff, *table_size, f.bytes.size()))
    return refuse("program header table lies outside the file");
  for (uint64_t i = 0; i < phnum; ++i) {
    const uint64_t h = header.phoff + i * want;
    ProgramHeader p;
    p.type = f.u32(h);
    if (is32) {
      p.offset = f.u32(h + 4);
      p.virtual_address = f.u32(h + 8);
      p.physical_address = f.u32(h + 12);
      p.file_size = f.u32(h + 16);
      p.memory_size = f.u32(h + 20);
      p.flags = f.u32(h + 24);
      p.alignment = f.u32(h + 28);
    } else {
      // In ELF64, p_flags follows p_type directly instead of coming after memory_size.
      p.flags = f.u32(h + 4);
      p.offset = f.u64(h + 8);
      p.virtual_address = f.u64(h + 16);
      p.physical_address = f.u64(h + 24);
      p.file_size = f.u64(h + 32);
      p.memory_size = f.u64(h + 40);
      p.alignment = f.u64(h + 48);
    }
    headers.push_back(p);
  }
  return headers;
}

}  // namespace

// The bytes are copied into the ObjectFile before any stage runs, and f views that copy, so later
// calls to section_contents and segment_contents read the same bytes the stages checked. The
// stages run in order and the first refusal is returned. Symbols are read before relocations
// because relocations need the symbol table's index.
ipu_common::Result<ObjectFile, ObjectError> ObjectFile::parse(std::span<const uint8_t> bytes) {
  const auto [elf_class, order] = IPU_TRY(read_identification(bytes));
  ObjectFile file;
  file.bytes_.assign(bytes.begin(), bytes.end());
  file.class_ = elf_class;
  file.order_ = order;
  const Fields f{file.bytes_, order, elf_class};

  const FileHeader header = IPU_TRY(read_file_header(f));
  file.file_type_ = header.file_type;
  file.machine_ = header.machine;
  file.entry_ = header.entry;
  const SectionTable table = IPU_TRY(read_section_table(f, header));
  file.sections_ = IPU_TRY(named_sections(f.bytes, table));
  SymbolTable symbols = IPU_TRY(read_symbols(f, table));
  file.symbols_ = std::move(symbols.symbols);
  file.relocations_ = IPU_TRY(read_relocations(f, table, symbols.index));
  file.program_headers_ = IPU_TRY(read_program_headers(f, header, table));
  return file;
}

// Takes ELF section indexes. 0 and anything past the last section are refused, and index i maps to
// sections_[i - 1] because section 0 is not stored.
ipu_common::Result<const Section*, ObjectError> ObjectFile::section(uint64_t index) const {
  if (index == 0 || index > sections_.size()) return refuse(fmt::format("no section with index {}", index));
  return &sections_[index - 1];
}

// Works like section(): symbol 0 is not stored, so index i maps to symbols_[i - 1].
ipu_common::Result<const Symbol*, ObjectError> ObjectFile::symbol(uint64_t index) const {
  if (index == 0 || index > symbols_.size()) return refuse(fmt::format("no symbol with index {}", index));
  return &symbols_[index - 1];
}

// Turns an unreadable name into an error, for callers that cannot proceed without one.
ipu_common::Result<std::string, ObjectError> ObjectFile::symbol_name(const Symbol& symbol) const {
  if (!symbol.name) return refuse(fmt::format("the name of symbol {} cannot be read", symbol.index));
  return *symbol.name;
}

// Returns the section's contents: empty for NOBITS, a copy of the stored bytes if uncompressed,
// and the inflated bytes otherwise.
ipu_common::Result<std::vector<uint8_t>, ObjectError> ObjectFile::section_contents(const Section& section) const {
  if (section.type == SHT_NOBITS) return std::vector<uint8_t>{};
  if (!in_range(section.offset, section.size, bytes_.size()))
    return refuse(fmt::format("section {} lies outside the file", section.index));
  const auto stored = std::span<const uint8_t>(bytes_).subspan(section.offset, section.size);
  if (!(section.flags & SHF_COMPRESSED)) return std::vector<uint8_t>(stored.begin(), stored.end());

  // The compression header is read from the start of the stored bytes, in the file's order and
  // class. The type comes first; the size follows at 4 in ELF32 (12-byte header) or at 8 in ELF64
  // (24-byte header, reserved word after the type).
  const Fields f{stored, order_, class_};
  const uint64_t header = f.is32() ? 12 : 24;
  if (stored.size() < header) return refuse(fmt::format("section {} is too short for its compression header", section.index));
  const uint32_t type = f.u32(0);
  const uint64_t size = f.is32() ? f.u32(4) : f.u64(8);
  // The declared size is checked against its limit before any allocation, and inflate_bounded then
  // holds the stream to exactly that size.
  const uint64_t limit = (section.flags & SHF_ALLOC) ? kMaxAllocatableContents : kMaxOtherContents;
  if (size > limit)
    return refuse(fmt::format("section {} declares {} bytes of contents, more than {} {}", section.index, size,
                              (section.flags & SHF_ALLOC) ? "a tile's memory window of" : "the limit of", limit));
  const auto payload = stored.subspan(header);
  if (type == ELFCOMPRESS_ZLIB) return inflate_zlib(payload, size, section.index);
  if (type == ELFCOMPRESS_ZSTD) return inflate_zstd(payload, size, section.index);
  return refuse(fmt::format("section {} uses unknown compression type {}", section.index, type));
}

// A section that no relocations apply to, or an index past the table, gives an empty span. The
// span views relocations_ and lasts as long as this object.
std::span<const Relocation> ObjectFile::relocations(const Section& section) const {
  if (section.index >= relocations_.size()) return {};
  return relocations_[section.index];
}

// Only file_size bytes are copied; any memory_size beyond them is not part of the result.
ipu_common::Result<std::vector<uint8_t>, ObjectError> ObjectFile::segment_contents(const ProgramHeader& segment) const {
  if (!in_range(segment.offset, segment.file_size, bytes_.size()))
    return refuse("program segment lies outside the file");
  const auto b = std::span<const uint8_t>(bytes_).subspan(segment.offset, segment.file_size);
  return std::vector<uint8_t>(b.begin(), b.end());
}

}  // namespace ipu_elf
