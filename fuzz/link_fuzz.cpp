// The tile image linker on fuzzed objects.
//
// Input: one control byte, then the objects. Control bits 0-1: object count - 1 (3 counts as 2);
// bits 2-3: image base (0x4C010, 0x4C000, 0, or the next 4 bytes little-endian); bits 4-6: how many
// further global definitions to retain; bit 7: every undefined symbol name also given as an external.
// Each object but the last is preceded by its length as 2 bytes little-endian; the last takes the rest.
// The entry symbol is the first global definition in a section, in object and symbol order.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "check.hpp"
#include "ipu_common/tile_memory.hpp"
#include "ipu_elf/link.hpp"
#include "ipu_elf/object.hpp"

namespace {

using namespace ipu_elf;
using hestrel_fuzz::require;

constexpr uint64_t kTileMemorySize = ipu_common::tile_memory::size;

struct Input {
  std::vector<std::vector<uint8_t>> objects;
  LinkOptions options;
};

Input decode(std::span<const uint8_t> data) {
  Input input;
  if (data.empty()) return input;
  const uint8_t control = data[0];
  data = data.subspan(1);
  const unsigned count = (control & 3) == 3 ? 2 : (control & 3) + 1;
  switch ((control >> 2) & 3) {
    case 0: input.options.image_base = ipu_common::tile_memory::entry_stub; break;
    case 1: input.options.image_base = ipu_common::tile_memory::base; break;
    case 2: input.options.image_base = 0; break;
    default:
      if (data.size() >= 4) {
        input.options.image_base = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
        data = data.subspan(4);
      }
  }
  for (unsigned i = 0; i + 1 < count && data.size() >= 2; ++i) {
    const size_t length = std::min<size_t>(data[0] | data[1] << 8, data.size() - 2);
    input.objects.emplace_back(data.begin() + 2, data.begin() + 2 + static_cast<std::ptrdiff_t>(length));
    data = data.subspan(2 + length);
  }
  input.objects.emplace_back(data.begin(), data.end());

  std::vector<std::string> definitions;
  uint32_t next_external = 0x60000;
  for (const auto& bytes : input.objects) {
    const auto object = ObjectFile::parse(bytes);
    if (!object) continue;
    for (const Symbol& s : object->symbols()) {
      if (!s.name) continue;
      if (s.definition && s.global() && s.section) definitions.push_back(*s.name);
      if ((control & 0x80) && s.undefined) {
        input.options.externals.emplace(*s.name, next_external);
        next_external += 4;
      }
    }
  }
  input.options.entry_symbol = definitions.empty() ? "start" : definitions.front();
  const size_t retained = (control >> 4) & 7;
  for (size_t i = 1; i < definitions.size() && i <= retained; ++i) input.options.retained_symbols.push_back(definitions[i]);
  return input;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Input input = decode(std::span<const uint8_t>(data, size));
  const auto linked = link(input.objects, input.options);
  if (!linked) {
    hestrel_fuzz::require_text(linked.error());
    const auto kind = linked.error().kind();
    require(kind == ElfErrorKind::Link || kind == ElfErrorKind::Object, "link failed with neither a link nor an object error");
    return 0;
  }
  // An accepted image fits a tile and ends inside the 32-bit address space.
  require(linked->bytes.size() <= kTileMemorySize, "image longer than the tile memory window");
  require(uint64_t{linked->base} + linked->bytes.size() <= uint64_t{1} << 32, "image ends past the address space");
  require(linked->base == input.options.image_base, "base differs from the image base");
  const auto entry = linked->symbols.find(input.options.entry_symbol);
  require(entry != linked->symbols.end() && entry->second == linked->entry, "entry is not the entry symbol's address");
  for (const auto& [name, address] : input.options.externals) {
    const auto found = linked->symbols.find(name);
    require(found != linked->symbols.end() && found->second == address, "external missing or replaced", name);
  }
  // The result depends only on the objects and the options.
  const auto again = link(input.objects, input.options);
  require(again.has_value() && *again == *linked, "two links of the same inputs differ");
  return 0;
}
