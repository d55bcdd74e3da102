// The bootloader, the hardware autoloader and the application loader.

#include "ipu_driver/loader.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "ipu_common/checked.hpp"
#include "ipu_common/expected.hpp"
#include "ipu_common/log.hpp"
#include "ipu_driver/buffer.hpp"
#include "ipu_elf/object.hpp"

namespace ipu_driver {

using ipu_common::log::field;
using ipu_common::log::Level;

namespace {

constexpr std::string_view target = "ipu_driver";

// Header entries for a full batch must fit before the first frame begins, or write_frames would
// overwrite them.
static_assert(loader::batch_tiles * loader::header_entry_size <= loader::first_frame_offset,
              "the batch header table must end before the first frame");

// The value is stored little-endian whatever the host order: 0x01020304 becomes the bytes 04 03 02
// 01.
void put_u32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}

// ceil(n / 992) frames of 1024 bytes, or nothing when that size cannot be represented.
std::optional<std::size_t> framed_length(std::size_t image_bytes) {
  // For example, 2000 bytes give 2000 / 992 = 2, and the remainder 16 adds one, so 3 frames take
  // 3072 bytes.
  const std::size_t frames = image_bytes / loader::frame_payload + (image_bytes % loader::frame_payload != 0);
  // ipu_common::mul returns empty on overflow, and the callers turn that into an error.
  return ipu_common::mul(frames, loader::frame_size);
}

// Fills `out`, exactly framed_length(image.size()) zero bytes, with the image's frames.
void write_frames(uint32_t physical_tile, std::span<const uint8_t> image, std::span<uint8_t> out) {
  // Each frame holds its index, the tile, and the last-frame flag on the final frame only, then
  // the payload, then a 0xFF-filled trailer.
  const std::size_t frames = out.size() / loader::frame_size;
  for (std::size_t k = 0; k < frames; ++k) {
    uint8_t* frame = out.data() + k * loader::frame_size;
    const std::size_t start = k * loader::frame_payload;
    // The last frame takes only the remainder. For 2000 bytes, frame 2 gets 2000 - 1984 = 16
    // bytes, and the rest of its payload area stays zero.
    const std::size_t payload = std::min(loader::frame_payload, image.size() - start);
    put_u32(frame, static_cast<uint32_t>(k));
    put_u32(frame + 4, physical_tile);
    put_u32(frame + 8, k + 1 == frames ? loader::last_frame_flag : 0);
    std::memcpy(frame + loader::frame_header_size, image.data() + start, payload);
    std::memset(frame + loader::frame_trailer_offset, 0xFF, loader::frame_size - loader::frame_trailer_offset);
  }
}

// A failed mark wait, named by the stage of the load it belongs to.
auto stage_timeout(std::string stage) {
  // The stage text comes before the wait's own message, so the error names where the load stopped.
  return [stage = std::move(stage)](const DriverError& error) {
    return DriverError::timeout(stage + error.to_string());
  };
}

}  // namespace

// Keeps the file bytes of the single PT_LOAD segment placed at bootloader_address with a non-zero
// memory size. Other segments are skipped, and a second match is an error.
ipu_common::Result<std::vector<uint8_t>, DriverError> read_bootloader_image(std::span<const uint8_t> bootloader_elf) {
  const ipu_elf::ObjectFile object = IPU_TRY(ipu_elf::ObjectFile::parse(bootloader_elf));
  std::optional<std::vector<uint8_t>> kept;
  for (const ipu_elf::ProgramHeader& segment : object.program_headers()) {
    if (segment.type != ipu_elf::elf::PT_LOAD) continue;
    if (segment.virtual_address != loader::bootloader_address || segment.memory_size == 0) continue;
    if (kept) return std::unexpected(DriverError::invalid("multiple bootloader load segments"));
    // These are the file contents only, so a segment with no file bytes yields an empty image,
    // which install_bootloader refuses.
    kept = IPU_TRY(object.segment_contents(segment));
  }
  if (!kept) return std::unexpected(DriverError::invalid("missing bootloader segment"));
  if (kept->size() > loader::bootloader_limit)
    return std::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
  // At most 4096, so rounding up cannot overflow.
  kept->resize((kept->size() + loader::bootloader_granule - 1) / loader::bootloader_granule * loader::bootloader_granule, 0);
  return std::move(*kept);
}

ipu_common::Result<std::vector<uint8_t>, DriverError> frame_tile(uint32_t physical_tile, std::span<const uint8_t> image) {
  // An empty image would give zero frames, and the tile would never receive a last frame.
  if (image.empty()) return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
  const auto length = framed_length(image.size());
  if (!length) return std::unexpected(DriverError::invalid("tile image too large to frame"));
  std::vector<uint8_t> frames(*length, 0);
  write_frames(physical_tile, image, frames);
  return frames;
}

