#pragma once
// The cycle profile: per profiled tile, the cycle counts at which each profiled step started and
// ended, written as one Cap'n Proto message (root Profile, schema version 3).

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "ipu_common/expected.hpp"
#include "ipu_package/error.hpp"
#include "ipu_package/output_stream.hpp"

namespace ipu_package {

inline constexpr uint32_t profile_schema_version = 3;

enum class ProfileStepKind : uint8_t { Exchange = 0, Compute = 1, Synchronization = 2, Idle = 3 };

struct ProfileMetadata {
  std::string name;
  std::string value;
  friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

struct ProfileStep {
  uint32_t local_index = 0;  // among the tile's profiled steps
  uint32_t phase = 0;
  uint32_t epoch = 0;  // 0 where the step has none
  std::string operation;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  std::string kernel;  // empty when the step runs none
  std::vector<ProfileMetadata> metadata;
  friend bool operator==(const ProfileStep&, const ProfileStep&) = default;
};

struct CycleSample {
  ProfileStep step;
  uint32_t start_cycle = 0;
  uint32_t end_cycle = 0;  // may be below start_cycle when the 32-bit count wrapped
  friend bool operator==(const CycleSample&, const CycleSample&) = default;
};

struct TileProfile {
  uint32_t physical_tile = 0;
  std::vector<CycleSample> samples;
  friend bool operator==(const TileProfile&, const TileProfile&) = default;
};

struct ProfileReport {
  uint64_t clock_hz = 0;
  std::vector<TileProfile> tiles;

  // Writes the report as it stands (no validation, no sorting) and closes `output` on every path.
  ipu_common::Result<void, PackageError> write(OutputStream output) const;

  friend bool operator==(const ProfileReport&, const ProfileReport&) = default;
};

}  // namespace ipu_package
