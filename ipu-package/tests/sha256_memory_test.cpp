// Memory that runs out inside OpenSSL while a digest is taken ends as std::bad_alloc, as a failed
// operator new does; an OpenSSL that cannot do SHA-256 stays a broken invariant.
//
// OpenSSL's allocations in this test binary go through the functions below, installed before any
// test runs (OpenSSL takes them only before its first allocation). Disarmed, they are the C
// library's; armed, every allocation after the allowed number fails.
//
// OpenSSL 3.0 loses a few small blocks when memory runs out while it fetches SHA-256; the leak
// checker is told to overlook what is allocated while allocations are armed. That the digest's own
// context is given back is checked here instead: it is the first block a digest allocates.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "ipu_package/sha256.hpp"

namespace {

bool armed = false;
size_t allowed = 0;
size_t failed = 0;
// The first block served while armed, and whether it was freed again.
void* first_served = nullptr;
bool first_freed = false;

bool allocation_fails() {
  if (!armed) return false;
  if (allowed == 0) {
    ++failed;
    return true;
  }
  --allowed;
  return false;
}

void* served(void* bytes) {
  if (armed && first_served == nullptr) first_served = bytes;
  return bytes;
}

void* test_malloc(size_t size, const char*, int) {
  return allocation_fails() ? nullptr : served(std::malloc(size));
}
void* test_realloc(void* bytes, size_t size, const char*, int) {
  return allocation_fails() ? nullptr : std::realloc(bytes, size);
}
void test_free(void* bytes, const char*, int) {
  if (bytes != nullptr && bytes == first_served) first_freed = true;
  std::free(bytes);
}

// Arms the allocations; the leak checker overlooks what is allocated meanwhile.
class Armed {
 public:
  explicit Armed(size_t count) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
    allowed = count;
    failed = 0;
    first_served = nullptr;
    first_freed = false;
    armed = true;
  }
  ~Armed() {
    armed = false;
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
  }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

const bool installed = CRYPTO_set_mem_functions(test_malloc, test_realloc, test_free) == 1;

// SHA-256 of "abc", from sha256sum.
constexpr std::array<uint8_t, 32> abc_digest{0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                             0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                             0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};

// The digest of "abc" taken with every OpenSSL allocation after the first `count` failing, or
// nothing when memory ran out. `failures` receives how many allocations failed.
std::optional<std::array<uint8_t, 32>> digest_of_abc_allowing(size_t count, size_t& failures) {
  std::optional<std::array<uint8_t, 32>> digest;
  {
    const Armed armed_allocations(count);
    try {
      ipu_package::Sha256 hash;
      hash.update(std::string_view("abc"));
      digest = hash.finish();
    } catch (const std::bad_alloc&) {
    }
  }
  failures = failed;
  return digest;
}

// Each failing allocation in turn, from the context's creation through the loading of the provider
// that does SHA-256 to the digest itself, until none fails. The provider is loaded into a library
// context of the test's own, made the thread's default for the digest: OpenSSL keeps a failed
// set-up of its global default context for the rest of the process.
TEST(Sha256Memory, MemoryRunningOutInOpenSslThrowsBadAlloc) {
  ASSERT_TRUE(installed) << "OpenSSL allocated before this file installed its memory functions";
  ASSERT_EQ(ipu_package::Sha256::of(std::array<uint8_t, 3>{'a', 'b', 'c'}), abc_digest);
  size_t ran_out = 0;
  for (size_t count = 0;; ++count) {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    ASSERT_NE(context, nullptr);
    OSSL_LIB_CTX* global = OSSL_LIB_CTX_set0_default(context);
    size_t failures = 0;
    const auto digest = digest_of_abc_allowing(count, failures);
    OSSL_LIB_CTX_set0_default(global);
    OSSL_LIB_CTX_free(context);
    if (first_served != nullptr) {
      EXPECT_TRUE(first_freed) << "the digest context was kept, " << count << " allowed";
    }
    if (digest) {
      EXPECT_EQ(*digest, abc_digest) << "with " << count << " allocations allowed";
      break;
    }
    EXPECT_GT(failures, 0u) << "memory ran out with no allocation failing, " << count << " allowed";
    ++ran_out;
    // The default provider's loading takes a few thousand allocations.
    ASSERT_LT(count, 100'000u) << "the digest never succeeded";
  }
  EXPECT_GT(ran_out, 1000u);
  // Nothing of the failures stays behind.
  EXPECT_EQ(ipu_package::Sha256::of(std::array<uint8_t, 3>{'a', 'b', 'c'}), abc_digest);
}

// The first digest of a process also sets up OpenSSL's default library context, which OpenSSL 3.0
// goes on using, and crashes in, after that failed. Memory running out there is out of memory too,
// and OpenSSL is not entered again. Each case runs in a process of its own, whose OpenSSL is new.
TEST(Sha256MemoryDeathTest, MemoryRunningOutInTheFirstSetUpThrowsBadAlloc) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const size_t count : {1, 2, 5, 20}) {
    SCOPED_TRACE(count);
    EXPECT_EXIT(
        {
          bool ran_out = false;
          {
            const Armed armed_allocations(count);
            try {
              ipu_package::Sha256 hash;
            } catch (const std::bad_alloc&) {
              ran_out = true;
            }
          }
          // Without the exit handlers: OpenSSL's own clean-up is none of this test's business.
          std::_Exit(ran_out && failed > 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// With no provider that offers SHA-256 (only the null provider loaded), the failure is no shortage
// of memory.
TEST(Sha256MemoryDeathTest, OpenSslWithoutSha256IsABrokenInvariant) {
  EXPECT_DEATH(
      {
        OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
        if (context == nullptr || OSSL_PROVIDER_load(context, "null") == nullptr) std::exit(0);
        OSSL_LIB_CTX_set0_default(context);
        ipu_package::Sha256 hash;
      },
      "^internal error: OpenSSL SHA-256: initialisation failed\n$");
}

}  // namespace
