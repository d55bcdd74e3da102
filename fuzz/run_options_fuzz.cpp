// The device run's options from the environment: IPU_HOST_WRITE_JITTER_MAX_US and
// IPU_HOST_WRITE_JITTER_SEED. Input: a byte whose bits 0 and 1 say whether each variable is set, then
// the maximum's bytes, a zero byte, and the seed's bytes (a variable's value ends at its first zero
// byte, as in the environment).
//
// The oracle reads the text its own way: it finds the first character that is not a digit of the base
// and the first prefix whose value no longer fits, and whichever comes first decides.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "ipu_common/text.hpp"
#include "ipu_runtime/host_run.hpp"

namespace {

using hestrel_fuzz::require;

struct Expected {
  std::optional<uint64_t> value;
  std::string message;  // when there is no value
};

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

Expected oracle(std::string_view name, const std::string& text) {
  if (!ipu_common::valid_utf8(text)) return {std::nullopt, std::string(name) + " is not valid UTF-8"};
  const auto refuse = [&](const char* why) {
    return Expected{std::nullopt,
                    "invalid " + std::string(name) + " value " + ipu_common::debug_string(text) + ": " + why};
  };
  std::string_view rest = text;
  int base = 10;
  if (rest.substr(0, 2) == "0x") {
    rest.remove_prefix(2);
    base = 16;
  }
  if (rest.empty()) return refuse("cannot parse integer from empty string");
  if (rest[0] == '+') rest.remove_prefix(1);
  if (rest.empty()) return refuse("invalid digit found in string");
  std::size_t invalid = rest.size();
  for (std::size_t k = 0; k < rest.size(); ++k)
    if (digit_value(rest[k]) >= base) {
      invalid = k;
      break;
    }
  std::size_t too_large = rest.size();
  unsigned __int128 value = 0;
  for (std::size_t k = 0; k < invalid; ++k) {
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit_value(rest[k]));
    if (value > UINT64_MAX) {
      too_large = k;
      break;
    }
  }
  if (invalid < rest.size() && invalid <= too_large) return refuse("invalid digit found in string");
  if (too_large < rest.size()) return refuse("number too large to fit in target type");
  return {static_cast<uint64_t>(value), ""};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = rest.find('\0');
  const std::string max_text = rest.substr(0, split);
  std::string seed_text = split == std::string::npos ? std::string() : rest.substr(split + 1);
  seed_text = seed_text.substr(0, seed_text.find('\0'));
  const std::optional<std::string> max = data[0] & 1 ? std::optional(max_text) : std::nullopt;
  const std::optional<std::string> seed = data[0] & 2 ? std::optional(seed_text) : std::nullopt;

  // The plain function agrees with the oracle on every text.
  for (const std::string& text : {max_text, seed_text}) {
    const auto parsed = ipu_runtime::parse_environment_number(ipu_runtime::jitter_max_variable, text);
    const Expected expected = oracle(ipu_runtime::jitter_max_variable, text);
    if (expected.value)
      require(parsed && *parsed == *expected.value, "number misread", text);
    else
      require(!parsed && parsed.error().to_string() == expected.message, "number refusal", text);
  }

  hestrel_fuzz::set_variable(ipu_runtime::jitter_max_variable, max);
  hestrel_fuzz::set_variable(ipu_runtime::jitter_seed_variable, seed);
  const auto options = ipu_runtime::HostRunOptions::from_environment();
  if (!max) {
    // The seed is not read without a maximum, however malformed.
    require(options && !options->write_jitter, "jitter without a maximum");
    return 0;
  }
  const Expected max_expected = oracle(ipu_runtime::jitter_max_variable, *max);
  if (!max_expected.value) {
    require(!options && options.error().to_string() == max_expected.message, "maximum refusal", *max);
    return 0;
  }
  const Expected seed_expected =
      seed ? oracle(ipu_runtime::jitter_seed_variable, *seed) : Expected{std::nullopt, ""};
  if (seed && !seed_expected.value) {
    require(!options && options.error().to_string() == seed_expected.message, "seed refusal", *seed);
    return 0;
  }
  require(options && options->write_jitter, "no jitter with a maximum");
  require(options->write_jitter->max_delay.count() == *max_expected.value, "maximum misread", *max);
  if (seed) require(options->write_jitter->seed == *seed_expected.value, "seed misread", *seed);
  return 0;
}
