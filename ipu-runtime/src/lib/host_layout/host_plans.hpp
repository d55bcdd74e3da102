#pragma once
// Host phase programs and tile host plans. Host phase i is transfer chunk i of the host layout
// (inputs, then outputs). In it the chunk's target tile sends or receives the packets, the target's
// request tile sends the host request, and every other tile only synchronises through the shared idle
// plan. Each tile gets its plans, packet words, run tables (one five-word descriptor per phase of a
// run of consecutive active phases) and an 8-byte run state as static data objects at provisional
// addresses; after packing moves them, the plans, packets and descriptors are written into the tile's
// packed regions.
//
// A tile takes part in few host phases (the default MLP has about 45,000 phases and most tiles are
// active in a few dozen), so per-tile host-phase data lists only the active phases; every other phase
// runs the idle plan.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu_exchange/host_programs.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/error.hpp"
#include "lib/host_layout/host_layout.hpp"
#include "lib/tile_memory/addresses.hpp"
#include "lib/tile_memory/region_writes.hpp"

namespace ipu_runtime {

// Packet address handed to every phase program: the request mask (or a request tile's packet)
// arrives here.
inline constexpr uint32_t host_packet_address = tile_memory::host_packet;
// Where a target program's own packet words start.
inline constexpr uint32_t host_target_packet_address = tile_memory::host_target_packet;
// Given to tile-to-host target programs for their closing packet.
inline constexpr uint32_t host_command_address = tile_memory::host_command;
// Bytes of one run-table descriptor (five words).
inline constexpr uint32_t host_run_descriptor_bytes = 20;
inline constexpr uint32_t host_run_state_bytes = 8;
// Descriptor word 3: staged copy words in bits 0-22, the packet destination select in bit 23, the
// packet word count in bits 24-31.
inline constexpr uint32_t host_staged_words_limit = 0x800000;
inline constexpr uint32_t host_packet_select_bit = 0x800000;
inline constexpr uint32_t host_packet_words_limit = 256;

// The packet words a host phase needs and where they go before its plan runs.
struct HostPacketCopy {
  uint32_t source = 0;       // the words in the tile's static data
  uint32_t destination = 0;  // 0x50000 or 0x50008
  uint32_t words = 0;
  friend bool operator==(const HostPacketCopy&, const HostPacketCopy&) = default;
};

// The host phases of a graph (the layout's input chunks, then its output chunks) and, per physical
// tile, the phases in which it is the target or the request tile. Built once per packaging run.
class HostPhases {
 public:
  // Fails with the integer-conversion error for more than 2^32 - 1 chunks.
  static Result<HostPhases> build(const StaticHostLayout& layout);

  std::span<const StaticHostTransfer> transfers() const { return transfers_; }
  uint32_t count() const { return static_cast<uint32_t>(transfers_.size()); }
  // Phases below this are input phases, the rest output phases.
  uint32_t input_count() const { return input_count_; }
  // The phases in which the tile takes part, ascending.
  std::span<const uint32_t> active_phases(uint16_t physical_tile) const;
  bool is_active(uint16_t physical_tile, uint32_t phase) const;

 private:
  std::vector<StaticHostTransfer> transfers_;
  uint32_t input_count_ = 0;
  // active_[starts_[t] .. starts_[t + 1]) are tile t's phases; tiles without a host hierarchy take
  // part in nothing.
  std::vector<uint32_t> starts_;
  std::vector<uint32_t> active_;
};

// One host phase in which the tile takes part.
struct TileHostPhase {
  uint32_t phase = 0;
  uint32_t address = 0;  // of its plan
  std::optional<HostPacketCopy> packet_copy;
  std::optional<uint32_t> run_table;  // only at the first phase of a run
  friend bool operator==(const TileHostPhase&, const TileHostPhase&) = default;
};

// One tile's host plan layout. The addresses are provisional until packing relocates each object by
// its provisional start; the packet destinations 0x50000 and 0x50008 are not relocated.
struct TileHostPlans {
  uint32_t start = 0;  // before packing: the provisional base S
  // The idle plan and the phase plans: packed without interleaving with tensor data.
  std::vector<AddressRange> ordinary_objects;
  // Packets, run tables and the run state: packed interleaved.
  std::vector<AddressRange> data_objects;
  // The plan of every phase that `active` does not list: the shared idle plan.
  uint32_t idle_address = 0;
  std::vector<TileHostPhase> active;  // ascending phase
  uint32_t run_state = 0;
  uint32_t end = 0;

  // The plan address of any phase.
  uint32_t address(uint32_t phase) const;
  // Absent for phases the tile takes no part in.
  std::optional<HostPacketCopy> packet_copy(uint32_t phase) const;
  std::optional<uint32_t> run_table(uint32_t phase) const;
  // The listed entry of a phase, or null.
  const TileHostPhase* find(uint32_t phase) const;

  friend bool operator==(const TileHostPlans&, const TileHostPlans&) = default;
};

// What write_static_host_plans is given: all host phases and the tile's relocated plans.
struct StaticHostPacketLayout {
  const HostPhases& phases;
  const TileHostPlans& plans;
};

// The plan words and packet words of a tile's role in one phase.
struct HostPhaseInstructions {
  std::vector<uint32_t> plan;
  std::optional<std::vector<uint32_t>> packet;  // absent for the idle role
  friend bool operator==(const HostPhaseInstructions&, const HostPhaseInstructions&) = default;
};

// True when the transfer's target has a host hierarchy and the tile is its target or request tile.
bool host_phase_is_active(uint16_t physical_tile, const StaticHostTransfer& transfer);

// The target tile's program of the transfer, built for packets at `packet_address`.
Result<ipu_exchange::TileToHostProgram> host_target_program(const StaticHostTransfer& transfer,
                                                            uint32_t packet_address);

// The plan and packet words of the tile's role (combined, request only, target only or idle).
Result<HostPhaseInstructions> host_phase_instructions(uint16_t physical_tile, const StaticHostTransfer& transfer,
                                                      uint32_t packet_address);

// Lays out one tile's host plans after the end of its exchange plans.
Result<TileHostPlans> layout_tile_host_plans(uint16_t logical_tile, uint32_t exchange_plan_end,
                                             const ipu_exchange::Topology& topology, const HostPhases& phases);

// Writes the tile's plans, packets and run-table descriptors into its packed regions.
Result<void> write_static_host_plans(uint16_t physical_tile, const StaticHostPacketLayout& layout,
                                     std::span<StaticRegion> regions);

}  // namespace ipu_runtime
