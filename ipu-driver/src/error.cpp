/*
 * Reads a DriverError's payload by kind. The operation and OS error exist only for Io errors, and
 * the text only for Invalid or Timeout. cause prefers the OS error over a package ErrorCause. Each
 * accessor returns null when its payload is absent, and io_error builds an Io error from errno.
 */
#include "ipu_driver/error.hpp"

namespace ipu_driver {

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
  return DriverError::io(std::string(operation), OsError::last());
}

}  // namespace ipu_driver
