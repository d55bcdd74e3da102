#pragma once
// Text forms shared by every component: "0x" hex of addresses, the debug form of texts, lists and maps
// (what errors print when the program stops, and what list/map log fields hold), and float text.

#include <cstdint>
#include <iterator>
#include <string>
#include <type_traits>
#include <string_view>

#include <fmt/format.h>

namespace ipu_common {

// Lower-case hexadecimal after "0x", no padding: hex(0x4C000) == "0x4c000", hex(0) == "0x0".
std::string hex(uint64_t value);

// Whether the bytes are well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool valid_utf8(std::string_view text);

// A text in double quotes with \" \\ \n \r \t \0 escaped, every other non-printable character
// (controls, format characters, separators, spaces but U+0020, private use) as \u{hex} of its code
// point, and each byte that is not part of well-formed UTF-8 as \x and two hex digits. Printable
// text, non-ASCII letters included, stays as it is.
std::string debug_string(std::string_view text);

// Shortest round-trip text of a float: magnitudes in [1e-4, 1e16) and zero in positional form with at
// least one digit after the point ("1.0", "0.0002", "-0.0"), others in exponent form ("2e-5", "1e16",
// "1.5e-7"); "NaN", "inf", "-inf". The float overload is shortest for single precision.
std::string float_text(double value);
std::string float_text(float value);

// Debug form of a list: "[a, b]" with each element written by `element(out, item)`; numbers in decimal.
template <class Range, class Fn>
std::string debug_list(const Range& items, Fn&& element) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    element(out, item);
  }
  out += ']';
  return out;
}

// Debug form of a list of integers ("[1, 2]"). Widens to 64 bits so that bytes print as numbers.
template <class Range>
std::string debug_list(const Range& items) {
  return debug_list(items, [](std::string& out, const auto& v) {
    if constexpr (std::is_signed_v<std::remove_cvref_t<decltype(v)>>)
      fmt::format_to(std::back_inserter(out), "{}", static_cast<int64_t>(v));
    else
      fmt::format_to(std::back_inserter(out), "{}", static_cast<uint64_t>(v));
  });
}

// Debug form of a map: "{k: v, k: v}", each entry written by `entry(out, key, value)`.
template <class Map, class Fn>
std::string debug_map(const Map& map, Fn&& entry) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    entry(out, key, value);
  }
  out += '}';
  return out;
}

}  // namespace ipu_common
