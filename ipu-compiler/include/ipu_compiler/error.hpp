#pragma once
// The one error class of ipu_compiler: planning and lowering fail with a graph error, a tile memory
// error, or an exchange encoder error wrapped unchanged.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <variant>

#include <ipu_exchange/error.hpp>

namespace ipu_compiler {

class CompileError {
 public:
  // In declaration order of the variants.
  enum class Kind : uint8_t { Graph, Memory, Exchange };

  // "invalid graph: {message}"
  static CompileError graph(std::string message) { return CompileError(Kind::Graph, std::move(message)); }
  // "SRAM allocation failed: {message}"
  static CompileError memory(std::string message) { return CompileError(Kind::Memory, std::move(message)); }
  // "exchange lowering failed: {error}". Implicit so that IPU_TRY propagates encoder failures.
  CompileError(ipu_exchange::ExchangeError error) : kind_(Kind::Exchange), payload_(error) {}  // NOLINT

  Kind kind() const { return kind_; }
  // The text payload of Graph and Memory; empty for Exchange.
  const std::string& message() const;
  // The wrapped encoder error; only Exchange has one.
  const ipu_exchange::ExchangeError* cause() const { return std::get_if<ipu_exchange::ExchangeError>(&payload_); }

  // Display text.
  std::string to_string() const;
  // Variant name with the payload's debug form in parentheses: Graph("..."), Exchange(Tile(3)).
  std::string debug_string() const;

  friend bool operator==(const CompileError&, const CompileError&) = default;

 private:
  CompileError(Kind kind, std::string message) : kind_(kind), payload_(std::move(message)) {}

  Kind kind_;
  std::variant<std::string, ipu_exchange::ExchangeError> payload_;
};

std::ostream& operator<<(std::ostream& out, const CompileError& error);

}  // namespace ipu_compiler
