#pragma once
// Small address helpers used throughout packaging: alignment rounding, allocation ranges, the
// half-open overlap test, words as bytes, and patching the 20-bit immediate of a `setzi` word.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ipu_common/tile_memory.hpp"
#include "ipu_compiler/schedule.hpp"
#include "ipu_runtime/error.hpp"

namespace ipu_runtime {

namespace tile_memory = ipu_common::tile_memory;

// A half-open range [start, end) of tile byte addresses. Ordered by start, then end.
struct AddressRange {
  uint32_t start = 0;
  uint32_t end = 0;

  friend constexpr auto operator<=>(const AddressRange&, const AddressRange&) = default;
};

// `value` rounded up to a multiple of `alignment` (a non-zero power of two). A result that would pass
// 2^32 fails with `overflow_message` instead of wrapping round to a low address.
Result<uint32_t> align_up(uint32_t value, uint32_t alignment, std::string_view overflow_message);

// `value` rounded down to a multiple of `alignment` (a non-zero power of two).
constexpr uint32_t align_down(uint32_t value, uint32_t alignment) { return value & ~(alignment - 1); }

// [address, address + size), or "allocation address overflow" when the end passes 32 bits.
Result<AddressRange> allocation_range(const ipu_compiler::Allocation& allocation);

// Half-open overlap: an empty range [x, x) overlaps a range that holds x strictly inside it.
constexpr bool ranges_overlap(uint32_t left_start, uint32_t left_end, uint32_t right_start, uint32_t right_end) {
  return left_start < right_end && right_start < left_end;
}

// The words as little-endian bytes, four per word, in order.
std::vector<uint8_t> words_to_bytes(std::span<const uint32_t> words);

// Replaces the low 20 bits of the little-endian word at `offset` in `code` with `value`, keeping its
// instruction and register bits. Fails with "setzi patch is outside its encoding range" when the value
// needs more than 20 bits or the word does not lie wholly inside `code`; `code` is then unchanged.
Result<void> patch_setzi_immediate(std::span<uint8_t> code, std::size_t offset, uint32_t value);

}  // namespace ipu_runtime
