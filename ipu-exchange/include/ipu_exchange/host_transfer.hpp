#pragma once
// Host transfer packets: the two-word headers that route a packet between host memory and a tile,
// and the split of one copy into packets that never cross a 4096-byte host page. All ids are
// physical. Every failure is ExchangeError::HostPacket.

#include <cstdint>
#include <expected>
#include <vector>

#include "ipu_common/expected.hpp"
#include "ipu_exchange/error.hpp"

namespace ipu_exchange {

// Largest physical tile id host operations accept.
inline constexpr uint16_t max_host_tile = 4095;

// Which tile issues the exchange request of a host transfer and which tile is read or written.
struct HostHierarchy {
  uint16_t xreq_physical_tile;    // target & 0x3D: row 0 of the target's column group, bit 1 clear
  uint16_t target_physical_tile;
  friend bool operator==(const HostHierarchy&, const HostHierarchy&) = default;
};

enum class HostPacketSize : uint8_t { Short = 0, Long = 1 };

struct HostPacketHeader {
  uint32_t word0;
  uint32_t word1;
  friend bool operator==(const HostPacketHeader&, const HostPacketHeader&) = default;
};

// One packet of a host transfer.
struct HostTransferChunk {
  uint32_t tile_address;
  uint32_t host_offset;
  uint32_t bytes;
  HostPacketHeader header;
  friend bool operator==(const HostTransferChunk&, const HostTransferChunk&) = default;
};

// Ok for ids up to 4095.
ipu_common::Result<void, ExchangeError> validate_host_tile(uint16_t physical_tile);
ipu_common::Result<HostHierarchy, ExchangeError> host_hierarchy(uint16_t target_physical_tile);

// Route bits of a header (no check): ((t >> 1) << 16) | ((t & 1) << 15), and (t & 1) << 31.
constexpr uint32_t host_route_word0(uint16_t physical_tile) {
  return static_cast<uint32_t>(physical_tile >> 1) << 16 | static_cast<uint32_t>(physical_tile & 1) << 15;
}
constexpr uint32_t host_route_word1(uint16_t physical_tile) { return static_cast<uint32_t>(physical_tile & 1) << 31; }

// Short for 4..=60 bytes, Long for 64..=1024 bytes at 64-byte alignment of offset and size.
ipu_common::Result<HostPacketSize, ExchangeError> host_packet_size(uint32_t host_offset, uint32_t bytes);
// ((host_offset >> unit) << 4) | length in units (a 1024-byte long packet has length 0); at most
// 0x7FFFFFFF. `size` must be the form host_packet_size gives for this offset and byte count.
ipu_common::Result<uint32_t, ExchangeError> host_address_length(uint32_t host_offset, uint32_t bytes, HostPacketSize size);

// Header builders. A header carries bits 10..0 of t >> 1 in bits 26..16, and bit 26 is also a fixed
// bit of the packet kind, so only tiles below 2048 can be named in a header.
ipu_common::Result<HostPacketHeader, ExchangeError> host_to_tile_packet(uint16_t physical_tile, uint32_t tile_address,
                                                                   uint32_t host_offset, uint32_t bytes);
ipu_common::Result<HostPacketHeader, ExchangeError> tile_to_host_packet(uint16_t physical_tile, uint32_t host_offset,
                                                                   uint32_t bytes);
// A host-to-tile read of no bytes into the staging slot of `dummy_tile_address`.
ipu_common::Result<HostPacketHeader, ExchangeError> zero_byte_read_packet(uint16_t physical_tile,
                                                                     uint32_t dummy_tile_address);

// Chunks of a copy from host memory into the tile's staging window [0x50000, 0x54000), long packets
// of up to 1024 bytes. All chunks or an error.
ipu_common::Result<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(uint16_t physical_tile,
                                                                               uint32_t tile_address,
                                                                               uint32_t host_offset, uint32_t bytes);
// Chunks of a copy from tile memory to the host, long packets of up to 256 bytes.
ipu_common::Result<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(uint16_t physical_tile,
                                                                               uint32_t tile_address,
                                                                               uint32_t host_offset, uint32_t bytes);

}  // namespace ipu_exchange
