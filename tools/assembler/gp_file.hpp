#pragma once
// The stand-in compiler's output file: an 8-byte magic, the object's length (64-bit little-endian),
// the ELF object, then the kernel metadata as JSON text up to the end of the file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

inline constexpr std::string_view kGpMagic = "POPCGP1\n";

inline std::vector<uint8_t> write_gp(const std::vector<uint8_t>& object, std::string_view metadata) {
  std::vector<uint8_t> out(kGpMagic.begin(), kGpMagic.end());
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(object.size()) >> (8 * i)));
  out.insert(out.end(), object.begin(), object.end());
  out.insert(out.end(), metadata.begin(), metadata.end());
  return out;
}

struct GpContents {
  std::vector<uint8_t> object;
  std::string metadata;
};

inline std::optional<GpContents> read_gp(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 16 || std::string_view(reinterpret_cast<const char*>(bytes.data()), 8) != kGpMagic)
    return std::nullopt;
  uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length |= static_cast<uint64_t>(bytes[8 + i]) << (8 * i);
  if (length > bytes.size() - 16) return std::nullopt;
  GpContents gp;
  gp.object.assign(bytes.begin() + 16, bytes.begin() + 16 + static_cast<std::ptrdiff_t>(length));
  gp.metadata.assign(bytes.begin() + 16 + static_cast<std::ptrdiff_t>(length), bytes.end());
  return gp;
}

}  // namespace standin