// Reads the control word at least once, then sleeps poll_interval between reads until busy clears
// or the deadline passes.
ipu_common::Result<void, DriverError> Device::wait_autoloader(std::chrono::nanoseconds timeout) {
  const int64_t now = platform_->monotonic_now().count();
  const std::chrono::nanoseconds deadline(
      ipu_common::add<int64_t>(now, timeout.count()).value_or(std::numeric_limits<int64_t>::max()));
  for (;;) {
    const uint32_t control = IPU_TRY(read_config(autoloader::control));
    if ((control & autoloader::busy) == 0) return {};
    if (platform_->monotonic_now() >= deadline) return std::unexpected(DriverError::timeout("hardware autoloader"));
    platform_->sleep(poll_interval);
  }
}

ipu_common::Result<Loader, DriverError> Loader::create(Device& device, std::span<const uint8_t> bootloader_elf) {
  // Parsing happens here, so install_bootloader works only on an already checked image.
  return Loader(device, IPU_TRY(read_bootloader_image(bootloader_elf)));
}

ipu_common::Result<void, DriverError> Loader::install_bootloader(std::size_t tile_count) {
  // A segment with a memory size but no file bytes leaves nothing to push: the autoloader would be
  // started on a length of minus one word and never finish.
  if (bootloader_.empty()) return std::unexpected(DriverError::invalid("bootloader segment has no file contents"));
  // The control word's tile field holds tile_count - 1 in 11 bits.
  if (tile_count == 0 || tile_count > loader::max_tiles)
    return std::unexpected(DriverError::invalid(fmt::format("autoloader tile count {} out of range", tile_count)));
  const auto length = static_cast<uint32_t>(bootloader_.size());
  IPU_LOG(Level::Debug, target, "installing secondary bootloader", field("tile_count", static_cast<uint64_t>(tile_count)),
          field("bootloader_bytes", length));

  // Control is cleared before any data word is pushed.
  IPU_TRY(device_->write_config(autoloader::control, 0));
  for (uint32_t w = 0; w < length / 4; ++w) {
    const uint8_t* p = bootloader_.data() + 4 * w;
    // Bytes are assembled little-endian, matching put_u32. Only whole words are pushed, because
    // length / 4 rounds down.
    const uint32_t word = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    IPU_TRY(device_->write_config(autoloader::data, word));
    // Paces the pushes; the value read does not matter.
    if (w % 32 == 31) IPU_TRY(device_->read_config(autoloader::control));
  }

  // For example, 1536 bytes give 1 block, and 384 words give last_word = 383 & 0x3F = 63.
  const uint32_t blocks = length >> 10;
  const uint32_t last_word = (length / 4 - 1) & 0x3F;
  IPU_TRY(device_->write_config(autoloader::descriptor, (blocks * 1024) | 0x2000000));
  IPU_TRY(device_->write_config(autoloader::control, last_word | 0x100100));
  IPU_TRY(device_->wait_autoloader(autoloader::timeout));
  IPU_TRY(device_->write_config(autoloader::descriptor, blocks | 0x209C000));
  // The tile field holds tile_count - 1 from bit 9 up: 4 tiles give 3 << 9 = 0x600.
  IPU_TRY(device_->write_config(autoloader::control,
                                (static_cast<uint32_t>(tile_count - 1) << 9) | autoloader::busy | last_word));
  IPU_TRY(device_->wait_autoloader(autoloader::timeout));
  return {};
}

