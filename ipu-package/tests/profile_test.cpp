/*
 * Tests the profile report writer. Each report is serialized through an OutputStream into bytes,
 * and the bytes are compared three ways: against a hand-written 48-byte empty message, against a
 * message the Cap'n Proto library builds from the same report, and field by field after decoding.
 * A scripted stream whose writes all fail checks that the error comes back as a Cap'n Proto error
 * and that the stream is still closed.
 */
#include <gtest/gtest.h>

#include <capnp/any.h>

#include "capnp_support.hpp"
#include "fixtures.hpp"
#include "ipu_package/profile.hpp"
#include "profile.capnp.h"
#include "scripted_stream.hpp"

using namespace ipu_package;
using namespace ipu_package::test;
namespace schema = ipu_schema::profile;

namespace {

// Writes the report into a byte buffer and fails the test from inside the callback when the write
// returns an error, so callers get bytes only from a successful write.
Bytes write_report(const ProfileReport& report) {
  return written_bytes([&](OutputStream out) {
    auto written = report.write(std::move(out));
    ASSERT_TRUE(written) << written.error();
  });
}

// Every step gets phase 4 and operation "gemm", with epoch 0 for index 0 and 2 for any other
// index. The order of the fields here is the order library_report sets them: local index, phase,
// epoch, operation, kind, kernel, metadata.
ProfileStep step(uint32_t index, ProfileStepKind kind, std::string kernel = {}, std::vector<ProfileMetadata> metadata = {}) {
  return ProfileStep{index, 4, index == 0 ? 0u : 2u, "gemm", kind, std::move(kernel), std::move(metadata)};
}

// The report mixes edge cases. It has an exchange sample whose end is below its start, a compute
// sample with metadata whose end (50) is also below its start (200), two identical synchronization
// samples, an idle sample with equal start and end, and a second tile with no samples at all.
ProfileReport sample_report() {
  ProfileReport report{1500000000, {}};
  report.tiles.push_back(TileProfile{
      7,
      {CycleSample{step(0, ProfileStepKind::Exchange), 100, 180},
       CycleSample{step(1, ProfileStepKind::Compute, "mlp-gemm", {{"rows", "64"}, {"columns", "128"}}), 200, 50},
       CycleSample{step(2, ProfileStepKind::Synchronization), 300, 310},
       CycleSample{step(2, ProfileStepKind::Synchronization), 300, 310},
       CycleSample{step(3, ProfileStepKind::Idle), 400, 400}}});
  // Tile 1471 has an empty sample list, which must still be written as a present list of zero
  // elements.
  report.tiles.push_back(TileProfile{1471, {}});
  return report;
}

// Builds the same report with the library's own builder so its flat-array bytes can serve as the
// reference. Each field is set explicitly, including an empty kernel and an empty metadata list,
// because the writer must emit those as present values too.
std::unique_ptr<capnp::MallocMessageBuilder> library_report(const ProfileReport& report) {
  auto message = std::make_unique<capnp::MallocMessageBuilder>();
  auto root = message->initRoot<schema::Profile>();
  root.setSchemaVersion(3);
  root.setClockHz(report.clock_hz);
  auto tiles = root.initTiles(static_cast<unsigned>(report.tiles.size()));
  for (unsigned t = 0; t < report.tiles.size(); ++t) {
    tiles[t].setPhysicalTile(report.tiles[t].physical_tile);
    const auto& samples = report.tiles[t].samples;
    auto list = tiles[t].initSamples(static_cast<unsigned>(samples.size()));
    for (unsigned s = 0; s < samples.size(); ++s) {
      list[s].setStartCycle(samples[s].start_cycle);
      list[s].setEndCycle(samples[s].end_cycle);
      auto st = list[s].initStep();
      const ProfileStep& step = samples[s].step;
      st.setLocalIndex(step.local_index);
      st.setPhase(step.phase);
      st.setEpoch(step.epoch);
      st.setOperation(step.operation);
      // The cast relies on ProfileStepKind and the schema's StepKind sharing the same numbers.
      st.setKind(static_cast<schema::StepKind>(step.kind));
      st.setKernel(step.kernel);
      auto metadata = st.initMetadata(static_cast<unsigned>(step.metadata.size()));
      for (unsigned m = 0; m < step.metadata.size(); ++m) {
        metadata[m].setName(step.metadata[m].name);
        metadata[m].setValue(step.metadata[m].value);
      }
    }
  }
  return message;
}

}  // namespace

