/*
 * Checks that each hestrel logging call emits exactly one Info event under the "hestrel" target,
 * with a fixed message and its fields in declaration order. ScopedCapture collects events for the
 * length of a test. The fields helper flattens an event to name and value-text pairs so a whole
 * field list compares in one expectation; it drops Absent fields, so an unset optional simply
 * disappears from the list. The only helper checks the count, level and target, then hands back
 * the first event for the message and field checks.
 */
#include "hestrel/events.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_common/log.hpp"

using ipu_common::log::CapturedEvent;
using ipu_common::log::Field;
using ipu_common::log::Level;
using ipu_common::log::ScopedCapture;
using ipu_runtime::hestrel::CycleFigures;
using ipu_runtime::hestrel::Shape;
namespace hestrel = ipu_runtime::hestrel;

namespace {

// The event's fields as (name, value text) in declaration order, absent fields left out.
std::vector<std::pair<std::string, std::string>> fields(const CapturedEvent& event) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Field& f : event.fields)
    if (f.kind != Field::Kind::Absent) out.emplace_back(std::string(f.name), f.value_text());
  return out;
}

const CapturedEvent& only(const ScopedCapture& capture) {
  // These are non-fatal checks, so a wrong level or target is reported while the caller still goes
  // on to compare the message and fields.
  EXPECT_EQ(capture.events().size(), 1u);
  const CapturedEvent& event = capture.events().front();
  EXPECT_EQ(event.level, Level::Info);
  EXPECT_EQ(event.target, "hestrel");
  return event;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(ProgramEvents, Packaged) {
  ScopedCapture capture;
  hestrel::log_packaged(Shape{512, 2048, 8, 13}, 530, 1234, 138412032);
  const CapturedEvent& event = only(capture);
  EXPECT_EQ(event.message, "packaged FP32 MLP");
  EXPECT_EQ(fields(event), (Fields{{"batch", "512"}, {"width", "2048"}, {"layers", "8"}, {"row_block_dimension", "13"},
                                   {"phases", "530"}, {"compile_ms", "1234"}, {"input_bytes", "138412032"}}));
}

TEST(ProgramEvents, MemoryProfileAndProfilingEnabled) {
  ScopedCapture capture;
  hestrel::log_memory_profile_written("out/memory.capnp", 1472);
  hestrel::log_cycle_profiling_enabled("Phase");
  ASSERT_EQ(capture.events().size(), 2u);
  EXPECT_EQ(capture.events()[0].message, "wrote MLP allocator profile");
  EXPECT_EQ(fields(capture.events()[0]), (Fields{{"path", "out/memory.capnp"}, {"tiles", "1472"}}));
  // The path is recorded as a Display field and the granularity as a Debug field; value_text alone
  // would not tell them apart.
  EXPECT_EQ(capture.events()[0].find("path")->kind, Field::Kind::Display);
  EXPECT_EQ(capture.events()[1].message, "enabled cycle profiling");
  EXPECT_EQ(fields(capture.events()[1]), (Fields{{"granularity", "Phase"}}));
  EXPECT_EQ(capture.events()[1].find("granularity")->kind, Field::Kind::Debug);
}

TEST(ProgramEvents, CycleProfileWithAndWithoutThroughput) {
  ScopedCapture capture;
  hestrel::log_cycle_profile_written("p.capnp", CycleFigures{3000, 0.002, 17179.869184});
  // With no throughput, gemm_tflops is left absent, and value() reports nullopt for it instead of
  // some text.
  hestrel::log_cycle_profile_written("p.capnp", CycleFigures{0, 0.0, std::nullopt});
  ASSERT_EQ(capture.events().size(), 2u);
  EXPECT_EQ(capture.events()[0].message, "wrote MLP cycle profile");
  EXPECT_EQ(fields(capture.events()[0]),
            (Fields{{"path", "p.capnp"}, {"graph_cycles", "3000"}, {"graph_ms", "0.002"}, {"gemm_tflops", "17179.869184"}}));
  // A zero graph_ms prints as "0.0", while 0.002 keeps its digits.
  EXPECT_EQ(fields(capture.events()[1]), (Fields{{"path", "p.capnp"}, {"graph_cycles", "0"}, {"graph_ms", "0.0"}}));
  EXPECT_EQ(capture.events()[1].value("gemm_tflops"), std::nullopt);
}

TEST(ProgramEvents, Passed) {
  ScopedCapture capture;
  hestrel::log_passed(Shape{26, 128, 2, 13}, 77, 13312);
  const CapturedEvent& event = only(capture);
  EXPECT_EQ(event.message, "FP32 MLP passed");
  EXPECT_EQ(fields(event), (Fields{{"batch", "26"}, {"width", "128"}, {"layers", "2"}, {"elapsed_ms", "77"},
                                   {"output_bytes", "13312"}}));
}

}  // namespace
