#include "ipu_package/error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "ipu_common/text.hpp"

namespace ipu_package {

using ipu_common::debug_string;

std::string CapnpError::debug_string() const {
  return fmt::format("CapnpError {{ description: {} }}", ipu_common::debug_string(description_));
}

IoError IoError::from_errno(int code) { return IoError(std::strerror(code), code); }

std::string IoError::to_string() const {
  if (os_code_) return fmt::format("{} (os error {})", message_, *os_code_);
  return message_;
}

std::string IoError::debug_string() const {
  if (os_code_)
    return fmt::format("IoError {{ code: {}, message: {} }}", *os_code_, ipu_common::debug_string(message_));
  return fmt::format("IoError {{ message: {} }}", ipu_common::debug_string(message_));
}

std::string Utf8Error::to_string() const {
  if (error_len_)
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", unsigned{*error_len_}, valid_up_to_);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to_);
}

std::string Utf8Error::debug_string() const {
  if (error_len_)
    return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: Some({}) }}", valid_up_to_, unsigned{*error_len_});
  return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: None }}", valid_up_to_);
}

std::string NotInSchema::to_string() const { return fmt::format("{}", value_); }

std::string NotInSchema::debug_string() const { return fmt::format("NotInSchema({})", value_); }

std::string_view PackageError::kind_name() const {
  switch (kind()) {
    case Kind::Capnp: return "Capnp";
    case Kind::Io: return "Io";
    case Kind::Utf8: return "Utf8";
    case Kind::SchemaEnum: return "SchemaEnum";
    case Kind::Invalid: return "Invalid";
  }
  return "Invalid";
}

const ErrorCause* PackageError::cause() const {
  return std::visit(
      [](const auto& payload) -> const ErrorCause* {
        if constexpr (std::is_base_of_v<ErrorCause, std::remove_cvref_t<decltype(payload)>>)
          return &payload;
        else
          return nullptr;
      },
      payload_);
}

std::string PackageError::to_string() const {
  switch (kind()) {
    case Kind::Capnp: return "Cap'n Proto error: " + capnp_error()->to_string();
    case Kind::Io: return "I/O error: " + io_error()->to_string();
    case Kind::Utf8: return "invalid UTF-8 text: " + utf8_error()->to_string();
    case Kind::SchemaEnum: return "unknown schema enum value: " + schema_enum_error()->to_string();
    case Kind::Invalid: return "invalid package: " + *invalid_message();
  }
  return {};
}

std::string PackageError::debug_string() const {
  std::string payload;
  if (const auto* message = invalid_message())
    payload = ipu_common::debug_string(*message);
  else
    payload = cause()->debug_string();
  return fmt::format("{}({})", kind_name(), payload);
}

}  // namespace ipu_package
