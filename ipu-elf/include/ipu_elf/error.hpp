#pragma once
// The failure type of the kernel toolchain, the object reader and the tile image linker.

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

namespace ipu_elf {

// A failure of the platform: a file or directory operation, or starting or waiting for a process.
struct IoError {
  std::string context;  // what was attempted, e.g. "start /sdk/bin/popc"
  int code = 0;         // errno value

  static IoError from_errno(std::string context, int code) { return IoError{std::move(context), code}; }

  // "{context}: {strerror} (os error {code})".
  std::string to_string() const;
  // IoError { context: "...", code: 2 }
  std::string debug_string() const;
  friend bool operator==(const IoError&, const IoError&) = default;
};

// The object reader's refusal of a file or of one of its parts.
struct ObjectError {
  std::string message;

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

class ElfError {
 public:
  enum class Kind : uint8_t { Io, Object, Json, Tool, Link };

  // Implicit: a reader or I/O failure passed on by an operation of this component becomes its variant.
  ElfError(IoError cause) : payload_(std::move(cause)) {}          // NOLINT(google-explicit-constructor)
  ElfError(ObjectError cause) : payload_(std::move(cause)) {}      // NOLINT(google-explicit-constructor)
  ElfError(JsonError cause) : payload_(std::move(cause)) {}        // NOLINT(google-explicit-constructor)

  static ElfError io(IoError cause) { return ElfError(std::move(cause)); }
  static ElfError object(ObjectError cause) { return ElfError(std::move(cause)); }
  static ElfError json(JsonError cause) { return ElfError(std::move(cause)); }
  static ElfError tool(std::string text) { return ElfError(Kind::Tool, std::move(text)); }
  static ElfError link(std::string text) { return ElfError(Kind::Link, std::move(text)); }

  Kind kind() const;

  // "I/O error: {}", "object error: {}", "JSON error: {}", "tool failed: {}", "link error: {}".
  std::string to_string() const;
  // Variant name and the payload's debug form in parentheses: Tool("popc exited with exit status: 1").
  std::string debug_string() const;

  // The wrapped cause of the wrapping variants; null for the others.
  const IoError* io_cause() const { return std::get_if<IoError>(&payload_); }
  const ObjectError* object_cause() const { return std::get_if<ObjectError>(&payload_); }
  const JsonError* json_cause() const { return std::get_if<JsonError>(&payload_); }
  // The text of `Tool` and `Link`; empty for the others.
  const std::string& text() const;

  friend bool operator==(const ElfError&, const ElfError&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ElfError& error) { return out << error.to_string(); }

 private:
  struct Text {
    Kind kind;
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  ElfError(Kind kind, std::string text) : payload_(Text{kind, std::move(text)}) {}

  std::variant<IoError, ObjectError, JsonError, Text> payload_;
};

}  // namespace ipu_elf
