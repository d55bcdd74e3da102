/*
 * Checks a kernel object's ELF header bytes directly, then parses the object with the reader and
 * gathers named sections, sorted defined and undefined symbol names, and distinct relocation
 * types.
 */
#include <algorithm>

#include <fmt/format.h>

#include "ipu_common/expected.hpp"
#include "ipu_elf/object.hpp"
#include "ipu_elf/toolchain.hpp"

namespace ipu_elf {

ipu_common::Result<ObjectSummary, ElfError> inspect_object(std::span<const uint8_t> bytes) {
  // Checked before parsing, so a wrong class, byte order or machine gives a Link error, not the
  // reader's Object error; e_machine is read little-endian because byte 5 must be 1.
  if (bytes.size() < 20 || bytes[0] != 0x7F || bytes[1] != 0x45 || bytes[2] != 0x4C || bytes[3] != 0x46 ||
      bytes[4] != 1 || bytes[5] != 1)
    return std::unexpected(ElfError::link("kernel object is not little-endian ELF32"));
  const uint16_t machine = static_cast<uint16_t>(bytes[18] | (bytes[19] << 8));
  if (machine != elf::EM_COLOSSUS)
    return std::unexpected(ElfError::link(fmt::format("ELF machine 0x{:x} is not Colossus", machine)));

  const ObjectFile file = IPU_TRY(ObjectFile::parse(bytes));
  ObjectSummary summary;
  summary.architecture = "Colossus";
  for (const Symbol& symbol : file.symbols()) {
    const std::string name = symbol.name.value_or("");
    // Nameless and file symbols are skipped; a symbol that is neither undefined nor a definition
    // lands in neither list.
    if (name.empty() || symbol.file()) continue;
    if (symbol.undefined)
      summary.undefined_symbols.push_back(name);
    else if (symbol.definition)
      summary.defined_symbols.push_back(name);
  }
  std::sort(summary.defined_symbols.begin(), summary.defined_symbols.end());
  std::sort(summary.undefined_symbols.begin(), summary.undefined_symbols.end());

  for (const Section& section : file.sections()) {
    for (const Relocation& relocation : file.relocations(section)) summary.relocation_types.push_back(relocation.type);
    if (section.name) summary.sections.push_back(*section.name);
  }
  // Sort then unique leaves each type once: 4, 1, 4 becomes 1, 4.
  std::sort(summary.relocation_types.begin(), summary.relocation_types.end());
  summary.relocation_types.erase(std::unique(summary.relocation_types.begin(), summary.relocation_types.end()),
                                 summary.relocation_types.end());
  return summary;
}

}  // namespace ipu_elf
