#pragma once
// The application loader: pushes the secondary bootloader into every tile through the card's hardware
// autoloader, then streams the package's tile images to it in batches of 64 tiles over one pinned
// transport buffer, handing each batch over with a mark on GS1.
//
// Transport buffer during a batch (little-endian): [0, 512) 64 header entries (u32 offset of the
// tile's first frame, u32 frame count), zeros up to 4096, then every tile's frames back to back.
// Frame k of a tile (1024 bytes): u32 k, u32 physical tile, u32 last-frame flag, u32 0, 992 payload
// bytes (zero-filled after the image's end), 16 bytes of 0xFF.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "ipu_common/expected.hpp"
#include "ipu_common/tile_memory.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver/error.hpp"
#include "ipu_package/application.hpp"

namespace ipu_driver {

namespace autoloader {
inline constexpr uint32_t control = 0x2068;     // bit 8 set while busy
inline constexpr uint32_t descriptor = 0x206C;
inline constexpr uint32_t data = 0x2070;        // one bootloader word per write
inline constexpr uint32_t busy = 0x100;
inline constexpr std::chrono::seconds timeout{2};
}  // namespace autoloader

namespace loader {
// Where the bootloader's load segment must be, and its largest size.
inline constexpr uint32_t bootloader_address = ipu_common::tile_memory::base;
inline constexpr std::size_t bootloader_limit = 4096;
inline constexpr std::size_t bootloader_granule = 1024;
// The largest bootloader file: the loader keeps at most 4096 bytes of it, and the ELF headers,
// symbols and debug sections around those stay far below 1 MiB. A larger file is not a bootloader.
inline constexpr std::size_t bootloader_file_limit = std::size_t{1} << 20;
// Written once the bootloader is installed, before host buffers are used; its bits belong to the card.
inline constexpr uint32_t host_buffer_enable_register = 0x3044;
inline constexpr uint32_t host_buffer_enable_value = 0x800;

inline constexpr std::size_t transport_size = 0x2842000;
inline constexpr uint32_t transport_index = 0;
inline constexpr std::size_t batch_tiles = 64;
inline constexpr std::size_t max_tiles = 2048;
inline constexpr std::size_t header_entry_size = 8;
inline constexpr std::size_t first_frame_offset = 4096;

// Every tile image must begin at the secondary loader's address, and is padded to at least
// `min_image_bytes` before framing.
inline constexpr uint32_t image_address = ipu_common::tile_memory::entry_stub;
inline constexpr std::size_t min_image_bytes = 16692;

inline constexpr std::size_t frame_size = 1024;
inline constexpr std::size_t frame_header_size = 16;
inline constexpr std::size_t frame_payload = 992;
inline constexpr std::size_t frame_trailer_offset = 1008;
inline constexpr uint32_t last_frame_flag = 0x08000000;

inline constexpr std::chrono::seconds mark_timeout{10};
}  // namespace loader

// The bootloader taken out of its ELF file: the file contents of the one load segment at 0x4C000
// with a non-zero memory size, zero-padded to a multiple of 1024 bytes, at most 4096. Reads
// untrusted bytes and touches no device.
ipu_common::Result<std::vector<uint8_t>, DriverError> read_bootloader_image(std::span<const uint8_t> bootloader_elf);

// The frames of one tile image, ceil(n / 992) * 1024 bytes.
ipu_common::Result<std::vector<uint8_t>, DriverError> frame_tile(uint32_t physical_tile, std::span<const uint8_t> image);

// Holds the bootloader and borrows the device: it must not outlive the device. Keeps no device state.
class Loader {
 public:
  static ipu_common::Result<Loader, DriverError> create(Device& device, std::span<const uint8_t> bootloader_elf);

  const std::vector<uint8_t>& bootloader() const { return bootloader_; }

  // Validates the package, boots its tiles and streams every tile image to them; then hands the
  // execute sentinel over and releases the application with `final_mark` (0: the batch count).
  ipu_common::Result<void, DriverError> load(const ipu_package::Application& app, uint32_t final_mark);

  // Pushes the bootloader into `tile_count` tiles (1 to 2048) through the autoloader.
  ipu_common::Result<void, DriverError> install_bootloader(std::size_t tile_count);

 private:
  Loader(Device& device, std::vector<uint8_t> bootloader) : device_(&device), bootloader_(std::move(bootloader)) {}

  Device* device_;
  std::vector<uint8_t> bootloader_;
};

}  // namespace ipu_driver
