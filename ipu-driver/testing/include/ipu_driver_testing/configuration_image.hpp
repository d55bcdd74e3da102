#pragma once
// The device configuration image that tests hand to replay: the magic "IPUCFG1\0", a 32-bit entry
// count, then (offset, value) pairs, all little-endian.

#include <cstdint>
#include <utility>
#include <vector>

namespace ipu_driver_testing {

inline std::vector<uint8_t> configuration_image(const std::vector<std::pair<uint32_t, uint32_t>>& entries = {}) {
  std::vector<uint8_t> bytes = {'I', 'P', 'U', 'C', 'F', 'G', '1', 0};
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(static_cast<uint32_t>(entries.size()));
  for (auto [offset, value] : entries) {
    put(offset);
    put(value);
  }
  return bytes;
}

}  // namespace ipu_driver_testing
