#pragma once
// The benchmarks' device kernels: the runtime, GEMM and GELU objects, compiled with the stand-in SDK by
// the program's own steps for a plan, in the order packaging takes them.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "hestrel/kernels.hpp"
#include "ipu_compiler/mlp.hpp"
#include "ipu_elf/toolchain.hpp"
#include "ipu_runtime/error.hpp"

namespace hestrel_bench {

inline ipu_runtime::Result<std::vector<std::vector<uint8_t>>> compile_mlp_kernels(
    const ipu_compiler::BlockedMlpPlan& plan) {
  namespace hestrel = ipu_runtime::hestrel;
  const auto toolchain = ipu_elf::Toolchain::from_sdk(HESTREL_STANDIN_SDK_DIR);
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("hestrel-bench-" + std::to_string(::getpid()));
  hestrel::KernelArtifacts kernels;
  kernels.runtime = IPU_TRY(hestrel::compile_kernel(toolchain, hestrel::runtime_kernel, directory));
  kernels.gelu = IPU_TRY(hestrel::compile_kernel(toolchain, hestrel::gelu_kernel, directory));
  kernels.gemm = IPU_TRY(
      hestrel::compile_kernel(toolchain, hestrel::gemm_kernel, directory, IPU_TRY(hestrel::gemm_definitions(plan.output))));
  auto objects = hestrel::read_kernel_objects(kernels);
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  return objects;
}

}  // namespace hestrel_bench
