#pragma once
// The three device kernels the program compiles with the SDK: the device runtime and the GELU kernel
// before planning, the GEMM kernel after it, specialised for the plan's output block row counts.

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hestrel/failure.hpp"
#include "ipu_compiler/gemm.hpp"
#include "ipu_elf/toolchain.hpp"
#include "ipu_runtime/error.hpp"

namespace ipu_runtime::hestrel {

struct KernelSource {
  std::string_view name;  // the kernel's name, and the stem of its three files
  std::string_view file;  // in the source tree's device directory
};

inline constexpr KernelSource runtime_kernel{"mlp-runtime", "static_runtime.S"};
inline constexpr KernelSource gelu_kernel{"mlp-gelu", "gelu_relayout_f32.S"};
inline constexpr KernelSource gemm_kernel{"mlp-gemm", "gemm_f32_64_amp.S"};

// The kernel source's path: the device directory of the source tree this program was built from.
std::filesystem::path kernel_source_path(std::string_view file);

// Where a kernel's compile is named in a failure: "compiling kernel mlp-gemm".
std::string compiling(const KernelSource& kernel);

// Compiles one kernel into `directory`.
StepResult<ipu_elf::KernelArtifact> compile_kernel(const ipu_elf::Toolchain& toolchain, const KernelSource& kernel,
                                               const std::filesystem::path& directory,
                                               std::span<const std::string> definitions = {});

// The GEMM kernel's definitions: its inner block dimension, then the smallest and the largest row
// count among the output blocks, in that order.
Result<std::vector<std::string>> gemm_definitions(std::span<const ipu_compiler::BlockPlacement> output);

struct KernelArtifacts {
  ipu_elf::KernelArtifact runtime;
  ipu_elf::KernelArtifact gelu;
  ipu_elf::KernelArtifact gemm;
};

// The object files read whole, in the order packaging links them: runtime, GEMM, GELU.
StepResult<std::vector<std::vector<uint8_t>>> read_kernel_objects(const KernelArtifacts& artifacts);

// A packaging failure whose cause is a kernel object that the linker refused, placed at that kernel
// ("linking kernel mlp-gemm") as a failed compile is; any other failure as it stands.
Failure name_refused_object(Failure failure);

// A packaging step (given the objects of read_kernel_objects): its failure as `step` places it, or at
// the kernel whose object the linker refused.
template <std::invocable Run>
auto packaging_step(std::string_view where, Run&& run) -> decltype(step(where, std::forward<Run>(run))) {
  auto packaged = step(where, std::forward<Run>(run));
  if (!packaged) return std::unexpected(name_refused_object(std::move(packaged).error()));
  return packaged;
}

}  // namespace ipu_runtime::hestrel
