/*
 * Implements the address helpers with overflow reported as an error rather than wrapped: rounding,
 * allocation ranges, word-to-byte conversion and in-place `setzi` immediate patching.
 */
#include "lib/tile_memory/addresses.hpp"

#include <bit>
#include <cstring>

#include "ipu_common/checked.hpp"

namespace ipu_runtime {

Result<uint32_t> align_up(uint32_t value, uint32_t alignment, std::string_view overflow_message) {
  // For an aligned result r <= 2^32 - alignment, value + alignment - 1 stays below 2^32; so this sum
  // overflows exactly when the rounded value does not fit.
  const auto sum = ipu_common::add(value, alignment - 1);
  if (!sum) return fail(std::string(overflow_message));
  // Example: value 0x60001, alignment 8 gives sum 0x60008, which rounds down to 0x60008.
  return align_down(*sum, alignment);
}

Result<AddressRange> allocation_range(const ipu_compiler::Allocation& allocation) {
  const auto end = ipu_common::add(allocation.address, allocation.size);
  if (!end) return fail("allocation address overflow");
  return AddressRange{allocation.address, *end};
}

std::vector<uint8_t> words_to_bytes(std::span<const uint32_t> words) {
  std::vector<uint8_t> bytes(words.size() * 4);
  if constexpr (std::endian::native == std::endian::little) {
    // The empty check keeps a possibly null data pointer away from memcpy.
    if (!words.empty()) std::memcpy(bytes.data(), words.data(), bytes.size());
  } else {
    for (std::size_t i = 0; i < words.size(); ++i)
      for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  }
  return bytes;
}

Result<void> patch_setzi_immediate(std::span<uint8_t> code, std::size_t offset, uint32_t value) {
  // Testing offset > size first keeps size - offset from wrapping below zero.
  if (value > 0xFFFFF || offset > code.size() || code.size() - offset < 4)
    return fail("setzi patch is outside its encoding range");
  uint32_t word = 0;
  for (int i = 0; i < 4; ++i) word |= static_cast<uint32_t>(code[offset + i]) << (8 * i);
  // Keeps the top 12 bits: word 0x12345678 with value 0x60000 becomes 0x12360000.
  word = (word & 0xFFF00000u) | value;
  for (int i = 0; i < 4; ++i) code[offset + i] = static_cast<uint8_t>(word >> (8 * i));
  return {};
}

}  // namespace ipu_runtime
