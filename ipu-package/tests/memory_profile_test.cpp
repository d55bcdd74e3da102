/*
 * Tests MemoryProfile::write and MemoryProfileWriter against the Cap'n Proto library. A whole
 * profile, a tile-at-a-time writer and a region-at-a-time writer must each give the same bytes as
 * library_profile's builder. A profile too big for one segment only has to match the library's
 * decoded content. The writer must refuse tile or region counts that differ from what it announced
 * and write nothing. Stream failures must come back as Capnp errors, and in each of these cases
 * the stream is closed once, as counted in the shared script of scripted_stream.
 */
#include <cstddef>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <capnp/any.h>

#include "capnp_support.hpp"
#include "fixtures.hpp"
#include "ipu_package/memory_profile.hpp"
#include "memory_profile.capnp.h"
#include "scripted_stream.hpp"

using namespace ipu_package;
using namespace ipu_package::test;
namespace schema = ipu_schema::memory;

namespace {

// The largest uint64_t, used as a live_until value so that the full 64-bit field is exercised.
constexpr uint64_t forever = std::numeric_limits<uint64_t>::max();

// The gtest assertion inside the lambda returns from the lambda only, so a failed write is
// reported without leaving write_profile itself.
Bytes write_profile(const MemoryProfile& profile) {
  return written_bytes([&](OutputStream out) {
    auto written = profile.write(std::move(out));
    ASSERT_TRUE(written) << written.error();
  });
}

// Edge values: logical and physical ids of 0 and 65535, a region without a tensor, one whose
// tensor is present but 0 (so only the flag tells them apart), an empty name, regions sharing
// addresses, and a tile with no regions.
MemoryProfile sample_profile() {
  MemoryProfile profile{0x4C000, 0x9C000, {}};
  profile.tiles.push_back(TileMemory{0, 65535,
                                     {MemoryRegion{0xA0000, 256, "home", "input[0]", std::nullopt, 0, forever},
                                      MemoryRegion{0xA0100, 64, "home", "weight", 0, 1, 2},
                                      MemoryRegion{0xA0000, 512, "exchange_staging", "", 17, 3, 3}}});
  profile.tiles.push_back(TileMemory{65535, 0, {}});
  return profile;
}

// Reference encoding at schema version 1. Each list is initialised at its full size before its
// elements are filled. The optional tensor becomes a hasTensor flag plus a value, which is 0 when
// absent.
std::unique_ptr<capnp::MallocMessageBuilder> library_profile(const MemoryProfile& profile) {
  auto message = std::make_unique<capnp::MallocMessageBuilder>();
  auto root = message->initRoot<schema::MemoryProfile>();
  root.setSchemaVersion(1);
  root.setMemoryBase(profile.memory_base);
  root.setMemorySize(profile.memory_size);
  auto tiles = root.initTiles(static_cast<unsigned>(profile.tiles.size()));
  for (unsigned t = 0; t < profile.tiles.size(); ++t) {
    const TileMemory& tile = profile.tiles[t];
    tiles[t].setLogicalTile(tile.logical_tile);
    tiles[t].setPhysicalTile(tile.physical_tile);
    auto regions = tiles[t].initRegions(static_cast<unsigned>(tile.regions.size()));
    for (unsigned r = 0; r < tile.regions.size(); ++r) {
      const MemoryRegion& region = tile.regions[r];
      regions[r].setAddress(region.address);
      regions[r].setSize(region.size);
      regions[r].setCategory(region.category);
      regions[r].setName(region.name);
      regions[r].setHasTensor(region.tensor.has_value());
      regions[r].setTensor(region.tensor.value_or(0));
      regions[r].setLiveFrom(region.live_from);
      regions[r].setLiveUntil(region.live_until);
    }
  }
  return message;
}

// The file a writer makes.
Bytes written_by(const MemoryProfileWriter& writer) {
  return written_bytes([&](OutputStream out) {
    auto written = writer.write(std::move(out));
    ASSERT_TRUE(written) << written.error();
  });
}

// A writer that refuses to write fails with `message`, writes nothing and still closes the stream.
void expect_refused(const MemoryProfileWriter& writer, const char* message) {
  // Each scripted_stream() starts fresh counts in script, which the checks below read.
  OutputStream stream = scripted_stream();
  auto written = writer.write(std::move(stream));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), PackageError::Kind::Capnp);
  EXPECT_EQ(written.error().to_string(), message);
  EXPECT_EQ(script.writes, 0);
  EXPECT_EQ(script.closes, 1);
}

}  // namespace

