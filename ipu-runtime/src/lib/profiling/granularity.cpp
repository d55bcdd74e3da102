/*
 * Picks the profiling granularity from the environment: IPU_PROFILE_AGGREGATE forces Graph,
 * otherwise IPU_PROFILE_GRANULARITY names graph, phase or step, and phase is the default.
 */
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipu_common/text.hpp"
#include "ipu_runtime/profiling.hpp"

namespace ipu_runtime {

Result<ProfileGranularity> ProfileGranularity::from_environment() {
  // Presence alone asks for the whole-program pair, whatever the value (also empty).
  if (std::getenv("IPU_PROFILE_AGGREGATE") != nullptr) return ProfileGranularity::Graph;
  std::string_view value = "phase";
  // A value that is not valid UTF-8 is treated as unset and falls back to phase.
  if (const char* set = std::getenv("IPU_PROFILE_GRANULARITY"); set != nullptr && ipu_common::valid_utf8(set))
    value = set;
  if (value == "graph") return ProfileGranularity::Graph;
  if (value == "phase") return ProfileGranularity::Phase;
  if (value == "step") return ProfileGranularity::Step;
  // Any other value, including an empty one, is an error quoting the value.
  return fail("IPU_PROFILE_GRANULARITY must be graph, phase, or step; got " + ipu_common::debug_string(value));
}

std::string_view ProfileGranularity::name() const {
  switch (value_) {
    case Graph: return "Graph";
    case Phase: return "Phase";
    case Step: return "Step";
  }
  // Reached only for a value outside the three enumerators.
  return "Graph";
}

}  // namespace ipu_runtime
