#include "ipu_package/sha256.hpp"

#include <string>

#include <openssl/evp.h>

#include "ipu_common/fatal.hpp"

namespace ipu_package {

namespace {
// The digest calls fail only when OpenSSL cannot allocate or is broken; nothing can continue then.
void require(int ok, const char* what) {
  if (ok != 1) ipu_common::fatal("OpenSSL SHA-256", std::string(what) + " failed");
}
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) require(0, "context creation");
  require(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr), "initialisation");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::span<const uint8_t> bytes) {
  if (!bytes.empty()) require(EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()), "update");
}

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) require(EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()), "update");
}

void Sha256::update_u32(uint32_t value) {
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  update(bytes);
}

void Sha256::update_u64(uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  update(bytes);
}

std::array<uint8_t, 32> Sha256::finish() {
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(ctx_, digest.data(), &length), "finalisation");
  if (length != digest.size()) require(0, "digest length");
  return digest;
}

std::array<uint8_t, 32> Sha256::of(std::span<const uint8_t> bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

}  // namespace ipu_package
