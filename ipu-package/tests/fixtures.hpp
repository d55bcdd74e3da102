/*
 * Each builder returns a plain aggregate of a package type, taking the fields a test cares about
 * first and filling the rest with fixed values.
 */
#pragma once
// Small builders shared by the package tests.

#include <cstdint>
#include <numeric>
#include <string>

#include "ipu_package/application.hpp"

namespace ipu_package::test {

// n bytes counting up from `first` (wrapping at 256).
inline Bytes counting_bytes(size_t n, uint8_t first = 0) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// The parameters put file_size before blob_offset, while the aggregate stores blob_offset first;
// segment(0x4C010, 8, stub, 8, 0, 5) gives memory size 8, file size 8, blob offset 0 and flags 5.
inline Segment segment(uint32_t address, uint32_t memory_size, size_t blob = 0, uint32_t file_size = 0,
                       uint64_t blob_offset = 0, uint32_t flags = 0) {
  return Segment{address, memory_size, blob, blob_offset, file_size, flags};
}

inline TileImage tile(uint32_t physical_tile, std::vector<Segment> segments = {}) {
  // The entry point is fixed at 0x4C010 and the two fields after it are zero; tests set other
  // values on the result afterwards.
  return TileImage{physical_tile, 0x4C010, 0, 0, std::move(segments)};
}

// Size comes before file_offset here, the reverse of the aggregate's order.
inline RegionSlice region(uint32_t tile, uint32_t address, uint64_t size, uint64_t file_offset = 0) {
  return RegionSlice{tile, address, file_offset, size};
}

inline Binding binding(std::string name, std::vector<RegionSlice> slices = {}) {
  // Every binding made here is f32 with shape {1}.
  return Binding{std::move(name), "f32", {1}, std::move(slices)};
}

}  // namespace ipu_package::test
