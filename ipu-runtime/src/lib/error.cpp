/*
 * Renders an Error's payload as text in two forms: a plain form for messages and a debug form that
 * names the kind of payload. It also exposes the operating-system error carried by an I/O payload.
 */
#include "ipu_runtime/error.hpp"

#include <fmt/format.h>

#include "ipu_common/text.hpp"

namespace ipu_runtime {

namespace {
constexpr const char* integer_conversion_text = "out of range integral type conversion attempted";
}

const ipu_driver::OsError* Error::os_error() const {
  // Alternative 2 of the payload variant is the Io payload; any other payload gives null.
  const Io* io = std::get_if<2>(&payload_);
  return io ? &io->source : nullptr;
}

// A message is returned as it is, a conversion error as fixed text, I/O as "operation: source",
// and any other payload as its own to_string.
std::string Error::to_string() const {
  return std::visit(
      [](const auto& payload) -> std::string {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, std::string>) return payload;
        else if constexpr (std::is_same_v<T, IntegerConversion>) return integer_conversion_text;
        else if constexpr (std::is_same_v<T, Io>) return fmt::format("{}: {}", payload.operation, payload.source.to_string());
        else return payload.to_string();
      },
      payload_);
}

// The debug form reads like Message("...") or Io { operation: ..., source: ... }; the doubled
// braces are literal braces in fmt.
std::string Error::debug_string() const {
  return std::visit(
      [](const auto& payload) -> std::string {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, std::string>) return "Message(" + ipu_common::debug_string(payload) + ")";
        else if constexpr (std::is_same_v<T, IntegerConversion>) return "IntegerConversion";
        else if constexpr (std::is_same_v<T, Io>)
          return fmt::format("Io {{ operation: {}, source: {} }}", ipu_common::debug_string(payload.operation),
                             payload.source.debug_string());
        else return payload.debug_string();
      },
      payload_);
}

}  // namespace ipu_runtime
