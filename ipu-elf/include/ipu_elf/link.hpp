#pragma once
// The tile image linker: relocatable kernel objects in, one flat image at a fixed tile address out.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ipu_common/expected.hpp"
#include "ipu_elf/error.hpp"

namespace ipu_elf {

struct LinkOptions {
  uint32_t image_base = 0;                              // tile address of the image's first byte
  std::string entry_symbol;                             // also the first root of reachability
  std::vector<std::string> retained_symbols;            // further roots, in order
  std::unordered_map<std::string, uint32_t> externals;  // addresses that no object supplies, or overrides
};

struct LinkedImage {
  uint32_t base = 0;
  uint32_t entry = 0;
  std::vector<uint8_t> bytes;               // byte i lies at tile address base + i
  std::map<std::string, uint32_t> symbols;  // ordered by name

  friend bool operator==(const LinkedImage&, const LinkedImage&) = default;
};

// Keeps the sections reachable from the entry and retained symbols, lays them out from the image base
// in input order (alignment applies to absolute addresses), fills in their contents, builds the
// symbol map and applies every relocation of the kept sections. Each object is a whole ELF file.
ipu_common::Result<LinkedImage, ElfError> link(std::span<const std::vector<uint8_t>> objects, const LinkOptions& options);

}  // namespace ipu_elf