// The 48 bytes are the 8-byte segment table plus five 8-byte words. The empty tiles list still
// gets a pointer and a tag word rather than a null pointer.
TEST(MemoryProfileFile, EmptyProfileIsExactly48Bytes) {
  Bytes file = write_profile(MemoryProfile{0x4C000, 0x9C000, {}});
  const Bytes expected{
      0, 0, 0, 0, 5, 0, 0, 0,                 // one segment of 5 words
      0, 0, 0, 0, 2, 0, 1, 0,                 // root: MemoryProfile, 2 data words, 1 pointer
      1, 0, 0, 0, 0x00, 0xC0, 0x04, 0x00,     // schema version 1, base 0x4C000
      0x00, 0xC0, 0x09, 0x00, 0, 0, 0, 0,     // size 0x9C000, 4 zero bytes
      1, 0, 0, 0, 7, 0, 0, 0,                 // tiles: composite list of 0 words
      0, 0, 0, 0, 1, 0, 1, 0,                 // tag: 0 elements of 1 data word and 1 pointer
  };
  EXPECT_EQ(file, expected);
}

// Compared byte for byte, so the absent tensor, the empty name and the tile without regions must
// all be laid out exactly as the library lays them out.
TEST(MemoryProfileFile, ByteIdenticalToTheLibrary) {
  MemoryProfile profile = sample_profile();
  EXPECT_EQ(write_profile(profile), library_bytes(*library_profile(profile)));
}

// Decodes the written file to check values that a plain byte comparison would not single out, such
// as an absent tensor versus a present tensor of 0.
TEST(MemoryProfileFile, TensorPresenceLifetimesAndTileIds) {
  Bytes file = write_profile(sample_profile());
  DecodedMessage decoded(file);
  auto root = decoded.root<schema::MemoryProfile>();
  ASSERT_EQ(root.getTiles().size(), 2u);
  auto tile = root.getTiles()[0];
  EXPECT_EQ(tile.getLogicalTile(), 0u);
  EXPECT_EQ(tile.getPhysicalTile(), 65535u);
  EXPECT_EQ(root.getTiles()[1].getLogicalTile(), 65535u);
  // The tile without regions still carries a present, empty list.
  EXPECT_TRUE(root.getTiles()[1].hasRegions());

  // Expected values per region: region 0 has no tensor and reads 0, region 1 has tensor 0 present,
  // and region 2 has tensor 17.
  struct Case {
    bool has_tensor;
    uint64_t tensor;
    uint64_t live_until;
  } cases[] = {{false, 0, forever}, {true, 0, 2}, {true, 17, 3}};
  auto regions = tile.getRegions();
  ASSERT_EQ(regions.size(), 3u);
  for (unsigned i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(regions[i].getHasTensor(), cases[i].has_tensor);
    EXPECT_EQ(regions[i].getTensor(), cases[i].tensor);
    EXPECT_EQ(regions[i].getLiveUntil(), cases[i].live_until);
    // Only bit 0 of byte 8 carries the flag; the rest of that word stays zero.
    auto data = capnp::AnyStruct::Reader(regions[i]).getDataSection();
    EXPECT_EQ(data[8], cases[i].has_tensor ? 1 : 0);
    for (unsigned b = 9; b < 16; ++b) EXPECT_EQ(data[b], 0);
  }
  EXPECT_EQ(regions[2].getCategory(), "exchange_staging");
  // An empty name is stored as a present empty text, not a null pointer.
  EXPECT_TRUE(regions[2].hasName());
  EXPECT_EQ(regions[2].getName(), "");
}

// 40 tiles of 10 named regions do not fit the first segment, so the writer spills. Only the
// canonical content is compared, not the bytes.
TEST(MemoryProfileFile, SpilledProfileHasTheLibraryContent) {
  MemoryProfile profile{0x4C000, 0x9C000, {}};
  for (uint16_t t = 0; t < 40; ++t) {
    TileMemory tile{t, static_cast<uint16_t>(t * 2), {}};
    for (uint32_t r = 0; r < 10; ++r)
      tile.regions.push_back(MemoryRegion{0xA0000 + r * 64, 64, "home", "block " + std::to_string(r), r, r, forever});
    profile.tiles.push_back(std::move(tile));
  }
  Bytes file = write_profile(profile);
  EXPECT_GT(segment_table(file).size(), 1u);
  DecodedMessage decoded(file);
  auto library = library_profile(profile);
  EXPECT_EQ(canonical(decoded.root<schema::MemoryProfile>()),
            canonical(library->getRoot<schema::MemoryProfile>().asReader()));
}

// /dev/full opens, but every write fails with ENOSPC; that failure must come back as a Capnp
// error.
TEST(MemoryProfileFile, WriteFailureIsCapnpAndClosesTheStream) {
  auto full = OutputStream::create("/dev/full");
  ASSERT_TRUE(full);
  auto written = sample_profile().write(std::move(*full));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), PackageError::Kind::Capnp);

  // Here the writes succeed and only close fails. The write still fails, and the stream is closed
  // exactly once.
  OutputStream closing = scripted_stream();
  script.close_errno = EIO;
  written = sample_profile().write(std::move(closing));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), PackageError::Kind::Capnp);
  EXPECT_EQ(script.closes, 1);
}

