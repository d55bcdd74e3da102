/*
 * Lays out an executable graph's host transfers. Each host input and output binding is cut into
 * chunks that never cross a host page, giving a transfer record per chunk and host slices that map
 * file ranges to pages. Inputs that end past host_to_tile_limit are staged through one buffer in
 * the low runtime range and copied into place by the tile. Outputs and data that must outlive the
 * host phases are kept out of the host packet area. build_static_host_layout runs these steps in
 * order and then lists the exchange pages, with the command page after the data pages and attached
 * first.
 */
#include "lib/host_layout/host_layout.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <ranges>
#include <string_view>

#include <fmt/format.h>

#include "ipu_common/checked.hpp"
#include "ipu_common/expected.hpp"
#include "ipu_exchange/host_transfer.hpp"
#include "ipu_exchange/topology.hpp"
#include "lib/host_layout/host_plans.hpp"

namespace ipu_runtime {

namespace {

template <std::integral T>
Result<T> checked_add(T a, T b, std::string_view message) {
  // Wraps ipu_common::add so that an overflow becomes an error carrying `message`.
  if (auto sum = ipu_common::add(a, b)) return *sum;
  return fail(std::string(message));
}

// Before each host phase the runtime of its target and request tiles copies the phase's packet words
// to 0x50000 and 0x50008, and a tile-to-host target reads the command word into 0x50160.
bool in_host_packet_area(uint32_t address, uint64_t bytes) {
  // The end is clamped to UINT32_MAX, so a range that would pass the 32-bit top still counts as
  // reaching it.
  const uint64_t end = std::min<uint64_t>(uint64_t{address} + bytes, std::numeric_limits<uint32_t>::max());
  return ranges_overlap(address, static_cast<uint32_t>(end), host_packet_area.start, host_packet_area.end);
}

// Marks the staged inputs, finds their common staging buffer and points them at it.
Result<void> stage_inputs(const ipu_compiler::Schedule& schedule, std::span<const ipu_compiler::Allocation> added,
                          std::vector<StaticHostTransfer>& inputs) {
  // An input is staged when its end overflows or lies past host_to_tile_limit.
  std::vector<bool> staged(inputs.size());
  uint32_t largest = 0;
  std::set<uint16_t> tiles;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const StaticHostTransfer& input = inputs[i];
    const auto end = ipu_common::add(input.tile_address, input.bytes);
    staged[i] = !end || *end > host_to_tile_limit;
    if (!staged[i]) continue;
    // One buffer sized for the largest staged input serves every staged tile.
    largest = std::max(largest, input.bytes);
    tiles.insert(input.physical_tile);
  }

  std::optional<uint32_t> staging;
  if (largest != 0) {
    // The host writes the unstaged inputs of a staged tile straight into the window, and the tile
    // copies each staged chunk to its destination, which may begin inside the window: the buffer must
    // not lie on top of either, whether or not the schedule lists them as allocations.
    std::vector<AddressRange> reserved;
    // Only inputs on staged tiles that reach into the low runtime range are reserved, since only
    // those can meet the buffer.
    for (const StaticHostTransfer& input : inputs) {
      if (!tiles.contains(input.physical_tile)) continue;
      const uint32_t end = ipu_common::add(input.tile_address, input.bytes).value_or(UINT32_MAX);
      if (ranges_overlap(input.tile_address, end, low_runtime_range.start, low_runtime_range.end))
        reserved.push_back({input.tile_address, end});
    }
    staging = IPU_TRY(allocate_low_runtime_range(schedule, largest, tiles, reserved, added));
  }

  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!staged[i]) continue;
    // A staged input of zero bytes leaves largest at 0 and no buffer allocated, and is refused
    // here.
    if (!staging) return fail("missing host staging allocation");
    // The input's original address becomes the copy destination, and the host now writes to the
    // staging buffer instead.
    inputs[i].copy_destination = inputs[i].tile_address;
    inputs[i].tile_address = *staging;
  }

  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const StaticHostTransfer& input = inputs[i];
    // Every input is checked by the planner at its final address, which is the staging buffer for
    // staged ones.
    IPU_TRY(ipu_exchange::plan_host_to_tile(input.physical_tile, input.tile_address, input.host_offset, input.bytes));
    if (staged[i]) {
      // The tile copies staged bytes word by word. A chunk of at most 4 KiB ending past 0x54000 starts
      // above 0x53000, so its destination never meets the packet area.
      if (*input.copy_destination % 4 != 0) return fail("host staging copy destination is not a multiple of 4");
    } else if (in_host_packet_area(input.tile_address, input.bytes)) {
      return fail("host input overlaps the host packet area below 0x50180");
    }
  }
  return {};
}

