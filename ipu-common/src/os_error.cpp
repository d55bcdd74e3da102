/*
 * Turns an operating system error number into text, taken from the system error category's
 * message, in a plain form and a debug form.
 */
#include "ipu_common/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace ipu_common {

// Reads errno at the moment of the call, so it must run right after the failing call, before
// anything else can change errno.
OsError OsError::last() { return OsError(errno); }

std::string OsError::description() const { return std::system_category().message(code_); }

std::string OsError::to_string() const { return fmt::format("{} (os error {})", description(), code_); }

std::string OsError::debug_string() const {
  return fmt::format("Os {{ code: {}, message: {} }}", code_, ipu_common::debug_string(description()));
}

std::string IoFailure::debug_record() const {
  return fmt::format("operation: {}, source: {}", ipu_common::debug_string(operation), source.debug_string());
}

}  // namespace ipu_common
