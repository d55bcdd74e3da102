#pragma once
// Writing one relocation of the tile architecture into a linked image.

#include <cstdint>
#include <expected>
#include <span>

#include "ipu_common/expected.hpp"
#include "ipu_elf/error.hpp"

namespace ipu_elf {

// The relocation types of the tile architecture (ELF machine 0xF8), named by the field each one writes.
// Types 10 to 13 and above 17 are unknown.
enum class RelocationType : uint32_t {
  None = 0,                // nothing
  Value8 = 1,              // an 8-bit value
  Value16 = 2,             // a 16-bit value
  Immediate20 = 3,         // the 20-bit immediate field of an instruction word
  Value32 = 4,             // a 32-bit value
  Value64 = 5,             // a 64-bit value
  BaseWordOffset16 = 6,    // the 16-bit word offset from the image base
  WordAddress18 = 7,       // the 18-bit word address field of an instruction word
  WordAddress19 = 8,       // the 19-bit word address field of an instruction word
  BaseWordOffsetSplit = 9, // the 16-bit word offset from the image base, split over two fields of a word
  Scaled16By8 = 14,        // a 16-bit value scaled down by 8
  Scaled16By16 = 15,       // a 16-bit value scaled down by 16
  Scaled16By32 = 16,       // a 16-bit value scaled down by 32
  Immediate21 = 17,        // the 21-bit immediate field of an instruction word
};

// Encodes `value` (target address plus addend) as relocation type `relocation` at `offset` of `image`,
// whose first byte lies at tile address `image_base`. Every value check comes before any access to
// the image; on failure the image is unchanged. The linker hands in the bytes of the relocation's own
// section, so a field can never reach into a neighbouring section.
ipu_common::Result<void, ElfError> apply_relocation(std::span<uint8_t> image, uint64_t offset, uint32_t relocation,
                                               uint64_t value, uint32_t image_base);

// The little-endian word at `offset`, or "relocation outside section" when its four bytes do not all
// lie inside `image`.
ipu_common::Result<uint32_t, ElfError> read_u32(std::span<const uint8_t> image, uint64_t offset);

// Copies `bytes` to `offset`, or fails with "relocation outside section" writing nothing.
ipu_common::Result<void, ElfError> write(std::span<uint8_t> image, uint64_t offset, std::span<const uint8_t> bytes);

}  // namespace ipu_elf
