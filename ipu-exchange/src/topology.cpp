/*
 * Maps logical tile ids to physical ids for the c600 layout and derives routing figures between
 * physical tiles from their bit fields. route_displacement gives a signed offset between a
 * source's mux and a destination, direction reduces its sign to 1 or 2, and time_to_mux adds edge,
 * crossing, region and group terms to its size. host_mux_for_tile maps a physical tile to a host
 * mux number. The row builders in rows.cpp call these to time and route their words.
 */
#include "ipu_exchange/topology.hpp"

namespace ipu_exchange {

// Pairs of logical ids share a row, 23 pairs to a block and odd blocks reversed: logical 47 is
// pair 23, lane 1, block 1, row 22 and column 1, giving physical 22 * 64 + 1 + 2 = 1411.
uint16_t c600_logical_to_physical(uint16_t logical) {
  const uint16_t pair = logical >> 1;
  const uint16_t lane = logical & 1;
  const uint16_t block = pair / 23;
  uint16_t row = pair % 23;
  if (block & 1) row = 22 - row;  // odd blocks run the rows downwards
  const uint16_t column = static_cast<uint16_t>((block >> 1) * 4 + (block & 1));
  return static_cast<uint16_t>(row * 64 + column + lane * 2);
}

Topology Topology::c600() {
  Topology topology;
  // 1472 ids make 736 pairs, or 32 blocks; block 31 lands in column 61 and row 22 tops out at 22,
  // so the largest physical id is 1471.
  topology.logical_to_physical.reserve(1472);
  for (uint16_t logical = 0; logical < 1472; ++logical)
    topology.logical_to_physical.push_back(c600_logical_to_physical(logical));
  return topology;
}

namespace {

// Position along the row, folded so that both sides count from their outer edge.
int32_t folded_column(int32_t raw) { return raw <= 7 ? raw : (raw ^ 15); }

// Like folded_column but four per step, the upper half mirrored through 0x3C: raw 8 gives 32 ^ 60
// = 28.
int32_t edge(int32_t raw) { return raw <= 7 ? 4 * raw : ((4 * raw) ^ 0x3C); }

}  // namespace

int32_t route_displacement(uint32_t source, uint32_t destination) {
  const int32_t source_raw = static_cast<int32_t>((source >> 2) & 15);
  const int32_t destination_raw = static_cast<int32_t>((destination >> 2) & 15);
  const int32_t source_column = folded_column(source_raw);
  const int32_t destination_column = folded_column(destination_raw);
  const int32_t source_mux = source_column + ((source_raw >> 3) ^ static_cast<int32_t>(source & 1));
  const int32_t base = 6 * (destination_column - source_mux);
  const int32_t destination_lane = static_cast<int32_t>(destination & 3);
  const int32_t destination_half = destination_raw >> 3;
  // Six per column of difference, plus 1, 2, 4 or 5 chosen by the destination's low two bits and
  // which half of the row it sits in.
  if (destination_lane <= 1) return destination_half == destination_lane ? base + 1 : base + 5;
  return destination_half == static_cast<int32_t>(destination & 1) ? base + 2 : base + 4;
}

uint32_t direction(uint32_t source, uint32_t destination) {
  // Only the sign matters: any displacement of 1 or more routes as 1, zero or negative as 2.
  return route_displacement(source, destination) >= 1 ? 1 : 2;
}

int32_t time_to_mux(uint32_t source, uint32_t destination) {
  const int32_t source_raw = static_cast<int32_t>((source >> 2) & 15);
  const int32_t destination_raw = static_cast<int32_t>((destination >> 2) & 15);
  const int32_t source_low = static_cast<int32_t>((source >> 2) & 7);
  const int32_t displacement = route_displacement(source, destination);
  const int32_t source_edge = edge(source_raw);
  const int32_t destination_edge = edge(destination_raw);
  const int32_t local = static_cast<int32_t>(((source >> 2) & 8) | ((source >> 3) & 3));
  const int32_t crossing = local - destination_raw + ((source_low >> 1) ^ 3);
  const bool same_region = ((source >> 5) & 1) == ((destination >> 5) & 1);
  const int32_t turn = same_region ? source_low + 1 : 16 - source_low;
  const int32_t group_delta =
      2 * (static_cast<int32_t>((source >> 6) & 31) - static_cast<int32_t>((destination >> 6) & 31));
  const int32_t magnitude = displacement < 0 ? -displacement : displacement;
  return crossing + source_edge + turn - destination_edge + group_delta + magnitude - 34;
}

ipu_common::Result<uint32_t, ExchangeError> host_mux_for_tile(uint16_t physical_tile) {
  if (physical_tile > 4095) return std::unexpected(ExchangeError::host_packet());
  // Keeps bits 0 and 2..5 of the tile and adds 1536: tile 66 (0x42) gives 1536 and tile 3 gives
  // 1537.
  return 1536u + (physical_tile & 0x3Du);
}

}  // namespace ipu_exchange
