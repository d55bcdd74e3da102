/*
 * Lays out the exact sequence of values the build digest covers, walking an Application field by
 * field in a fixed order. The format constants come first, then blobs, tiles, bindings, the host
 * exchange, entry points and device config writes. Every text and every list is preceded by its
 * length, so values cannot shift between neighbouring fields and still hash the same. The helpers
 * are templates over the hasher, and feed_build_stream drives the others.
 */
#pragma once
// The canonical byte stream of the build digest, fed incrementally to any hasher with update(bytes),
// update_u32 and update_u64 (SHA-256 in the library; a recorder in tests).

#include <string_view>

#include "ipu_common/tile_memory.hpp"
#include "ipu_package/application.hpp"

namespace ipu_package::detail {

template <class Hash>
void feed_len(Hash& hash, size_t length) {
  // Counts always go in as eight bytes whatever the width of size_t, so the stream does not depend
  // on the host.
  hash.update_u64(length);
}

template <class Hash>
void feed_text(Hash& hash, std::string_view text) {
  // The prefix keeps "ab" then "c" apart from "a" then "bc": the first feeds 2,a,b,1,c and the
  // second 1,a,2,b,c.
  feed_len(hash, text.size());
  hash.update(text);
}

template <class Hash>
void feed_bindings(Hash& hash, const std::vector<Binding>& bindings) {
  feed_len(hash, bindings.size());
  for (const Binding& binding : bindings) {
    feed_text(hash, binding.name);
    feed_text(hash, binding.dtype);
    feed_len(hash, binding.shape.size());
    // Each dimension follows the shape's count, so a shape of {2,3} feeds 2, 2, 3.
    for (uint32_t dimension : binding.shape) hash.update_u32(dimension);
    feed_len(hash, binding.slices.size());
    for (const RegionSlice& slice : binding.slices) {
      hash.update_u32(slice.tile);
      hash.update_u32(slice.tile_address);
      hash.update_u64(slice.file_offset);
      hash.update_u64(slice.size);
    }
  }
}

template <class Hash>
void feed_host_slices(Hash& hash, const std::vector<HostSlice>& slices) {
  feed_len(hash, slices.size());
  for (const HostSlice& slice : slices) {
    hash.update_u32(slice.page);
    hash.update_u64(slice.page_offset);
    hash.update_u64(slice.file_offset);
    hash.update_u64(slice.size);
  }
}

template <class Hash>
void feed_build_stream(const Application& app, Hash& hash) {
  // Changing the schema version, target or tile memory bounds changes every digest, even for an
  // identical application.
  hash.update_u32(package_schema_version);
  feed_text(hash, package_target);
  hash.update_u32(ipu_common::tile_memory::base);
  hash.update_u32(ipu_common::tile_memory::size);
  feed_text(hash, app.compiler_version);

  feed_len(hash, app.blobs().size());
  // A blob is represented by its stored digest alone, not by its bytes, and with no length prefix
  // per blob.
  for (const Blob& blob : app.blobs()) hash.update(std::span<const uint8_t>(blob.digest));

  feed_len(hash, app.tiles.size());
  for (const TileImage& tile : app.tiles) {
    hash.update_u32(tile.physical_tile);
    hash.update_u32(tile.entry_point);
    hash.update_u32(tile.command_address);
    hash.update_u32(tile.diagnostic_address);
    feed_len(hash, tile.segments.size());
    for (const Segment& segment : tile.segments) {
      hash.update_u32(segment.address);
      hash.update_u32(segment.memory_size);
      // The blob index goes in as 64 bits, although the package stores it in a 32-bit field.
      hash.update_u64(segment.blob);
      hash.update_u64(segment.blob_offset);
      hash.update_u32(segment.file_size);
      hash.update_u32(segment.flags);
    }
  }

  feed_bindings(hash, app.inputs);
  feed_bindings(hash, app.outputs);
  feed_bindings(hash, app.weights);

  const HostExchange& host = app.host_exchange;
  hash.update_u32(host.startup_mark);
  hash.update_u32(host.command_page);
  hash.update_u64(host.command_offset);
  feed_len(hash, host.pages.size());
  for (const HostPage& page : host.pages) {
    hash.update_u32(page.index);
    hash.update_u64(page.size);
  }
  feed_len(hash, host.attach_order.size());
  for (uint32_t index : host.attach_order) hash.update_u32(index);
  feed_len(hash, host.calls.size());
  for (const HostCall& call : host.calls) {
    feed_text(hash, call.name);
    hash.update_u32(call.command);
    hash.update_u32(call.phases);
    feed_host_slices(hash, call.inputs);
    feed_host_slices(hash, call.outputs);
  }

  feed_len(hash, app.entry_points.size());
  for (const EntryPoint& entry : app.entry_points) {
    feed_text(hash, entry.name);
    hash.update_u32(entry.command);
    // Without external synchronisation an entry point hashes as its name and command alone; a count
    // is marked so that it cannot read as the start of the next entry.
    if (entry.external_syncs != 0) {
      hash.update(std::string_view("external-syncs"));
      hash.update_u32(entry.external_syncs);
    }
  }

  // Device config writes come last, as offset and value pairs after their count.
  feed_len(hash, app.device_config_writes.size());
  for (const DeviceConfigWrite& write : app.device_config_writes) {
    hash.update_u32(write.offset);
    hash.update_u32(write.value);
  }
}

}  // namespace ipu_package::detail
