#pragma once
// Device: an open accelerator, the descriptor of its kernel-driver node and its 512 KiB window of
// configuration registers. Every register access and control request of the driver goes through it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>

#include "ipu_common/expected.hpp"
#include "ipu_driver/error.hpp"
#include "ipu_driver/platform.hpp"
#include "ipu_driver/requests.hpp"

namespace ipu_driver {

// Configuration registers the driver uses by name.
inline constexpr uint32_t ccsr_register = 0x2000;  // exchange-buffer control and status
inline constexpr uint32_t gs1_register = 0x302C;   // host marks
inline constexpr uint32_t gs2_register = 0x3030;   // host acknowledgements

class Device {
 public:
  static constexpr std::size_t config_size = 0x80000;
  static constexpr uint32_t last_config_offset = 0x7FFFC;
  // Read-write, close-on-exec.
  static constexpr int open_flags = 0x80002;
  // Pause between two reads of a polled synchronisation register.
  static constexpr std::chrono::microseconds poll_interval{100};

  // Opens the node, maps the register window and attaches the card to this process.
  static ipu_common::Result<Device, DriverError> open(std::string_view path);
  // The same through another platform (a simulated card in tests).
  static ipu_common::Result<Device, DriverError> open(Platform& platform, std::string_view path);

  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  Device(Device&& other) noexcept;
  Device& operator=(Device&& other) noexcept;
  // Unmaps the window, then closes the descriptor; nothing is sent to the card.
  ~Device();

  int fd() const { return fd_; }
  void* config() const { return config_; }
  Platform& platform() const { return *platform_; }

  // Resets the card's ICU side and error monitoring before a run.
  ipu_common::Result<void, DriverError> initialize();

  // Registers lie at multiples of 4 from 0 to 0x7FFFC; anything else is refused before any access.
  static ipu_common::Result<void, DriverError> check_offset(uint32_t offset);
  ipu_common::Result<uint32_t, DriverError> read_config(uint32_t offset);
  // Never reads back.
  ipu_common::Result<void, DriverError> write_config(uint32_t offset, uint32_t value);

  // One ICU mailbox transaction; the reply is returned uninterpreted.
  ipu_common::Result<MailboxMessage, DriverError> mailbox(MailboxMessage request);
  ipu_common::Result<void, DriverError> ioctl_value(uint64_t request, uint64_t value, std::string_view operation);
  ipu_common::Result<void, DriverError> ioctl_pointer(uint64_t request, void* value, std::string_view operation);

  // Synchronisation marks. Only GS1 and GS2 take marks, which are 0 to 0xFFFF; the write is read back.
  ipu_common::Result<void, DriverError> write_sync_mark(uint32_t sync_register, uint32_t mark);
  // A mark on GS1.
  ipu_common::Result<void, DriverError> set_mark(uint32_t mark);
  // Polls the register's low 16 bits until they equal `expected`; reads at least once and tests the
  // deadline only after a read that did not match.
  ipu_common::Result<void, DriverError> wait_mark(uint32_t sync_register, uint32_t expected,
                                             std::chrono::nanoseconds timeout);
  // Zeroes GS1, then GS2, each verified by reading back.
  ipu_common::Result<void, DriverError> clear_host_sync_marks();
  // Writes every entry of a configuration image except those for GS1 and GS2, then clears both.
  ipu_common::Result<void, DriverError> replay_configuration(std::span<const uint8_t> bytes);

  // Host buffer attachment under a buffer index.
  ipu_common::Result<void, DriverError> attach_buffer(uint32_t index, const void* address, uint64_t size);
  // Never fails: the result of the request is ignored.
  void detach_buffer(uint32_t index);
  ipu_common::Result<void, DriverError> detach_all_buffers();