// Regions handed over a tile at a time with borrowed texts give the library's bytes too.
TEST(MemoryProfileFile, TileByTileWriterIsByteIdenticalToTheLibrary) {
  // The views borrow category and name from profile, which lives until written_by has finished.
  const MemoryProfile profile = sample_profile();
  // The tile count is announced up front; add_tile is then called once per tile, in order.
  MemoryProfileWriter writer(profile.memory_base, profile.memory_size, profile.tiles.size());
  for (const TileMemory& tile : profile.tiles) {
    std::vector<MemoryRegionView> views;
    for (const MemoryRegion& r : tile.regions)
      views.push_back(MemoryRegionView{r.address, r.size, r.category, r.name, r.tensor, r.live_from, r.live_until});
    writer.add_tile(tile.logical_tile, tile.physical_tile, views);
  }
  EXPECT_EQ(written_by(writer), library_bytes(*library_profile(profile)));
}

// A writer given fewer or more tiles than it announced writes nothing and still closes the stream.
TEST(MemoryProfileFile, TileByTileWriterNeedsEveryAnnouncedTile) {
  // Each added tile carries this single region; only the number of tiles varies between cases.
  const MemoryRegionView region{0xA0000, 64, "home", "x", 1, 0, forever};
  // The cases are one tile short, one tile extra, and no tiles at all. The message gives the
  // number added, then the number announced.
  struct Case {
    uint64_t announced;
    int added;
    const char* message;
  } cases[] = {{2, 1, "Cap'n Proto error: memory profile has 1 of its 2 tiles"},
               {1, 2, "Cap'n Proto error: memory profile has 2 of its 1 tiles"},
               {1, 0, "Cap'n Proto error: memory profile has 0 of its 1 tiles"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    MemoryProfileWriter writer(0x4C000, 0x9C000, c.announced);
    // Tiles get logical ids 0, 1 and so on, and physical id 0, since only their count is checked.
    for (int t = 0; t < c.added; ++t) writer.add_tile(static_cast<uint16_t>(t), 0, std::span(&region, 1));
    expect_refused(writer, c.message);
  }
}

// Regions handed over one at a time, their names in pieces joined only inside the message, give the
// library's bytes.
TEST(MemoryProfileFile, RegionByRegionWriterJoinsNamePiecesAsTheLibraryWritesTheNames) {
  const MemoryProfile profile = sample_profile();
  // Each name of the sample cut into pieces, empty ones among them.
  const std::vector<std::vector<std::string_view>> pieces = {{"in", "", "put[", "0]"}, {"weight"}, {}};
  // pieces is indexed by region position. Only tile 0 has regions, so indices 0 to 2 are used, and
  // the empty piece list gives region 2 its empty name.
  MemoryProfileWriter writer(profile.memory_base, profile.memory_size, profile.tiles.size());
  for (const TileMemory& tile : profile.tiles) {
    // begin_tile announces the region count; add_region is then called that many times for the
    // tile.
    writer.begin_tile(tile.logical_tile, tile.physical_tile, tile.regions.size());
    for (std::size_t i = 0; i < tile.regions.size(); ++i) {
      const MemoryRegion& r = tile.regions[i];
      writer.add_region(MemoryRegionView{r.address, r.size, r.category, TextPieces(pieces.at(i)), r.tensor,
                                         r.live_from, r.live_until});
    }
  }
  EXPECT_EQ(written_by(writer), library_bytes(*library_profile(profile)));
}

// A tile given fewer or more regions than it announced makes the write fail, naming the first such
// tile, without writing anything; the stream is still closed.
TEST(MemoryProfileFile, RegionByRegionWriterNeedsEveryAnnouncedRegion) {
  const MemoryRegionView region{0xA0000, 64, "home", "x", 1, 0, forever};
  // The third case has tile 1 over (1 of 0) and tile 2 under (2 of 3), and only tile 1, the first,
  // is named. Tile counts always match the announced number, so only region mismatches arise.
  struct Case {
    std::vector<std::pair<uint64_t, int>> tiles;  // regions announced and given, per tile
    const char* message;
  } cases[] = {{{{2, 1}}, "Cap'n Proto error: memory profile tile 0 has 1 of its 2 regions"},
               {{{1, 2}}, "Cap'n Proto error: memory profile tile 0 has 2 of its 1 regions"},
               {{{1, 1}, {0, 1}, {3, 2}}, "Cap'n Proto error: memory profile tile 1 has 1 of its 0 regions"},
               {{{1, 1}, {2, 2}, {3, 2}}, "Cap'n Proto error: memory profile tile 2 has 2 of its 3 regions"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    MemoryProfileWriter writer(0x4C000, 0x9C000, c.tiles.size());
    for (std::size_t t = 0; t < c.tiles.size(); ++t) {
      writer.begin_tile(static_cast<uint16_t>(t), 0, c.tiles[t].first);
      for (int r = 0; r < c.tiles[t].second; ++r) writer.add_region(region);
    }
    expect_refused(writer, c.message);
  }
}
