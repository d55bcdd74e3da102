#include <ipu_compiler/error.hpp>

#include <ostream>

#include <ipu_common/text.hpp>

namespace ipu_compiler {

const std::string& CompileError::message() const {
  static const std::string none;
  if (const auto* text = std::get_if<std::string>(&payload_)) return *text;
  return none;
}

std::string CompileError::to_string() const {
  switch (kind_) {
    case Kind::Graph:
      return "invalid graph: " + message();
    case Kind::Memory:
      return "SRAM allocation failed: " + message();
    case Kind::Exchange:
      return "exchange lowering failed: " + cause()->to_string();
  }
  return {};
}

std::string CompileError::debug_string() const {
  switch (kind_) {
    case Kind::Graph:
      return "Graph(" + ipu_common::debug_string(message()) + ")";
    case Kind::Memory:
      return "Memory(" + ipu_common::debug_string(message()) + ")";
    case Kind::Exchange:
      return "Exchange(" + cause()->debug_string() + ")";
  }
  return {};
}

std::ostream& operator<<(std::ostream& out, const CompileError& error) { return out << error.to_string(); }

}  // namespace ipu_compiler
