#pragma once
// The end of a device run: the final acknowledgement the tile program waits for after its last host
// phase, the check of its completion word, and the two texts that describe the device for a human
// when a run fails (or DEBUG events are on).
//
// One tile, the completion tile (the first slice of the output binding "runtime-completion"), is
// watched: its supervisor context stops in state 3 once the generated runtime has finished.

#include <chrono>
#include <cstdint>
#include <string>

#include "ipu_driver/device.hpp"
#include "ipu_package/application.hpp"
#include "ipu_runtime/error.hpp"

namespace ipu_runtime::host_run {

inline constexpr const char* completion_binding_name = "runtime-completion";
// Each completion wait gives up this long after it starts and pauses between polls.
inline constexpr std::chrono::seconds completion_timeout{1};
inline constexpr std::chrono::microseconds completion_poll_interval{100};
// How often the final acknowledgement is offered.
inline constexpr int final_acknowledgement_attempts = 2;

// Whether the tile's supervisor is in state 3. A time-out of the state read counts as not yet, so
// that callers keep polling; any other read failure is returned.
ipu_common::Result<bool, ipu_driver::DriverError> completion_reached(ipu_driver::Device& device, uint16_t tile);

// Offers the final acknowledgement on GS2 until the completion tile stops or two offers have been
// consumed without it; `verify_runtime_completion` judges the outcome.
Result<void> finish_host_graph(ipu_driver::Device& device, const ipu_package::Application& application);

// Waits for the completion tile's trap and checks that its completion word reads 1.
Result<void> verify_runtime_completion(ipu_driver::Device& device, const ipu_package::Application& application);

// The first word of every host-visible tile region except the completion word:
// "output@5:0x50180=0x0000001f, ...".
std::string host_source_summary(ipu_driver::Device& device, const ipu_package::Application& application);

// Supervisor state counts with up to 8 sample tiles each, the active tiles' contexts, and program
// counters and milestone words of the package's first 8 tiles.
std::string supervisor_state_summary(ipu_driver::Device& device, const ipu_package::Application& application);

}  // namespace ipu_runtime::host_run
