/*
 * Builds the shared text forms. hex comes from fmt's alternate hex. UTF-8 checking and debug
 * quoting both rest on one decoder that reads one sequence at a time. debug_string escapes each
 * code point it cannot pass raw, using a sorted table of non-printable ranges, and shows each bad
 * byte by value. Float text is rebuilt from the shortest scientific form that std::to_chars gives.
 */
#include "ipu_common/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <optional>
#include <utility>

namespace ipu_common {

// "{:#x}" gives lower-case digits after "0x" with no padding, so zero prints as "0x0".
std::string hex(uint64_t value) { return fmt::format("{:#x}", value); }

namespace {

struct CodePoint {
  char32_t value;
  std::size_t length;  // in bytes
};

// The well-formed UTF-8 sequence at text[i], or nothing: no overlong forms, surrogates or values past
// U+10FFFF.
std::optional<CodePoint> decode_utf8(std::string_view text, std::size_t i) {
  // The caller must keep i below text.size(); an ASCII byte is a whole one-byte sequence.
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return CodePoint{lead, 1};
  std::size_t extra = 0;
  char32_t code = 0;
  // 110xxxxx leads two bytes, 1110xxxx three and 11110xxx four; continuation bytes and F8 to FF
  // fail. For "\xC3\xA9", the lead gives 3, then 3 << 6 | 0x29 = 0xE9.
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    code = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // At least extra bytes must follow i: "a\xC3" at i = 1 has none left, so it fails.
  if (text.size() - i <= extra) return std::nullopt;
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code = code << 6 | (next & 0x3F);
  }
  // Each length has a smallest code point; a value below it is overlong, as "\xC0\xAF" decodes to
  // 0x2F, which is below 0x80.
  constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
  if (code < smallest[extra] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return std::nullopt;
  return CodePoint{code, extra + 1};
}

// Code points that must not reach a terminal or log line raw: the C0 and C1 controls, the format
// characters (Unicode 15), the line and paragraph separators, every space but U+0020, and private use.
constexpr std::pair<char32_t, char32_t> non_printable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
};

// Printable ASCII skips the search. lower_bound finds the first range ending at or above the code,
// so the table must stay sorted and disjoint. For 0x2010 that range is {0x2028, 0x202F}, and
// 0x2010 lies below its start, so it is printable.
bool printable(char32_t code) {
  if (code >= 0x20 && code < 0x7F) return true;
  const auto* range = std::lower_bound(std::begin(non_printable), std::end(non_printable), code,
                                       [](const auto& r, char32_t c) { return r.second < c; });
  return range == std::end(non_printable) || code < range->first;
}

}  // namespace

// Empty text is valid; the walk stops at the first bad sequence.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto code = decode_utf8(text, i);
    if (!code) return false;
    i += code->length;
  }
  return true;
}

std::string debug_string(std::string_view text) {
  std::string out;
  // Reserves for the common case: no escapes, plus the two quotes.
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto code = decode_utf8(text, i);
    // Only one byte is consumed, so the next byte is decoded afresh: "\xC0\xAF" shows as \xc0\xaf.
    if (!code) {
      // A byte of no well-formed sequence is no character at all; it is shown, not passed on.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (code->value) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // Printable code points are copied as their original bytes; "{{" and "}}" in the other
        // branch emit literal braces around the hex.
        if (printable(code->value))
          out.append(text.substr(i, code->length));
        else
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(code->value));
    }
    i += code->length;
  }
  out += '"';
  return out;
}

namespace {

// NaN, infinities and zeros return early. signbit keeps the sign of -0.0, which compares equal to
// 0.
template <class F>
std::string float_text_impl(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits and decimal exponent, from the scientific form "d.ddde+XX".
  char buf[64];
  // With no precision, to_chars gives the shortest digits that round-trip in the argument's own
  // type, so a float gets single-precision digits (0.1f gives "0.1").
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // Splits "3.4359738368e+01" into the digits "34359738368" and the exponent 1.
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // The magnitude is compared as a double, so float and double switch forms at the same bounds.
  double magnitude = std::fabs(static_cast<double>(value));
  if (magnitude >= 1e-4 && magnitude < 1e16) {
    if (exponent >= 0) {
      // The integer part has exponent + 1 digits. For 123456 ("1.23456e+05"), the six digits are
      // padded with no zeros and ".0" is added. For 34.359738368, the point goes after two digits.
      size_t int_digits = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= int_digits) {
        out += digits;
        out.append(int_digits - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_digits);
        out += '.';
        out += digits.substr(int_digits);
      }
    } else {
      // "2e-04" with exponent -4 becomes "0." plus three zeros plus "2", which is "0.0002".
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    }
  } else {
    // to_string drops the '+' and the leading zeros, so "2e-05" becomes "2e-5" and "1.25e+20"
    // becomes "1.25e20".
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exponent);
  }
  return out;
}

}  // namespace

std::string float_text(double value) { return float_text_impl(value); }
std::string float_text(float value) { return float_text_impl(value); }

}  // namespace ipu_common
