/*
 * Turns log events into text or JSON lines and installs one stdout sink per process. init_tracing
 * reads the filter variable, IPU_LOG_FORMAT and NO_COLOR through TracingConfig::from_env, then
 * hands a LineSink to the log library; each event is formatted and written whole, then flushed.
 */
#include "ipu_runtime/logging.hpp"

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipu_common/text.hpp"

namespace ipu_runtime {

namespace log = ipu_common::log;

namespace {

std::string timestamp(std::chrono::system_clock::time_point time) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  long fraction = static_cast<long>(micros % 1'000'000);
  // Times before the epoch give a negative remainder: -1 µs becomes fraction 999999 with seconds
  // -1, so the line reads 23:59:59.999999 on the day before.
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::string_view level_color(log::Level level) {
  switch (level) {
    case log::Level::Trace: return "\x1b[35m";
    case log::Level::Debug: return "\x1b[34m";
    case log::Level::Info: return "\x1b[32m";
    case log::Level::Warn: return "\x1b[33m";
    case log::Level::Error: return "\x1b[31m";
  }
  return "";
}

}  // namespace

TracingConfig TracingConfig::from_env() {
  TracingConfig config;
  if (const char* value = std::getenv(log_filter_variable))
    if (auto filter = log::Filter::parse(value)) config.filter = *filter;
  const char* format = std::getenv("IPU_LOG_FORMAT");
  config.json = format != nullptr && std::string_view(format) == "json";
  const char* no_color = std::getenv("NO_COLOR");
  // As the NO_COLOR convention requires, a set but empty value still allows color.
  config.color = no_color == nullptr || *no_color == '\0';
  return config;
}

std::string format_text_line(const log::Event& event, bool color) {
  std::string line;
  auto out = std::back_inserter(line);
  std::string_view level = log::level_name(event.level);
  // The level is right-aligned to five characters, so messages line up in columns.
  if (color)
    fmt::format_to(out, "\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m {}", timestamp(event.time), level_color(event.level), level,
                   event.message);
  else
    fmt::format_to(out, "{} {:>5} {}", timestamp(event.time), level, event.message);
  for (const log::Field& f : event.fields) {
    // Absent fields are left out of the line, here and in the JSON form.
    if (f.kind == log::Field::Kind::Absent) continue;
    if (color)
      fmt::format_to(out, " \x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}", f.name, f.value_text());
    else
      fmt::format_to(out, " {}={}", f.name, f.value_text());
  }
  line += '\n';
  return line;
}

std::string format_json_line(const log::Event& event) {
  nlohmann::ordered_json fields;
  fields["message"] = std::string(event.message);
  for (const log::Field& f : event.fields) {
    std::string name(f.name);
    switch (f.kind) {
      case log::Field::Kind::Absent: break;
      case log::Field::Kind::Signed: fields[name] = f.i; break;
      case log::Field::Kind::Unsigned: fields[name] = f.u; break;
      case log::Field::Kind::Float: fields[name] = f.f; break;
      case log::Field::Kind::Bool: fields[name] = f.b; break;
      case log::Field::Kind::Display:
      case log::Field::Kind::Debug: fields[name] = f.text; break;
    }
  }
  nlohmann::ordered_json line;
  line["timestamp"] = timestamp(event.time);
  line["level"] = std::string(log::level_name(event.level));
  line["fields"] = std::move(fields);
  // Paths need not be UTF-8: replace invalid bytes rather than fail the line.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void LineSink::write(const log::Event& event) {
  std::string line = json_ ? format_json_line(event) : format_text_line(event, color_);
  std::fwrite(line.data(), 1, line.size(), out_);
  // Flushed after every line so that output is not lost if the process stops abruptly.
  std::fflush(out_);
}

void init_tracing() {
  // A later call keeps the sink that is already installed and does not read the environment again.
  if (log::installed()) return;
  TracingConfig config = TracingConfig::from_env();
  log::install(std::make_shared<LineSink>(stdout, config.json, config.color), config.filter);
}

}  // namespace ipu_runtime
