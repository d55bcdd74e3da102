#pragma once
// Where the program failed: the failing step's error together with the step and the file, variable
// or kernel it concerned. The diagnostic line puts that place before the error's debug form, which
// stays exactly as the error gives it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ipu_common/expected.hpp"
#include "ipu_common/text.hpp"
#include "ipu_runtime/error.hpp"

namespace ipu_runtime::hestrel {

class Failure : public Error {
 public:
  Failure(std::string where, Error error) : Error(std::move(error)), where_(std::move(where)) {}
  // "compiling kernel mlp-gemm", "writing IPU_MLP_PACKAGE \"/out/mlp.capnp\"".
  const std::string& where() const { return where_; }

 private:
  std::string where_;
};

template <class T>
using StepResult = ipu_common::Result<T, Failure>;

// The result of one step, its error placed at `where`.
template <class T, class E>
StepResult<T> step(std::string_view where, std::expected<T, E> result) {
  if (!result) return std::unexpected(Failure(std::string(where), Error(std::move(result).error())));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return *std::move(result);
}

// A path as the diagnostic shows it: quoted, with escapes, so that any bytes stay on one line.
inline std::string quote_path(const std::filesystem::path& path) { return ipu_common::debug_string(path.string()); }

}  // namespace ipu_runtime::hestrel
