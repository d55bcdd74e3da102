/*
 * Returns the message text of a graph or memory compile error, and a static empty string
 * otherwise.
 */
#include <ipu_compiler/error.hpp>

namespace ipu_compiler {

const std::string& CompileError::message() const {
  static const std::string none;
  if (const auto* text = payload_if<Kind::Graph>()) return *text;
  if (const auto* text = payload_if<Kind::Memory>()) return *text;
  return none;
}

}  // namespace ipu_compiler