TEST(ProfileFile, EmptyReportIsExactly48Bytes) {
  Bytes file = write_report(ProfileReport{1500000000, {}});
  // Six 8-byte words make 48 bytes: the segment header, the root pointer, two data words and one
  // pointer of the root struct, and the tag word of the empty tile list.
  const Bytes expected{
      0, 0, 0, 0, 5, 0, 0, 0,                 // one segment of 5 words
      0, 0, 0, 0, 2, 0, 1, 0,                 // root: Profile, 2 data words, 1 pointer
      3, 0, 0, 0, 0, 0, 0, 0,                 // schema version 3, 4 zero bytes
      0x00, 0x2F, 0x68, 0x59, 0, 0, 0, 0,     // clock 1500000000
      1, 0, 0, 0, 7, 0, 0, 0,                 // tiles: composite list of 0 words
      0, 0, 0, 0, 1, 0, 1, 0,                 // tag: 0 elements of 1 data word and 1 pointer
  };
  EXPECT_EQ(file, expected);
}

// Byte identity covers layout, padding and pointer encoding at once, which the decoding test below
// cannot see.
TEST(ProfileFile, ByteIdenticalToTheLibrary) {
  ProfileReport report = sample_report();
  EXPECT_EQ(write_report(report), library_bytes(*library_report(report)));
}

TEST(ProfileFile, StepsDecodeWithTheirKindNumbers) {
  ProfileReport report = sample_report();
  Bytes file = write_report(report);
  DecodedMessage decoded(file);
  auto root = decoded.root<schema::Profile>();
  EXPECT_EQ(root.getSchemaVersion(), 3u);
  EXPECT_EQ(root.getClockHz(), 1500000000u);
  ASSERT_EQ(root.getTiles().size(), 2u);
  auto samples = root.getTiles()[0].getSamples();
  ASSERT_EQ(samples.size(), 5u);
  for (unsigned i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    // Reads the step's raw data section rather than getKind(), so the test checks the stored
    // number itself and the two padding bytes after it.
    auto data = capnp::AnyStruct::Reader(samples[i].getStep()).getDataSection();
    ASSERT_EQ(data.size(), 16u);
    // The kind is a little-endian 16-bit value at bytes 12 and 13 of the step's 16-byte data
    // section, and bytes 14 and 15 must stay zero.
    uint16_t kind = static_cast<uint16_t>(data[12] | data[13] << 8);
    EXPECT_EQ(kind, static_cast<uint16_t>(report.tiles[0].samples[i].step.kind));
    EXPECT_EQ(data[14], 0);
    EXPECT_EQ(data[15], 0);
  }
  EXPECT_EQ(capnp::AnyStruct::Reader(samples[2].getStep()).getDataSection()[12], 2);  // Synchronization
  EXPECT_EQ(samples[1].getEndCycle(), 50u);  // wrapped counts are written unchanged
  EXPECT_EQ(samples[1].getStep().getKernel(), "mlp-gemm");
  EXPECT_EQ(samples[1].getStep().getMetadata()[1].getValue(), "128");
  // hasKernel and hasMetadata are true even though the kernel is empty and the metadata list has
  // no elements. The writer therefore sets non-null pointers for them, as the library builder
  // does.
  EXPECT_TRUE(samples[0].getStep().hasKernel());
  EXPECT_EQ(samples[0].getStep().getKernel(), "");
  EXPECT_TRUE(samples[0].getStep().hasMetadata());
  EXPECT_TRUE(root.getTiles()[1].hasSamples());
  EXPECT_EQ(root.getTiles()[1].getSamples().size(), 0u);
}

TEST(ProfileFile, WriteFailureIsCapnpAndClosesTheStream) {
  OutputStream stream = scripted_stream();
  script.write_errno = ENOSPC;
  // The stream is moved into write, so closing it is write's job even when every write fails with
  // ENOSPC.
  auto written = sample_report().write(std::move(stream));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(),
            "Cap'n Proto error: failed to write message: No space left on device (os error 28)");
  // Exactly one close shows the failed write neither leaks the descriptor nor closes it twice.
  EXPECT_EQ(script.closes, 1);
}
