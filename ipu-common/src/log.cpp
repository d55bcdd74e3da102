/*
 * Keeps one process-wide logging state: a sink, a filter, and the filter's most verbose level as a
 * floor. install and uninstall replace that state, and enabled and emit read it. Filter::parse
 * reads comma-separated directives: a bare level sets the default, and "target=level" adds a rule
 * for one target. Emitted events reach the sink's write. CaptureSink copies each event so that it
 * outlives the call. ScopedCapture installs a CaptureSink and, when it ends, puts back the sink
 * and filter it found.
 */
#include "ipu_common/log.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "ipu_common/text.hpp"

namespace ipu_common::log {

namespace {

// A null sink turns logging off whatever the filter says, because both enabled and emit check the
// sink.
struct State {
  std::shared_ptr<Sink> sink;
  Filter filter;
  // Least severe level that may pass for some target; everything below is rejected by one compare.
  std::optional<Level> floor;
};

State& state() {
  static State s;
  return s;
}

// Each byte is cast to unsigned char first, since tolower of a negative char is undefined. This
// makes level names case-insensitive: "DEBUG" parses as Debug.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A parsed level name; `off` passes nothing. (A nested optional trips GCC 12's
// maybe-uninitialized warning at -O3.)
struct ParsedLevel {
  bool valid = false;
  std::optional<Level> level;
};

// Returns valid with no level for "off", valid with a level for the five names, and the default
// (invalid) for anything else, such as "loud".
ParsedLevel parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Level>, 5> names{{
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn}, {"error", Level::Error}}};
  std::string name = lower(text);
  if (name == "off") return {true, std::nullopt};
  for (auto [n, level] : names)
    if (n == name) return {true, level};
  return {};
}

// Strips whitespace at both ends, so " ipu_elf = trace " parses like "ipu_elf=trace".
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a value outside the five enumerators, which then prints as "INFO".
  return "INFO";
}

std::string Field::value_text() const {
  switch (kind) {
    // Absent yields empty text; CapturedEvent::value reports such a field as having no value
    // instead.
    case Kind::Absent: return {};
    case Kind::Signed: return fmt::format("{}", i);
    case Kind::Unsigned: return fmt::format("{}", u);
    case Kind::Float: return float_text(f);
    case Kind::Bool: return b ? "true" : "false";
    case Kind::Display:
    case Kind::Debug: return text;
  }
  return {};
}

// Starts from an Info default. A bare level replaces the default, and each "target=level" item
// appends a rule. Empty items between commas are skipped. Any bad item fails the whole text, and
// so does a text with no item at all, such as "".
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter(Level::Info);
  bool any = false;
  while (true) {
    // Without a comma, substr(0, npos) takes the rest of the text, and the loop ends after this
    // item.
    size_t comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        ParsedLevel parsed = parse_level(item);
        if (!parsed.valid) return std::nullopt;
        filter.default_level_ = parsed.level;
      } else {
        std::string_view target = trim(item.substr(0, eq));
        ParsedLevel parsed = parse_level(trim(item.substr(eq + 1)));
        if (target.empty() || !parsed.valid) return std::nullopt;
        filter.targets_.emplace_back(std::string(target), parsed.level);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return filter;
}

// A matching target rule decides the result alone, so "ipu_elf=off" rejects every level for that
// target even when the default would pass it. With "warn, ipu_elf=trace", Info for "hestrel" falls
// through to the warn default and is rejected.
bool Filter::enabled(Level level, std::string_view target) const {
  // The last directive for a target wins, as with repeated settings anywhere else.
  for (auto it = targets_.rbegin(); it != targets_.rend(); ++it)
    if (it->first == target) return it->second && level >= *it->second;
  return default_level_ && level >= *default_level_;
}

// Takes the least severe level among the default and every rule that is not off; the result is
// empty only when everything is off. "warn, ipu_elf=trace" gives Trace.
std::optional<Level> Filter::most_verbose() const {
  std::optional<Level> result = default_level_;
  for (const auto& [target, level] : targets_)
    if (level && (!result || *level < *result)) result = level;
  return result;
}

// The floor is taken before the filter is moved into the state, since a moved-from filter has no
// reliable contents.
void install(std::shared_ptr<Sink> sink, Filter filter) {
  State& s = state();
  s.sink = std::move(sink);
  s.floor = filter.most_verbose();
  s.filter = std::move(filter);
}

// Clearing the floor makes enabled return false at its first check.
void uninstall() {
  State& s = state();
  s.sink.reset();
  s.filter = Filter();
  s.floor.reset();
}

bool installed() { return state().sink != nullptr; }

// The floor rejects levels below every rule with one compare, before the per-target search; a
// missing sink also returns false.
bool enabled(Level level, std::string_view target) {
  const State& s = state();
  if (!s.floor || level < *s.floor) return false;
  return s.sink && s.filter.enabled(level, target);
}

// emit repeats the filter check itself, so a call that skips enabled still drops filtered events.
// The span points into the caller's initializer list and is valid only while write runs.
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  State& s = state();
  if (!s.sink || !s.filter.enabled(level, target)) return;
  Event event{level, target, message, std::span<const Field>(fields.begin(), fields.size()),
              std::chrono::system_clock::now()};
  s.sink->write(event);
}

// Returns the first field with that name, or nullptr when none has it.
const Field* CapturedEvent::find(std::string_view name) const {
  auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == name; });
  return it == fields.end() ? nullptr : &*it;
}

// A missing field and an Absent field both give nullopt.
std::optional<std::string> CapturedEvent::value(std::string_view name) const {
  const Field* f = find(name);
  if (!f || f->kind == Field::Kind::Absent) return std::nullopt;
  return f->value_text();
}

// Copies target, message and fields into owned storage, because the event's field span ends with
// the emit call.
void CaptureSink::write(const Event& event) {
  events_.push_back(CapturedEvent{event.level, std::string(event.target), std::string(event.message),
                                  std::vector<Field>(event.fields.begin(), event.fields.end())});
}

// Pointers to the stored events whose message matches, in stored order.
std::vector<const CapturedEvent*> CaptureSink::with_message(std::string_view message) const {
  std::vector<const CapturedEvent*> out;
  for (const auto& e : events_)
    if (e.message == message) out.push_back(&e);
  return out;
}

// The current sink and filter are saved in the initializers, before install replaces them.
ScopedCapture::ScopedCapture(Filter filter)
    : sink_(std::make_shared<CaptureSink>()), previous_sink_(state().sink), previous_filter_(state().filter) {
  install(sink_, std::move(filter));
}

// Restoring through install recomputes the floor for the previous filter. With no previous sink,
// uninstall returns to the empty state.
ScopedCapture::~ScopedCapture() {
  if (previous_sink_)
    install(std::move(previous_sink_), std::move(previous_filter_));
  else
    uninstall();
}

}  // namespace ipu_common::log
