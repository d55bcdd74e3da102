#pragma once
// The host transfer layout: every host input and output binding placed in the arena of 4 KiB host
// pages, cut into page-bounded transfer chunks (one host phase each), inputs the host cannot write
// directly moved into a staging buffer in the tile's low runtime range, and the host exchange tables
// of the package with its single host call "graph".

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "ipu_compiler/schedule.hpp"
#include "ipu_package/application.hpp"
#include "ipu_runtime/error.hpp"
#include "ipu_runtime/executable_graph.hpp"
#include "lib/tile_memory/addresses.hpp"

namespace ipu_runtime {

// Binding data starts here; the first 64 bytes of page 0 carry none.
inline constexpr uint32_t first_host_offset = 64;
// Each binding's base in the host arena is a multiple of this.
inline constexpr uint32_t host_binding_alignment = 64;
inline constexpr uint32_t host_page_size = 4096;
// The host writes tile memory only below this address: inputs whose tile range ends above it are
// staged.
inline constexpr uint32_t host_to_tile_limit = tile_memory::low_runtime_end;
// Host packets and the host command word lie below the low runtime range; no input may land there.
inline constexpr AddressRange host_packet_area{tile_memory::host_packet, tile_memory::low_runtime_start};
// The staging buffer is searched here, candidates every 32 bytes.
inline constexpr AddressRange low_runtime_range{tile_memory::low_runtime_start, tile_memory::low_runtime_end};
inline constexpr uint32_t low_runtime_step = 32;
inline constexpr const char* host_call_name = "graph";
inline constexpr uint32_t host_call_command = 0;
inline constexpr uint32_t host_startup_mark = 23;

// One transfer chunk: at most 4096 bytes that never cross a 4 KiB boundary of the host arena.
struct StaticHostTransfer {
  HostDirection direction = HostDirection::ToTile;
  uint16_t physical_tile = 0;
  // Where the packets go to or come from; for a staged input, the staging buffer.
  uint32_t tile_address = 0;
  uint32_t host_offset = 0;  // in the host page arena
  uint32_t bytes = 0;
  // Set only for a staged input: the binding's real tile address, to which the tile copies the
  // staged bytes.
  std::optional<uint32_t> copy_destination;
  friend bool operator==(const StaticHostTransfer&, const StaticHostTransfer&) = default;
};

// What profiled packaging adds to a graph: its sample buffers after the schedule's allocations and its
// "runtime-profile" binding after the host outputs. Packaging reads the graph and these as one graph,
// so that nothing of the graph is copied.
struct GraphAdditions {
  std::span<const ipu_compiler::Allocation> allocations = {};
  std::span<const ipu_package::Binding> host_outputs = {};
};

struct StaticHostLayout {
  std::vector<StaticHostTransfer> inputs;   // in binding, slice and chunk order
  std::vector<StaticHostTransfer> outputs;  // likewise
  ipu_package::HostExchange protocol;       // stored in the package unchanged
};

// Lays out the graph's host inputs, then its host outputs and the added ones, and stages inputs against
// the `Home` allocations of the schedule and the added ones. Built once, before any tile memory is
// placed.
Result<StaticHostLayout> build_static_host_layout(const ExecutableGraph& graph, const GraphAdditions& added = {});

// Appends the chunks and host slices of each binding in order: each binding starts at the host
// cursor rounded up to 64, its file offsets at the file cursor; both cursors move past it. Output
// chunks are checked with the tile-to-host planner.
Result<void> append_host_bindings(std::span<const ipu_package::Binding> bindings, HostDirection direction,
                                  uint32_t& host_cursor, uint64_t& file_cursor,
                                  std::vector<StaticHostTransfer>& transfers,
                                  std::vector<ipu_package::HostSlice>& slices);

// Appends [host_offset, host_offset + size) as host slices cut at every 4 KiB boundary.
Result<void> append_host_slices(std::vector<ipu_package::HostSlice>& slices, uint32_t host_offset,
                                uint64_t file_offset, uint64_t size);

// The largest file_offset + size over the slices (holes count as data), 0 without slices.
Result<uint64_t> binding_size(const ipu_package::Binding& binding);

// Refuses a slice of any of the graph's bindings on a physical tile at or past `tile_count`, naming the
// binding and the tile: such a slice would otherwise surface late, without its tile, or be mistaken
// for another tile.
Result<void> refuse_slices_off_the_topology(const ExecutableGraph& graph, uint32_t tile_count);

// Acknowledgement rounds of a call with `transfers` chunks: 0 for none, else 2n - 1.
Result<uint32_t> host_transfer_phase_count(uint32_t transfers);

// The lowest start in [0x50180, 0x54000), in steps of 32, at which `size` bytes fit below 0x54000
// without meeting a `reserved` range or a `Home` allocation of the schedule or of `added` on any of the
// tiles; the same start holds on every one of them.
Result<uint32_t> allocate_low_runtime_range(const ipu_compiler::Schedule& schedule, uint32_t size,
                                            const std::set<uint16_t>& physical_tiles,
                                            std::span<const AddressRange> reserved,
                                            std::span<const ipu_compiler::Allocation> added = {});

}  // namespace ipu_runtime