// Installs the bootloader, attaches a transport buffer and parks the exchange buffers. It then
// passes the tiles in batches, each handed over with mark 1 and awaited until GS1 reads 0, then
// sends a 0xFF sentinel, then the final mark. Finally it restores the exchange buffers.
ipu_common::Result<void, DriverError> Loader::load(const ipu_package::Application& app, uint32_t final_mark) {
  IPU_TRY(app.validate());
  const std::size_t tile_count = app.tiles.size();
  IPU_LOG(Level::Info, target, "loading application", field("tile_count", static_cast<uint64_t>(tile_count)),
          field("final_mark", final_mark));
  // For example, with a batch of 4, 12 tiles give 3 batches, while 10 tiles are refused.
  if (tile_count == 0 || tile_count % loader::batch_tiles != 0 || tile_count > loader::max_tiles)
    return std::unexpected(DriverError::invalid("tile count is not complete loader batches"));
  const std::size_t batches = tile_count / loader::batch_tiles;

  IPU_TRY(install_bootloader(tile_count));
  IPU_TRY(device_->write_config(loader::host_buffer_enable_register, loader::host_buffer_enable_value));

  // Released in reverse order on every path: the guard restores the exchange buffers, then buffer 0
  // is detached, then the memory goes.
  HostBuffer transport = IPU_TRY(HostBuffer::create(loader::transport_size));
  BufferAttachment attachment =
      IPU_TRY(BufferAttachment::create(*device_, loader::transport_index, transport.data(), transport.size()));
  ExchangeBufferGuard guard = IPU_TRY(ExchangeBufferGuard::create(*device_));
  // The lower half of the exchange buffers works during the load. The rest stay parked until
  // restore_all.
  IPU_TRY(guard.restore_primary());

  const std::span<uint8_t> buffer = transport.bytes_mut();
  for (std::size_t batch = 0; batch < batches; ++batch) {
    // Clearing the buffer before each batch keeps header entries and frame bytes from the previous
    // batch from being read as part of this one.
    std::memset(buffer.data(), 0, buffer.size());
    std::size_t frame_offset = loader::first_frame_offset;
    for (std::size_t slot = 0; slot < loader::batch_tiles; ++slot) {
      const ipu_package::TileImage& tile = app.tiles[batch * loader::batch_tiles + slot];
      // A tile with no segments leaves lowest empty and is refused, which the message prints as
      // None.
      std::optional<uint32_t> lowest;
      for (const ipu_package::Segment& segment : tile.segments)
        lowest = std::min(lowest.value_or(segment.address), segment.address);
      if (lowest != loader::image_address)
        return std::unexpected(DriverError::invalid(
            fmt::format("tile {} begins at {}, not secondary-loader address 0x{:x}", tile.physical_tile,
                        lowest ? fmt::format("Some({})", *lowest) : std::string("None"), loader::image_address)));

      ipu_package::Bytes image = IPU_TRY(app.tile_image(tile.physical_tile));
      // Short images are padded with zeros to min_image_bytes before framing.
      if (image.size() < loader::min_image_bytes) image.resize(loader::min_image_bytes, 0);
      // Checked before anything of the tile is written, so that a batch that does not fit never
      // writes past the buffer.
      const auto framed = framed_length(image.size());
      // The fit is checked against the space that remains, not by adding to frame_offset, so no
      // sum can overflow.
      if (!framed || *framed > buffer.size() - frame_offset)
        return std::unexpected(DriverError::invalid("tile batch exceeds transport"));

      // Each slot's header entry gives the byte offset of the tile's first frame and its frame
      // count.
      uint8_t* entry = buffer.data() + slot * loader::header_entry_size;
      put_u32(entry, static_cast<uint32_t>(frame_offset));
      put_u32(entry + 4, static_cast<uint32_t>(*framed / loader::frame_size));
      write_frames(tile.physical_tile, image, buffer.subspan(frame_offset, *framed));
      frame_offset += *framed;
    }
    // Every buffer write is ordered before the mark that hands the buffer to the bootloader.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    IPU_LOG(Level::Debug, target, "submitting application tile batch", field("batch", static_cast<uint64_t>(batch)),
            field("first_tile", static_cast<uint64_t>(batch * loader::batch_tiles)),
            field("transport_bytes", static_cast<uint64_t>(frame_offset)));
    // Mark 1 hands the batch to the bootloader. GS1 returning to 0 means it has taken the batch,
    // so the buffer can be rewritten.
    IPU_TRY(device_->set_mark(1));
    IPU_TRY_MAP(device_->wait_mark(gs1_register, 0, loader::mark_timeout),
                stage_timeout(fmt::format("bootloader batch {}: ", batch)));
  }

  // The all-0xFF buffer is the execute sentinel. It is handed over the same way as a batch, once
  // the previous wait has settled.
  std::memset(buffer.data(), 0xFF, buffer.size());
  std::atomic_thread_fence(std::memory_order_seq_cst);
  IPU_TRY_MAP(device_->wait_mark(gs1_register, 0, loader::mark_timeout), stage_timeout("before execute sentinel: "));
  IPU_TRY(device_->set_mark(1));
  IPU_TRY_MAP(device_->wait_mark(gs1_register, 0, loader::mark_timeout), stage_timeout("execute sentinel: "));
  // A final_mark of 0 falls back to the batch count, e.g. 3 batches send mark 3.
  IPU_TRY(device_->set_mark(final_mark != 0 ? final_mark : static_cast<uint32_t>(batches)));
  IPU_TRY_MAP(device_->wait_mark(gs1_register, 0, loader::mark_timeout), stage_timeout("application initial sync: "));
  // Called explicitly so that a failed restore is reported. The guard still holds the device, so
  // its destructor writes the same values once more.
  IPU_TRY(guard.restore_all());

  IPU_LOG(Level::Info, target, "application loaded and initial synchronization completed",
          field("tile_count", static_cast<uint64_t>(tile_count)));
  return {};
}

}  // namespace ipu_driver
