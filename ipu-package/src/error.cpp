/*
 * Renders the package's error types as text. debug_string gives the type name with its fields,
 * to_string gives a plain message, and text fields pass through ipu_common::debug_string.
 */
#include "ipu_package/error.hpp"

#include <fmt/format.h>

#include "ipu_common/text.hpp"

namespace ipu_package {

using ipu_common::debug_string;

std::string CapnpError::debug_string() const {
  return fmt::format("CapnpError {{ description: {} }}", ipu_common::debug_string(description_));
}

std::string IoError::debug_string() const {
  // The OS error code is shown only when the error carries one.
  if (os_)
    return fmt::format("IoError {{ code: {}, message: {} }}", os_->code(), ipu_common::debug_string(message_));
  return fmt::format("IoError {{ message: {} }}", ipu_common::debug_string(message_));
}

std::string Utf8Error::to_string() const {
  // A known error length means a bad sequence of that many bytes at valid_up_to_; none means the
  // input ended inside a sequence.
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

}  // namespace ipu_package
