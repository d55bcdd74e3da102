#include "ipu_package/sha256.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "ipu_common/fatal.hpp"
#include "ipu_common/out_of_memory.hpp"

namespace ipu_package {

namespace {

// A digest call fails when memory runs out inside OpenSSL, or when OpenSSL cannot do SHA-256 at all
// (no provider offers it), a broken invariant. Its error queue does not tell the two apart: an
// allocation that fails while the default provider loads is reported as "unsupported" with no
// allocation failure on the queue, and the queue itself may have found no memory. So OpenSSL's
// allocations pass through these functions, which count the ones that fail: a call that fails after
// an allocation failed ran out of memory.
uint64_t failed_allocations = 0;

// The functions that were installed before these (a test's), or null for OpenSSL's own, which use
// the C library's.
CRYPTO_malloc_fn next_malloc = nullptr;
CRYPTO_realloc_fn next_realloc = nullptr;
CRYPTO_free_fn next_free = nullptr;

// Nothing for nothing, as OpenSSL's own functions give.
void* counted_malloc(size_t size, const char* file, int line) {
  if (size == 0) return nullptr;
  void* bytes = next_malloc != nullptr ? next_malloc(size, file, line) : std::malloc(size);
  if (bytes == nullptr) ++failed_allocations;
  return bytes;
}

void counted_free(void* bytes, const char* file, int line) {
  if (next_free != nullptr)
    next_free(bytes, file, line);
  else
    std::free(bytes);
}

void* counted_realloc(void* bytes, size_t size, const char* file, int line) {
  if (size == 0) {
    counted_free(bytes, file, line);
    return nullptr;
  }
  void* moved = next_realloc != nullptr ? next_realloc(bytes, size, file, line) : std::realloc(bytes, size);
  if (moved == nullptr) ++failed_allocations;
  return moved;
}

// OpenSSL takes other memory functions only before its first allocation; the first digest comes
// before any other use of OpenSSL in this program. (Were it otherwise, nothing would be counted and
// every failure would stop the program as a broken invariant.)
void count_allocations() {
  [[maybe_unused]] static const bool installed = [] {
    CRYPTO_malloc_fn malloc_fn = nullptr;
    CRYPTO_realloc_fn realloc_fn = nullptr;
    CRYPTO_free_fn free_fn = nullptr;
    CRYPTO_get_mem_functions(&malloc_fn, &realloc_fn, &free_fn);
    if (malloc_fn != CRYPTO_malloc) next_malloc = malloc_fn;
    if (realloc_fn != CRYPTO_realloc) next_realloc = realloc_fn;
    if (free_fn != CRYPTO_free) next_free = free_fn;
    return CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free) == 1;
  }();
}

// A digest call failed: memory ran out if an allocation failed since `failures_before`; otherwise
// OpenSSL is broken.
[[noreturn]] void fail(uint64_t failures_before, const char* what) {
  if (failed_allocations != failures_before) {
    // What the queue holds is about this shortage, not the cause of a later failure.
    ERR_clear_error();
    ipu_common::out_of_memory();
  }
  ipu_common::fatal("OpenSSL SHA-256", std::string(what) + " failed");
}

void require(int ok, uint64_t failures_before, const char* what) {
  if (ok != 1) fail(failures_before, what);
}

}  // namespace

Sha256::Sha256() {
  count_allocations();
  const uint64_t failures_before = failed_allocations;
  ctx_ = EVP_MD_CTX_new();
  if (ctx_ == nullptr) fail(failures_before, "context creation");
  const auto fail_here = [&](const char* what) {
    EVP_MD_CTX_free(ctx_);
    fail(failures_before, what);
  };
  // OpenSSL 3.0 goes on with a default library context whose set-up failed, and crashes in it.
  if (OSSL_LIB_CTX_get0_global_default() == nullptr) fail_here("library context set-up");
  if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) fail_here("initialisation");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  const uint64_t failures_before = failed_allocations;
  require(EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()), failures_before, "update");
}

void Sha256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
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
  const uint64_t failures_before = failed_allocations;
  require(EVP_DigestFinal_ex(ctx_, digest.data(), &length), failures_before, "finalisation");
  if (length != digest.size()) fail(failures_before, "digest length");
  return digest;
}

std::array<uint8_t, 32> Sha256::of(std::span<const uint8_t> bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

}  // namespace ipu_package
