/*
 * Tests the build digest. feed_build_stream writes an Application's hashed fields into any sink,
 * and build_digest is the SHA-256 of that stream. The Recorder sink keeps the bytes, so the tests
 * can check stream lengths, the fixed header, a hand-built copy of a fully populated stream, and
 * that editing any hashed field changes the digest. Integers go in little-endian, each text and
 * list is preceded by a u64 length or count, and blobs go in only as their 32-byte digests.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "digest_stream.hpp"
#include "fixtures.hpp"
#include "ipu_package/application.hpp"
#include "ipu_package/sha256.hpp"

using namespace ipu_package;
using namespace ipu_package::test;

namespace {

// Keeps the stream instead of hashing it.
struct Recorder {
  // Everything the stream would have fed the hasher, in order.
  Bytes bytes;
  void update(std::span<const uint8_t> b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
  void update(std::string_view b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
  // Little-endian, the same framing hash_string uses for lengths: 3 becomes 3,0,0,0,0,0,0,0. A u32
  // takes 4 bytes and a u64 takes 8, so a field written at the wrong width shifts every later
  // byte.
  void update_u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void update_u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
};

Bytes stream_of(const Application& app) {
  Recorder recorder;
  // feed_build_stream accepts any sink with these update methods. The first test checks that
  // hashing what the Recorder kept gives build_digest.
  detail::feed_build_stream(app, recorder);
  return recorder.bytes;
}

// A single entry point named graph at command 0. external_syncs decides whether the external-syncs
// marker and its count follow.
Application with_entry(uint32_t external_syncs) {
  Application app;
  app.entry_points.push_back({"graph", 0, external_syncs});
  return app;
}

// A package that uses every hashed list.
Application rich() {
  Application app;
  // a is index 0 and b is index 1; the first segment names b and the second names a.
  size_t a = app.add_blob(counting_bytes(16));
  size_t b = app.add_blob(counting_bytes(8, 100));
  app.tiles.push_back(tile(4, {segment(0x4C010, 8, b, 8), segment(0x50000, 16, a, 16)}));
  app.inputs.push_back(binding("input", {region(4, 0x60000, 64)}));
  app.outputs.push_back(binding("output", {region(4, 0x61000, 64, 8)}));
  app.weights.push_back(binding("w", {region(4, 0x62000, 4)}));
  app.host_exchange.startup_mark = 3;
  app.host_exchange.pages = {{0, 4096}};
  app.host_exchange.attach_order = {0};
  app.host_exchange.calls.push_back({"graph", 1, 2, {{0, 64, 0, 64}}, {{0, 128, 0, 64}}});
  app.entry_points.push_back({"graph", 0, 1});
  app.device_config_writes.push_back({0x10, 1});
  return app;
}

}  // namespace

TEST(BuildDigest, StreamLengthsAndDigestsOfSmallApplications) {
  // The default stream is 134 bytes. The 25-byte header, plus version "0.1.0" with its length
  // (13), ten u64 list counts (80), two u32 host-exchange fields and the u64 command offset (16).
  // An entry point without syncs adds name, length and u32 command, 17 bytes, for 151. One with a
  // sync also adds the 14-byte marker and a u32 count, 18 more, for 169.
  struct Case {
    const char* name;
    Application app;
    size_t stream_bytes;
    const char* digest;
  } cases[] = {
      {"default", Application{}, 134, "f8a0f1929d13e2041a2318faaa5986aab01674678803ccca0f11e325a9d29126"},
      {"one entry point with a sync", with_entry(1), 169,
       "953442f63f2945d4a8ff87173ac8b4cd9f88b0cf458adcdda7d50b3503dd85f6"},
      {"one entry point without syncs", with_entry(0), 151,
       "d206d75fd15091c0db24af78b8f354b34f3b304cd3be8ff12699b6703756714a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = stream_of(c.app);
    EXPECT_EQ(stream.size(), c.stream_bytes);
    EXPECT_EQ(Sha256::of(stream), c.app.build_digest());
    EXPECT_EQ(hex_digest(c.app.build_digest()), c.digest);
  }
}

TEST(BuildDigest, StreamStartsWithTheHeaderConstantsAndEncodesTheSyncMarker) {
  Bytes stream = stream_of(with_entry(7));
  // These 25 bytes are what the first four steps of populated_stream_by_hand write.
  const Bytes header{2, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 'r', 'e', 'r', '2', '1', 0x00, 0xC0, 0x04, 0, 0x00, 0xC0, 0x09, 0};
  EXPECT_TRUE(std::equal(header.begin(), header.end(), stream.begin()));
  // ... name "graph", command 0, the marker without a length, the count, then the empty config list.
  std::string tail(stream.end() - 8 - 4 - 14, stream.end() - 12);
  EXPECT_EQ(tail, "external-syncs");
  // The last 12 bytes are the u32 sync count, low byte first, then the u64 zero count of the empty
  // config list. So the 7 sits exactly 12 bytes from the end.
  EXPECT_EQ(stream[stream.size() - 12], 7);
}

// Every list holds something and, within each record, no two fields hold the same value, so that a
// field written in another place, or in another width, changes the stream.
Application populated() {
  Application app;
  app.compiler_version = "hestrel 2.1";
  app.add_blob(Bytes{1, 2, 3});
  app.add_blob(Bytes{4, 5});
  app.tiles.push_back(TileImage{.physical_tile = 0x105,
                                .entry_point = 0x4C010,
                                .command_address = 0x50160,
                                .diagnostic_address = 0x53FFC,
                                .segments = {Segment{.address = 0x4C000, .memory_size = 0x40, .blob = 1,
                                                     .blob_offset = 0, .file_size = 2, .flags = 5},
                                             Segment{.address = 0x60000, .memory_size = 0x10, .blob = 0,
                                                     .blob_offset = 1, .file_size = 2, .flags = 7}}});
  app.inputs.push_back(Binding{"input", "f32", {2, 3}, {RegionSlice{0x105, 0xA0000, 0x18, 0x20}}});
  app.outputs.push_back(Binding{"output", "f16", {4}, {RegionSlice{0x106, 0xA1000, 0x30, 0x8}}});
  app.weights.push_back(Binding{"w0", "u8", {}, {}});
  app.host_exchange.startup_mark = 0x5A;
  app.host_exchange.command_page = 2;
  app.host_exchange.command_offset = 0x160;
  app.host_exchange.pages = {{1, 0x1000}, {2, 0x2000}};
  app.host_exchange.attach_order = {2, 1};
  app.host_exchange.calls.push_back(HostCall{"graph", 9, 3, {{1, 0x10, 0x20, 0x30}}, {{2, 0x40, 0x50, 0x60}}});
  app.entry_points = {{"graph", 9, 0}, {"sync", 11, 4}};
  app.device_config_writes = {{0x100, 7}, {0x104, 0xFFFFFFFF}};
  return app;
}

// The stream of `populated()` written out step by step from the digest's field table.
Bytes populated_stream_by_hand() {
  // Each step follows the field order and width that feed_build_stream uses. A mismatch anywhere
  // makes the comparison with the real stream fail.
  Recorder r;
  const auto text = [&](std::string_view t) {
    r.update_u64(t.size());
    r.update(t);
  };
  const auto hex = [&](std::string_view digits) {
    for (size_t i = 0; i < digits.size(); i += 2)
      r.bytes.push_back(static_cast<uint8_t>(std::stoul(std::string(digits.substr(i, 2)), nullptr, 16)));
  };
  // 1-5: header constants and the version.
  r.update_u32(2);
  text("rer21");
  r.update_u32(0x4C000);
  r.update_u32(0x9C000);
  text("hestrel 2.1");
  // 6-7: the blobs' SHA-256 digests of {1, 2, 3} and {4, 5}, without lengths.
  r.update_u64(2);
  hex("039058c6f2c0cb492c533b0a4d14ef77cc0f78abccced5287d84a1a2011cfb81");
  hex("2fa1b377bf67309f65e5e7bc9d924345ca648dec4e601a398a9cb497dcba3765");
  // 8-9: the tile and its segments (address, memory size, blob, blob offset, file size, flags).
  r.update_u64(1);
  r.update_u32(0x105), r.update_u32(0x4C010), r.update_u32(0x50160), r.update_u32(0x53FFC);
  r.update_u64(2);
  // In each segment the blob index and blob offset are u64, and the other four fields are u32.
  r.update_u32(0x4C000), r.update_u32(0x40), r.update_u64(1), r.update_u64(0), r.update_u32(2), r.update_u32(5);
  r.update_u32(0x60000), r.update_u32(0x10), r.update_u64(0), r.update_u64(1), r.update_u32(2), r.update_u32(7);
  // 10: inputs, outputs, weights (name, dtype, shape, slices: tile, address, file offset, size).
  r.update_u64(1);
  text("input"), text("f32"), r.update_u64(2), r.update_u32(2), r.update_u32(3);
  // The slice count, then tile and address as u32 and file offset and size as u64.
  r.update_u64(1), r.update_u32(0x105), r.update_u32(0xA0000), r.update_u64(0x18), r.update_u64(0x20);
  r.update_u64(1);
  text("output"), text("f16"), r.update_u64(1), r.update_u32(4);
  r.update_u64(1), r.update_u32(0x106), r.update_u32(0xA1000), r.update_u64(0x30), r.update_u64(0x8);
  r.update_u64(1);
  // An empty shape and an empty slice list still each write a zero count.
  text("w0"), text("u8"), r.update_u64(0), r.update_u64(0);
  // 11-13: startup mark, command page and offset; pages; attach order.
  r.update_u32(0x5A), r.update_u32(2), r.update_u64(0x160);
  // Page count, then each page as a u32 index and a u64 size.
  r.update_u64(2), r.update_u32(1), r.update_u64(0x1000), r.update_u32(2), r.update_u64(0x2000);
  r.update_u64(2), r.update_u32(2), r.update_u32(1);
  // 14: the call, its input slices, then its output slices (page, page offset, file offset, size).
  r.update_u64(1);
  text("graph"), r.update_u32(9), r.update_u32(3);
  r.update_u64(1), r.update_u32(1), r.update_u64(0x10), r.update_u64(0x20), r.update_u64(0x30);
  r.update_u64(1), r.update_u32(2), r.update_u64(0x40), r.update_u64(0x50), r.update_u64(0x60);
  // 15: entry points; only the second has external syncs.
  r.update_u64(2);
  text("graph"), r.update_u32(9);
  // The marker goes in as raw bytes with no length, and only for the entry with nonzero syncs.
  // graph, with 0, writes just its name and command.
  text("sync"), r.update_u32(11), r.update(std::string_view("external-syncs")), r.update_u32(4);
  // 16: device configuration writes.
  r.update_u64(2), r.update_u32(0x100), r.update_u32(7), r.update_u32(0x104), r.update_u32(0xFFFFFFFF);
  return r.bytes;
}

TEST(BuildDigest, PopulatedApplicationHasAFixedStreamAndDigest) {
  const Application app = populated();
  const Bytes expected = populated_stream_by_hand();
  // Checks the hand-built length first, so a slip in the hand-built steps shows up apart from a
  // mismatch in the real stream.
  ASSERT_EQ(expected.size(), 661u);
  EXPECT_EQ(stream_of(app), expected);
  // SHA-256 of those 661 bytes, computed outside this code base.
  EXPECT_EQ(hex_digest(app.build_digest()), "1afc9d5aedf8936ea6920cea0839f4fb9c62afeddb9fcada6beea2e9d5a18a8c");
}

TEST(BuildDigest, EveryHashedFieldChangesIt) {
  const Digest reference = rich().build_digest();
  EXPECT_EQ(rich().build_digest(), reference);  // deterministic
  struct Case {
    const char* name;
    std::function<void(Application&)> edit;
  } cases[] = {
      {"compiler version", [](Application& a) { a.compiler_version = "0.1.1"; }},
      {"segment flags", [](Application& a) { a.tiles[0].segments[0].flags = 5; }},
      {"segment blob offset", [](Application& a) { a.tiles[0].segments[1].blob_offset = 1; }},
      {"tile diagnostic address", [](Application& a) { a.tiles[0].diagnostic_address = 0x50180; }},
      {"binding dtype", [](Application& a) { a.inputs[0].dtype = "f16"; }},
      {"binding shape", [](Application& a) { a.inputs[0].shape.push_back(2); }},
      {"binding moved from outputs to weights",
       [](Application& a) {
         // The binding's content is unchanged and only its list differs, so the stream must record
         // which list each binding belongs to.
         a.weights.push_back(a.outputs[0]);
         a.outputs.clear();
       }},
      {"slice file offset", [](Application& a) { a.outputs[0].slices[0].file_offset = 0; }},
      {"startup mark", [](Application& a) { a.host_exchange.startup_mark = 4; }},
      {"command offset", [](Application& a) { a.host_exchange.command_offset = 4; }},
      {"page size", [](Application& a) { a.host_exchange.pages[0].size = 8192; }},
      {"attach order", [](Application& a) { a.host_exchange.attach_order.push_back(0); }},
      {"host call phases", [](Application& a) { a.host_exchange.calls[0].phases = 3; }},
      {"host slice moved from inputs to outputs",
       [](Application& a) {
         auto& call = a.host_exchange.calls[0];
         // The same slice moves from the call's inputs to its outputs. Input and output slices
         // must stay apart in the stream.
         call.outputs.insert(call.outputs.begin(), call.inputs[0]);
         call.inputs.clear();
       }},
      {"external syncs", [](Application& a) { a.entry_points[0].external_syncs = 2; }},
      {"external syncs to none", [](Application& a) { a.entry_points[0].external_syncs = 0; }},
      {"config write value", [](Application& a) { a.device_config_writes[0].value = 2; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Application app = rich();
    c.edit(app);
    // Each edit starts from a fresh rich() so that only one field differs from the reference.
    EXPECT_NE(app.build_digest(), reference);
  }
}

TEST(BuildDigest, BlobOrderMattersThroughDigestsNotBytes) {
  Bytes a = counting_bytes(32), b = counting_bytes(32, 1);
  Application first, second;
  size_t fa = first.add_blob(a), fb = first.add_blob(b);
  size_t sb = second.add_blob(b), sa = second.add_blob(a);
  first.tiles.push_back(tile(1, {segment(0x50000, 32, fa, 32), segment(0x51000, 32, fb, 32)}));
  second.tiles.push_back(tile(1, {segment(0x50000, 32, sa, 32), segment(0x51000, 32, sb, 32)}));
  // Same bytes added in the other order: the blob digest list is reversed and the segments name
  // the swapped indices. Either change alone alters the stream.
  EXPECT_NE(first.build_digest(), second.build_digest());

  // The blob contents enter only as 32-byte digests: the stream does not grow with them.
  Application large;
  large.add_blob(Bytes(1 << 16, 0xAA));
  // A 64 KiB blob adds only its 32-byte digest; the blob count is already in the default stream.
  EXPECT_EQ(stream_of(large).size(), stream_of(Application{}).size() + 32);
}

TEST(HexDigest, Vectors) {
  Digest zeros{};
  EXPECT_EQ(hex_digest(zeros), std::string(64, '0'));
  Digest counting{};
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
  // Two lowercase hex digits per byte, in byte order.
  EXPECT_EQ(hex_digest(counting), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Digest ab{};
  ab[0] = 0xAB;
  ab[31] = 0xF0;
  std::string text = hex_digest(ab);
  EXPECT_EQ(text.substr(0, 2), "ab");
  EXPECT_EQ(text.substr(62), "f0");
}

TEST(HashHelpers, LengthAndTextFraming) {
  Sha256 framed;
  hash_string(framed, "abc");
  Sha256 manual;
  // The length as a u64 little-endian, then the raw bytes with no terminator.
  manual.update(Bytes{3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'});
  EXPECT_EQ(framed.finish(), manual.finish());
}
