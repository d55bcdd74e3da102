#pragma once
// What the fuzz targets share: a broken invariant prints what broke and aborts, which libFuzzer
// reports as a crash and saves the input for.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ipu_common/fatal.hpp"

namespace hestrel_fuzz {

[[noreturn]] inline void broken(const char* what, const std::string& detail = {}) {
  ipu_common::fatal("invariant broken", detail.empty() ? std::string(what) : std::string(what) + ": " + detail);
}

inline void require(bool holds, const char* what, const std::string& detail = {}) {
  if (!holds) broken(what, detail);
}

// A refusal must say why.
template <class Error>
void require_text(const Error& error) {
  require(!error.to_string().empty(), "refusal without a text");
  require(!error.debug_string().empty(), "refusal without a debug form");
}

// Sets the environment variable, or unsets it when there is no value. Not through setenv: the C library
// keeps every value setenv was ever given, so a target that sets a variable for every input grows
// until libFuzzer stops it for its memory. The "name=value" strings here are ours and are freed once
// the environment no longer holds them.
inline void set_variable(const char* name, const std::optional<std::string>& value) {
  static std::map<std::string, std::unique_ptr<std::string>> entries;
  std::unique_ptr<std::string>& entry = entries[name];
  if (!value) {
    unsetenv(name);
    entry.reset();
    return;
  }
  auto next = std::make_unique<std::string>(std::string(name) + "=" + *value);
  putenv(next->data());
  entry = std::move(next);
}

}  // namespace hestrel_fuzz
