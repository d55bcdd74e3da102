#pragma once
// Structured logging: an event has a level, a target (the component), a fixed message and ordered,
// typed fields. One process-wide sink receives them. Use IPU_LOG so that an event whose level is off
// costs one branch: its fields are not even built.
//
//   IPU_LOG(Level::Debug, "ipu_exchange", "assembled multicast exchange",
//           field("sender_logical", sender), debug_field("receiver_logical", debug_list(receivers)));

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ipu_common::log {

enum class Level : uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

struct Field {
  enum class Kind : uint8_t { Absent, Signed, Unsigned, Float, Bool, Display, Debug };
  std::string_view name;  // field names are literals
  Kind kind = Kind::Absent;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string text;  // Display and Debug

  // The value as the text line writes it: decimal, float text, true/false, or the text itself.
  std::string value_text() const;
};

template <std::integral T>
Field field(std::string_view name, T value) {
  Field f;
  f.name = name;
  if constexpr (std::same_as<T, bool>) {
    f.kind = Field::Kind::Bool;
    f.b = value;
  } else if constexpr (std::is_signed_v<T>) {
    f.kind = Field::Kind::Signed;
    f.i = value;
  } else {
    f.kind = Field::Kind::Unsigned;
    f.u = value;
  }
  return f;
}

template <std::floating_point T>
Field field(std::string_view name, T value) {
  Field f;
  f.name = name;
  f.kind = Field::Kind::Float;
  f.f = static_cast<double>(value);
  return f;
}

// An optional value: absent leaves no trace in any output format.
template <class T>
Field field(std::string_view name, const std::optional<T>& value) {
  if (value) return field(name, *value);
  Field f;
  f.name = name;
  return f;
}

inline Field text_field(Field::Kind kind, std::string_view name, std::string text) {
  Field f;
  f.name = name;
  f.kind = kind;
  f.text = std::move(text);
  return f;
}

// A text written for display (paths, summaries, hex addresses).
inline Field display_field(std::string_view name, std::string text) {
  return text_field(Field::Kind::Display, name, std::move(text));
}

// A value already in debug form (lists, maps, enumeration names).
inline Field debug_field(std::string_view name, std::string debug_text) {
  return text_field(Field::Kind::Debug, name, std::move(debug_text));
}

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::chrono::system_clock::time_point time;
};

// Which events pass: a default level and per-target levels.
class Filter {
 public:
  explicit Filter(Level default_level = Level::Info) : default_level_(default_level) {}

  // A level name ("debug"), "off", or comma-separated items each a level name or target=level.
  // Case-insensitive. Returns nothing when any item does not parse.
  static std::optional<Filter> parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any target passes; events below it need no target lookup.
  std::optional<Level> most_verbose() const;

 private:
  std::optional<Level> default_level_;  // nullopt: off
  std::vector<std::pair<std::string, std::optional<Level>>> targets_;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

// Replaces the process-wide sink and filter.
void install(std::shared_ptr<Sink> sink, Filter filter);
void uninstall();
bool installed();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// An event as a capturing sink keeps it.
struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  const Field* find(std::string_view name) const;
  // The field's value text, or nothing when the event has no such field (or it is absent).
  std::optional<std::string> value(std::string_view name) const;
};

class CaptureSink final : public Sink {
 public:
  void write(const Event& event) override;
  const std::vector<CapturedEvent>& events() const { return events_; }
  // Events with this message, in order.
  std::vector<const CapturedEvent*> with_message(std::string_view message) const;
  void clear() { events_.clear(); }

 private:
  std::vector<CapturedEvent> events_;
};

// For tests: installs a capturing sink (all levels by default) and restores the previous sink when
// it goes out of scope.
class ScopedCapture {
 public:
  explicit ScopedCapture(Filter filter = Filter(Level::Trace));
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  CaptureSink& sink() { return *sink_; }
  const std::vector<CapturedEvent>& events() const { return sink_->events(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_sink_;
  Filter previous_filter_;
};

}  // namespace ipu_common::log

#define IPU_LOG(level, target, message, ...)                                          \
  do {                                                                                \
    if (::ipu_common::log::enabled(level, target))                                    \
      ::ipu_common::log::emit(level, target, message, {__VA_ARGS__});                 \
  } while (0)