  // Tile debug access (debug.cpp). Tiles are physical ids; contexts 0 to 15, 0 the supervisor.
  // A stopped context executes injected instruction words; each read stops the context, reads and
  // puts it back as it was.
  using TileAccess = std::function<ipu_common::Result<uint32_t, DriverError>(Device& device)>;
  // Register r of the tile's debug block, at 0x30000 + 0x40 * tile + 4 * r.
  ipu_common::Result<uint32_t, DriverError> read_tile_debug(uint16_t physical_tile, uint32_t debug_register);
  ipu_common::Result<void, DriverError> write_tile_debug(uint16_t physical_tile, uint32_t debug_register, uint32_t value);
  // The context's 2-bit state: 0 inactive, 1 active, 2 and 3 stopped.
  ipu_common::Result<uint32_t, DriverError> tile_context_state(uint16_t physical_tile, uint32_t context);
  // Runs `operation` with the context stopped: a context that is not already quiescent is asked to
  // stop and afterwards gets its saved stop mask back and is resumed unless that mask already asked
  // it to stop. A stop that times out leaves the stop request set.
  ipu_common::Result<uint32_t, DriverError> with_tile_context(uint16_t physical_tile, uint32_t context,
                                                         bool inactive_is_quiescent, const TileAccess& operation);
  ipu_common::Result<uint32_t, DriverError> with_stopped_tile_context(uint16_t physical_tile, uint32_t context,
                                                                 const TileAccess& operation);
  // One injected instruction word in a context that is already stopped.
  ipu_common::Result<void, DriverError> execute_tile_instruction(uint16_t physical_tile, uint32_t context,
                                                            uint32_t instruction);
  // A tile memory word through a context that is already stopped; the address is not checked.
  ipu_common::Result<uint32_t, DriverError> read_tile_word_in_context(uint16_t physical_tile, uint32_t context,
                                                                 uint32_t address);
  // A word of the tile memory window, 4-byte aligned, through the context stopped for the read.
  ipu_common::Result<uint32_t, DriverError> read_tile_word_from_context(uint16_t physical_tile, uint32_t context,
                                                                   uint32_t address, bool inactive_is_quiescent);
  // Through the supervisor context.
  ipu_common::Result<uint32_t, DriverError> read_tile_word(uint16_t physical_tile, uint32_t address);
  // Through a worker context, which is read without a stop request while it is inactive.
  ipu_common::Result<uint32_t, DriverError> read_tile_word_from_inactive_context(uint16_t physical_tile, uint32_t context,
                                                                            uint32_t address);
  ipu_common::Result<uint32_t, DriverError> read_tile_program_counter(uint16_t physical_tile, uint32_t context);
  // The status word of a worker context; its bits 4 to 7 are the exception cause.
  ipu_common::Result<uint32_t, DriverError> read_tile_worker_status(uint16_t physical_tile, uint32_t context);

  // Polls the autoloader's control register until its busy bit clears (loader.cpp).
  ipu_common::Result<void, DriverError> wait_autoloader(std::chrono::nanoseconds timeout);

 private:
  Device(Platform& platform, int fd, void* config) : platform_(&platform), fd_(fd), config_(config) {}
  void release();
  // The raw request: clears errno first, so that a non-zero result that sets no errno is not
  // reported with a stale one.
  int issue(uint64_t request, uint64_t argument);

  Platform* platform_;
  int fd_;
  void* config_;
};

// The largest configuration image a file may hold: the 12-byte header and 16 writes for each of the
// window's 131072 registers (16 MiB and 12 bytes). A captured configuration writes a register a few
// times at most, so a larger file is not one; reading it whole would only spend memory.
inline constexpr std::size_t configuration_image_limit = 12 + 8 * 16 * (Device::config_size / 4);

// Blocks every signal for the calling thread for good, so that no handler runs while the card is
// driven.
ipu_common::Result<void, DriverError> block_device_interrupt_signals();
ipu_common::Result<void, DriverError> block_device_interrupt_signals(Platform& platform);

// The little-endian u32 at [offset, offset + 4) of `bytes`, or Invalid "truncated data".
ipu_common::Result<uint32_t, DriverError> read_u32(std::span<const uint8_t> bytes, uint64_t offset);

}  // namespace ipu_driver
