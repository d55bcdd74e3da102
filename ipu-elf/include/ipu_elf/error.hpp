#pragma once
// The failure type of the kernel toolchain, the object reader and the tile image linker.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

#include "ipu_common/error.hpp"
#include "ipu_common/os_error.hpp"

namespace ipu_elf {

// A failure of the platform: a file or directory operation, or starting or waiting for a process.
// Its cause is the operating system's error; the record keeps this component's debug spelling.
struct IoError {
  std::string context;  // what was attempted, e.g. "start /sdk/bin/popc"
  int code = 0;         // errno value

  static IoError from_errno(std::string context, int code) { return IoError{std::move(context), code}; }

  ipu_common::OsError cause() const { return ipu_common::OsError(code); }
  // "{context}: {description} (os error {code})".
  std::string to_string() const { return context + ": " + cause().to_string(); }
  // IoError { context: "...", code: 2, message: "No such file or directory" }
  std::string debug_string() const;
  friend bool operator==(const IoError&, const IoError&) = default;
};

// The object reader's refusal of a file or of one of its parts.
struct ObjectError {
  std::string message;
  // Which of the objects linked together was refused, by its place in the link's list, so that a
  // caller can name it; none outside a link. Not part of the texts.
  std::optional<std::size_t> object = {};

  std::string to_string() const { return message; }
  // ObjectError("...")
  std::string debug_string() const;
  friend bool operator==(const ObjectError&, const ObjectError&) = default;
};

// A JSON decoding failure. Part of the error's shape; nothing produces it.
struct JsonError {
  std::string message;

  std::string to_string() const { return message; }
  std::string debug_string() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

enum class ElfErrorKind : uint8_t { Io, Object, Json, Tool, Link };

class ElfError : public ipu_common::Error<ElfError, ElfErrorKind,
                                          IoError,      // Io: the cause
                                          ObjectError,  // Object: the cause
                                          JsonError,    // Json: the cause
                                          std::string,  // Tool: text
                                          std::string>  // Link: text
{
 public:
  using Kind = ElfErrorKind;
  static constexpr ipu_common::ErrorVariant variants[] = {
      {"Io", "I/O error: {}"},     {"Object", "object error: {}"}, {"Json", "JSON error: {}"},
      {"Tool", "tool failed: {}"}, {"Link", "link error: {}"},
  };

  // Implicit: a reader or I/O failure passed on by an operation of this component becomes its variant.
  ElfError(IoError cause) : Error(at<Kind::Io>, std::move(cause)) {}          // NOLINT(google-explicit-constructor)
  ElfError(ObjectError cause) : Error(at<Kind::Object>, std::move(cause)) {}  // NOLINT(google-explicit-constructor)
  ElfError(JsonError cause) : Error(at<Kind::Json>, std::move(cause)) {}      // NOLINT(google-explicit-constructor)

  static ElfError io(IoError cause) { return ElfError(std::move(cause)); }
  static ElfError object(ObjectError cause) { return ElfError(std::move(cause)); }
  static ElfError json(JsonError cause) { return ElfError(std::move(cause)); }
  static ElfError tool(std::string text) { return ElfError(at<Kind::Tool>, std::move(text)); }
  static ElfError link(std::string text) { return ElfError(at<Kind::Link>, std::move(text)); }

  // The wrapped cause of the wrapping variants; null for the others.
  const IoError* io_cause() const { return payload_if<Kind::Io>(); }
  const ObjectError* object_cause() const { return payload_if<Kind::Object>(); }
  const JsonError* json_cause() const { return payload_if<Kind::Json>(); }
  // The text of `Tool` and `Link`; empty for the others.
  const std::string& text() const;

 private:
  using Error::Error;
};

}  // namespace ipu_elf
