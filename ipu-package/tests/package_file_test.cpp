/*
 * Tests Application::write. Small packages must match the Cap'n Proto library's encoding byte for
 * byte, and spilled packages must match its decoded content. The capnp tool must decode the file
 * with the shipped schema. Further tests cover the blob codec rule (zstd only when the frame is
 * strictly shorter), the build digest and the log events. An invalid application or a failing
 * stream must yield an error, with nothing written or the stream still closed once.
 */
#include <zstd.h>

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "application.capnp.h"
#include "capnp_support.hpp"
#include "fixtures.hpp"
#include "scripted_stream.hpp"
#include "ipu_common/log.hpp"
#include "ipu_package/application.hpp"
#include "ipu_package/package_file.hpp"

using namespace ipu_package;
using namespace ipu_package::test;
namespace schema = ipu_schema::app;
using ipu_common::log::Level;
using ipu_common::log::ScopedCapture;

namespace {

// Compresses at level 3 into a buffer of ZSTD_compressBound size, then trims it to the frame
// length. The tests use it both to build reference blobs and to predict the logged
// compressed_bytes.
Bytes zstd_frame(const Bytes& raw) {
  Bytes frame(ZSTD_compressBound(raw.size()));
  size_t length = ZSTD_compress(frame.data(), frame.size(), raw.data(), raw.size(), 3);
  frame.resize(length);
  return frame;
}

// Builds the same message with the library, creating the objects in the same order.
std::unique_ptr<capnp::MallocMessageBuilder> library_package(const Application& app) {
  auto message = std::make_unique<capnp::MallocMessageBuilder>();
  auto root = message->initRoot<schema::Application>();
  // Schema version, target and tile memory base and size are constants, matching the header values
  // that DecodedHeaderAndPresentEmptyLists expects for any application.
  root.setSchemaVersion(2);
  root.setCompilerVersion(app.compiler_version);
  root.setTarget("rer21");
  root.setTileMemoryBase(0x4C000);
  root.setTileMemorySize(0x9C000);
  auto blobs = root.initBlobs(static_cast<unsigned>(app.blobs().size()));
  for (unsigned i = 0; i < app.blobs().size(); ++i) {
    const Blob& blob = app.blobs()[i];
    auto b = blobs[i];
    b.setSha256({blob.digest.data(), blob.digest.size()});
    b.setUncompressedSize(blob.bytes.size());
    Bytes frame = zstd_frame(blob.bytes);
    // The frame is stored only when it is strictly shorter than the raw bytes; otherwise the raw
    // bytes are stored. The uncompressed size is always the raw length.
    bool compressed = frame.size() < blob.bytes.size();
    b.setCodec(compressed ? schema::BlobCodec::ZSTD : schema::BlobCodec::RAW);
    b.setData(as_kj(compressed ? frame : blob.bytes));
  }
  auto tiles = root.initTiles(static_cast<unsigned>(app.tiles.size()));
  for (unsigned i = 0; i < app.tiles.size(); ++i) {
    const TileImage& tile = app.tiles[i];
    auto t = tiles[i];
    t.setPhysicalTile(tile.physical_tile);
    t.setEntryPoint(tile.entry_point);
    t.setCommandAddress(tile.command_address);
    t.setDiagnosticAddress(tile.diagnostic_address);
    auto segments = t.initSegments(static_cast<unsigned>(tile.segments.size()));
    for (unsigned j = 0; j < tile.segments.size(); ++j) {
      const Segment& s = tile.segments[j];
      segments[j].setAddress(s.address);
      segments[j].setMemorySize(s.memory_size);
      // blob is a size_t index, narrowed to the 32-bit schema field.
      segments[j].setBlobIndex(static_cast<uint32_t>(s.blob));
      segments[j].setBlobOffset(s.blob_offset);
      segments[j].setFileSize(s.file_size);
      segments[j].setFlags(s.flags);
    }
  }
  // Generic lambda that takes the list builder returned by initInputs, initOutputs or initWeights,
  // already sized to the bindings.
  auto fill_bindings = [](auto list, const std::vector<Binding>& bindings) {
    for (unsigned i = 0; i < bindings.size(); ++i) {
      const Binding& binding = bindings[i];
      auto b = list[i];
      b.setName(binding.name);
      b.setDtype(binding.dtype);
      auto shape = b.initShape(static_cast<unsigned>(binding.shape.size()));
      for (unsigned j = 0; j < binding.shape.size(); ++j) shape.set(j, binding.shape[j]);
      auto slices = b.initSlices(static_cast<unsigned>(binding.slices.size()));
      for (unsigned j = 0; j < binding.slices.size(); ++j) {
        slices[j].setTile(binding.slices[j].tile);
        slices[j].setTileAddress(binding.slices[j].tile_address);
        slices[j].setFileOffset(binding.slices[j].file_offset);
        slices[j].setSize(binding.slices[j].size);
      }
    }
  };
  fill_bindings(root.initInputs(static_cast<unsigned>(app.inputs.size())), app.inputs);
  fill_bindings(root.initOutputs(static_cast<unsigned>(app.outputs.size())), app.outputs);
  fill_bindings(root.initWeights(static_cast<unsigned>(app.weights.size())), app.weights);

  const HostExchange& host = app.host_exchange;
  auto h = root.initHostExchange();
  h.setStartupMark(host.startup_mark);
  h.setCommandPage(host.command_page);
  h.setCommandOffset(host.command_offset);
  auto pages = h.initPages(static_cast<unsigned>(host.pages.size()));
  for (unsigned i = 0; i < host.pages.size(); ++i) {
    pages[i].setIndex(host.pages[i].index);
    pages[i].setSize(host.pages[i].size);
  }
  auto attach = h.initAttachOrder(static_cast<unsigned>(host.attach_order.size()));
  for (unsigned i = 0; i < host.attach_order.size(); ++i) attach.set(i, host.attach_order[i]);
  auto fill_slices = [](auto list, const std::vector<HostSlice>& slices) {
    for (unsigned i = 0; i < slices.size(); ++i) {
      list[i].setPage(slices[i].page);
      list[i].setPageOffset(slices[i].page_offset);
      list[i].setFileOffset(slices[i].file_offset);
      list[i].setSize(slices[i].size);
    }
  };
  auto calls = h.initCalls(static_cast<unsigned>(host.calls.size()));
  for (unsigned i = 0; i < host.calls.size(); ++i) {
    const HostCall& call = host.calls[i];
    calls[i].setName(call.name);
    calls[i].setCommand(call.command);
    calls[i].setPhases(call.phases);
    fill_slices(calls[i].initInputs(static_cast<unsigned>(call.inputs.size())), call.inputs);
    fill_slices(calls[i].initOutputs(static_cast<unsigned>(call.outputs.size())), call.outputs);
  }
  auto entries = root.initEntryPoints(static_cast<unsigned>(app.entry_points.size()));
  for (unsigned i = 0; i < app.entry_points.size(); ++i) {
    entries[i].setName(app.entry_points[i].name);
    entries[i].setCommand(app.entry_points[i].command);
    entries[i].setExternalSyncs(app.entry_points[i].external_syncs);
  }
  auto writes = root.initDeviceConfigWrites(static_cast<unsigned>(app.device_config_writes.size()));
  for (unsigned i = 0; i < app.device_config_writes.size(); ++i) {
    writes[i].setOffset(app.device_config_writes[i].offset);
    writes[i].setValue(app.device_config_writes[i].value);
  }
  // The digest is computed from the application itself and set last.
  Digest digest = app.build_digest();
  root.setBuildDigest({digest.data(), digest.size()});
  return message;
}

// A small package that uses every record kind and fits in the first segment.
Application small_package() {
  Application app;
  // The blobs are 8 counting bytes from 0x40 to 0x47, 4096 zeros, an empty blob and 64 noise
  // bytes. Only the zeros compress to a shorter frame.
  size_t stub = app.add_blob(counting_bytes(8, 0x40));
  size_t zeros = app.add_blob(Bytes(4096, 0));
  size_t empty = app.add_blob({});
  size_t random = app.add_blob(noise(64));
  // Tile 9 uses all four blobs; the empty blob backs a segment of zero memory size and zero file
  // size.
  app.tiles.push_back(tile(9, {segment(0x4C010, 8, stub, 8, 0, 5), segment(0x50000, 4096, zeros, 4096, 0, 7),
                               segment(0x52000, 0, empty, 0), segment(0x53000, 64, random, 64, 0, 3)}));
  // Tile 2 reuses the stub's index, so both tiles point at blob 0.
  app.tiles.push_back(tile(2, {segment(0x4C010, 8, stub, 8, 0, 5)}));
  app.tiles[1].diagnostic_address = 0x50180;
  // The input is split across tiles: 128 bytes on tile 9 from file offset 0, and a zero-size slice
  // on tile 2 at file offset 128.
  app.inputs.push_back(Binding{"input", "f32", {4, 8}, {region(9, 0x60000, 128), region(2, 0x60000, 0, 128)}});
  // The output reads 4 bytes at tile 2's diagnostic address.
  app.outputs.push_back(Binding{"runtime-completion", "u32", {1}, {region(2, 0x50180, 4)}});
  app.host_exchange.startup_mark = 0x1234;
  app.host_exchange.command_page = 1;
  app.host_exchange.command_offset = 16;
  app.host_exchange.pages = {{0, 4096}, {1, 64}};
  app.host_exchange.attach_order = {1, 0};
  // One call with command 1 and 3 phases. Its slices give page, page offset, file offset and size:
  // the second input sits at page 0, offset 128, and the output at offset 256 for 4 bytes.
  app.host_exchange.calls.push_back({"graph", 1, 3, {{0, 0, 0, 128}, {0, 128, 128, 128}}, {{0, 256, 0, 4}}});
  app.entry_points.push_back({"graph", 0, 1});
  // 0xFFFFFFFF checks that the full 32-bit value survives.
  app.device_config_writes = {{0x10, 1}, {0x14, 0xFFFFFFFF}};
  return app;
}

// Three raw blobs of 8200, 8200 and 8000 bytes spill: the first to a new segment 1 (2048 words), the
// second to a new segment 2 (4096 words) as segment 1 is too full, the third back into segment 1,
// the first segment with room; everything else stays in segment 0 (69 words).
Application spilled_package() {
  Application app;
  // Noise stays raw, so each blob is stored at its full length: 8200 bytes is 1025 words and 8000
  // bytes is 1000 words. Only blob a backs a segment, but the other two are stored as well.
  size_t a = app.add_blob(noise(8200, 1));
  app.add_blob(noise(8200, 2));
  app.add_blob(noise(8000, 3));
  app.tiles.push_back(tile(0, {segment(0x50000, 8200, a, 8200)}));
  app.entry_points.push_back({"graph", 0, 1});
  return app;
}

Bytes write_package(const Application& app) {
  return written_bytes([&](OutputStream out) {
    auto written = app.write(std::move(out));
    ASSERT_TRUE(written) << written.error();
  });
}

}  // namespace

