// A layout's profile steps are kept compactly and read back as ProfileStep records: whatever goes in
// comes out field for field, and two lists are equal when their records are.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_runtime/profiling.hpp"

namespace ipu_runtime {
namespace {

using ipu_package::ProfileMetadata;
using ipu_package::ProfileStep;
using ipu_package::ProfileStepKind;

constexpr uint32_t most = std::numeric_limits<uint32_t>::max();

std::vector<ProfileStep> records() {
  return {
      ProfileStep{0, 1, 2, "exchange for gemm (lhs)", ProfileStepKind::Exchange, "",
                  {{"active", "true"}, {"send_0", "tensor=7,destination_tile=1,bytes=64"}, {"", ""}}},
      // No metadata, every number at its largest, texts that are not plain words.
      ProfileStep{most, most, most, std::string("a\0b", 3), ProfileStepKind::Idle, "\xff\xfe", {}},
      ProfileStep{2, 0, 0, "", ProfileStepKind::Synchronization, "k", {{"x", "007"}, {"x", "7"}, {"x", "-1"}}},
      ProfileStep{3, 128, 16384, "gemm", ProfileStepKind::Compute, "gemm", {{"role", "lhs"}, {"role", "lhs"}}},
  };
}

TEST(ProfileStepList, ReadsBackEveryRecordAsItWent) {
  const std::vector<ProfileStep> in = records();
  const ProfileSteps steps(in);
  ASSERT_EQ(steps.size(), in.size());
  EXPECT_FALSE(steps.empty());
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(steps[i], in[i]) << "step " << i;
  std::vector<ProfileStep> iterated;
  for (const ProfileStep& step : steps) iterated.push_back(step);
  EXPECT_EQ(iterated, in);
}

TEST(ProfileStepList, EqualWhenTheRecordsAre) {
  const std::vector<ProfileStep> in = records();
  EXPECT_EQ(ProfileSteps(in), ProfileSteps(in));
  EXPECT_EQ(ProfileSteps{}, ProfileSteps(std::span<const ProfileStep>()));
  EXPECT_TRUE(ProfileSteps{}.empty());

  std::vector<ProfileStep> other = in;
  other[2].metadata[1].value = "07";
  EXPECT_NE(ProfileSteps(in), ProfileSteps(other));
  other = in;
  other.pop_back();
  EXPECT_NE(ProfileSteps(in), ProfileSteps(other));
  other = in;
  other[1].epoch = 0;
  EXPECT_NE(ProfileSteps(in), ProfileSteps(other));
}

}  // namespace
}  // namespace ipu_runtime
