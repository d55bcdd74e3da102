#pragma once
// An output opened as the program opens one, for tests of a single output: its path resolved with
// nothing else to compare it with, then opened.

#include <filesystem>
#include <string>
#include <utility>

#include "hestrel/output_file.hpp"
#include "hestrel/output_paths.hpp"

namespace ipu_runtime::testing {

inline Result<hestrel::OutputFile> open_output(const std::filesystem::path& path,
                                               std::string variable = "IPU_MLP_PACKAGE") {
  auto resolved = hestrel::resolve_output({std::move(variable), path}, {}, hestrel::open_descriptors());
  if (!resolved) return std::unexpected(Error(std::move(resolved).error()));
  return hestrel::OutputFile::open(*std::move(resolved));
}

}  // namespace ipu_runtime::testing
