#pragma once
// The one mechanism behind every component's error class. An error class lists its variants in order,
// each with a name, a display text and a payload type:
//
//   class CompileError : public ipu_common::Error<CompileError, CompileErrorKind, std::string, std::string,
//                                                 ipu_exchange::ExchangeError> {
//     static constexpr ipu_common::ErrorVariant variants[] = {
//         {"Graph", "invalid graph: {}"},
//         {"Memory", "SRAM allocation failed: {}"},
//         {"Exchange", "exchange lowering failed: {}"},
//     };
//     ...
//
// The kind is the index of the payload's alternative, so two variants may carry the same payload type.
// From that table the mechanism gives every class the same kind, payload access, display text, debug
// form, equality and stream output. Payload forms:
//   - NoPayload: the display text stands alone, the debug form is the variant name alone;
//   - an integer: decimal in both, or lower-case hexadecimal where the display text says "{:x}";
//   - a text (std::string, std::string_view): itself, and double-quoted with escapes in the debug form;
//   - an error (a class with to_string() and debug_string()): its own texts. Such a payload is the cause
//     that the variant exposes. A record variant's payload may instead give `debug_record()`, the fields
//     of the debug form `Name { field: value, ... }`.
// A variant marked `pass_through` hands on an error payload as it stands: its display text and debug
// form are the payload's own, without the variant's name (a generic error that carries lower ones).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace ipu_common {

// A lower-level failure seen only through its display and debug forms; what a wrapping variant's cause
// is when callers need no more than its texts.
class ErrorCause {
 public:
  virtual ~ErrorCause() = default;
  virtual std::string to_string() const = 0;
  virtual std::string debug_string() const = 0;
};

// How one variant prints: the name that opens its debug form and its display text, in which "{}"
// stands for the payload's display.
struct ErrorVariant {
  std::string_view name;
  std::string_view display;
  bool pass_through = false;
};

// The payload of a variant that carries nothing.
struct NoPayload {
  friend constexpr bool operator==(NoPayload, NoPayload) = default;
};

template <class T>
concept ErrorDisplay = requires(const T& e) {
  { e.to_string() } -> std::convertible_to<std::string>;
};

template <class T>
concept ErrorLike = ErrorDisplay<T> && requires(const T& e) {
  { e.debug_string() } -> std::convertible_to<std::string>;
};

template <class T>
concept ErrorRecord = requires(const T& e) {
  { e.debug_record() } -> std::convertible_to<std::string>;
};

// The debug form of a text: double-quoted with escapes (text.hpp).
std::string debug_string(std::string_view text);

namespace detail {

// `display` with its placeholder ("{}", or "{:x}" for an integer) filled in.
std::string fill_display(std::string_view display, std::string_view text);
std::string fill_display(std::string_view display, uint64_t value);

template <class T>
std::string display_payload(std::string_view display, const T& payload) {
  if constexpr (std::same_as<T, NoPayload>)
    return std::string(display);
  else if constexpr (ErrorDisplay<T>)
    return fill_display(display, payload.to_string());
  else if constexpr (std::integral<T>)
    return fill_display(display, static_cast<uint64_t>(payload));
  else
    return fill_display(display, std::string_view(payload));
}

template <class T>
std::string debug_payload(std::string_view name, const T& payload) {
  std::string out(name);
  if constexpr (std::same_as<T, NoPayload>) {
    return out;
  } else if constexpr (ErrorRecord<T>) {
    out += " { ";
    out += payload.debug_record();
    out += " }";
    return out;
  } else {
    out += '(';
    if constexpr (ErrorLike<T>)
      out += payload.debug_string();
    else if constexpr (std::integral<T>)
      out += std::to_string(payload);
    else
      out += ipu_common::debug_string(std::string_view(payload));
    out += ')';
    return out;
  }
}

}  // namespace detail

// The base of an error class `Derived` whose variants are the alternatives `Payloads`, in the order of
// `Kind` (an enum whose values are 0, 1, ...). `Derived::variants` holds one ErrorVariant per alternative.
template <class Derived, class Kind, class... Payloads>
class Error {
 public:
  constexpr Kind kind() const { return static_cast<Kind>(payload_.index()); }
  // The variant's name as its debug form starts: "Graph", "Io".
  constexpr std::string_view kind_name() const { return Derived::variants[payload_.index()].name; }

  // Display text.
  std::string to_string() const {
    return std::visit(
        [&](const auto& p) -> std::string {
          if constexpr (ErrorDisplay<std::remove_cvref_t<decltype(p)>>)
            if (variant().pass_through) return p.to_string();
          return detail::display_payload(variant().display, p);
        },
        payload_);
  }
  // Variant name, then the payload in debug form: Graph("..."), Exchange(Tile(3)), DuplicateTile; a
  // passed-through error's own debug form.
  std::string debug_string() const {
    return std::visit(
        [&](const auto& p) -> std::string {
          if constexpr (ErrorLike<std::remove_cvref_t<decltype(p)>>)
            if (variant().pass_through) return p.debug_string();
          return detail::debug_payload(variant().name, p);
        },
        payload_);
  }

  friend constexpr bool operator==(const Derived& a, const Derived& b) { return a.payload_ == b.payload_; }
  friend std::ostream& operator<<(std::ostream& out, const Derived& error) { return out << error.to_string(); }

 protected:
  // Construction of variant K: `CompileError(at<Kind::Graph>, text)` in the derived class's factories.
  template <Kind K>
  static constexpr std::in_place_index_t<static_cast<std::size_t>(K)> at{};
  template <std::size_t I, class... Args>
  constexpr explicit Error(std::in_place_index_t<I> index, Args&&... args)
      : payload_(index, std::forward<Args>(args)...) {}

  // The payload of variant K, or null when the error is another variant.
  template <Kind K>
  constexpr const auto* payload_if() const {
    return std::get_if<static_cast<std::size_t>(K)>(&payload_);
  }
  // The payload as a `C` when the variant's payload is one (or derives from one), else null: the cause.
  template <class C>
  const C* payload_as() const {
    return std::visit(
        [](const auto& p) -> const C* {
          if constexpr (std::is_convertible_v<const std::remove_cvref_t<decltype(p)>*, const C*>)
            return &p;
          else
            return nullptr;
        },
        payload_);
  }

 private:
  static_assert(sizeof...(Payloads) > 0);
  constexpr const ErrorVariant& variant() const { return Derived::variants[payload_.index()]; }

  std::variant<Payloads...> payload_;
};

}  // namespace ipu_common
