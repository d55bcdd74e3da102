#pragma once
// SHA-256 through OpenSSL's EVP interface, fed incrementally.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

struct evp_md_ctx_st;

namespace ipu_package {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes);
  void update_u32(uint32_t value);  // 4 bytes little-endian
  void update_u64(uint64_t value);  // 8 bytes little-endian
  // Ends the computation; the object must not be fed afterwards.
  std::array<uint8_t, 32> finish();

  static std::array<uint8_t, 32> of(std::span<const uint8_t> bytes);

 private:
  evp_md_ctx_st* ctx_;
};

// A length as 8 little-endian bytes.
inline void hash_len(Sha256& hash, size_t length) { hash.update_u64(length); }

// A text: its byte length (as hash_len), then its bytes.
inline void hash_string(Sha256& hash, std::string_view value) {
  hash_len(hash, value.size());
  hash.update(value);
}

}  // namespace ipu_package
