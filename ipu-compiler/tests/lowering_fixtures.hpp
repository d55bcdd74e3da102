#pragma once
// Small schedule records shared by the exchange and tile program lowering tests.

#include <cstdint>

#include <ipu_compiler/schedule.hpp>
#include <ipu_compiler_testing/allocations.hpp>
#include <ipu_exchange/topology.hpp>

namespace ipu_compiler::lowering_fixtures {

using ipu_compiler_testing::home;
using ipu_compiler_testing::staging;

inline Transfer transfer(uint16_t source, uint16_t destination, uint64_t tensor, uint32_t bytes = 64) {
  return Transfer{source, destination, TensorId{tensor}, bytes};
}

inline const ipu_exchange::Topology& c600() {
  static const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  return topology;
}

}  // namespace ipu_compiler::lowering_fixtures
