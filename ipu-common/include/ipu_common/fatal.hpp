#pragma once
// The one way to stop on an invariant violation: a condition the code around it rules out, so that
// going on would only spread the damage. Failures that input can cause are errors, never this.

#include <string_view>

namespace ipu_common {

// Writes "internal error: {where}: {what}" and a newline to stderr, then aborts. `where` names the
// operation or the check that failed, `what` what broke.
[[noreturn]] void fatal(std::string_view where, std::string_view what);

}  // namespace ipu_common
