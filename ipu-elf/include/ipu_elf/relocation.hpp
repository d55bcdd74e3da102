#pragma once
// Writing one relocation of the tile architecture into a linked image.

#include <cstdint>
#include <expected>

#include "ipu_common/expected.hpp"
#include <span>

#include "ipu_elf/error.hpp"

namespace ipu_elf {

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
