#pragma once
// The program's run, step by step, after logging is set up. Every failure is fatal: it ends the run
// with the failing step's error, leaves the work directory in place and makes the exit status 101.

#include <span>
#include <string>

#include "hestrel/environment.hpp"
#include "hestrel/failure.hpp"
#include "hestrel/settings.hpp"
#include "ipu_compiler/mlp.hpp"
#include "ipu_driver/platform.hpp"
#include "ipu_runtime/error.hpp"

namespace ipu_runtime::hestrel {

inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 101;

// The blocked FP32 MLP of the shape over the card's tiles in the tile data window, as the planner
// takes it.
ipu_compiler::BlockedMlpConfig mlp_config(const Shape& shape);
// Plans that MLP.
Result<ipu_compiler::BlockedMlpPlan> plan_mlp(const Shape& shape);

// The run's graph holds the plan's schedule, hundreds of thousands of small blocks: freeing them when
// the run ends takes a tenth of a package-only run, just before the process ends anyway. The program
// calls this first so that the graph is kept to the end of the process instead (still reachable, so
// not a leak); a caller that runs more than once does not.
void keep_results_until_exit();

// The run on the accelerator of this machine (the Linux platform). `caller_descriptors` are the
// descriptors the program was given, listed before it opened or reopened any (open_descriptors).
StepResult<void> run(const Environment& env, int process_id, std::span<const int> caller_descriptors);
// The same with the device reached through `platform`.
StepResult<void> run(const Environment& env, int process_id, std::span<const int> caller_descriptors,
                     ipu_driver::Platform& platform);

// 0 after success; after a failure, writes one line to standard error and gives 101: "Error: ", where
// the run failed, ": " and the error's debug form.
int exit_status(const StepResult<void>& result);
// The same for an error whose step is not known: "Error: " and its debug form.
int exit_status(const Result<void>& result);

}  // namespace ipu_runtime::hestrel
