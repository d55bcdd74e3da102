/*
 * Derives the logged figures from a decoded cycle profile: the widest tile span, its time at the
 * clock rate and the GEMM throughput it implies.
 */
#include "hestrel/cycle_figures.hpp"

#include <algorithm>

namespace ipu_runtime::hestrel {

CycleFigures cycle_figures(const ipu_package::ProfileReport& report, uint64_t clock_hz, const Shape& shape) {
  CycleFigures figures;
  for (const ipu_package::TileProfile& tile : report.tiles) {
    if (tile.samples.empty()) continue;
    // Unsigned subtraction wraps, so a counter rolling over still gives the span: start
    // 0xFFFFFFF0, end 0x10 gives 0x20.
    const uint32_t span = tile.samples.back().end_cycle - tile.samples.front().start_cycle;
    figures.graph_cycles = std::max(figures.graph_cycles, span);
  }
  const double seconds = static_cast<double>(figures.graph_cycles) / static_cast<double>(clock_hz);
  figures.graph_ms = seconds * 1000.0;
  const double width = shape.width;
  const double operations = 2.0 * static_cast<double>(shape.batch) * width * width * static_cast<double>(shape.layers);
  if (seconds != 0.0) figures.gemm_tflops = operations / seconds / 1e12;
  return figures;
}

}  // namespace ipu_runtime::hestrel
