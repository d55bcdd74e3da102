#include "ipu_driver/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "ipu_common/text.hpp"

namespace ipu_driver {

std::string OsError::description() const { return std::system_category().message(code_); }

std::string OsError::to_string() const { return fmt::format("{} (os error {})", description(), code_); }

std::string OsError::debug_string() const {
  return fmt::format("Os {{ code: {}, message: {} }}", code_, ipu_common::debug_string(description()));
}

std::string IoFailure::debug_record() const {
  return fmt::format("operation: {}, source: {}", ipu_common::debug_string(operation), source.debug_string());
}

const std::string* DriverError::operation() const {
  const IoFailure* io = payload_if<Kind::Io>();
  return io ? &io->operation : nullptr;
}

const OsError* DriverError::os_error() const {
  const IoFailure* io = payload_if<Kind::Io>();
  return io ? &io->source : nullptr;
}

const std::string* DriverError::text() const {
  if (const auto* text = payload_if<Kind::Invalid>()) return text;
  return payload_if<Kind::Timeout>();
}

const ipu_package::ErrorCause* DriverError::cause() const {
  if (const OsError* os = os_error()) return os;
  return payload_as<ipu_package::ErrorCause>();
}

DriverError io_error(std::string_view operation) {
  int code = errno;
  return DriverError::io(std::string(operation), OsError(code));
}

}  // namespace ipu_driver
