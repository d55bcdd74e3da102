#include "ipu_elf/relocation.hpp"

#include <fmt/format.h>

#include <array>

#include "ipu_common/expected.hpp"

namespace ipu_elf {
namespace {

std::unexpected<ElfError> unrepresentable(uint32_t relocation, uint64_t reported) {
  return std::unexpected(
      ElfError::link(fmt::format("unrepresentable relocation type {} value 0x{:x}", relocation, reported)));
}

std::unexpected<ElfError> outside() { return std::unexpected(ElfError::link("relocation outside section")); }

bool fits(std::span<const uint8_t> image, uint64_t offset, uint64_t length) {
  return offset <= image.size() && length <= image.size() - offset;
}

template <size_t N>
ipu_common::Result<void, ElfError> write_le(std::span<uint8_t> image, uint64_t offset, uint64_t value) {
  std::array<uint8_t, N> bytes;
  for (size_t i = 0; i < N; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return write(image, offset, bytes);
}

// Replaces the low `bits` bits of the instruction word at `offset`, keeping its other bits.
ipu_common::Result<void, ElfError> word_field(std::span<uint8_t> image, uint64_t offset, unsigned bits,
                                              uint64_t field) {
  const uint32_t word = IPU_TRY(read_u32(image, offset));
  const uint32_t mask = (uint32_t{1} << bits) - 1;
  return write_le<4>(image, offset, (word & ~mask) | (static_cast<uint32_t>(field) & mask));
}

// The one range check of every type: `v` fits `bits` bits, else the error reporting `v`.
ipu_common::Result<uint64_t, ElfError> within(uint32_t relocation, uint64_t v, unsigned bits) {
  if (v >> bits != 0) return unrepresentable(relocation, v);
  return v;
}

// `v` divided by `scale` when it is a multiple of it, else the error reporting `v`.
ipu_common::Result<uint64_t, ElfError> divided(uint32_t relocation, uint64_t v, uint64_t scale) {
  if (v % scale != 0) return unrepresentable(relocation, v);
  return v / scale;
}

// `v` at or above the image base, else the error reporting `v`.
ipu_common::Result<uint64_t, ElfError> above_base(uint32_t relocation, uint64_t v, uint64_t base) {
  if (v < base) return unrepresentable(relocation, v);
  return v - base;
}

// A 16-bit value scaled down by `scale`: the value must be a multiple of it and the quotient fit.
ipu_common::Result<void, ElfError> scaled16(std::span<uint8_t> image, uint64_t offset, uint32_t relocation, uint64_t v,
                                            uint64_t scale) {
  const uint64_t q = IPU_TRY(within(relocation, IPU_TRY(divided(relocation, v, scale)), 16));
  return write_le<2>(image, offset, q);
}

}  // namespace

ipu_common::Result<uint32_t, ElfError> read_u32(std::span<const uint8_t> image, uint64_t offset) {
  if (!fits(image, offset, 4)) return outside();
  return static_cast<uint32_t>(image[offset]) | static_cast<uint32_t>(image[offset + 1]) << 8 |
         static_cast<uint32_t>(image[offset + 2]) << 16 | static_cast<uint32_t>(image[offset + 3]) << 24;
}

ipu_common::Result<void, ElfError> write(std::span<uint8_t> image, uint64_t offset, std::span<const uint8_t> bytes) {
  if (!fits(image, offset, bytes.size())) return outside();
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

ipu_common::Result<void, ElfError> apply_relocation(std::span<uint8_t> image, uint64_t offset, uint32_t relocation,
                                                    uint64_t value, uint32_t image_base) {
  using enum RelocationType;
  const uint64_t v = value;
  const uint64_t base = image_base;
  switch (static_cast<RelocationType>(relocation)) {
    case None:
      return {};
    case Value8:
      // One test for value and place: a byte past the image reports the value.
      if (v > 0xFF || offset >= image.size()) return unrepresentable(relocation, v);
      image[offset] = static_cast<uint8_t>(v);
      return {};
    case Value16:
      return write_le<2>(image, offset, IPU_TRY(within(relocation, v, 16)));
    case Immediate20:
      return word_field(image, offset, 20, IPU_TRY(within(relocation, v, 20)));
    case Value32:
      return write_le<4>(image, offset, IPU_TRY(within(relocation, v, 32)));
    case Value64:
      return write_le<8>(image, offset, v);
    case BaseWordOffset16: {
      const uint64_t d = IPU_TRY(above_base(relocation, v, base));
      const uint64_t q = IPU_TRY(within(relocation, IPU_TRY(divided(relocation, d, 4)), 16));
      return write_le<2>(image, offset, q);
    }
    case WordAddress18:
      return word_field(image, offset, 18, IPU_TRY(within(relocation, IPU_TRY(divided(relocation, v, 4)), 18)));
    case WordAddress19:
      return word_field(image, offset, 19, IPU_TRY(within(relocation, IPU_TRY(divided(relocation, v, 4)), 19)));
    case BaseWordOffsetSplit: {
      // Unlike BaseWordOffset16, the value itself must be aligned and the difference's low bits drop.
      IPU_TRY(divided(relocation, v, 4));
      const uint64_t q = IPU_TRY(within(relocation, IPU_TRY(above_base(relocation, v, base)) / 4, 16));
      // Bits 0-11 of q go to bits 0-11 of the word, bits 12-15 to bits 16-19.
      const uint32_t word = IPU_TRY(read_u32(image, offset));
      const auto q32 = static_cast<uint32_t>(q);
      return write_le<4>(image, offset, (word & 0xFFF0F000u) | ((q32 & 0xF000u) << 4) | (q32 & 0x0FFFu));
    }
    case Scaled16By8:
      return scaled16(image, offset, relocation, v, 8);
    case Scaled16By16:
      return scaled16(image, offset, relocation, v, 16);
    case Scaled16By32:
      return scaled16(image, offset, relocation, v, 32);
    case Immediate21:
      return word_field(image, offset, 21, IPU_TRY(within(relocation, v, 21)));
  }
  return std::unexpected(ElfError::link(fmt::format("unknown Colossus relocation {}", relocation)));
}

}  // namespace ipu_elf
