#include "ipu_driver/error.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "ipu_common/text.hpp"

namespace ipu_driver {

std::string OsError::description() const { return std::system_category().message(code_); }

std::string OsError::to_string() const { return fmt::format("{} (os error {})", description(), code_); }

std::string OsError::debug_string() const {
  return fmt::format("Os {{ code: {}, message: {} }}", code_, ipu_common::debug_string(description()));
}

std::string_view DriverError::kind_name() const {
  switch (kind()) {
    case Kind::Io: return "Io";
    case Kind::Invalid: return "Invalid";
    case Kind::Timeout: return "Timeout";
    case Kind::Package: return "Package";
    case Kind::Elf: return "Elf";
  }
  return {};
}

const std::string* DriverError::operation() const {
  const Io* io = std::get_if<0>(&payload_);
  return io ? &io->operation : nullptr;
}

const OsError* DriverError::os_error() const {
  const Io* io = std::get_if<0>(&payload_);
  return io ? &io->source : nullptr;
}

const std::string* DriverError::text() const {
  if (const auto* text = std::get_if<1>(&payload_)) return text;
  return std::get_if<2>(&payload_);
}

const ipu_package::ErrorCause* DriverError::cause() const {
  if (const OsError* os = os_error()) return os;
  if (const auto* elf = std::get_if<4>(&payload_)) return elf;
  return package_error();
}

std::string DriverError::to_string() const {
  switch (kind()) {
    case Kind::Io: {
      const Io& io = std::get<0>(payload_);
      return fmt::format("{}: {}", io.operation, io.source.to_string());
    }
    case Kind::Invalid: return "invalid device data: " + std::get<1>(payload_);
    case Kind::Timeout: return "device timeout: " + std::get<2>(payload_);
    case Kind::Package: return "package error: " + std::get<3>(payload_).to_string();
    case Kind::Elf: return "ELF error: " + std::get<4>(payload_).to_string();
  }
  return {};
}

std::string DriverError::debug_string() const {
  switch (kind()) {
    case Kind::Io: {
      const Io& io = std::get<0>(payload_);
      return fmt::format("Io {{ operation: {}, source: {} }}", ipu_common::debug_string(io.operation),
                         io.source.debug_string());
    }
    case Kind::Invalid: return "Invalid(" + ipu_common::debug_string(std::get<1>(payload_)) + ")";
    case Kind::Timeout: return "Timeout(" + ipu_common::debug_string(std::get<2>(payload_)) + ")";
    case Kind::Package: return "Package(" + std::get<3>(payload_).debug_string() + ")";
    case Kind::Elf: return "Elf(" + std::get<4>(payload_).debug_string() + ")";
  }
  return {};
}

DriverError io_error(std::string_view operation) {
  int code = errno;
  return DriverError::io(std::string(operation), OsError(code));
}

}  // namespace ipu_driver
