#include "hestrel/kernels.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hestrel/host_data.hpp"
#include "hestrel/program.hpp"
#include "ipu_elf/toolchain.hpp"
#include "support/failure.hpp"
#include "support/program_support.hpp"

using ipu_compiler::BlockPlacement;
using ipu_runtime::hestrel::compile_kernel;
using ipu_runtime::hestrel::gelu_kernel;
using ipu_runtime::hestrel::gemm_definitions;
using ipu_runtime::hestrel::gemm_kernel;
using ipu_runtime::hestrel::kernel_source_path;
using ipu_runtime::hestrel::KernelArtifacts;
using ipu_runtime::hestrel::read_kernel_objects;
using ipu_runtime::hestrel::runtime_kernel;
using ipu_runtime::testing::read_text;
using ipu_runtime::testing::ScratchDirectory;
using ipu_runtime::testing::write_file;
using ipu_runtime_testing::failure;
namespace fs = std::filesystem;

namespace {

// Only the row count varies; a column count of 64 matches the inner block dimension the expected
// definitions carry.
BlockPlacement rows(uint16_t count) {
  BlockPlacement placement;
  placement.rows = count;
  placement.columns = 64;
  return placement;
}

// The definitions the stand-in compiler recorded in the kernel's metadata, in its command-line order.
std::vector<std::string> recorded_definitions(const ipu_elf::KernelArtifact& artifact) {
  // Parses the metadata file and returns its definitions array; at() throws if the key is missing.
  return nlohmann::json::parse(read_text(artifact.metadata)).at("definitions").get<std::vector<std::string>>();
}

TEST(KernelSources, InTheSourceTreesDeviceDirectory) {
  for (const std::string_view file : {"static_runtime.S", "gelu_relayout_f32.S", "gemm_f32_64_amp.S"}) {
    const fs::path path = kernel_source_path(file);
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_EQ(path.filename(), file);
    // canonical resolves links, so the check is on the directory that really holds the file.
    EXPECT_EQ(fs::canonical(path).parent_path().filename(), "device");
  }
}

TEST(KernelTable, NamesAndFiles) {
  EXPECT_EQ(runtime_kernel.name, "mlp-runtime");
  EXPECT_EQ(runtime_kernel.file, "static_runtime.S");
  EXPECT_EQ(gelu_kernel.name, "mlp-gelu");
  EXPECT_EQ(gelu_kernel.file, "gelu_relayout_f32.S");
  EXPECT_EQ(gemm_kernel.name, "mlp-gemm");
  EXPECT_EQ(gemm_kernel.file, "gemm_f32_64_amp.S");
}

TEST(GemmDefinitions, InnerBlockThenSmallestThenLargestRows) {
  const std::vector<BlockPlacement> mixed{rows(13), rows(12), rows(13), rows(9), rows(12)};
  // From rows 13, 12, 13, 9 and 12, the smallest is 9 and the largest 13; repeated and middle
  // values have no effect.
  EXPECT_EQ(gemm_definitions(mixed), (std::vector<std::string>{"-DGEMM_INNER_BLOCK_DIMENSION=64",
                                                               "-DGEMM_SMALL_ROWS=9", "-DGEMM_LARGE_ROWS=13"}));
  // Input order does not matter: 300, though listed first, still becomes the large row count.
  const std::vector<BlockPlacement> largest_first{rows(300), rows(7)};
  EXPECT_EQ(gemm_definitions(largest_first),
            (std::vector<std::string>{"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_SMALL_ROWS=7",
                                      "-DGEMM_LARGE_ROWS=300"}));
  const std::vector<BlockPlacement> one{rows(5)};
  // A single block gives the same value for both the small and the large row count.
  EXPECT_EQ(gemm_definitions(one), (std::vector<std::string>{"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_SMALL_ROWS=5",
                                                             "-DGEMM_LARGE_ROWS=5"}));
  // With no blocks there is no smallest or largest row count, so the call fails.
  EXPECT_TRUE(failure(gemm_definitions({})));
}

class StandInCompile : public ::testing::Test {
 protected:
  const ipu_elf::Toolchain toolchain = ipu_elf::Toolchain::from_sdk(HESTREL_STANDIN_SDK_DIR);
  ScratchDirectory scratch_;
};

TEST_F(StandInCompile, KernelsGetTheirNamesAndOnlyTheGemmKernelGetsDefinitions) {
  const fs::path work = scratch_ / "work";
  const std::vector<std::string> definitions{"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_SMALL_ROWS=12",
                                             "-DGEMM_LARGE_ROWS=13"};
  // All three kernels compile into the same work directory; objects take the kernel's name, so
  // they do not collide.
  const auto runtime = compile_kernel(toolchain, runtime_kernel, work);
  ASSERT_TRUE(runtime) << runtime.error().debug_string();
  const auto gelu = compile_kernel(toolchain, gelu_kernel, work);
  ASSERT_TRUE(gelu) << gelu.error().debug_string();
  const auto gemm = compile_kernel(toolchain, gemm_kernel, work, definitions);
  ASSERT_TRUE(gemm) << gemm.error().debug_string();

  EXPECT_EQ(runtime->object, work / "mlp-runtime.o");
  EXPECT_EQ(gelu->object, work / "mlp-gelu.o");
  EXPECT_EQ(gemm->object, work / "mlp-gemm.o");
  // The runtime and GELU kernels are compiled without a definitions argument, so their metadata
  // records an empty list.
  EXPECT_EQ(recorded_definitions(*runtime), std::vector<std::string>{});
  EXPECT_EQ(recorded_definitions(*gelu), std::vector<std::string>{});
  EXPECT_EQ(recorded_definitions(*gemm), definitions);
  const auto source = [](const ipu_elf::KernelArtifact& artifact) {
    return fs::path(nlohmann::json::parse(read_text(artifact.metadata)).at("source").get<std::string>()).filename();
  };
  EXPECT_EQ(source(*runtime), "static_runtime.S");
  EXPECT_EQ(source(*gelu), "gelu_relayout_f32.S");
  EXPECT_EQ(source(*gemm), "gemm_f32_64_amp.S");
}

TEST_F(StandInCompile, FailureIsTheToolchainsError) {
  // from_sdk returns a toolchain even for a missing SDK directory; the failure surfaces only at
  // compile_kernel and keeps its ELF error.
  const auto broken = ipu_elf::Toolchain::from_sdk(scratch_ / "no-sdk");
  const auto error = failure(compile_kernel(broken, runtime_kernel, scratch_ / "work"));
  ASSERT_TRUE(error);
  EXPECT_NE(error->elf_error(), nullptr) << error->debug_string();
}

TEST(KernelObjects, ReadInTheOrderRuntimeGemmGelu) {
  ScratchDirectory scratch;
  KernelArtifacts artifacts;
  artifacts.runtime.object = scratch / "r.o";
  artifacts.gelu.object = scratch / "l.o";
  artifacts.gemm.object = scratch / "g.o";
  // Distinct byte patterns of distinct lengths make the read order visible.
  write_file(artifacts.runtime.object, {1});
  write_file(artifacts.gelu.object, {3, 3, 3});
  write_file(artifacts.gemm.object, {2, 2});
  // The GEMM bytes come second although the GELU file was written second, so the order is fixed by
  // kernel, not by the order the files were written.
  EXPECT_EQ(read_kernel_objects(artifacts),
            (std::vector<std::vector<uint8_t>>{{1}, {2, 2}, {3, 3, 3}}));
  fs::remove(artifacts.gelu.object);
  // Any one missing object fails the whole read.
  EXPECT_TRUE(failure(read_kernel_objects(artifacts)));
}

// Packaging links the objects in the order runtime, GEMM, GELU; an object the linker refused is named
// by its kernel, as a failed compile is, and the error itself stays as it was.
TEST(KernelObjects, ObjectRefusedWhilePackagingIsNamedByItsKernel) {
  using ipu_runtime::hestrel::Failure;
  const auto refused = [](std::optional<std::size_t> object) {
    // Object indices 0, 1 and 2 follow the link order runtime, GEMM, GELU; without an index the
    // failure stays at "packaging".
    return Failure("packaging", ipu_elf::ElfError(ipu_elf::ObjectError{"section 1 cannot be read", object}));
  };
  struct Case {
    Failure failure;
    std::string where;
  };
  const Case cases[] = {
      {refused(0), "linking kernel mlp-runtime"},
      {refused(1), "linking kernel mlp-gemm"},
      {refused(2), "linking kernel mlp-gelu"},
      {refused(std::nullopt), "packaging"},
      {Failure("packaging", ipu_elf::ElfError::link("missing entry symbol x")), "packaging"},
  };
  for (const Case& c : cases) {
    const Failure named = ipu_runtime::hestrel::name_refused_object(c.failure);
    EXPECT_EQ(named.where(), c.where);
    // Only the location changes; the error's text is identical.
    EXPECT_EQ(named.debug_string(), c.failure.debug_string());
  }
}

}  // namespace
