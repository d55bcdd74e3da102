// hestrel: compiles, plans and packages the FP32 MLP, and runs it on the accelerator. Configured by
// environment variables only; exits with 0 after success and 101 after any failure.

#include <unistd.h>

#include "hestrel/process.hpp"
#include "hestrel/program.hpp"
#include "ipu_runtime/logging.hpp"

int main() {
  namespace hestrel = ipu_runtime::hestrel;
  if (!hestrel::open_standard_descriptors()) return hestrel::exit_failure;
  hestrel::ignore_write_signals();
  return hestrel::exit_status_of([] {
    ipu_runtime::init_tracing();
    hestrel::keep_results_until_exit();
    return hestrel::exit_status(hestrel::run(hestrel::Environment::process(), static_cast<int>(::getpid())));
  });
}
