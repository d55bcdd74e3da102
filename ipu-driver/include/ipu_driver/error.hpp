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

#include "ipu_elf/error.hpp"
#include "ipu_package/error.hpp"

namespace ipu_driver {

// An operating-system error number.
class OsError final : public ipu_package::ErrorCause {
 public:
  explicit OsError(int code) : code_(code) {}
  int code() const { return code_; }
  // The C library's description: "No such file or directory".
  std::string description() const;
  // "No such file or directory (os error 2)".
  std::string to_string() const override;
  // Os { code: 2, message: "No such file or directory" }
  std::string debug_string() const override;
  friend bool operator==(const OsError& a, const OsError& b) { return a.code_ == b.code_; }

 private:
  int code_;
};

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

class DriverError final : public ipu_package::ErrorCause {
 public:
  enum class Kind : uint8_t { Io, Invalid, Timeout, Package, Elf };

  // A failed system operation: "open IPU device" and the OS error.
  static DriverError io(std::string operation, OsError source) {
    return DriverError(Io{std::move(operation), source});
  }
  // "invalid device data: " followed by the text.
  static DriverError invalid(std::string text) { return DriverError(std::in_place_index<1>, std::move(text)); }
  // "device timeout: " followed by the text.
  static DriverError timeout(std::string text) { return DriverError(std::in_place_index<2>, std::move(text)); }

  // Wrapping conversions, so that IPU_TRY passes these errors on as Package and Elf.
  DriverError(ipu_package::PackageError error) : payload_(std::move(error)) {}  // NOLINT(implicit)
  DriverError(ipu_elf::ObjectError error) : payload_(ElfCause(std::move(error))) {}  // NOLINT(implicit)

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  // "Io", "Invalid", "Timeout", "Package", "Elf".
  std::string_view kind_name() const;

  // Payloads of the matching variant, or null.
  const std::string* operation() const;  // Io
  const OsError* os_error() const;       // Io
  const std::string* text() const;       // Invalid and Timeout
  const ipu_package::PackageError* package_error() const { return std::get_if<3>(&payload_); }
  const ipu_elf::ObjectError* elf_error() const {
    const ElfCause* elf = std::get_if<4>(&payload_);
    return elf ? &elf->error() : nullptr;
  }

  // The wrapped failure: the OS error of Io, the package error of Package, the reader error of Elf;
  // null for Invalid and Timeout.
  const ipu_package::ErrorCause* cause() const;
  // Whether the variant wraps a lower failure at all (Io, Package, Elf).
  bool has_cause() const { return kind() == Kind::Io || kind() == Kind::Package || kind() == Kind::Elf; }

  // "open IPU device: No such file or directory (os error 2)", "invalid device data: ...",
  // "device timeout: ...", "package error: ...", "ELF error: ...".
  std::string to_string() const override;
  // Io { operation: "open IPU device", source: Os { code: 2, message: "..." } }, Invalid("..."),
  // Timeout("..."), Package(<package error>), Elf(<reader error>).
  std::string debug_string() const override;

  friend bool operator==(const DriverError& a, const DriverError& b) { return a.payload_ == b.payload_; }
  friend std::ostream& operator<<(std::ostream& out, const DriverError& error) { return out << error.to_string(); }

 private:
  struct Io {
    std::string operation;
    OsError source;
    friend bool operator==(const Io&, const Io&) = default;
  };
  explicit DriverError(Io io) : payload_(std::move(io)) {}
  template <std::size_t I>
  DriverError(std::in_place_index_t<I> index, std::string text) : payload_(index, std::move(text)) {}

  // Alternatives in Kind order.
  std::variant<Io, std::string, std::string, ipu_package::PackageError, ElfCause> payload_;
};

// `DriverError::Io` for `operation` with the calling thread's last OS error (errno), read now.
DriverError io_error(std::string_view operation);

}  // namespace ipu_driver