// Both the full sample and an empty application, given one bare tile, must stay within one segment
// and equal the library's bytes.
TEST(PackageFile, SingleSegmentPackageIsByteIdenticalToTheLibrary) {
  for (const Application& app : {small_package(), Application{}}) {
    Application valid = app;
    if (valid.tiles.empty()) valid.tiles.push_back(tile(0));
    Bytes file = write_package(valid);
    EXPECT_EQ(segment_table(file).size(), 1u);
    auto library = library_package(valid);
    EXPECT_EQ(file, library_bytes(*library));
  }
}

TEST(PackageFile, SpilledPackageHasTheLibraryContentAndOurSegmentSizes) {
  Application app = spilled_package();
  Bytes file = write_package(app);
  // 1026 is 1025 words for the second blob plus one, and 2027 is 1025 plus 1000 words for the
  // first and third blobs plus two. The extra word per spilled blob holds its far-pointer landing
  // pad.
  EXPECT_EQ(segment_table(file), (std::vector<uint32_t>{69, 2027, 1026}));
  DecodedMessage decoded(file);
  auto library = library_package(app);
  EXPECT_EQ(canonical(decoded.root<schema::Application>()),
            canonical(library->getRoot<schema::Application>().asReader()));
}

// A default application with one bare tile: the header fields take their fixed or default values,
// and every list, even an empty one, is present rather than null.
TEST(PackageFile, DecodedHeaderAndPresentEmptyLists) {
  Application app;
  app.tiles.push_back(tile(0));
  Bytes file = write_package(app);
  DecodedMessage decoded(file);
  auto root = decoded.root<schema::Application>();
  EXPECT_EQ(root.getSchemaVersion(), 2u);
  EXPECT_EQ(root.getTarget(), "rer21");
  // 0.1.0 comes from the Application default, since nothing sets it here.
  EXPECT_EQ(root.getCompilerVersion(), "0.1.0");
  EXPECT_EQ(root.getTileMemoryBase(), 0x4C000u);
  EXPECT_EQ(root.getTileMemorySize(), 0x9C000u);
  EXPECT_TRUE(root.hasBlobs() && root.hasInputs() && root.hasOutputs() && root.hasWeights());
  EXPECT_TRUE(root.hasEntryPoints() && root.hasDeviceConfigWrites());
  EXPECT_EQ(root.getEntryPoints().size(), 0u);
  ASSERT_TRUE(root.hasHostExchange());
  auto host = root.getHostExchange();
  EXPECT_TRUE(host.hasPages() && host.hasAttachOrder() && host.hasCalls());
  EXPECT_EQ(host.getStartupMark(), 0u);
  EXPECT_EQ(host.getCommandOffset(), 0u);
  Digest digest = app.build_digest();
  EXPECT_EQ(Bytes(root.getBuildDigest().begin(), root.getBuildDigest().end()), Bytes(digest.begin(), digest.end()));

  // The capnp tool reads the file with the shipped schema.
  char path[] = "/tmp/ipu-package-decode-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  close(fd);
  std::string command = std::string(IPU_PACKAGE_CAPNP_TOOL) + " decode -I/usr/include --short " + IPU_PACKAGE_SCHEMA_DIR +
                        "/application.capnp Application < " + path;
  std::string text;
  // If popen fails, text stays empty and each search below fails, printing the text.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    // pclose returns the tool's exit status, which must be 0 for a clean decode.
    EXPECT_EQ(pclose(pipe), 0);
  }
  unlink(path);
  // The tool prints integers in decimal, so 0x4C000 appears as 311296 and 0x9C000 as 638976.
  for (const char* expected : {"schemaVersion = 2", "target = \"rer21\"", "tileMemoryBase = 311296",
                               "tileMemorySize = 638976", "blobs = []", "entryPoints = []", "deviceConfigWrites = []",
                               "hostExchange = (", "pages = []", "attachOrder = []", "calls = []"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in " << text;
}

// Spot-checks one field of each record kind against small_package's values.
TEST(PackageFile, RecordsDecodeToTheirFields) {
  Application app = small_package();
  Bytes file = write_package(app);
  DecodedMessage decoded(file);
  auto root = decoded.root<schema::Application>();
  ASSERT_EQ(root.getTiles().size(), 2u);
  auto tile0 = root.getTiles()[0];
  EXPECT_EQ(tile0.getPhysicalTile(), 9u);
  EXPECT_EQ(tile0.getEntryPoint(), 0x4C010u);
  ASSERT_EQ(tile0.getSegments().size(), 4u);
  EXPECT_EQ(tile0.getSegments()[1].getBlobIndex(), 1u);
  EXPECT_EQ(tile0.getSegments()[1].getFlags(), 7u);
  EXPECT_EQ(tile0.getSegments()[3].getMemorySize(), 64u);
  EXPECT_EQ(root.getTiles()[1].getSegments()[0].getBlobIndex(), 0u);  // shared content, one blob
  EXPECT_EQ(root.getTiles()[1].getDiagnosticAddress(), 0x50180u);
  auto input = root.getInputs()[0];
  EXPECT_EQ(input.getName(), "input");
  EXPECT_EQ(input.getShape().size(), 2u);
  EXPECT_EQ(input.getShape()[1], 8u);
  EXPECT_EQ(input.getSlices()[1].getFileOffset(), 128u);
  auto host = root.getHostExchange();
  EXPECT_EQ(host.getStartupMark(), 0x1234u);
  EXPECT_EQ(host.getAttachOrder()[0], 1u);
  EXPECT_EQ(host.getCalls()[0].getPhases(), 3u);
  EXPECT_EQ(host.getCalls()[0].getInputs()[1].getPageOffset(), 128u);
  EXPECT_EQ(host.getCalls()[0].getOutputs()[0].getPageOffset(), 256u);
  EXPECT_EQ(root.getEntryPoints()[0].getExternalSyncs(), 1u);
  EXPECT_EQ(root.getDeviceConfigWrites()[1].getValue(), 0xFFFFFFFFu);
}

TEST(PackageFile, BlobsAreStoredCompressedOnlyWhenShorter) {
  // ScopedCapture collects the log events raised during the write, with one "encoded package blob"
  // event per blob, in blob order.
  ScopedCapture capture;
  Application app = small_package();
  Bytes file = write_package(app);
  DecodedMessage decoded(file);
  auto blobs = decoded.root<schema::Application>().getBlobs();
  ASSERT_EQ(blobs.size(), 4u);

  // Only the 4096 zeros gain from zstd; the counting bytes, the empty blob and the noise are
  // stored raw.
  struct Case {
    unsigned index;
    schema::BlobCodec codec;
    size_t raw_bytes;
  } cases[] = {{0, schema::BlobCodec::RAW, 8},
               {1, schema::BlobCodec::ZSTD, 4096},
               {2, schema::BlobCodec::RAW, 0},
               {3, schema::BlobCodec::RAW, 64}};
  auto events = capture.sink().with_message("encoded package blob");
  ASSERT_EQ(events.size(), 4u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    auto blob = blobs[c.index];
    EXPECT_EQ(blob.getCodec(), c.codec);
    EXPECT_EQ(blob.getUncompressedSize(), c.raw_bytes);
    const Blob& record = app.blobs()[c.index];
    EXPECT_EQ(Bytes(blob.getSha256().begin(), blob.getSha256().end()), Bytes(record.digest.begin(), record.digest.end()));
    Bytes data(blob.getData().begin(), blob.getData().end());
    if (c.codec == schema::BlobCodec::RAW) {
      EXPECT_EQ(data, record.bytes);
    } else {
      EXPECT_LT(data.size(), c.raw_bytes);
      Bytes expanded(c.raw_bytes);
      // The frame header must carry the raw size as its content size.
      EXPECT_EQ(ZSTD_getFrameContentSize(data.data(), data.size()), c.raw_bytes);
      EXPECT_EQ(ZSTD_decompress(expanded.data(), expanded.size(), data.data(), data.size()), c.raw_bytes);
      EXPECT_EQ(expanded, record.bytes);
    }
    EXPECT_EQ(events[c.index]->level, Level::Debug);
    EXPECT_EQ(events[c.index]->value("blob"), std::to_string(c.index));
    EXPECT_EQ(events[c.index]->value("raw_bytes"), std::to_string(c.raw_bytes));
    // compressed_bytes is the frame length even for blobs stored raw; the empty blob, for example,
    // logs the size of an empty frame.
    EXPECT_EQ(events[c.index]->value("compressed_bytes"), std::to_string(zstd_frame(record.bytes).size()));
  }
}

// A run of zeros before 256 noise bytes: 18, 19 and 20 zeros give a frame one byte longer than, as
// long as, and one byte shorter than the raw bytes. Only the strictly shorter frame is stored.
TEST(PackageFile, FrameOfTheRawLengthIsStoredRaw) {
  struct Case {
    size_t zeros;
    long frame_minus_raw;
    schema::BlobCodec codec;
  } cases[] = {{18, 1, schema::BlobCodec::RAW}, {19, 0, schema::BlobCodec::RAW}, {20, -1, schema::BlobCodec::ZSTD}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zeros);
    Bytes raw(c.zeros, 0);
    Bytes tail = noise(256);
    raw.insert(raw.end(), tail.begin(), tail.end());
    Bytes frame = zstd_frame(raw);
    // The rows depend on this libzstd's level-3 output; say so plainly if it changes.
    ASSERT_EQ(static_cast<long>(frame.size()) - static_cast<long>(raw.size()), c.frame_minus_raw);

    ScopedCapture capture;
    Application app;
    // The blob backs both the memory size and the file size of the only segment: 274, 275 or 276
    // bytes.
    size_t index = app.add_blob(raw);
    uint32_t size = static_cast<uint32_t>(raw.size());
    app.tiles.push_back(tile(0, {segment(0x50000, size, index, size)}));
    Bytes file = write_package(app);
    DecodedMessage decoded(file);
    auto blob = decoded.root<schema::Application>().getBlobs()[0];
    EXPECT_EQ(blob.getCodec(), c.codec);
    EXPECT_EQ(blob.getUncompressedSize(), raw.size());
    // At equal length (19 zeros), the raw bytes are kept.
    EXPECT_EQ(Bytes(blob.getData().begin(), blob.getData().end()), c.codec == schema::BlobCodec::RAW ? raw : frame);
    auto events = capture.sink().with_message("encoded package blob");
    ASSERT_EQ(events.size(), 1u);
    // The log reports the frame length even when the frame was not stored.
    EXPECT_EQ(events[0]->value("compressed_bytes"), std::to_string(frame.size()));
  }
}

