#pragma once
// The one error class of ipu_compiler: planning and lowering fail with a graph error, a tile memory
// error, or an exchange encoder error wrapped unchanged.

#include <cstdint>
#include <ipu_common/error.hpp>
#include <ipu_exchange/error.hpp>
#include <string>
#include <utility>

namespace ipu_compiler {

enum class CompileErrorKind : uint8_t { Graph, Memory, Exchange };

class CompileError : public ipu_common::Error<CompileError, CompileErrorKind,
                                              std::string,                  // Graph: text
                                              std::string,                  // Memory: text
                                              ipu_exchange::ExchangeError>  // Exchange: the cause
{
 public:
  using Kind = CompileErrorKind;
  static constexpr ipu_common::ErrorVariant variants[] = {
      {"Graph", "invalid graph: {}"},
      {"Memory", "SRAM allocation failed: {}"},
      {"Exchange", "exchange lowering failed: {}"},
  };

  static CompileError graph(std::string message) { return CompileError(at<Kind::Graph>, std::move(message)); }
  static CompileError memory(std::string message) { return CompileError(at<Kind::Memory>, std::move(message)); }
  // Implicit so that IPU_TRY propagates encoder failures.
  CompileError(ipu_exchange::ExchangeError error) : Error(at<Kind::Exchange>, error) {}  // NOLINT

  // The text payload of Graph and Memory; empty for Exchange.
  const std::string& message() const;
  // The wrapped encoder error; only Exchange has one.
  const ipu_exchange::ExchangeError* cause() const { return payload_if<Kind::Exchange>(); }

 private:
  using Error::Error;
};

}  // namespace ipu_compiler
