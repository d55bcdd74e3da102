#pragma once
// Host memory the card reaches by DMA: pinned buffers, their attachment to the device under a buffer
// index, and the parking of the exchange buffers while tile images are streamed in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "ipu_common/expected.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver/error.hpp"

namespace ipu_driver {

// A zero-filled, pre-faulted anonymous mapping. Not copyable; unmapped on release.
class HostBuffer {
 public:
  // Exactly `size` zero bytes; a size of 0 cannot be mapped and fails like any other mapping failure.
  static ipu_common::Result<HostBuffer, DriverError> create(std::size_t size);

  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  ~HostBuffer();

  void* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<uint8_t> bytes_mut() { return {static_cast<uint8_t*>(data_), size_}; }

 private:
  HostBuffer(void* data, std::size_t size) : data_(data), size_(size) {}
  void release();

  void* data_;
  std::size_t size_;
};

// One attached range; detaches itself on release. It does not keep the buffer alive: release it
// before the buffer, and the device after it.
class BufferAttachment {
 public:
  static ipu_common::Result<BufferAttachment, DriverError> create(Device& device, uint32_t index, const void* address,
                                                             uint64_t size);

  BufferAttachment(const BufferAttachment&) = delete;
  BufferAttachment& operator=(const BufferAttachment&) = delete;
  BufferAttachment(BufferAttachment&& other) noexcept;
  BufferAttachment& operator=(BufferAttachment&& other) noexcept;
  ~BufferAttachment();

  uint32_t index() const { return index_; }

 private:
  BufferAttachment(Device& device, uint32_t index) : device_(&device), index_(index) {}
  void release();

  Device* device_;
  uint32_t index_;
};

// The 16 exchange-buffer control registers and their control words.
namespace xb {
inline constexpr uint32_t instances = 16;
// The parking word: request id 63 in every field.
inline constexpr uint32_t parking_request_id = 63;

// Register offset of instance 0 to 15.
constexpr uint32_t address(uint32_t instance) {
  return instance < 8 ? 0x5404 + 0x400 * instance : 0x1B804 + 0x400 * (instance - 8);
}

// 2 with the low 6 bits of the request id in the fields at bits 3, 9, 15 and 21.
constexpr uint32_t control(uint32_t request_id) {
  const uint32_t r = request_id & 0x3F;
  return 2 | r << 3 | r << 9 | r << 15 | r << 21;
}
}  // namespace xb

// Parks all exchange buffers and clears CCSR bits 1 and 10 for a load; restores them on release,
// whatever path leaves the load.
class ExchangeBufferGuard {
 public:
  // CCSR bits cleared while parked.
  static constexpr uint32_t ccsr_parked_bits = 0x402;

  static ipu_common::Result<ExchangeBufferGuard, DriverError> create(Device& device);

  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept;
  ExchangeBufferGuard& operator=(ExchangeBufferGuard&& other) noexcept;
  // restore_all, its result ignored.
  ~ExchangeBufferGuard();

  // Instances 0 to 7 back to their operational words; 8 to 15 and the CCSR stay parked.
  ipu_common::Result<void, DriverError> restore_primary();
  // Every instance and the CCSR back, then the CCSR read back.
  ipu_common::Result<void, DriverError> restore_all();

  const std::array<uint32_t, xb::instances>& operational() const { return operational_; }
  uint32_t saved_ccsr() const { return saved_ccsr_; }

 private:
  ExchangeBufferGuard(Device& device, uint32_t saved_ccsr);
  ipu_common::Result<void, DriverError> park();
  void release();

  Device* device_;
  std::array<uint32_t, xb::instances> operational_{};
  uint32_t saved_ccsr_;
};

}  // namespace ipu_driver
