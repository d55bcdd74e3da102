#include "ipu_exchange/host_transfer.hpp"

#include <algorithm>

#include "ipu_common/checked.hpp"
#include "ipu_common/tile_memory.hpp"

namespace ipu_exchange {

namespace {

std::unexpected<ExchangeError> host_packet() { return std::unexpected(ExchangeError::host_packet()); }

// Host-to-tile packets land in 32-byte slots of this window: the exchange window up to the end of the
// low runtime range.
constexpr uint32_t staging_base = ipu_common::tile_memory::exchange_window_start;
constexpr uint32_t staging_end = ipu_common::tile_memory::low_runtime_end;
constexpr uint32_t host_page = 4096;

// Tiles from 2048 would set bit 26 through the route, which is also a fixed bit of the packet kind:
// a host-to-tile header would alias tile t - 2048 and a tile-to-host header would change its kind.
constexpr uint16_t header_tile_limit = 2048;

ipu_common::Result<void, ExchangeError> validate_header_tile(uint16_t physical_tile) {
  if (physical_tile > max_host_tile || physical_tile >= header_tile_limit) return host_packet();
  return {};
}

ipu_common::Result<uint32_t, ExchangeError> staging_slot(uint32_t tile_address) {
  if (tile_address < staging_base || tile_address % 32 != 0 || tile_address >= staging_end) return host_packet();
  return (tile_address - staging_base) / 32;
}

// Cuts a copy into packets that stay within one host page; `header` builds each chunk's header from
// (tile address, host offset, bytes).
template <class HeaderFn>
ipu_common::Result<std::vector<HostTransferChunk>, ExchangeError> plan_host_transfer(uint32_t tile_address,
                                                                                uint32_t host_offset, uint32_t bytes,
                                                                                uint32_t long_maximum,
                                                                                HeaderFn&& header) {
  std::vector<HostTransferChunk> chunks;
  // One allocation for the usual count: packets of 32 bytes or more, a short one at a page end.
  chunks.reserve(bytes / 32 + 3);
  while (bytes > 0) {
    const uint32_t room = host_page - (host_offset & (host_page - 1));
    uint32_t n = std::min(bytes, room);
    if (host_offset % 64 == 0 && n >= 64)
      n = std::min(n, long_maximum) / 64 * 64;
    else if (n > 60)
      n = 32;
    auto h = header(tile_address, host_offset, n);
    if (!h) return std::unexpected(h.error());
    chunks.push_back(HostTransferChunk{tile_address, host_offset, n, *h});
    const auto next_tile_address = ipu_common::add(tile_address, n);
    const auto next_host_offset = ipu_common::add(host_offset, n);
    if (!next_tile_address || !next_host_offset) return host_packet();
    tile_address = *next_tile_address;
    host_offset = *next_host_offset;
    bytes -= n;
  }
  return chunks;
}

}  // namespace

ipu_common::Result<void, ExchangeError> validate_host_tile(uint16_t physical_tile) {
  if (physical_tile > max_host_tile) return host_packet();
  return {};
}

ipu_common::Result<HostHierarchy, ExchangeError> host_hierarchy(uint16_t target_physical_tile) {
  if (auto ok = validate_host_tile(target_physical_tile); !ok) return std::unexpected(ok.error());
  return HostHierarchy{static_cast<uint16_t>(target_physical_tile & 0x3D), target_physical_tile};
}

ipu_common::Result<HostPacketSize, ExchangeError> host_packet_size(uint32_t host_offset, uint32_t bytes) {
  if (bytes >= 4 && bytes <= 60 && host_offset % 4 == 0 && bytes % 4 == 0) return HostPacketSize::Short;
  if (bytes >= 64 && bytes <= 1024 && host_offset % 64 == 0 && bytes % 64 == 0) return HostPacketSize::Long;
  return host_packet();
}

ipu_common::Result<uint32_t, ExchangeError> host_address_length(uint32_t host_offset, uint32_t bytes, HostPacketSize size) {
  // A length the four-bit field cannot hold would spill into the offset bits, and an offset off the
  // unit would be cut: only the packet form that fits the offset and size encodes them exactly.
  auto fitting = host_packet_size(host_offset, bytes);
  if (!fitting || *fitting != size) return host_packet();
  const bool is_long = size == HostPacketSize::Long;
  const unsigned shift = is_long ? 6 : 2;
  const uint64_t length = bytes == 1024 ? 0 : bytes >> shift;
  const uint64_t word = (static_cast<uint64_t>(host_offset >> shift) << 4) | length;
  if (word > 0x7FFFFFFF) return host_packet();
  return static_cast<uint32_t>(word);
}

ipu_common::Result<HostPacketHeader, ExchangeError> host_to_tile_packet(uint16_t physical_tile, uint32_t tile_address,
                                                                   uint32_t host_offset, uint32_t bytes) {
  if (auto ok = validate_header_tile(physical_tile); !ok) return std::unexpected(ok.error());
  auto slot = staging_slot(tile_address);
  if (!slot) return std::unexpected(slot.error());
  // The whole packet must land in the staging window, not only its start.
  if (static_cast<uint64_t>(tile_address) + bytes > staging_end) return host_packet();
  auto size = host_packet_size(host_offset, bytes);
  if (!size) return std::unexpected(size.error());
  auto address_length = host_address_length(host_offset, bytes, *size);
  if (!address_length) return std::unexpected(address_length.error());
  const uint32_t kind = *size == HostPacketSize::Long ? 0xEC000200u : 0xCC000200u;
  return HostPacketHeader{kind | host_route_word0(physical_tile) | *slot,
                          host_route_word1(physical_tile) | *address_length};
}

ipu_common::Result<HostPacketHeader, ExchangeError> tile_to_host_packet(uint16_t physical_tile, uint32_t host_offset,
                                                                   uint32_t bytes) {
  if (auto ok = validate_header_tile(physical_tile); !ok) return std::unexpected(ok.error());
  auto size = host_packet_size(host_offset, bytes);
  if (!size) return std::unexpected(size.error());
  auto address_length = host_address_length(host_offset, bytes, *size);
  if (!address_length) return std::unexpected(address_length.error());
  const uint32_t kind = *size == HostPacketSize::Long ? 0xA0000000u : 0x80000000u;
  return HostPacketHeader{kind | host_route_word0(physical_tile), host_route_word1(physical_tile) | *address_length};
}

ipu_common::Result<HostPacketHeader, ExchangeError> zero_byte_read_packet(uint16_t physical_tile,
                                                                     uint32_t dummy_tile_address) {
  if (auto ok = validate_header_tile(physical_tile); !ok) return std::unexpected(ok.error());
  auto slot = staging_slot(dummy_tile_address);
  if (!slot) return std::unexpected(slot.error());
  return HostPacketHeader{0xCC000200u | host_route_word0(physical_tile) | *slot, host_route_word1(physical_tile)};
}

ipu_common::Result<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(uint16_t physical_tile,
                                                                               uint32_t tile_address,
                                                                               uint32_t host_offset, uint32_t bytes) {
  if (bytes == 0 || bytes % 4 != 0 || tile_address % 32 != 0 || host_offset % 4 != 0) return host_packet();
  return plan_host_transfer(tile_address, host_offset, bytes, 1024, [&](uint32_t address, uint32_t offset, uint32_t n) {
    return host_to_tile_packet(physical_tile, address, offset, n);
  });
}

ipu_common::Result<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(uint16_t physical_tile,
                                                                               uint32_t tile_address,
                                                                               uint32_t host_offset, uint32_t bytes) {
  if (bytes == 0 || bytes % 4 != 0 || tile_address % 4 != 0 || host_offset % 4 != 0) return host_packet();
  return plan_host_transfer(tile_address, host_offset, bytes, 256, [&](uint32_t, uint32_t offset, uint32_t n) {
    return tile_to_host_packet(physical_tile, offset, n);
  });
}

}  // namespace ipu_exchange
