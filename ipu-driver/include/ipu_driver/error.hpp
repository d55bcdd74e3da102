#pragma once
// DriverError: the one failure type of every driver operation. `Io` carries the operating-system
// error of a failed system call, `Package` and `Elf` wrap the package model's and the ELF object
// reader's errors (the loader passes them on); `Invalid` and `Timeout` carry a text.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ipu_common/error.hpp"
#include "ipu_common/os_error.hpp"
#include "ipu_elf/error.hpp"
#include "ipu_package/error.hpp"

namespace ipu_driver {

// The operating system's cause and the failed operation that carries it, under the names the driver's
// API uses.
using ipu_common::IoFailure;
using ipu_common::OsError;

// The ELF object reader's error seen through the common cause interface, so that `Elf` exposes its
// cause like the other wrapping variants.
class ElfCause final : public ipu_package::ErrorCause {
 public:
  explicit ElfCause(ipu_elf::ObjectError error) : error_(std::move(error)) {}
  const ipu_elf::ObjectError& error() const { return error_; }
  std::string to_string() const override { return error_.to_string(); }
  std::string debug_string() const override { return error_.debug_string(); }
  friend bool operator==(const ElfCause& a, const ElfCause& b) { return a.error_ == b.error_; }

 private:
  ipu_elf::ObjectError error_;
};

enum class DriverErrorKind : uint8_t { Io, Invalid, Timeout, Package, Elf };

class DriverError final : public ipu_common::Error<DriverError, DriverErrorKind,
                                                   IoFailure,                  // Io: a record; the cause is its source
                                                   std::string,                // Invalid: text
                                                   std::string,                // Timeout: text
                                                   ipu_package::PackageError,  // Package: the cause
                                                   ElfCause>,                  // Elf: the cause
                          public ipu_package::ErrorCause {
 public:
  using Kind = DriverErrorKind;
  static constexpr ipu_common::ErrorVariant variants[] = {
      {"Io", "{}"},
      {"Invalid", "invalid device data: {}"},
      {"Timeout", "device timeout: {}"},
      {"Package", "package error: {}"},
      {"Elf", "ELF error: {}"},
  };

  // A failed system operation: "open IPU device" and the OS error.
  static DriverError io(std::string operation, OsError source) {
    return DriverError(at<Kind::Io>, IoFailure{std::move(operation), source});
  }
  static DriverError invalid(std::string text) { return DriverError(at<Kind::Invalid>, std::move(text)); }
  static DriverError timeout(std::string text) { return DriverError(at<Kind::Timeout>, std::move(text)); }

  // Wrapping conversions, so that IPU_TRY passes these errors on as Package and Elf.
  DriverError(ipu_package::PackageError error) : Error(at<Kind::Package>, std::move(error)) {}   // NOLINT(implicit)
  DriverError(ipu_elf::ObjectError error) : Error(at<Kind::Elf>, ElfCause(std::move(error))) {}  // NOLINT(implicit)

  // Payloads of the matching variant, or null.
  const std::string* operation() const;  // Io
  const OsError* os_error() const;       // Io
  const std::string* text() const;       // Invalid and Timeout
  const ipu_package::PackageError* package_error() const { return payload_if<Kind::Package>(); }
  const ipu_elf::ObjectError* elf_error() const {
    const ElfCause* elf = payload_if<Kind::Elf>();
    return elf ? &elf->error() : nullptr;
  }

  // The wrapped failure: the OS error of Io, the package error of Package, the reader error of Elf;
  // null for Invalid and Timeout.
  const ipu_package::ErrorCause* cause() const;
  // Whether the variant wraps a lower failure at all (Io, Package, Elf).
  bool has_cause() const { return cause() != nullptr; }

  std::string to_string() const override { return Error::to_string(); }
  std::string debug_string() const override { return Error::debug_string(); }

 private:
  using Error::Error;
};

// `DriverError::Io` for `operation` with the calling thread's last OS error (errno), read now.
DriverError io_error(std::string_view operation);

}  // namespace ipu_driver
