#pragma once
// Small schedule records shared by the exchange and tile program lowering tests.

#include <cstdint>

#include <ipu_compiler/schedule.hpp>
#include <ipu_exchange/topology.hpp>

namespace ipu_compiler::lowering_fixtures {

inline Transfer transfer(uint16_t source, uint16_t destination, uint64_t tensor, uint32_t bytes = 64) {
  return Transfer{source, destination, TensorId{tensor}, bytes};
}

inline Allocation home(uint64_t tensor, uint16_t tile, uint32_t address) {
  return Allocation{TensorId{tensor}, tile, address, 64, 0, live_forever, AllocationKind::home()};
}

inline Allocation staging(uint64_t tensor, uint16_t tile, uint32_t address, uint64_t fill, uint64_t from,
                          uint64_t until) {
  return Allocation{TensorId{tensor}, tile, address, 64, from, until, AllocationKind::exchange_staging(fill)};
}

inline const ipu_exchange::Topology& c600() {
  static const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  return topology;
}

}  // namespace ipu_compiler::lowering_fixtures
