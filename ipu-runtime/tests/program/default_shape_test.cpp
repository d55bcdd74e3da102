// The program's steps at its default shape: 512 x 2048, 8 layers, row block 13.

#include <gtest/gtest.h>

#include "hestrel/host_data.hpp"
#include "hestrel/kernels.hpp"
#include "hestrel/program.hpp"

using ipu_runtime::hestrel::build_host_data;
using ipu_runtime::hestrel::gemm_definitions;
using ipu_runtime::hestrel::plan_mlp;
using ipu_runtime::hestrel::Shape;

namespace {

TEST(DefaultShape, GemmDefinitionsAndHostInputImage) {
  const Shape shape{512, 2048, 8, 13};
  const auto plan = plan_mlp(shape);
  ASSERT_TRUE(plan) << plan.error().debug_string();
  // 512 rows in blocks of 13 and 12.
  EXPECT_EQ(gemm_definitions(plan->output),
            (std::vector<std::string>{"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_SMALL_ROWS=12",
                                      "-DGEMM_LARGE_ROWS=13"}));
  const auto host = build_host_data(*plan, shape);
  ASSERT_TRUE(host) << host.error().debug_string();
  // 4 x (512 x 2048 + 8 x 2048 x 2048)
  EXPECT_EQ(host->input_image.size(), 138412032u);
  EXPECT_EQ(host->inputs.size(), 9u);
  EXPECT_EQ(host->inputs.back().name, "layer_7_weight");
}

}  // namespace