// Two writes of the same application must give equal bytes and two "writing application package"
// events. The last event of the second write gives the digest in hex.
TEST(PackageFile, DigestIsStoredAndLoggedAndWritingIsRepeatable) {
  ScopedCapture capture;
  Application app = small_package();
  Bytes first = write_package(app);
  Bytes second = write_package(app);
  EXPECT_EQ(first, second);

  DecodedMessage decoded(first);
  auto stored = decoded.root<schema::Application>().getBuildDigest();
  Digest digest = app.build_digest();
  EXPECT_EQ(Bytes(stored.begin(), stored.end()), Bytes(digest.begin(), digest.end()));

  auto writing = capture.sink().with_message("writing application package");
  ASSERT_EQ(writing.size(), 2u);
  EXPECT_EQ(writing[0]->level, Level::Info);
  // The counts are small_package's 2 tiles and 4 blobs.
  EXPECT_EQ(writing[0]->value("tiles"), "2");
  EXPECT_EQ(writing[0]->value("blobs"), "4");
  const auto& last = capture.events().back();
  EXPECT_EQ(last.level, Level::Info);
  EXPECT_EQ(last.message, "application package written");
  EXPECT_EQ(last.value("digest"), hex_digest(digest));
}

TEST(PackageFile, InvalidApplicationIsRefusedBeforeWriting) {
  ScopedCapture capture;
  Application app = small_package();
  // small_package already has physical tile 9, so a second one makes the application invalid.
  // Validation happens before any write or log event, yet the stream is still closed.
  app.tiles.push_back(tile(9));
  auto written = app.write(scripted_stream());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), PackageError::invalid("duplicate physical tile 9"));
  EXPECT_EQ(script.writes, 0);
  EXPECT_EQ(script.closes, 1);
  EXPECT_TRUE(capture.events().empty());
}

TEST(PackageFile, WriteFailuresAreCapnpErrorsAndTheStreamIsClosed) {
  // /dev/full fails the write with ENOSPC, which shows as os error 28 in the message.
  auto full = OutputStream::create("/dev/full");
  ASSERT_TRUE(full);
  auto written = small_package().write(std::move(*full));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), PackageError::Kind::Capnp);
  EXPECT_EQ(written.error().to_string(),
            "Cap'n Proto error: failed to write message: No space left on device (os error 28)");

  // A scripted EIO from write is wrapped as a Capnp error too, and the stream is closed once.
  OutputStream failing = scripted_stream();
  script.write_errno = EIO;
  written = small_package().write(std::move(failing));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), PackageError::Kind::Capnp);
  EXPECT_EQ(script.closes, 1);

  // A close that fails after every byte was accepted may mean a truncated file: not a success.
  OutputStream closing = scripted_stream();
  script.close_errno = EIO;
  written = small_package().write(std::move(closing));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(),
            "Cap'n Proto error: failed to close the output stream: Input/output error (os error 5)");
  EXPECT_EQ(script.received, write_package(small_package()));  // everything arrived through short writes
  EXPECT_EQ(script.closes, 1);
}
