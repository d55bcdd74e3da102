/*
 * Emits the program's INFO events through IPU_LOG under the one target "hestrel", each with its
 * values as named fields.
 */
#include "hestrel/events.hpp"

#include <string>

#include "ipu_common/log.hpp"

namespace ipu_runtime::hestrel {

namespace log = ipu_common::log;
using log::Level;

namespace {
constexpr const char* target = "hestrel";
}

void log_memory_profile_written(const std::filesystem::path& path, uint64_t tiles) {
  // The path is logged as its string through display_field; the tile count is a plain field.
  IPU_LOG(Level::Info, target, "wrote MLP allocator profile", log::display_field("path", path.string()),
          log::field("tiles", tiles));
}

void log_cycle_profiling_enabled(std::string_view granularity) {
  // The granularity name is copied into a std::string before it is handed to the field.
  IPU_LOG(Level::Info, target, "enabled cycle profiling", log::debug_field("granularity", std::string(granularity)));
}

void log_packaged(const Shape& shape, uint64_t phases, uint64_t compile_ms, uint64_t input_bytes) {
  // The row block dimension is logged only here; log_passed gives the shape without it.
  IPU_LOG(Level::Info, target, "packaged FP32 MLP", log::field("batch", shape.batch), log::field("width", shape.width),
          log::field("layers", shape.layers), log::field("row_block_dimension", shape.row_block_dimension),
          log::field("phases", phases), log::field("compile_ms", compile_ms), log::field("input_bytes", input_bytes));
}

void log_cycle_profile_written(const std::filesystem::path& path, const CycleFigures& figures) {
  // The optional is passed as it is, so no branch here decides whether gemm_tflops appears.
  IPU_LOG(Level::Info, target, "wrote MLP cycle profile", log::display_field("path", path.string()),
          log::field("graph_cycles", figures.graph_cycles), log::field("graph_ms", figures.graph_ms),
          log::field("gemm_tflops", figures.gemm_tflops));
}

void log_passed(const Shape& shape, uint64_t elapsed_ms, uint64_t output_bytes) {
  // Both numbers are taken from the caller, which measures them.
  IPU_LOG(Level::Info, target, "FP32 MLP passed", log::field("batch", shape.batch), log::field("width", shape.width),
          log::field("layers", shape.layers), log::field("elapsed_ms", elapsed_ms),
          log::field("output_bytes", output_bytes));
}

}  // namespace ipu_runtime::hestrel
