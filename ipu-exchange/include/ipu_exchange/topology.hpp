#pragma once
// The logical-to-physical tile map, the exchange timing model over physical ids, and the builders of
// timed exchange rows (which need both).

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ipu_common/expected.hpp"
#include "ipu_exchange/error.hpp"
#include "ipu_exchange/rows.hpp"

namespace ipu_exchange {

// Physical id of a C600 logical tile; one to one on 0..1471, defined for every input.
uint16_t c600_logical_to_physical(uint16_t logical);

struct Topology {
  // Indexed by logical id; its length is the tile count.
  std::vector<uint16_t> logical_to_physical;

  // The 1472-tile C600 map.
  static Topology c600();

  uint32_t tile_count() const { return static_cast<uint32_t>(logical_to_physical.size()); }

  // ExchangeError::Tile(logical) when the id is not below tile_count().
  ipu_common::Result<uint16_t, ExchangeError> physical(uint16_t logical) const {
    if (logical >= logical_to_physical.size()) return std::unexpected(ExchangeError::tile(logical));
    return logical_to_physical[logical];
  }

  // Rows of one transfer of `count` words between two distinct tiles, starting at cycle 0. The
  // receiver half is a template to finish with finalize_point_receiver.
  ipu_common::Result<Plan, ExchangeError> point_to_point(uint16_t sender_logical, uint16_t receiver_logical,
                                                    uint32_t count) const;

  // Rows of one transfer to every receiver, starting no earlier than `schedule_offset` cycles.
  ipu_common::Result<MulticastPlan, ExchangeError> multicast(uint16_t sender_logical,
                                                        std::span<const uint16_t> receiver_logical, uint32_t count,
                                                        uint32_t schedule_offset) const;
};

// Signed distance along the exchange from the source tile to the destination tile.
int32_t route_displacement(uint32_t source, uint32_t destination);
// 1 when the displacement is at least 1, else 2.
uint32_t direction(uint32_t source, uint32_t destination);
// Cycles data sent by the source takes to reach the destination's receive multiplexer (may be negative).
int32_t time_to_mux(uint32_t source, uint32_t destination);
// Exchange selector of the host link serving a physical tile (1536 + (tile & 0x3D)); HostPacket above 4095.
ipu_common::Result<uint32_t, ExchangeError> host_mux_for_tile(uint16_t physical_tile);

}  // namespace ipu_exchange
