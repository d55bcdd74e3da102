// The program's number rule for its environment: the shape's unsigned 16-bit numbers, the row block and
// the profile clock rate. Input: one byte that picks the variable, then the variable's bytes.
//
// The oracle reads the text its own way: it finds the first character that is not a digit and the
// first prefix whose value no longer fits, and whichever comes first decides.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "check.hpp"
#include "hestrel/environment.hpp"
#include "hestrel/settings.hpp"

namespace {

using hestrel_fuzz::require;
namespace hestrel = ipu_runtime::hestrel;

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = [&](std::size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t lead = byte(i);
    std::size_t length = 0;
    uint32_t point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      point = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      point = point << 6 | (byte(i + k) & 0x3F);
    }
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

struct Expected {
  std::optional<unsigned __int128> value;
  std::string why;  // when there is no value
};

Expected oracle(std::string text, unsigned __int128 max) {
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  if (text.empty()) return {std::nullopt, "cannot parse integer from empty string"};
  std::size_t invalid = text.size();
  for (std::size_t k = 0; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') {
      invalid = k;
      break;
    }
  std::size_t too_large = text.size();
  unsigned __int128 value = 0;
  for (std::size_t k = 0; k < invalid; ++k) {
    value = value * 10 + static_cast<unsigned>(text[k] - '0');
    if (value > max) {
      too_large = k;
      break;
    }
  }
  if (invalid < text.size() && invalid <= too_large) return {std::nullopt, "invalid digit found in string"};
  if (too_large < text.size()) return {std::nullopt, "number too large to fit in target type"};
  return {value, ""};
}

const char* const variables[] = {"IPU_MLP_BATCH", "IPU_MLP_WIDTH", "IPU_MLP_LAYERS", "IPU_MLP_ROW_BLOCK",
                                 "IPU_CLOCK_HZ"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string name = variables[data[0] % std::size(variables)];
  const std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
  const hestrel::Environment env([&](const std::string& asked) -> std::optional<std::string> {
    if (asked == name) return value;
    return std::nullopt;
  });
  const bool text = utf8(value);
  require(env.text(name).has_value() == text, "UTF-8 judged wrongly", value);

  if (name == "IPU_CLOCK_HZ") {
    const auto clock = hestrel::read_clock_hz(env);
    const Expected expected = oracle(value, UINT64_MAX);
    if (!text) {
      require(clock && *clock == hestrel::default_clock_hz, "a clock rate that is not UTF-8 is not the default");
    } else if (!expected.value) {
      require(!clock && clock.error().to_string() == "IPU_CLOCK_HZ must be an integer: " + expected.why,
              "clock rate refusal", value);
    } else if (*expected.value == 0) {
      require(!clock, "a zero clock rate is accepted");
    } else {
      require(clock && *clock == static_cast<uint64_t>(*expected.value), "clock rate misread", value);
    }
    return 0;
  }

  const Expected expected = oracle(value, UINT16_MAX);
  if (name == "IPU_MLP_ROW_BLOCK") {
    // A valid row block is used unchanged; the shape around it is the default one.
    const auto shape = hestrel::read_shape(env);
    if (text && !expected.value) {
      require(!shape && shape.error().to_string() == "IPU_MLP_ROW_BLOCK must be a u16: " + expected.why,
              "row block refusal", value);
    } else if (text) {
      require(shape && shape->row_block_dimension == static_cast<uint16_t>(*expected.value), "row block misread",
              value);
    }
    return 0;
  }

  const auto number = env.env_u16(name, 7);
  if (!text)
    require(number && *number == 7, "a value that is not UTF-8 is not the default", value);
  else if (!expected.value)
    require(!number && number.error().to_string() == name + " must be a u16", "u16 refusal", value);
  else
    require(number && *number == static_cast<uint16_t>(*expected.value), "u16 misread", value);
  return 0;
}
