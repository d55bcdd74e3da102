#pragma once
// What the MLP planner asks of the GEMM planner beyond its public form.

#include <cstdint>
#include <optional>

#include <ipu_common/expected.hpp>
#include <ipu_compiler/gemm.hpp>

namespace ipu_compiler::detail {

// plan_blocked_gemm, with every command already marked as annotate_layer marks the commands of MLP
// layer `mlp_layer`, when there is one.
ipu_common::Result<BlockedGemmPlan, CompileError> plan_blocked_gemm(BlockedGemmConfig config,
                                                                   std::optional<uint16_t> mlp_layer);

}  // namespace ipu_compiler::detail
