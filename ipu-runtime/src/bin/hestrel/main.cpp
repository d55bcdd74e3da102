// hestrel: compiles, plans and packages the FP32 MLP, and runs it on the accelerator. Configured by
// environment variables only; exits with 0 after success and 101 after any failure.

#include <unistd.h>

#include <vector>

#include "hestrel/path_walk.hpp"
#include "hestrel/process.hpp"
#include "hestrel/program.hpp"
#include "ipu_runtime/logging.hpp"

int main() {
  namespace hestrel = ipu_runtime::hestrel;
  return hestrel::exit_status_of([] {
    // Listed before anything is opened, so that a standard stream the caller closed is not taken for
    // one it gave.
    const std::vector<int> caller_descriptors = hestrel::open_descriptors();
    if (!hestrel::open_standard_descriptors()) return hestrel::exit_failure;
    hestrel::ignore_write_signals();
    ipu_runtime::init_tracing();
    hestrel::keep_results_until_exit();
    return hestrel::exit_status(
        hestrel::run(hestrel::Environment::process(), static_cast<int>(::getpid()), caller_descriptors));
  });
}