// Whether `tile` copies packet words in some host phase: it is a chunk's target or request tile.
bool copies_host_packets(const StaticHostLayout& layout, uint32_t tile) {
  // A tile number that does not fit 16 bits cannot be the tile of any transfer.
  if (tile > std::numeric_limits<uint16_t>::max()) return false;
  const auto active = [tile](const StaticHostTransfer& transfer) {
    return host_phase_is_active(static_cast<uint16_t>(tile), transfer);
  };
  return std::ranges::any_of(layout.inputs, active) || std::ranges::any_of(layout.outputs, active);
}

// Host outputs, and data that must outlive the host phases of its tile (initial contents, before the
// input phases; plain outputs, after the output phases), must not lie where those phases put their
// packets and command word.
Result<void> keep_out_of_host_packet_area(const ExecutableGraph& graph, const StaticHostLayout& layout) {
  // Host outputs are refused on any tile; initial data and graph outputs below are refused only on
  // tiles that copy packet words.
  for (const StaticHostTransfer& output : layout.outputs)
    if (in_host_packet_area(output.tile_address, output.bytes))
      return fail("host output overlaps the host packet area below 0x50180");
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  for (const InitialBuffer& buffer : graph.initial_buffers) {
    // Empty buffers are skipped; a buffer covers 4 bytes per word.
    if (buffer.words.empty() || !in_host_packet_area(buffer.address, 4 * uint64_t{buffer.words.size()})) continue;
    const auto physical = topology.physical(buffer.tile);
    // A buffer on a tile with no physical mapping is passed over.
    if (physical && copies_host_packets(layout, *physical))
      return fail("initial data overlaps the host packet area below 0x50180 of a host transfer tile");
  }
  for (const ipu_package::Binding& binding : graph.outputs)
    for (const ipu_package::RegionSlice& slice : binding.slices)
      if (slice.size != 0 && in_host_packet_area(slice.tile_address, slice.size) &&
          copies_host_packets(layout, slice.tile))
        return fail("output overlaps the host packet area below 0x50180 of a host transfer tile");
  return {};
}

}  // namespace

// The size is the furthest end of any slice, not the sum of the slices, so slices may come in any
// order.
Result<uint64_t> binding_size(const ipu_package::Binding& binding) {
  uint64_t size = 0;
  for (const ipu_package::RegionSlice& slice : binding.slices)
    size = std::max(size, IPU_TRY(checked_add(slice.file_offset, slice.size, "host binding size overflow")));
  return size;
}

Result<void> refuse_slices_off_the_topology(const ExecutableGraph& graph, uint32_t tile_count) {
  for (const auto* bindings : {&graph.host_inputs, &graph.host_outputs, &graph.outputs})
    for (const ipu_package::Binding& binding : *bindings)
      for (const ipu_package::RegionSlice& slice : binding.slices)
        if (slice.tile >= tile_count)
          return fail(fmt::format("binding {} has a slice on physical tile {} outside the topology", binding.name,
                                  slice.tile));
  return {};
}

// Phases number 2n - 1, for example 5 for 3 transfers and 0 for none; a large count can pass the
// 32-bit range, which is refused.
Result<uint32_t> host_transfer_phase_count(uint32_t transfers) {
  if (transfers == 0) return 0;
  const uint64_t phases = 2 * uint64_t{transfers} - 1;
  if (phases > std::numeric_limits<uint32_t>::max()) return fail("host phase count overflow");
  return static_cast<uint32_t>(phases);
}

// Splits a range at host page boundaries. For example, an offset 10 bytes short of a page end with
// size 30 gives pieces of 10 and 20 bytes.
Result<void> append_host_slices(std::vector<ipu_package::HostSlice>& slices, uint32_t host_offset,
                                uint64_t file_offset, uint64_t size) {
  while (size != 0) {
    const uint32_t page_offset = host_offset % host_page_size;
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(size, host_page_size - page_offset));
    slices.push_back({host_offset / host_page_size, page_offset, file_offset, piece});
    host_offset = IPU_TRY(checked_add(host_offset, piece, "host page offset overflow"));
    file_offset = IPU_TRY(checked_add(file_offset, uint64_t{piece}, "host file offset overflow"));
    size -= piece;
  }
  return {};
}

