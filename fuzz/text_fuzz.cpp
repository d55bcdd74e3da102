// The text forms that meet untrusted text (names read from objects, environment values): the UTF-8
// check against the table of well-formed byte sequences, and the debug form of a text, which must
// read back as the same text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "ipu_common/text.hpp"

namespace {

using hestrel_fuzz::require;

// Well-formed UTF-8 as the Unicode standard tabulates it: per lead byte, the range of the second
// byte; later bytes are 0x80 to 0xBF.
bool well_formed(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;
    if (b <= 0x7F) length = 1;
    else if (b >= 0xC2 && b <= 0xDF) length = 2;
    else if (b == 0xE0) { length = 3; low = 0xA0; }
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) length = 3;
    else if (b == 0xED) { length = 3; high = 0x9F; }
    else if (b == 0xF0) { length = 4; low = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) length = 4;
    else if (b == 0xF4) { length = 4; high = 0x8F; }
    else return false;
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto c = static_cast<uint8_t>(text[i + k]);
      const uint8_t lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
      if (c < lo || c > hi) return false;
    }
    i += length;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The UTF-8 bytes of a code point.
void append_utf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Lower-case hexadecimal digits form[begin, end) as a number; fails on any other character.
uint32_t hex_value(std::string_view form, size_t begin, size_t end) {
  uint32_t value = 0;
  for (size_t k = begin; k < end; ++k) {
    const int d = hex_digit(form[k]);
    require(d >= 0, "escape with a digit that is not lower-case hexadecimal");
    value = value * 16 + static_cast<uint32_t>(d);
  }
  return value;
}

// Reads a debug form back; fails on anything the form does not produce. The form itself is
// well-formed UTF-8 without a raw control character of either range.
void read_back(std::string_view form, std::string_view original) {
  require(form.size() >= 2 && form.front() == '"' && form.back() == '"', "debug form not in double quotes");
  require(well_formed(form), "debug form is not well-formed UTF-8");
  std::string text;
  for (size_t i = 1; i + 1 < form.size(); ++i) {
    const char c = form[i];
    require(c != '"', "unescaped quote in a debug form");
    const auto u = static_cast<uint8_t>(c);
    require(u >= 0x20 && u != 0x7F, "raw control character in a debug form");
    require(!(u == 0xC2 && static_cast<uint8_t>(form[i + 1]) < 0xA0), "raw C1 control in a debug form");
    if (c != '\\') {
      text += c;
      continue;
    }
    require(i + 2 < form.size(), "escape at the end of a debug form");
    const char e = form[++i];
    switch (e) {
      case '"': text += '"'; break;
      case '\\': text += '\\'; break;
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case 't': text += '\t'; break;
      case '0': text += '\0'; break;
      case 'u': {
        require(form.substr(i + 1, 1) == "{", "\\u without a brace");
        const size_t close = form.find('}', i);
        require(close != std::string_view::npos && close + 1 < form.size(), "\\u{ without its end");
        require(close > i + 2 && close <= i + 8, "\\u{} with other than one to six digits");
        const uint32_t code = hex_value(form, i + 2, close);
        require(code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF), "\\u{} of no code point");
        append_utf8(text, code);
        i = close;
        break;
      }
      case 'x':
        require(i + 3 < form.size(), "\\x without its two digits");
        text += static_cast<char>(hex_value(form, i + 1, i + 3));
        i += 2;
        break;
      default: hestrel_fuzz::broken("unknown escape in a debug form");
    }
  }
  require(text == original, "debug form does not read back as its text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  require(ipu_common::valid_utf8(text) == well_formed(text), "UTF-8 check disagrees with the table of well-formed sequences");
  read_back(ipu_common::debug_string(text), text);
  return 0;
}
