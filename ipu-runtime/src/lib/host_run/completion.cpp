/*
 * Watches the completion tile named by the "runtime-completion" output binding to end a device
 * run, and builds the diagnostic texts shown when a run fails. finish_host_graph writes the
 * acknowledgement to GS2 and polls until the tile's supervisor traps or GS2 reads 0 again, for at
 * most final_acknowledgement_attempts offers. verify_runtime_completion then polls until the trap
 * and requires the completion word to read 1; on timeout it reports GS1, GS2 and both summaries.
 * The summaries never fail: each failed read becomes an "error(...)" entry in the text. Tile ids
 * from the package go through device_tile before any 16-bit device access.
 */
#include "lib/host_run/completion.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

#include "ipu_common/expected.hpp"
#include "ipu_common/text.hpp"
#include "ipu_driver/debug.hpp"

namespace ipu_runtime::host_run {

using ipu_driver::Device;
using ipu_driver::DriverError;
using ipu_package::Application;
using ipu_package::Binding;
using ipu_package::RegionSlice;

namespace {

using ReadResult = ipu_common::Result<uint32_t, DriverError>;

// Value written to GS2 as the final acknowledgement; the graph has consumed it once GS2 reads 0
// again.
constexpr uint32_t acknowledgement = 1;
// The only completion word value verify_runtime_completion accepts once the tile has trapped.
constexpr uint32_t completion_stored = 1;
// Context 0 is the supervisor and workers are contexts 1 to 6, so active_entry reads seven states
// per tile.
constexpr uint32_t supervisor = 0;
constexpr uint32_t first_worker = 1;
constexpr uint32_t last_worker = 6;
// Caps the tiles sampled per supervisor state, and the number of the package's first tiles whose
// program counters and milestones are read.
constexpr std::size_t sample_limit = 8;

// Tiles are 16-bit on every device access; a larger id in the package would silently reach another
// tile if it were cut, so it is refused as a failed access.
ipu_common::Result<uint16_t, DriverError> device_tile(uint32_t physical_tile) {
  // For example, 65536 would become tile 0 if it were cast, so it is rejected instead.
  if (physical_tile > 0xFFFF)
    return std::unexpected(DriverError::invalid(fmt::format("physical tile {} out of range", physical_tile)));
  return static_cast<uint16_t>(physical_tile);
}

ReadResult supervisor_state(Device& device, uint32_t physical_tile) {
  return device.tile_context_state(IPU_TRY(device_tile(physical_tile)), supervisor);
}

// A word of a tile as its supervisor state allows: through worker context 1 while the supervisor is
// inactive, through the supervisor otherwise.
ReadResult tile_word(Device& device, uint32_t physical_tile, uint32_t address) {
  const uint16_t tile = IPU_TRY(device_tile(physical_tile));
  const uint32_t state = IPU_TRY(device.tile_context_state(tile, supervisor));
  // A tile whose supervisor is inactive is read through worker context 1 instead; a failed state
  // read is returned before either read is tried.
  if (state == ipu_driver::tile_debug::state_inactive)
    return device.read_tile_word_from_inactive_context(tile, first_worker, address);
  return device.read_tile_word(tile, address);
}

std::string error_entry(const DriverError& error) { return "error(" + error.to_string() + ")"; }

// "0x4c010", or "error(...)".
std::string hex_or_error(const ReadResult& read) {
  // A successful read yields the hex text and a failed one yields the error entry, so a summary
  // line is always produced.
  return read ? ipu_common::hex(*read) : error_entry(read.error());
}

// A read result shown whole: "Ok(12)", or "Err(" and the error's debug form and ")".
std::string whole(const ReadResult& read) {
  return read ? fmt::format("Ok({})", *read) : "Err(" + read.error().debug_string() + ")";
}

std::string text_list(const std::vector<std::string>& texts) {
  // Each text is quoted with its debug form before it is joined into the list.
  return ipu_common::debug_list(texts, [](std::string& out, const std::string& text) {
    out += ipu_common::debug_string(text);
  });
}

ipu_common::Result<RegionSlice, Error> completion_slice(const Application& application) {
  const auto binding = std::find_if(application.outputs.begin(), application.outputs.end(),
                                    [](const Binding& b) { return b.name == completion_binding_name; });
  // A missing binding and a binding with no slices fail the same way; when there are several
  // slices, only the first is watched.
  if (binding == application.outputs.end() || binding->slices.empty())
    return fail("application has no runtime completion binding");
  return binding->slices.front();
}

std::chrono::nanoseconds deadline_from_now(Device& device) {
  // Measured on the device's platform clock, the same clock the polling loops compare against.
  return device.platform().monotonic_now() + std::chrono::nanoseconds(completion_timeout);
}

// One active tile's entry: its seven context states and the details of trapped workers.
std::string active_entry(Device& device, uint16_t tile) {
  std::array<uint32_t, last_worker + 1> states{};
  for (uint32_t context = 0; context <= last_worker; ++context) {
    const ReadResult state = device.tile_context_state(tile, context);
    // The first context whose state cannot be read replaces the whole entry, e.g. "5:error(...)",
    // and no worker details are collected.
    if (!state) return fmt::format("{}:{}", tile, error_entry(state.error()));
    states[context] = *state;
  }
  std::vector<std::string> details;
  for (uint32_t context = first_worker; context <= last_worker; ++context) {
    // Only trapped workers get details; workers in other states appear only in the state list.
    if (states[context] != ipu_driver::tile_debug::state_trapped) continue;
    const ReadResult status = device.read_tile_worker_status(tile, context);
    const ReadResult counter = device.read_tile_program_counter(tile, context);
    // With both reads successful the detail looks like "c2:<exception>@0x4c010"; otherwise both
    // results are shown whole, so it is clear which read failed.
    if (status && counter)
      details.push_back(fmt::format("c{}:{}@{}", context, ipu_driver::TileException::from_status(*status).to_string(),
                                    ipu_common::hex(*counter)));
    else
      details.push_back(fmt::format("c{}:status={},pc={}", context, whole(status), whole(counter)));
  }
  // Result has the form "tile:[s0, ..., s6]/[details]".
  return fmt::format("{}:{}/{}", tile, ipu_common::debug_list(states), text_list(details));
}

}  // namespace

ipu_common::Result<bool, DriverError> completion_reached(Device& device, uint16_t tile) {
  const ReadResult state = device.tile_context_state(tile, supervisor);
  if (!state) {
    // Returning false on a timeout lets the polling loops keep going until their own deadline.
    if (state.error().kind() == ipu_driver::DriverErrorKind::Timeout) return false;
    return std::unexpected(state.error());
  }
  return *state == ipu_driver::tile_debug::state_trapped;
}

Result<void> finish_host_graph(Device& device, const Application& application) {
  const RegionSlice slice = IPU_TRY(completion_slice(application));
  const uint16_t tile = IPU_TRY(device_tile(slice.tile));
  for (int attempt = 0; attempt < final_acknowledgement_attempts; ++attempt) {
    // Checked before each write, so a tile that has already trapped never receives another
    // acknowledgement.
    if (IPU_TRY(completion_reached(device, tile))) return {};
    // Written directly: the session's jitter covers only the session's own writes.
    IPU_TRY(device.write_sync_mark(ipu_driver::gs2_register, acknowledgement));
    const auto deadline = deadline_from_now(device);
    for (;;) {
      if (IPU_TRY(completion_reached(device, tile))) return {};
      // GS2 back at 0 means the graph took this offer; the loop breaks and the next offer is made.
      if (IPU_TRY(device.read_config(ipu_driver::gs2_register)) == 0) break;
      // Each offer has its own deadline, taken after its write.
      if (device.platform().monotonic_now() >= deadline)
        return fail("host graph did not consume its final acknowledgement");
      device.platform().sleep(completion_poll_interval);
    }
  }
  // Both offers were taken without the trap; the completion check decides.
  return {};
}

Result<void> verify_runtime_completion(Device& device, const Application& application) {
  const RegionSlice slice = IPU_TRY(completion_slice(application));
  const uint16_t tile = IPU_TRY(device_tile(slice.tile));
  // A single deadline covers the whole wait, unlike the per-offer deadlines in finish_host_graph.
  const auto deadline = deadline_from_now(device);
  for (;;) {
    if (IPU_TRY(completion_reached(device, tile))) {
      // The supervisor has trapped at this point, so the word is read directly and not through
      // tile_word.
      if (IPU_TRY(device.read_tile_word(tile, slice.tile_address)) == completion_stored) return {};
      return fail("host graph reached its completion trap before storing completion");
    }
    if (device.platform().monotonic_now() >= deadline) {
      // The failure text is built from these reads, so a failed register read appears in the
      // message as "Err(...)" instead of replacing it.
      const ReadResult gs1 = device.read_config(ipu_driver::gs1_register);
      const ReadResult gs2 = device.read_config(ipu_driver::gs2_register);
      const std::string states = supervisor_state_summary(device, application);
      const std::string sources = host_source_summary(device, application);
      return fail(fmt::format("host graph did not complete; HSP GS1={} GS2={}; supervisor states: {}; device outputs: {}",
                              whole(gs1), whole(gs2), states, sources));
    }
    device.platform().sleep(completion_poll_interval);
  }
}

std::string host_source_summary(Device& device, const Application& application) {
  std::string out;
  // Inputs come first, then outputs; every slice of every binding contributes one entry.
  for (const auto* bindings : {&application.inputs, &application.outputs}) {
    for (const Binding& binding : *bindings) {
      // The completion word is left out here because verify_runtime_completion already reports on
      // it.
      if (binding.name == completion_binding_name) continue;
      for (const RegionSlice& slice : binding.slices) {
        if (!out.empty()) out += ", ";
        fmt::format_to(std::back_inserter(out), "{}@{}:{}=", binding.name, slice.tile, ipu_common::hex(slice.tile_address));
        const ReadResult word = tile_word(device, slice.tile, slice.tile_address);
        // Printed as eight hex digits, e.g. 0x0000001f, unlike the unpadded addresses.
        out += word ? fmt::format("0x{:08x}", *word) : error_entry(word.error());
      }
    }
  }
  return out;
}

std::string supervisor_state_summary(Device& device, const Application& application) {
  // One counter and sample list per value of the two-bit state field, indexed by that value.
  std::array<uint64_t, 4> counts{};
  std::array<std::vector<uint32_t>, 4> samples;
  uint64_t errors = 0;
  for (const ipu_package::TileImage& image : application.tiles) {
    const ReadResult state = supervisor_state(device, image.physical_tile);
    if (!state) {
      ++errors;
      continue;
    }
    // The state field is two bits wide.
    const uint32_t s = *state & 3;
    ++counts[s];
    // Only the first sample_limit tiles seen in each state are listed; the count still includes
    // every tile.
    if (samples[s].size() < sample_limit) samples[s].push_back(image.physical_tile);
  }

  // The first tiles in package order, up to sample_limit of them; fewer when the package has fewer
  // tiles.
  const std::span<const ipu_package::TileImage> first =
      std::span(application.tiles).first(std::min(sample_limit, application.tiles.size()));
  std::vector<std::string> counters;
  for (const ipu_package::TileImage& image : first) {
    const ipu_common::Result<uint16_t, DriverError> tile = device_tile(image.physical_tile);
    const ReadResult counter = tile ? device.read_tile_program_counter(*tile, supervisor) : ReadResult(std::unexpected(tile.error()));
    counters.push_back(fmt::format("{}:{}", image.physical_tile, hex_or_error(counter)));
  }
  std::vector<std::string> milestones;
  // The milestone is the word just after each tile's diagnostic address, read the same way as the
  // host sources.
  for (const ipu_package::TileImage& image : first) {
    // A wrapped address falls below the tile window and is refused by the read.
    const ReadResult word = tile_word(device, image.physical_tile, image.diagnostic_address + 4);
    milestones.push_back(fmt::format("{}:{}", image.physical_tile, hex_or_error(word)));
  }

  std::vector<std::string> active;
  // States are read again, so a tile that changes state between the two passes can be counted in
  // one state and listed as active.
  for (const ipu_package::TileImage& image : application.tiles) {
    const ReadResult state = supervisor_state(device, image.physical_tile);
    if (!state || *state != ipu_driver::tile_debug::state_active) continue;
    // The cast cannot truncate the id, because supervisor_state has already rejected any id above
    // 0xFFFF.
    active.push_back(active_entry(device, static_cast<uint16_t>(image.physical_tile)));
  }

  std::string out;
  // Produces "0=12 [..], 1=0 [], 2=..., 3=..." with the sample tiles of each state.
  for (std::size_t s = 0; s < counts.size(); ++s)
    fmt::format_to(std::back_inserter(out), "{}{}={} {}", s == 0 ? "" : ", ", s, counts[s],
                   ipu_common::debug_list(samples[s]));
  // Read errors are counted but not broken down by tile.
  fmt::format_to(std::back_inserter(out), ", errors={}, active_contexts={}, pc={}, milestones={}", errors,
                 text_list(active), text_list(counters), text_list(milestones));
  return out;
}

}  // namespace ipu_runtime::host_run
