#pragma once
// The one error of packaging, profiling, host execution and the program: either a fixed message of
// its own, the integer-conversion failure, an operating-system failure of a file step, or a lower
// component's error passed on unchanged (its display and debug texts are the lower error's own).

#include <concepts>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

#include "ipu_common/expected.hpp"
#include "ipu_compiler/error.hpp"
#include "ipu_driver/error.hpp"
#include "ipu_elf/error.hpp"
#include "ipu_exchange/error.hpp"
#include "ipu_package/error.hpp"

namespace ipu_runtime {

class Error {
 public:
  enum class Kind : uint8_t { Message, IntegerConversion, Io, Exchange, Compile, Elf, Package, Driver };

  // A fixed message: lower case unless it begins with a name, no final period.
  static Error message(std::string text) { return Error(std::in_place_index<0>, std::move(text)); }
  // "out of range integral type conversion attempted": a value that does not fit its narrower type.
  static Error integer_conversion() { return Error(std::in_place_index<1>, IntegerConversion{}); }
  // A failed file operation: "{operation}: {OS description} (os error {code})".
  static Error io(std::string operation, int os_code) {
    return Error(std::in_place_index<2>, Io{std::move(operation), ipu_driver::OsError(os_code)});
  }

  // Lower errors pass through unchanged; implicit so that IPU_TRY forwards them.
  Error(ipu_exchange::ExchangeError error) : payload_(std::in_place_index<3>, error) {}  // NOLINT
  Error(ipu_compiler::CompileError error) : payload_(std::in_place_index<4>, std::move(error)) {}  // NOLINT
  Error(ipu_elf::ElfError error) : payload_(std::in_place_index<5>, std::move(error)) {}  // NOLINT
  Error(ipu_package::PackageError error) : payload_(std::in_place_index<6>, std::move(error)) {}  // NOLINT
  Error(ipu_driver::DriverError error) : payload_(std::in_place_index<7>, std::move(error)) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(payload_.index()); }

  // Payloads of the matching kind, or null.
  const std::string* message_text() const { return std::get_if<0>(&payload_); }
  const ipu_driver::OsError* os_error() const;
  const ipu_exchange::ExchangeError* exchange_error() const { return std::get_if<3>(&payload_); }
  const ipu_compiler::CompileError* compile_error() const { return std::get_if<4>(&payload_); }
  const ipu_elf::ElfError* elf_error() const { return std::get_if<5>(&payload_); }
  const ipu_package::PackageError* package_error() const { return std::get_if<6>(&payload_); }
  const ipu_driver::DriverError* driver_error() const { return std::get_if<7>(&payload_); }

  // The message, the conversion text, the I/O text, or the lower error's display text.
  std::string to_string() const;
  // Message("..."), IntegerConversion, Io { operation: "...", source: Os { .. } }, or the lower
  // error's own debug form.
  std::string debug_string() const;

  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.to_string(); }

 private:
  struct IntegerConversion {
    friend bool operator==(const IntegerConversion&, const IntegerConversion&) = default;
  };
  struct Io {
    std::string operation;
    ipu_driver::OsError source;
    friend bool operator==(const Io&, const Io&) = default;
  };

  template <std::size_t I, class T>
  Error(std::in_place_index_t<I> index, T value) : payload_(index, std::move(value)) {}

  // Alternatives in Kind order.
  std::variant<std::string, IntegerConversion, Io, ipu_exchange::ExchangeError, ipu_compiler::CompileError,
               ipu_elf::ElfError, ipu_package::PackageError, ipu_driver::DriverError>
      payload_;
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
