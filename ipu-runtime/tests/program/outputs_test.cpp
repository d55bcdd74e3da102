#include "hestrel/outputs.hpp"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/failure.hpp"
#include "support/program_support.hpp"

using ipu_runtime::Error;
using ipu_runtime::hestrel::create_output;
using ipu_runtime::hestrel::write_package;
using ipu_runtime::testing::ScratchDirectory;
using ipu_runtime::testing::write_file;
using ipu_runtime_testing::failure;
namespace fs = std::filesystem;

namespace {

ipu_package::Application one_tile() {
  ipu_package::Application application;
  ipu_package::TileImage tile;
  tile.physical_tile = 3;
  tile.entry_point = 0x4C010;
  application.tiles.push_back(tile);
  return application;
}

TEST(ProgramOutputs, PackageWrittenOverAnOldFile) {
  ScratchDirectory scratch;
  const fs::path path = scratch / "mlp.pkg";
  write_file(path, std::vector<uint8_t>(100000, 0xEE));
  ASSERT_TRUE(write_package(path, one_tile()));
  ASSERT_TRUE(fs::exists(path));
  EXPECT_GT(fs::file_size(path), 0u);
  EXPECT_LT(fs::file_size(path), 100000u);
}

TEST(ProgramOutputs, CreateFailureNamesThePath) {
  ScratchDirectory scratch;
  const fs::path path = scratch / "missing/mlp.pkg";
  const auto error = failure(create_output(path));
  ASSERT_TRUE(error);
  ASSERT_EQ(error->kind(), Error::Kind::Io) << error->debug_string();
  EXPECT_EQ(error->os_error()->code(), ENOENT);
  EXPECT_NE(error->to_string().find(path.string()), std::string::npos) << error->to_string();
  EXPECT_TRUE(failure(write_package(path, one_tile())));
}

TEST(ProgramOutputs, InvalidPackageIsThePackageError) {
  ScratchDirectory scratch;
  const auto error = failure(write_package(scratch / "mlp.pkg", ipu_package::Application{}));
  ASSERT_TRUE(error);
  ASSERT_NE(error->package_error(), nullptr) << error->debug_string();
  EXPECT_EQ(error->to_string(), "invalid package: application has no tiles");
}

}  // namespace
