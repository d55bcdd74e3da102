#pragma once
// What the fuzz targets share: a broken invariant prints what broke and aborts, which libFuzzer
// reports as a crash and saves the input for.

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

}  // namespace hestrel_fuzz
