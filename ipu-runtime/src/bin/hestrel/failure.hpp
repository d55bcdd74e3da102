#pragma once
// Where the program failed: the failing step's error together with the step and the file, variable
// or kernel it concerned. The diagnostic line puts that place before the error's debug form, which
// stays exactly as the error gives it.

#include <concepts>
#include <expected>
#include <filesystem>
#include <new>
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
  // Memory ran out during the step.
  static Failure out_of_memory(std::string where) {
    Failure failure(std::move(where), Error::message(out_of_memory_text));
    failure.out_of_memory_ = true;
    return failure;
  }
  // "compiling kernel mlp-gemm", "writing IPU_MLP_PACKAGE \"/out/mlp.capnp\"".
  const std::string& where() const { return where_; }
  // What the diagnostic says after the step: the error's debug form, or "out of memory", spelt as
  // where the step is not known.
  std::string detail() const { return out_of_memory_ ? out_of_memory_text : debug_string(); }

 private:
  static constexpr const char* out_of_memory_text = "out of memory";
  std::string where_;
  bool out_of_memory_ = false;
};

template <class T>
using StepResult = ipu_common::Result<T, Failure>;

// Runs one step of the program and places its failure at `where`. It takes only what it calls, never
// a result already computed, so that all of a step's work runs here and memory running out in it is
// placed at `where` too.
template <std::invocable Run>
StepResult<typename std::invoke_result_t<Run>::value_type> step(std::string_view where, Run&& run) {
  using T = typename std::invoke_result_t<Run>::value_type;
  try {
    auto result = std::forward<Run>(run)();
    if (!result) return std::unexpected(Failure(std::string(where), Error(std::move(result).error())));
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return *std::move(result);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Failure::out_of_memory(std::string(where)));
  }
}

// A path as the diagnostic shows it: quoted, with escapes, so that any bytes stay on one line.
inline std::string quote_path(const std::filesystem::path& path) { return ipu_common::debug_string(path.string()); }

}  // namespace ipu_runtime::hestrel
