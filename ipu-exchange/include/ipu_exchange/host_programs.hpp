#pragma once
// The small tile programs of one host transfer: the target tile's program (host to tile or tile to
// host) and the request tile's program, and the wrappers that select the tile's host link around
// them. Each program comes with the packet words the caller places at the program's packet address.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ipu_common/expected.hpp"
#include "ipu_exchange/error.hpp"
#include "ipu_exchange/host_transfer.hpp"

namespace ipu_exchange {

struct TileToHostProgram {
  std::vector<uint32_t> instructions;  // ends with the return word
  std::vector<uint32_t> packet_words;  // sent from the packet address the program was built for
  friend bool operator==(const TileToHostProgram&, const TileToHostProgram&) = default;
};

// Select the tile's host link, entry synchronisation (request tile 0x4180000F, target 0x41800007),
// the operation without its return word, exit synchronisation, deselect, return. The operation must
// end with the return word.
ipu_common::Result<std::vector<uint32_t>, ExchangeError> wrap_host_xreq_operation(uint16_t physical_tile,
                                                                             std::span<const uint32_t> operation);
ipu_common::Result<std::vector<uint32_t>, ExchangeError> wrap_host_target_operation(uint16_t physical_tile,
                                                                               std::span<const uint32_t> operation);
// For a target that is its own request tile: the request packet at `xreq_packet_address` is sent
// right after the operation's first two words.
ipu_common::Result<std::vector<uint32_t>, ExchangeError> wrap_combined_host_operation(uint16_t physical_tile,
                                                                                 std::span<const uint32_t> operation,
                                                                                 uint32_t xreq_packet_address);

// Sends the two-word request naming the target (one bit per tile of its column group).
ipu_common::Result<TileToHostProgram, ExchangeError> assemble_host_xreq_program(uint16_t target_physical_tile,
                                                                           uint32_t packet_address);
ipu_common::Result<TileToHostProgram, ExchangeError> assemble_host_to_tile_target_program(uint16_t physical_tile,
                                                                                     uint32_t tile_address,
                                                                                     uint32_t host_offset,
                                                                                     uint32_t bytes,
                                                                                     uint32_t packet_address);
// Ends with a zero-byte read into `command_address`'s staging slot.
ipu_common::Result<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    uint16_t physical_tile, uint32_t tile_address, uint32_t host_offset, uint32_t bytes, uint32_t packet_address,
    uint32_t command_address);
ipu_common::Result<std::vector<uint32_t>, ExchangeError> tile_to_host_target_instructions(
    std::span<const HostTransferChunk> chunks, uint32_t packet_address, uint32_t close_address);

}  // namespace ipu_exchange
