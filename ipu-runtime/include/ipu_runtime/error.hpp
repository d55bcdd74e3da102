#pragma once
// The one error of packaging, profiling, host execution and the program: either a fixed message of
// its own, the integer-conversion failure, an operating-system failure of a file step, or a lower
// component's error passed on unchanged (its display and debug texts are the lower error's own).

#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "ipu_common/error.hpp"
#include "ipu_common/expected.hpp"
#include "ipu_common/os_error.hpp"
#include "ipu_compiler/error.hpp"
#include "ipu_driver/error.hpp"
#include "ipu_elf/error.hpp"
#include "ipu_exchange/error.hpp"
#include "ipu_package/error.hpp"

namespace ipu_runtime {

enum class ErrorKind : uint8_t { Message, IntegerConversion, Io, Exchange, Compile, Elf, Package, Driver };

class Error : public ipu_common::Error<Error, ErrorKind,
                                       std::string,                 // Message: a fixed text
                                       ipu_common::NoPayload,       // IntegerConversion
                                       ipu_common::IoFailure,       // Io: operation and OS error
                                       ipu_exchange::ExchangeError, // the lower errors, passed through
                                       ipu_compiler::CompileError,
                                       ipu_elf::ElfError,
                                       ipu_package::PackageError,
                                       ipu_driver::DriverError> {
  using Base = ipu_common::Error<Error, ErrorKind, std::string, ipu_common::NoPayload, ipu_common::IoFailure,
                                 ipu_exchange::ExchangeError, ipu_compiler::CompileError, ipu_elf::ElfError,
                                 ipu_package::PackageError, ipu_driver::DriverError>;

 public:
  using Kind = ErrorKind;
  static constexpr ipu_common::ErrorVariant variants[] = {
      {"Message", "{}"},
      {"IntegerConversion", "out of range integral type conversion attempted"},
      {"Io", "{}"},
      {"Exchange", "{}", true},
      {"Compile", "{}", true},
      {"Elf", "{}", true},
      {"Package", "{}", true},
      {"Driver", "{}", true},
  };

  // A fixed message: lower case unless it begins with a name, no final period.
  static Error message(std::string text) { return Error(at<Kind::Message>, std::move(text)); }
  // "out of range integral type conversion attempted": a value that does not fit its narrower type.
  static Error integer_conversion() { return Error(at<Kind::IntegerConversion>); }
  // A failed file operation: "{operation}: {OS description} (os error {code})".
  static Error io(std::string operation, int os_code) {
    return Error(at<Kind::Io>, ipu_common::IoFailure{std::move(operation), ipu_common::OsError(os_code)});
  }

  // Lower errors pass through unchanged; implicit so that IPU_TRY forwards them.
  Error(ipu_exchange::ExchangeError error) : Base(at<Kind::Exchange>, error) {}                // NOLINT
  Error(ipu_compiler::CompileError error) : Base(at<Kind::Compile>, std::move(error)) {}       // NOLINT
  Error(ipu_elf::ElfError error) : Base(at<Kind::Elf>, std::move(error)) {}                   // NOLINT
  Error(ipu_package::PackageError error) : Base(at<Kind::Package>, std::move(error)) {}       // NOLINT
  Error(ipu_driver::DriverError error) : Base(at<Kind::Driver>, std::move(error)) {}          // NOLINT

  // Payloads of the matching kind, or null.
  const std::string* message_text() const { return payload_if<Kind::Message>(); }
  const ipu_common::OsError* os_error() const {
    const ipu_common::IoFailure* io = payload_if<Kind::Io>();
    return io ? &io->source : nullptr;
  }
  const ipu_exchange::ExchangeError* exchange_error() const { return payload_if<Kind::Exchange>(); }
  const ipu_compiler::CompileError* compile_error() const { return payload_if<Kind::Compile>(); }
  const ipu_elf::ElfError* elf_error() const { return payload_if<Kind::Elf>(); }
  const ipu_package::PackageError* package_error() const { return payload_if<Kind::Package>(); }
  const ipu_driver::DriverError* driver_error() const { return payload_if<Kind::Driver>(); }

  // to_string(): the message, the conversion text, the I/O text, or the lower error's display text.
  // debug_string(): Message("..."), IntegerConversion, Io { operation: "...", source: Os { .. } }, or
  // the lower error's own debug form.

 private:
  using Base::Base;
};

template <class T>
using Result = ipu_common::Result<T, Error>;

// `return fail("no exchange-window range is available for host runtime data");`
inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::message(std::move(text))); }

// The value in the narrower unsigned or signed type, or the integer-conversion error.
template <std::integral To, std::integral From>
Result<To> narrow(From value) {
  if (!std::in_range<To>(value)) return std::unexpected(Error::integer_conversion());
  return static_cast<To>(value);
}

}  // namespace ipu_runtime
