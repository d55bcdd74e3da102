#include "ipu_elf/relocation.hpp"

#include <array>

#include <fmt/format.h>

#include "ipu_common/expected.hpp"

namespace ipu_elf {
namespace {

std::unexpected<ElfError> unrepresentable(uint32_t relocation, uint64_t reported) {
  return std::unexpected(ElfError::link(fmt::format("unrepresentable relocation type {} value 0x{:x}", relocation, reported)));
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
ipu_common::Result<void, ElfError> word_field(std::span<uint8_t> image, uint64_t offset, unsigned bits, uint64_t field) {
  const uint32_t word = IPU_TRY(read_u32(image, offset));
  const uint32_t mask = (uint32_t{1} << bits) - 1;
  return write_le<4>(image, offset, (word & ~mask) | (static_cast<uint32_t>(field) & mask));
}

// A 16-bit value scaled down by `scale`: the value must be a multiple of it and the quotient fit.
ipu_common::Result<void, ElfError> scaled16(std::span<uint8_t> image, uint64_t offset, uint32_t relocation, uint64_t v,
                                       uint64_t scale) {
  if (v % scale != 0) return unrepresentable(relocation, v);
  const uint64_t q = v / scale;
  if (q > 0xFFFF) return unrepresentable(relocation, q);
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
  const uint64_t v = value;
  const uint64_t base = image_base;
  switch (relocation) {
    case 0:
      return {};
    case 1:
      if (v > 0xFF || offset >= image.size()) return unrepresentable(relocation, v);
      image[offset] = static_cast<uint8_t>(v);
      return {};
    case 2:
      if (v > 0xFFFF) return unrepresentable(relocation, v);
      return write_le<2>(image, offset, v);
    case 3:
      if (v >= (uint64_t{1} << 20)) return unrepresentable(relocation, v);
      return word_field(image, offset, 20, v);
    case 4:
      if (v > 0xFFFFFFFF) return unrepresentable(relocation, v);
      return write_le<4>(image, offset, v);
    case 5:
      return write_le<8>(image, offset, v);
    case 6: {
      if (v < base) return unrepresentable(relocation, v);
      const uint64_t d = v - base;
      if (d % 4 != 0) return unrepresentable(relocation, d);
      const uint64_t q = d / 4;
      if (q > 0xFFFF) return unrepresentable(relocation, q);
      return write_le<2>(image, offset, q);
    }
    case 7:
    case 8: {
      if (v % 4 != 0) return unrepresentable(relocation, v);
      const uint64_t q = v / 4;
      const unsigned bits = relocation == 7 ? 18 : 19;
      if (q >= (uint64_t{1} << bits)) return unrepresentable(relocation, q);
      return word_field(image, offset, bits, q);
    }
    case 9: {
      if (v % 4 != 0) return unrepresentable(relocation, v);
      if (v < base) return unrepresentable(relocation, v);
      const uint64_t q = (v - base) / 4;
      if (q > 0xFFFF) return unrepresentable(relocation, q);
      // Bits 0-11 of q go to bits 0-11 of the word, bits 12-15 to bits 16-19.
      const uint32_t word = IPU_TRY(read_u32(image, offset));
      const auto q32 = static_cast<uint32_t>(q);
      return write_le<4>(image, offset, (word & 0xFFF0F000u) | ((q32 & 0xF000u) << 4) | (q32 & 0x0FFFu));
    }
    case 14:
      return scaled16(image, offset, relocation, v, 8);
    case 15:
      return scaled16(image, offset, relocation, v, 16);
    case 16:
      return scaled16(image, offset, relocation, v, 32);
    case 17:
      if (v >= (uint64_t{1} << 21)) return unrepresentable(relocation, v);
      return word_field(image, offset, 21, v);
    default:
      return std::unexpected(ElfError::link(fmt::format("unknown Colossus relocation {}", relocation)));
  }
}

}  // namespace ipu_elf
