/*
 * Tests Application's blob store and its default state. add_blob returns the index of an earlier
 * blob with the same bytes, or appends the bytes and returns the new index. Each stored blob keeps
 * the SHA-256 of its bytes, and blobs() gives read-only access to them. A default Application
 * holds no content and fails validate() because it has no tiles.
 */
#include <type_traits>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "ipu_package/application.hpp"
#include "ipu_package/sha256.hpp"

using namespace ipu_package;
using namespace ipu_package::test;

namespace {
// Reads two hex digits per byte into the digest, so the text needs 2 * digest.size() hex digits;
// std::stoi throws on anything else.
Digest digest_of_hex(std::string_view hex) {
  Digest digest{};
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return digest;
}
}  // namespace

TEST(AddBlob, DeduplicatesByContentInOrderOfFirstAddition) {
  Application app;
  Bytes a{1, 2, 3}, b{4, 5}, c{1, 2, 3, 0};
  EXPECT_EQ(app.add_blob(a), 0u);
  EXPECT_EQ(app.add_blob(b), 1u);
  EXPECT_EQ(app.add_blob(a), 0u);
  // {1, 2, 3, 0} begins with a's bytes but still gets a new index, because matching is on the
  // whole content; it becomes index 2.
  EXPECT_EQ(app.add_blob(c), 2u);
  ASSERT_EQ(app.blobs().size(), 3u);
  EXPECT_EQ(app.blobs()[0].bytes, a);
  EXPECT_EQ(app.blobs()[1].bytes, b);
  EXPECT_EQ(app.blobs()[2].bytes, c);
  for (const Blob& blob : app.blobs()) EXPECT_EQ(blob.digest, Sha256::of(blob.bytes));
}

TEST(AddBlob, EmptyContentIsOneBlobWithTheEmptyDigest) {
  Application app;
  EXPECT_EQ(app.add_blob({}), 0u);
  EXPECT_EQ(app.add_blob({}), 0u);
  ASSERT_EQ(app.blobs().size(), 1u);
  EXPECT_TRUE(app.blobs()[0].bytes.empty());
  // Empty content is hashed like any other content; this is the standard SHA-256 of zero bytes.
  EXPECT_EQ(app.blobs()[0].digest,
            digest_of_hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(AddBlob, BlobsAreReadOnlyAfterAdding) {
  // A producer must not be able to change stored bytes under their digest.
  static_assert(std::is_same_v<decltype(std::declval<Application&>().blobs()), const std::vector<Blob>&>);
  Application app;
  app.add_blob({7});
  Application copy = app;  // copies keep the index: adding the same content again dedups
  EXPECT_EQ(copy.add_blob({7}), 0u);
  EXPECT_EQ(copy.add_blob({8}), 1u);
  // The copy's two additions leave the original with its one blob, so the copy and the original
  // are separate stores.
  EXPECT_EQ(app.blobs().size(), 1u);
}

TEST(Application, DefaultIsTheEmptyPackage) {
  Application app;
  EXPECT_EQ(app.compiler_version, "0.1.0");
  EXPECT_TRUE(app.blobs().empty());
  EXPECT_TRUE(app.tiles.empty());
  EXPECT_TRUE(app.inputs.empty() && app.outputs.empty() && app.weights.empty());
  EXPECT_TRUE(app.entry_points.empty() && app.device_config_writes.empty());
  EXPECT_EQ(app.host_exchange, HostExchange{});
  EXPECT_EQ(app.host_exchange.startup_mark, 0u);
  EXPECT_EQ(app.host_exchange.command_page, 0u);
  EXPECT_EQ(app.host_exchange.command_offset, 0u);
  auto result = app.validate();
  ASSERT_FALSE(result);
  // Everything is empty, so the missing tiles are what validate reports; an Invalid error carries
  // no cause.
  EXPECT_EQ(result.error().to_string(), "invalid package: application has no tiles");
  EXPECT_EQ(result.error().cause(), nullptr);
}
