#include "ipu_elf/link.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "ipu_common/checked.hpp"
#include "ipu_common/expected.hpp"
#include "ipu_common/log.hpp"
#include "ipu_common/text.hpp"
#include "ipu_common/tile_memory.hpp"
#include "ipu_elf/object.hpp"
#include "ipu_elf/relocation.hpp"

namespace ipu_elf {
namespace {

using ipu_common::log::debug_field;
using ipu_common::log::display_field;
using ipu_common::log::field;
using ipu_common::log::Level;

constexpr uint64_t kAddressSpaceEnd = uint64_t{1} << 32;
// An image longer than the tile memory window cannot be loaded anywhere, so it is refused before its
// bytes are allocated.
constexpr uint64_t kTileMemorySize = ipu_common::tile_memory::size;

// (object index, section index)
using SectionKey = std::pair<size_t, uint32_t>;

struct PlacedSection {
  size_t object_index = 0;
  uint32_t section_index = 0;
  uint32_t address = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

std::unexpected<ElfError> fail(std::string message) { return std::unexpected(ElfError::link(std::move(message))); }

// A read of object `o`: a refusal carries the object's place in the list, so that the caller can
// name the object.
template <class T>
ipu_common::Result<T, ElfError> in_object(size_t o, ipu_common::Result<T, ObjectError> read) {
  if (read) return *std::move(read);
  ObjectError error = std::move(read).error();
  error.object = o;
  return std::unexpected(ElfError(std::move(error)));
}

bool placed_class(SectionClass c) {
  return c == SectionClass::Code || c == SectionClass::WritableData || c == SectionClass::ReadOnlyData ||
         c == SectionClass::ReadOnlyStrings || c == SectionClass::UninitializedData;
}

// Where a section was placed, or null when it was not kept. Objects are few (three kernels per link),
// so a linear scan finds the first placement.
const PlacedSection* find_placement(std::span<const PlacedSection> placements, size_t object_index,
                                    uint32_t section_index) {
  for (const auto& p : placements)
    if (p.object_index == object_index && p.section_index == section_index) return &p;
  return nullptr;
}

ipu_common::Result<uint64_t, ElfError> align(uint64_t value, uint64_t alignment) {
  if ((alignment & (alignment - 1)) != 0) return fail("non-power-of-two section alignment");
  const auto raised = ipu_common::add(value, alignment - 1);
  if (!raised) return fail("alignment overflow");
  return *raised & ~(alignment - 1);
}

// Alignment applies to the absolute tile address, so the gap before a section depends on the base.
ipu_common::Result<uint64_t, ElfError> align_image_offset(uint32_t base, uint64_t offset, uint64_t alignment) {
  const auto absolute = ipu_common::add(uint64_t{base}, offset);
  if (!absolute) return fail("image address overflow");
  const uint64_t aligned = IPU_TRY(align(*absolute, alignment));
  return aligned - base;
}

// Stage 2: the sections reachable from the roots through relocations.
ipu_common::Result<std::set<SectionKey>, ElfError> reachable_sections(const std::vector<ObjectFile>& objects,
                                                                 const std::vector<std::string>& roots) {
  std::unordered_map<std::string, SectionKey> definitions;
  for (size_t o = 0; o < objects.size(); ++o)
    for (const Symbol& symbol : objects[o].symbols()) {
      if (!symbol.definition || !symbol.global() || !symbol.name || !symbol.section) continue;
      if (!definitions.emplace(*symbol.name, SectionKey{o, *symbol.section}).second)
        return fail(fmt::format("duplicate symbol {}", *symbol.name));
    }

  std::vector<SectionKey> pending;
  for (const auto& root : roots) {
    const auto found = definitions.find(root);
    if (found == definitions.end()) return fail(fmt::format("missing retained symbol {}", root));
    pending.push_back(found->second);
  }

  std::set<SectionKey> reached;
  while (!pending.empty()) {
    const SectionKey key = pending.back();
    pending.pop_back();
    if (!reached.insert(key).second) continue;
    const ObjectFile& object = objects[key.first];
    const Section* section = IPU_TRY(in_object(key.first, object.section(key.second)));
    for (const Relocation& relocation : object.relocations(*section)) {
      if (!relocation.symbol) continue;
      const Symbol* symbol = IPU_TRY(in_object(key.first, object.symbol(*relocation.symbol)));
      if (symbol->section) {
        pending.emplace_back(key.first, *symbol->section);
        continue;
      }
      const std::string name = IPU_TRY(in_object(key.first, object.symbol_name(*symbol)));
      if (const auto found = definitions.find(name); found != definitions.end()) pending.push_back(found->second);
    }
  }
  return reached;
}

// Stage 1: every object read, and the roots of reachability (the entry first).
ipu_common::Result<std::vector<ObjectFile>, ElfError> parse_objects(std::span<const std::vector<uint8_t>> objects) {
  std::vector<ObjectFile> files;
  files.reserve(objects.size());
  for (size_t o = 0; o < objects.size(); ++o) files.push_back(IPU_TRY(in_object(o, ObjectFile::parse(objects[o]))));
  return files;
}

std::vector<std::string> reachability_roots(const LinkOptions& options) {
  std::vector<std::string> roots{options.entry_symbol};
  roots.insert(roots.end(), options.retained_symbols.begin(), options.retained_symbols.end());
  return roots;
}

// Stage 3: the kept sections laid out from the image base in input order; the image size.
struct Layout {
  std::vector<PlacedSection> placements;
  uint64_t size = 0;
};

ipu_common::Result<Layout, ElfError> place_sections(const std::vector<ObjectFile>& files,
                                                    const std::set<SectionKey>& reached, uint32_t base) {
  Layout layout;
  uint64_t offset = 0;
  for (size_t o = 0; o < files.size(); ++o)
    for (const Section& section : files[o].sections()) {
      if (!reached.contains({o, section.index}) || !placed_class(section.section_class) || section.size == 0) continue;
      const uint64_t alignment = section.alignment == 0 ? 1 : section.alignment;
      offset = IPU_TRY(align_image_offset(base, offset, alignment));
      const uint64_t address = uint64_t{base} + offset;
      if (address >= kAddressSpaceEnd) return fail("image address overflow");
      layout.placements.push_back({o, section.index, static_cast<uint32_t>(address), offset, section.size});
      const auto end = ipu_common::add(offset, section.size);
      // The image must end inside the 32-bit address space. Compared against the room left above the
      // base, so that a 64-bit section size cannot wrap the sum back below the limit.
      if (!end || *end > kAddressSpaceEnd - base) return fail("image size overflow");
      // A huge uninitialized section or alignment gap would otherwise ask for gigabytes below.
      if (*end > kTileMemorySize) return fail("image size exceeds tile memory window");
      offset = *end;
    }
  layout.size = offset;
  return layout;
}

// Stage 4: the image bytes, zero except for the contents of the placed sections.
ipu_common::Result<std::vector<uint8_t>, ElfError> fill_image(const std::vector<ObjectFile>& files,
                                                              const Layout& layout) {
  std::vector<uint8_t> image(layout.size, 0);
  for (const auto& p : layout.placements) {
    const ObjectFile& object = files[p.object_index];
    const Section* section = IPU_TRY(in_object(p.object_index, object.section(p.section_index)));
    if (section->section_class == SectionClass::UninitializedData) continue;
    const std::vector<uint8_t> contents = IPU_TRY(in_object(p.object_index, object.section_contents(*section)));
    if (contents.size() != p.size) return fail("section data size mismatch");
    std::copy(contents.begin(), contents.end(), image.begin() + static_cast<std::ptrdiff_t>(p.offset));
  }
  return image;
}

// Stage 5: the address of every named definition in a kept section and of every global absolute
// symbol, then the externals over them.
ipu_common::Result<std::map<std::string, uint32_t>, ElfError> resolve_symbols(const std::vector<ObjectFile>& files,
                                                                              const Layout& layout,
                                                                              const LinkOptions& options) {
  std::map<std::string, uint32_t> symbols;
  for (size_t o = 0; o < files.size(); ++o)
    for (const Symbol& symbol : files[o].symbols()) {
      if (!symbol.definition && !symbol.absolute) continue;
      const std::string name = symbol.name.value_or("");
      if (name.empty()) continue;
      uint64_t address = 0;
      if (symbol.absolute) {
        if (!symbol.global()) continue;
        if (symbol.value >= kAddressSpaceEnd) return fail("absolute symbol value overflow");
        address = symbol.value;
      } else {
        if (!symbol.section) continue;
        const PlacedSection* p = find_placement(layout.placements, o, *symbol.section);
        if (p == nullptr) continue;
        const auto sum = ipu_common::add(uint64_t{p->address}, symbol.value);
        if (!sum || *sum >= kAddressSpaceEnd) return fail("symbol address overflow");
        address = *sum;
      }
      if (!symbols.emplace(name, static_cast<uint32_t>(address)).second)
        return fail(fmt::format("duplicate symbol {}", name));
    }
  for (const auto& [name, address] : options.externals) symbols.insert_or_assign(name, address);
  IPU_LOG(Level::Debug, "ipu_elf", "resolved linked symbols",
          debug_field("symbols", ipu_common::debug_map(symbols, [](std::string& out, const auto& k, const auto& v) {
                        out += ipu_common::debug_string(k);
                        out += fmt::format(": {}", v);
                      })));
  return symbols;
}

// The address a relocation of a section of `object` refers to, before its addend (64-bit, as the
// object's value is).
ipu_common::Result<uint64_t, ElfError> relocation_target(const ObjectFile& object, size_t object_index,
                                                         const Relocation& relocation, const Layout& layout,
                                                         const std::map<std::string, uint32_t>& symbols) {
  if (!relocation.symbol) return fail("unsupported relocation target Absolute");
  const Symbol* symbol = IPU_TRY(in_object(object_index, object.symbol(*relocation.symbol)));
  if (symbol->undefined) {
    const std::string name = IPU_TRY(in_object(object_index, object.symbol_name(*symbol)));
    const auto found = symbols.find(name);
    if (found == symbols.end()) return fail(fmt::format("undefined symbol {}", name));
    return uint64_t{found->second};
  }
  if (symbol->absolute) return symbol->value;
  if (!symbol->section) return fail("relocation symbol has no section");
  const PlacedSection* at = find_placement(layout.placements, object_index, *symbol->section);
  if (at == nullptr) return fail("symbol refers to discarded section");
  return uint64_t{at->address} + symbol->value;
}

// Stage 6: every relocation of every placed section, each bounded by its own section.
ipu_common::Result<void, ElfError> apply_relocations(const std::vector<ObjectFile>& files, const Layout& layout,
                                                     const std::map<std::string, uint32_t>& symbols, uint32_t base,
                                                     std::vector<uint8_t>& image) {
  for (const auto& p : layout.placements) {
    const ObjectFile& object = files[p.object_index];
    const Section* section = IPU_TRY(in_object(p.object_index, object.section(p.section_index)));
    const std::span<uint8_t> section_bytes = std::span<uint8_t>(image).subspan(p.offset, p.size);
    for (const Relocation& relocation : object.relocations(*section)) {
      const uint64_t target = IPU_TRY(relocation_target(object, p.object_index, relocation, layout, symbols));
      const auto sum = ipu_common::add(static_cast<int64_t>(target), relocation.addend);
      if (!sum) return fail("relocation value overflow");
      const int64_t value = *sum;
      if (value < 0) return fail("negative relocation value");
      if (!ipu_common::add(p.offset, relocation.offset)) return fail("relocation offset overflow");
      IPU_TRY(apply_relocation(section_bytes, relocation.offset, relocation.type, static_cast<uint64_t>(value), base));
    }
  }
  return {};
}

}  // namespace

ipu_common::Result<LinkedImage, ElfError> link(std::span<const std::vector<uint8_t>> objects,
                                               const LinkOptions& options) {
  const uint32_t base = options.image_base;
  IPU_LOG(Level::Info, "ipu_elf", "linking tile image", field("objects", objects.size()),
          display_field("base", ipu_common::hex(base)), display_field("entry", options.entry_symbol));

  const std::vector<ObjectFile> files = IPU_TRY(parse_objects(objects));
  const std::set<SectionKey> reached = IPU_TRY(reachable_sections(files, reachability_roots(options)));
  IPU_LOG(Level::Debug, "ipu_elf", "retained reachable sections", field("sections", reached.size()));
  const Layout layout = IPU_TRY(place_sections(files, reached, base));
  std::vector<uint8_t> image = IPU_TRY(fill_image(files, layout));
  std::map<std::string, uint32_t> symbols = IPU_TRY(resolve_symbols(files, layout, options));
  IPU_TRY(apply_relocations(files, layout, symbols, base, image));

  // Stage 7: the entry.
  const auto entry = symbols.find(options.entry_symbol);
  if (entry == symbols.end()) return fail(fmt::format("missing entry symbol {}", options.entry_symbol));
  LinkedImage linked{base, entry->second, std::move(image), std::move(symbols)};
  IPU_LOG(Level::Info, "ipu_elf", "tile image linked", field("bytes", linked.bytes.size()),
          field("symbols", linked.symbols.size()), display_field("entry", ipu_common::hex(linked.entry)));
  return linked;
}

}  // namespace ipu_elf
