/*
 * Builds the device kernel objects that tests hand to packaging: each source is compiled with the
 * SDK toolchain into a per-process temporary directory, and its object file is read back as bytes.
 * A function-local static keeps the three results for the life of the process, so only the first
 * call compiles.
 */
#pragma once
// The three device kernels (runtime, GEMM, GELU) compiled with the stand-in SDK, in the order the
// program hands them to packaging. Compiled once per test process.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_elf/toolchain.hpp"

namespace ipu_runtime::testing {

// A compile failure is reported as a test failure and yields an empty byte vector, so the caller
// still gets three entries.
inline std::vector<uint8_t> compile_device_kernel(const std::filesystem::path& directory, const std::string& source,
                                                  const std::string& name, const std::vector<std::string>& flags) {
  const auto artifact = ipu_elf::Toolchain::from_sdk(HESTREL_STANDIN_SDK_DIR)
                            .compile(std::filesystem::path(HESTREL_DEVICE_DIR) / source, directory, name, flags);
  if (!artifact) {
    ADD_FAILURE() << "compiling " << source << ": " << artifact.error();
    return {};
  }
  std::ifstream in(artifact->object, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline const std::vector<std::vector<uint8_t>>& device_kernel_objects() {
  static const std::vector<std::vector<uint8_t>> objects = [] {
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("ipu_runtime_kernels_" + std::to_string(::getpid()));
    std::vector<std::vector<uint8_t>> compiled{
        compile_device_kernel(directory, "static_runtime.S", "mlp-runtime", {}),
        compile_device_kernel(directory, "gemm_f32_64_amp.S", "mlp-gemm",
                              {"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_SMALL_ROWS=12", "-DGEMM_LARGE_ROWS=13"}),
        compile_device_kernel(directory, "gelu_relayout_f32.S", "mlp-gelu", {})};
    // The bytes are already in memory, so the directory is removed; the error_code form keeps a
    // failed removal from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    return compiled;
  }();
  return objects;
}

}  // namespace ipu_runtime::testing
