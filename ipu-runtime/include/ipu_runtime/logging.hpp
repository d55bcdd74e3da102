#pragma once
// The program's one log output: lines on standard output, text (optionally coloured) or JSON.

#include <cstdio>
#include <memory>
#include <string>

#include "ipu_common/log.hpp"

namespace ipu_runtime {

// Name of the level filter variable: a level name, or target=level pairs separated by commas.
inline constexpr const char* log_filter_variable = "HESTREL_LOG";

struct TracingConfig {
  ipu_common::log::Filter filter;
  bool json = false;
  bool color = true;

  // Reads HESTREL_LOG ("info" when unset or invalid), IPU_LOG_FORMAT (exactly "json" selects JSON)
  // and NO_COLOR (set non-empty: no colour).
  static TracingConfig from_env();
};

std::string format_text_line(const ipu_common::log::Event& event, bool color);
std::string format_json_line(const ipu_common::log::Event& event);

// Writes one line per event to `out` and flushes it, so lines keep program order with other output.
class LineSink final : public ipu_common::log::Sink {
 public:
  LineSink(std::FILE* out, bool json, bool color) : out_(out), json_(json), color_(color) {}
  void write(const ipu_common::log::Event& event) override;

 private:
  std::FILE* out_;
  bool json_;
  bool color_;
};

// Installs the standard-output sink from the environment, once per process: when an output is
// already installed this does nothing.
void init_tracing();

}  // namespace ipu_runtime
