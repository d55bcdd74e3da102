// The log filter text and the logging variables. Input: the HESTREL_LOG value, then optionally a zero
// byte and the IPU_LOG_FORMAT value, then optionally a zero byte and the NO_COLOR value; a variable
// without its part of the input is unset. An unset or invalid filter means "info".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "ipu_common/log.hpp"
#include "ipu_runtime/logging.hpp"

namespace {

using hestrel_fuzz::require;
using ipu_common::log::Filter;
using ipu_common::log::Level;

constexpr Level kLevels[] = {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error};

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The targets worth asking about: some components, the empty name, and every word of the text.
std::vector<std::string> targets_of(std::string_view text) {
  std::vector<std::string> targets{"ipu_elf", "ipu_driver", "hestrel", ""};
  size_t start = 0;
  for (size_t i = 0; i <= text.size() && targets.size() < 16; ++i)
    if (i == text.size() || text[i] == ',' || text[i] == '=') {
      targets.emplace_back(trimmed(text.substr(start, i - start)));
      start = i + 1;
    }
  return targets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts{std::string()};
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && parts.size() < 3)
      parts.emplace_back();
    else
      parts.back() += static_cast<char>(data[i]);
  }
  const std::string& filter_text = parts[0];
  const std::optional<std::string> format = parts.size() > 1 ? std::optional(parts[1]) : std::nullopt;
  const std::optional<std::string> no_color = parts.size() > 2 ? std::optional(parts[2]) : std::nullopt;
  // Only the last part can hold a zero byte; the variable's value ends there.
  const std::optional<std::string> no_color_value =
      no_color ? std::optional(no_color->substr(0, no_color->find('\0'))) : std::nullopt;

  const std::optional<Filter> parsed = Filter::parse(filter_text);
  const std::vector<std::string> targets = targets_of(filter_text);
  if (parsed) {
    // A level lets every more severe level through.
    for (const auto& target : targets)
      for (size_t l = 1; l < std::size(kLevels); ++l)
        require(!parsed->enabled(kLevels[l - 1], target) || parsed->enabled(kLevels[l], target),
                "filter passes a level but not a more severe one", target);
  }
  // A plain level name applies to every target.
  const std::string name = lower(trimmed(filter_text));
  const char* names[] = {"trace", "debug", "info", "warn", "error"};
  for (size_t l = 0; l < std::size(names); ++l)
    if (name == names[l]) {
      require(parsed.has_value(), "a level name does not parse", filter_text);
      for (const auto& target : targets)
        for (size_t k = 0; k < std::size(kLevels); ++k)
          require(parsed->enabled(kLevels[k], target) == (k >= l), "level name filter", filter_text);
    }
  if (name == "off") {
    require(parsed.has_value(), "\"off\" does not parse");
    for (const auto& target : targets)
      for (Level level : kLevels) require(!parsed->enabled(level, target), "\"off\" passes an event");
  }

  hestrel_fuzz::set_variable(ipu_runtime::log_filter_variable, filter_text);
  hestrel_fuzz::set_variable("IPU_LOG_FORMAT", format);
  hestrel_fuzz::set_variable("NO_COLOR", no_color_value);
  const ipu_runtime::TracingConfig config = ipu_runtime::TracingConfig::from_env();
  const Filter expected = parsed ? *parsed : Filter(Level::Info);
  for (const auto& target : targets)
    for (Level level : kLevels)
      require(config.filter.enabled(level, target) == expected.enabled(level, target),
              "the variable's filter differs from its parse (or from \"info\" when it does not parse)", filter_text);
  if (!parsed)
    for (const auto& target : targets)
      require(config.filter.enabled(Level::Info, target) && !config.filter.enabled(Level::Debug, target),
              "an invalid filter is not \"info\"");
  require(config.json == (format && *format == "json"), "JSON lines chosen wrongly");
  const bool color_off = no_color_value && !no_color_value->empty();
  require(config.color == !color_off, "colour chosen wrongly");
  return 0;
}
