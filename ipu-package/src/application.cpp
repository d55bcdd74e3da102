/*
 * Checks and serves an Application. Blobs are stored once each, keyed by SHA-256 digest, and
 * segments refer to them by index and offset. validate walks the model in a fixed order: device
 * configuration writes, tiles and their segments, bindings, host pages, then host calls. It
 * returns the first failure as an Invalid PackageError. tile_image rebuilds one tile's memory from
 * its segments and blobs, repeating the segment checks itself, and build_digest hashes the model
 * through the build stream.
 */
#include "ipu_package/application.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "digest_stream.hpp"
#include "ipu_common/checked.hpp"
#include "ipu_common/fatal.hpp"
#include "ipu_common/log.hpp"
#include "ipu_common/text.hpp"
#include "ipu_common/tile_memory.hpp"
#include "ipu_package/sha256.hpp"

namespace ipu_package {

namespace {

std::unexpected<PackageError> invalid(std::string message) {
  return std::unexpected(PackageError::invalid(std::move(message)));
}

// A range passes when it starts no lower than the window's base and ends no higher than its end;
// callers pass an end computed as address plus size.
bool in_window(uint64_t start, uint64_t end) {
  return start >= ipu_common::tile_memory::base && end <= ipu_common::tile_memory::end;
}

// The segment's bytes [blob_offset, blob_offset + file_size) lie inside an existing blob.
bool blob_range_valid(const Segment& segment, const std::vector<Blob>& blobs) {
  // A bad blob index fails before any blob is touched; the end is added with overflow checking, so
  // blob_offset 90 and file_size 20 against a 100-byte blob give 110 and fail.
  if (segment.blob >= blobs.size()) return false;
  auto end = ipu_common::add<uint64_t>(segment.blob_offset, segment.file_size);
  return end && *end <= blobs[segment.blob].bytes.size();
}

}  // namespace

size_t Application::DigestHash::operator()(const Digest& digest) const noexcept {
  // The digest is already uniformly distributed; its first bytes are a good hash.
  size_t value;
  std::memcpy(&value, digest.data(), sizeof value);
  return value;
}

// Stores each distinct content once: equal bytes return the index of the first copy, so the digest
// map always points into blobs_. Equal digests over different bytes stop the process rather than
// returning the wrong blob.
size_t Application::add_blob(Bytes bytes) {
  Digest digest = Sha256::of(bytes);
  if (auto found = blob_indices_.find(digest); found != blob_indices_.end()) {
    if (blobs_[found->second].bytes != bytes) {
      ipu_common::fatal("Application::add_blob",
                        "two different blob contents share the SHA-256 digest " + hex_digest(digest));
    }
    return found->second;
  }
  size_t index = blobs_.size();
  blobs_.push_back(Blob{digest, std::move(bytes)});
  blob_indices_.emplace(digest, index);
  return index;
}

// Two lowercase hex digits per byte, high nibble first: a byte 0xA5 becomes "a5", and a 32-byte
// digest gives 64 characters.
std::string hex_digest(const Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (uint8_t byte : digest) {
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

ipu_common::Result<void, PackageError> Application::validate() const {
  if (tiles.empty()) return invalid("application has no tiles");

  {
    // Offsets must be multiples of 4 and unique: offsets 0, 8, 8 fail on the second 8, and an
    // offset of 6 fails too.
    std::unordered_set<uint32_t> offsets;
    for (const DeviceConfigWrite& write : device_config_writes)
      if (write.offset % 4 != 0 || !offsets.insert(write.offset).second)
        return invalid("unaligned or duplicate device configuration write");
  }

  // Kept past the loop: binding slices are later checked against these tile numbers.
  std::unordered_set<uint32_t> tile_ids;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (const TileImage& tile : tiles) {
    if (!tile_ids.insert(tile.physical_tile).second)
      return invalid(fmt::format("duplicate physical tile {}", tile.physical_tile));

    ranges.clear();
    for (const Segment& segment : tile.segments) {
      // The end is formed in 32 bits, so a segment at 0xFFFFFF00 of 0x200 bytes fails here as
      // overflow, before the window check.
      auto end = ipu_common::add<uint32_t>(segment.address, segment.memory_size);
      if (!end) return invalid("segment address overflow");
      if (!in_window(segment.address, *end) || segment.file_size > segment.memory_size ||
          !blob_range_valid(segment, blobs_))
        return invalid(fmt::format("invalid segment on tile {}", tile.physical_tile));
      // Empty segments occupy nothing and cannot overlap, so they are left out of the overlap
      // check.
      if (segment.memory_size != 0) ranges.emplace_back(segment.address, *end);
    }

    // Once sorted by start, the ranges are disjoint exactly when each ends no later than the next
    // begins, so only neighbours are compared. Touching ranges such as 0x100..0x200 and
    // 0x200..0x300 pass.
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i) {
      const auto& [first_start, first_end] = ranges[i - 1];
      const auto& [second_start, second_end] = ranges[i];
      if (first_end > second_start)
        return invalid(fmt::format("overlapping segments on tile {}: {:#x}..{:#x} and {:#x}..{:#x}", tile.physical_tile,
                                   first_start, first_end, second_start, second_end));
    }
  }

  // One set spans inputs, outputs and weights, so a name may appear only once across all three
  // lists.
  std::unordered_set<std::string_view> names;
  for (const auto* list : {&inputs, &outputs, &weights}) {
    for (const Binding& binding : *list) {
      if (binding.name.empty() || !names.insert(binding.name).second)
        return invalid(fmt::format("empty or duplicate binding {}", binding.name));
      for (const RegionSlice& slice : binding.slices) {
        // The size must fit in 32 bits before the cast below; otherwise the truncated value would
        // be the one checked.
        if (slice.size > std::numeric_limits<uint32_t>::max())
          return invalid(fmt::format("binding {} slice is too large", binding.name));
        auto end = ipu_common::add<uint32_t>(slice.tile_address, static_cast<uint32_t>(slice.size));
        if (!end) return invalid("binding address overflow");
        if (!tile_ids.contains(slice.tile) || !in_window(slice.tile_address, *end))
          return invalid(fmt::format("binding {} references invalid tile memory", binding.name));
      }
    }
  }

  // Page indices must be unique, and every index in attach_order must name a listed page.
  std::unordered_map<uint32_t, uint64_t> page_sizes;
  for (const HostPage& page : host_exchange.pages)
    if (!page_sizes.emplace(page.index, page.size).second) return invalid("invalid host page table");
  for (uint32_t index : host_exchange.attach_order)
    if (!page_sizes.contains(index)) return invalid("invalid host page table");

  // A slice [offset, offset + size) inside its page; an end that does not fit in 64 bits is outside.
  auto inside_page = [](uint64_t page_size, uint64_t offset, uint64_t size) {
    auto end = ipu_common::add<uint64_t>(offset, size);
    return end && *end <= page_size;
  };

  // The command word is required only when there are host calls. It is 4 bytes at command_offset
  // inside command_page, so a 16-byte page accepts offset 12 but not 13.
  if (!host_exchange.calls.empty()) {
    auto page = page_sizes.find(host_exchange.command_page);
    if (page == page_sizes.end() || !inside_page(page->second, host_exchange.command_offset, 4))
      return invalid("invalid host startup protocol");
  }

  for (const HostCall& call : host_exchange.calls) {
    for (const auto* slices : {&call.inputs, &call.outputs}) {
      for (const HostSlice& slice : *slices) {
        auto page = page_sizes.find(slice.page);
        if (page == page_sizes.end()) return invalid(fmt::format("host call {} references missing page", call.name));
        if (!inside_page(page->second, slice.page_offset, slice.size))
          return invalid(fmt::format("host call {} exceeds page bounds", call.name));
      }
    }
  }
  return {};
}

// The digest covers exactly what detail::feed_build_stream feeds, in its order.
Digest Application::build_digest() const {
  Sha256 hash;
  detail::feed_build_stream(*this, hash);
  return hash.finish();
}

ipu_common::Result<Bytes, PackageError> Application::tile_image(uint32_t physical_tile) const {
  auto tile = std::find_if(tiles.begin(), tiles.end(), [&](const TileImage& t) { return t.physical_tile == physical_tile; });
  if (tile == tiles.end()) return invalid(fmt::format("unknown tile {}", physical_tile));
  if (tile->segments.empty()) return invalid("tile has no loadable segments");

  // Callers validate first, but the image must never be sized or filled from an unchecked segment:
  // ends are formed in 64 bits and every segment is held to the window and to its blob.
  uint64_t load_base = std::numeric_limits<uint64_t>::max();
  uint64_t image_end = 0;
  for (const Segment& segment : tile->segments) {
    uint64_t end = uint64_t{segment.address} + segment.memory_size;
    if (!in_window(segment.address, end) || segment.file_size > segment.memory_size || !blob_range_valid(segment, blobs_))
      return invalid(fmt::format("invalid segment on tile {}", physical_tile));
    load_base = std::min<uint64_t>(load_base, segment.address);
    image_end = std::max(image_end, end);
  }
  // The image spans from the lowest segment address to the highest end. Segments at 0x1000 of
  // 0x100 bytes and at 0x1200 of 0x80 bytes give load_base 0x1000, image_end 0x1280 and an image
  // of 0x280 bytes.
  uint64_t image_bytes = image_end - load_base;

  IPU_LOG(ipu_common::log::Level::Trace, "ipu_package", "reconstructing tile image",
          ipu_common::log::field("physical_tile", physical_tile),
          ipu_common::log::display_field("load_base", ipu_common::hex(load_base)),
          ipu_common::log::field("image_bytes", image_bytes));

  // Zero-filled, so gaps between segments read as zero, as do each segment's bytes past file_size
  // up to memory_size.
  Bytes image(image_bytes, 0);
  for (const Segment& segment : tile->segments) {
    // A segment with no file bytes only reserves zeroed memory.
    if (segment.file_size == 0) continue;
    const Bytes& content = blobs_[segment.blob].bytes;
    std::memcpy(image.data() + (segment.address - load_base), content.data() + segment.blob_offset, segment.file_size);
  }
  return image;
}

}  // namespace ipu_package
