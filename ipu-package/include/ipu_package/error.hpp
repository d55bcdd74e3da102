#pragma once
// PackageError: the one failure type of the package model, its validation and the three file writers.
// A variant that wraps a lower-level failure exposes it as its cause.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ipu_common/error.hpp"
#include "ipu_common/os_error.hpp"

namespace ipu_package {

// A lower-level failure seen through its display and debug forms; what `PackageError::cause` returns.
using ErrorCause = ipu_common::ErrorCause;

// A failure of the Cap'n Proto message builder or of writing its stream.
class CapnpError final : public ErrorCause {
 public:
  explicit CapnpError(std::string description) : description_(std::move(description)) {}
  const std::string& description() const { return description_; }
  std::string to_string() const override { return description_; }
  // CapnpError { description: "..." }
  std::string debug_string() const override;
  friend bool operator==(const CapnpError& a, const CapnpError& b) { return a.description_ == b.description_; }

 private:
  std::string description_;
};

// An I/O failure: the operating system's error, or a text alone (a library that failed without one).
class IoError final : public ErrorCause {
 public:
  explicit IoError(std::string message) : message_(std::move(message)) {}
  IoError(ipu_common::OsError os) : message_(os.description()), os_(os) {}  // NOLINT(implicit)
  static IoError from_errno(int code) { return IoError(ipu_common::OsError(code)); }

  // The text, or the error number's description.
  const std::string& message() const { return message_; }
  std::optional<int> os_code() const { return os_ ? std::optional(os_->code()) : std::nullopt; }
  // "No space left on device (os error 28)", or the message alone when there is no error number.
  std::string to_string() const override { return os_ ? os_->to_string() : message_; }
  // IoError { code: 28, message: "No space left on device" } (no code field without a number).
  std::string debug_string() const override;
  friend bool operator==(const IoError& a, const IoError& b) { return a.message_ == b.message_ && a.os_ == b.os_; }

 private:
  std::string message_;
  std::optional<ipu_common::OsError> os_;
};

// Text that is not valid UTF-8: how many leading bytes were valid and, unless the text ended inside
// a sequence, the length of the invalid sequence.
class Utf8Error final : public ErrorCause {
 public:
  Utf8Error(uint64_t valid_up_to, std::optional<uint8_t> error_len)
      : valid_up_to_(valid_up_to), error_len_(error_len) {}
  uint64_t valid_up_to() const { return valid_up_to_; }
  std::optional<uint8_t> error_len() const { return error_len_; }
  // "invalid utf-8 sequence of 1 bytes from index 3" or "incomplete utf-8 byte sequence from index 3".
  std::string to_string() const override;
  // Utf8Error { valid_up_to: 3, error_len: Some(1) } or ... error_len: None }
  std::string debug_string() const override;
  friend bool operator==(const Utf8Error& a, const Utf8Error& b) {
    return a.valid_up_to_ == b.valid_up_to_ && a.error_len_ == b.error_len_;
  }

 private:
  uint64_t valid_up_to_;
  std::optional<uint8_t> error_len_;
};

// An enumerant number that the schema does not define.
class NotInSchema final : public ErrorCause {
 public:
  explicit NotInSchema(uint16_t value) : value_(value) {}
  uint16_t value() const { return value_; }
  std::string to_string() const override;     // the number in decimal
  std::string debug_string() const override;  // NotInSchema(7)
  friend bool operator==(const NotInSchema& a, const NotInSchema& b) { return a.value_ == b.value_; }

 private:
  uint16_t value_;
};

enum class PackageErrorKind : uint8_t { Capnp, Io, Utf8, SchemaEnum, Invalid };

class PackageError final : public ipu_common::Error<PackageError, PackageErrorKind,
                                                    CapnpError,    // Capnp: the cause
                                                    IoError,       // Io: the cause
                                                    Utf8Error,     // Utf8: the cause
                                                    NotInSchema,   // SchemaEnum: the cause
                                                    std::string>,  // Invalid: text
                           public ErrorCause {
 public:
  using Kind = PackageErrorKind;
  static constexpr ipu_common::ErrorVariant variants[] = {
      {"Capnp", "Cap'n Proto error: {}"}, {"Io", "I/O error: {}"},
      {"Utf8", "invalid UTF-8 text: {}"}, {"SchemaEnum", "unknown schema enum value: {}"},
      {"Invalid", "invalid package: {}"},
  };

  // Conversions: a writer failure becomes Capnp, an I/O failure becomes Io (so IPU_TRY wraps them).
  PackageError(CapnpError error) : Error(at<Kind::Capnp>, std::move(error)) {}        // NOLINT(implicit)
  PackageError(IoError error) : Error(at<Kind::Io>, std::move(error)) {}              // NOLINT(implicit)
  PackageError(Utf8Error error) : Error(at<Kind::Utf8>, std::move(error)) {}          // NOLINT(implicit)
  PackageError(NotInSchema error) : Error(at<Kind::SchemaEnum>, std::move(error)) {}  // NOLINT(implicit)

  static PackageError capnp(std::string description) { return CapnpError(std::move(description)); }
  static PackageError schema_enum(uint16_t value) { return NotInSchema(value); }
  static PackageError invalid(std::string message) { return PackageError(at<Kind::Invalid>, std::move(message)); }

  // The payload of the matching variant, or null.
  const CapnpError* capnp_error() const { return payload_if<Kind::Capnp>(); }
  const IoError* io_error() const { return payload_if<Kind::Io>(); }
  const Utf8Error* utf8_error() const { return payload_if<Kind::Utf8>(); }
  const NotInSchema* schema_enum_error() const { return payload_if<Kind::SchemaEnum>(); }
  // The message of an Invalid error ("application has no tiles"), or null.
  const std::string* invalid_message() const { return payload_if<Kind::Invalid>(); }

  // The wrapped failure: the payload of Capnp, Io, Utf8 and SchemaEnum; nothing for Invalid.
  const ErrorCause* cause() const { return payload_as<ErrorCause>(); }

  std::string to_string() const override { return Error::to_string(); }
  std::string debug_string() const override { return Error::debug_string(); }

 private:
  using Error::Error;
};

}  // namespace ipu_package
