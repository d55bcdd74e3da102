#pragma once
// The figures logged with a written cycle profile: the longest tile's span in cycles, that span in
// milliseconds at the clock rate, and the GEMM throughput it implies.

#include <cstdint>
#include <optional>

#include "hestrel/settings.hpp"
#include "ipu_package/profile.hpp"

namespace ipu_runtime::hestrel {

struct CycleFigures {
  // Over the tiles with samples, the largest end of the last sample minus start of the first, in
  // 32-bit arithmetic that wraps with the device's counter; 0 when no tile has a sample.
  uint32_t graph_cycles = 0;
  double graph_ms = 0;
  // 2 x batch x width^2 x layers operations over the graph time in 10^12 per second; none when the
  // graph time is zero.
  std::optional<double> gemm_tflops;
};

// `clock_hz` is not zero (read_clock_hz refuses it).
CycleFigures cycle_figures(const ipu_package::ProfileReport& report, uint64_t clock_hz, const Shape& shape);

}  // namespace ipu_runtime::hestrel