Result<void> append_host_bindings(std::span<const ipu_package::Binding> bindings, HostDirection direction,
                                  uint32_t& host_cursor, uint64_t& file_cursor,
                                  std::vector<StaticHostTransfer>& transfers,
                                  std::vector<ipu_package::HostSlice>& slices) {
  for (const ipu_package::Binding& binding : bindings) {
    // Each binding starts at an aligned host offset, while the file cursor stays unaligned, so
    // bindings lie packed in the file but spaced out in host memory.
    const uint32_t base = IPU_TRY(align_up(host_cursor, host_binding_alignment, "host binding offset overflow"));
    const uint64_t file_base = file_cursor;
    for (const ipu_package::RegionSlice& slice : binding.slices) {
      // A slice's file offset within its binding doubles as its host offset from the binding's
      // base, so the host arena mirrors the file.
      const uint32_t slice_offset = IPU_TRY(narrow<uint32_t>(slice.file_offset));
      uint32_t host_offset = IPU_TRY(checked_add(base, slice_offset, "host binding offset overflow"));
      uint32_t tile_address = slice.tile_address;
      uint32_t remaining = IPU_TRY(narrow<uint32_t>(slice.size));
      // A zero-size slice produces no transfer at all.
      if (remaining == 0) continue;
      uint64_t file_offset = IPU_TRY(checked_add(file_base, slice.file_offset, "host transfer file range overflow"));
      while (remaining != 0) {
        // A chunk ends at the next host page boundary or at the end of the slice, whichever comes
        // first.
        const uint32_t chunk = std::min(remaining, host_page_size - host_offset % host_page_size);
        const uint16_t tile = IPU_TRY(narrow<uint16_t>(slice.tile));
        // Only tile-to-host chunks are planned here; host-to-tile chunks are planned in
        // stage_inputs, after staging may have moved their address.
        if (direction == HostDirection::ToHost)
          IPU_TRY(ipu_exchange::plan_tile_to_host(tile, tile_address, host_offset, chunk));
        transfers.push_back({direction, tile, tile_address, host_offset, chunk, std::nullopt});
        IPU_TRY(append_host_slices(slices, host_offset, file_offset, chunk));
        host_offset = IPU_TRY(checked_add(host_offset, chunk, "host transfer offset overflow"));
        tile_address = IPU_TRY(checked_add(tile_address, chunk, "host transfer tile range overflow"));
        file_offset = IPU_TRY(checked_add(file_offset, uint64_t{chunk}, "host transfer file range overflow"));
        remaining -= chunk;
      }
    }
    // The cursor advances by the binding's size, its furthest slice end, rather than by the sum of
    // its chunks.
    const uint64_t size = IPU_TRY(binding_size(binding));
    const auto end = ipu_common::add(uint64_t{base}, size);
    // An overflow of the binding's end is reported as an integer conversion error.
    if (!end) return std::unexpected(Error::integer_conversion());
    host_cursor = IPU_TRY(narrow<uint32_t>(*end));
    file_cursor = IPU_TRY(checked_add(file_cursor, size, "host binding file range overflow"));
  }
  return {};
}

