#pragma once
// Allocations for tests, with every field named where the test gives it:
//
//   home({.tensor = 7, .tile = 3, .address = 0xA0000})
//   staging({.tensor = 7, .tile = 1, .address = 0x50000, .live_from = 2, .live_until = 3}, 2)
//
// A field left out keeps its default: 64 bytes, live for the whole run.

#include <cstdint>

#include "ipu_compiler/schedule.hpp"

namespace ipu_compiler_testing {

struct AllocationFields {
  uint64_t tensor = 0;
  uint16_t tile = 0;  // logical
  uint32_t address = 0;
  uint32_t size = 64;
  uint64_t live_from = 0;
  uint64_t live_until = ipu_compiler::live_forever;
};

inline ipu_compiler::Allocation allocation(const AllocationFields& fields, ipu_compiler::AllocationKind kind) {
  return ipu_compiler::Allocation{.tensor = ipu_compiler::TensorId{fields.tensor},
                                  .tile = fields.tile,
                                  .address = fields.address,
                                  .size = fields.size,
                                  .live_from = fields.live_from,
                                  .live_until = fields.live_until,
                                  .kind = kind};
}

// The tensor's resident place.
inline ipu_compiler::Allocation home(const AllocationFields& fields) {
  return allocation(fields, ipu_compiler::AllocationKind::home());
}

// A staging place that exchange phase `fill` fills.
inline ipu_compiler::Allocation staging(const AllocationFields& fields, uint64_t fill) {
  return allocation(fields, ipu_compiler::AllocationKind::exchange_staging(fill));
}

}  // namespace ipu_compiler_testing