Result<uint32_t> allocate_low_runtime_range(const ipu_compiler::Schedule& schedule, uint32_t size,
                                            const std::set<uint16_t>& physical_tiles,
                                            std::span<const AddressRange> reserved,
                                            std::span<const ipu_compiler::Allocation> added) {
  // Only Home allocations on the given tiles that reach into the low runtime range can meet a
  // candidate; collect those once instead of scanning the whole schedule per candidate.
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  // An allocation whose tile has no physical mapping sets all_blocked, which makes every candidate
  // fail.
  bool all_blocked = false;
  std::vector<AddressRange> blocking;
  const std::array<std::span<const ipu_compiler::Allocation>, 2> lists{schedule.allocations, added};
  // Both the schedule's allocations and the added ones are scanned.
  for (const ipu_compiler::Allocation& allocation : lists | std::views::join) {
    if (!allocation.kind.is_home()) continue;
    const auto physical = topology.physical(allocation.tile);
    if (!physical) {
      all_blocked = true;  // an allocation on no known tile could be on any of them
      continue;
    }
    if (!physical_tiles.contains(*physical)) continue;
    const uint32_t end = ipu_common::add(allocation.address, allocation.size).value_or(UINT32_MAX);
    if (ranges_overlap(allocation.address, end, low_runtime_range.start, low_runtime_range.end))
      blocking.push_back({allocation.address, end});
  }

  const auto overlaps_any = [](std::span<const AddressRange> ranges, uint32_t start, uint32_t end) {
    return std::ranges::any_of(ranges, [&](const AddressRange& r) { return ranges_overlap(r.start, r.end, start, end); });
  };
  // Candidates step up from the range start by low_runtime_step; the first that ends inside the
  // range and overlaps neither a reserved nor a blocking range wins.
  uint32_t candidate = low_runtime_range.start;
  while (candidate < low_runtime_range.end) {
    const uint32_t end = IPU_TRY(checked_add(candidate, size, "low runtime allocation overflow"));
    if (end <= low_runtime_range.end && !overlaps_any(reserved, candidate, end) && !all_blocked &&
        !overlaps_any(blocking, candidate, end))
      return candidate;
    candidate = IPU_TRY(checked_add(candidate, low_runtime_step, "low runtime allocation overflow"));
  }
  // Reached when every candidate in the range is rejected.
  return fail("no exchange-window range is available for host runtime data");
}

Result<StaticHostLayout> build_static_host_layout(const ExecutableGraph& graph, const GraphAdditions& added) {
  StaticHostLayout layout;
  // With no host bindings the layout stays empty and has no call or pages.
  if (graph.host_inputs.empty() && graph.host_outputs.empty() && added.host_outputs.empty()) return layout;

  ipu_package::HostCall call;
  call.name = host_call_name;
  call.command = host_call_command;
  // Inputs and outputs share one host cursor, so they take disjoint host offsets, but each
  // direction keeps its own file cursor starting at 0.
  uint32_t host_cursor = first_host_offset;
  uint64_t input_file_cursor = 0;
  uint64_t output_file_cursor = 0;
  IPU_TRY(append_host_bindings(graph.host_inputs, HostDirection::ToTile, host_cursor, input_file_cursor, layout.inputs,
                               call.inputs));
  // The graph's host outputs come first, then the added ones.
  for (const std::span<const ipu_package::Binding> outputs : {std::span(graph.host_outputs), added.host_outputs})
    IPU_TRY(append_host_bindings(outputs, HostDirection::ToHost, host_cursor, output_file_cursor, layout.outputs,
                                 call.outputs));
  // Staging runs after chunking, on the input records already built; the packet-area check then
  // sees the final addresses.
  IPU_TRY(stage_inputs(graph.schedule, added.allocations, layout.inputs));
  IPU_TRY(keep_out_of_host_packet_area(graph, layout));

  const uint32_t chunks = IPU_TRY(narrow<uint32_t>(uint64_t{layout.inputs.size()} + layout.outputs.size()));
  call.phases = IPU_TRY(host_transfer_phase_count(chunks));

  // Data pages 0..R-1 cover the arena up to the cursor (at least one page); page R holds the command
  // word and is attached first.
  const uint64_t data_pages = (std::max(uint64_t{host_cursor}, uint64_t{host_page_size}) + host_page_size - 1) /
                              host_page_size;
  const uint32_t command_page = static_cast<uint32_t>(data_pages);
  ipu_package::HostExchange& protocol = layout.protocol;
  protocol.pages.reserve(command_page + 1);
  protocol.attach_order.reserve(command_page + 1);
  protocol.attach_order.push_back(command_page);
  for (uint32_t page = 0; page <= command_page; ++page) {
    protocol.pages.push_back({page, host_page_size});
    if (page != command_page) protocol.attach_order.push_back(page);
  }
  protocol.calls.push_back(std::move(call));
  protocol.command_page = command_page;
  // The command word sits at the start of the command page.
  protocol.command_offset = 0;
  protocol.startup_mark = host_startup_mark;
  return layout;
}

}  // namespace ipu_runtime
