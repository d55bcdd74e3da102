/*
 * Owns three scoped device resources: a pinned host mapping (HostBuffer), the registration of an
 * address range with the device under an index (BufferAttachment), and a parked state of the
 * exchange-buffer control registers together with the saved CCSR value (ExchangeBufferGuard). Each
 * one exists only after its create function succeeds, and it undoes its effect in release, which
 * both the destructor and move assignment call. A moved-from object holds a null pointer and
 * releases nothing. The guard parks every instance on creation and restores every one when it is
 * released.
 */
#include "ipu_driver/buffer.hpp"

#include <cstring>
#include <utility>

#include "host_memory.hpp"
#include "ipu_common/expected.hpp"

namespace ipu_driver {

ipu_common::Result<HostBuffer, DriverError> HostBuffer::create(std::size_t size) {
  void* data = detail::map_host_memory(size);
  // map_host_memory sets errno on failure, and io_error reads it, so the error carries the
  // system's reason.
  if (data == nullptr) return std::unexpected(io_error("allocate pinned host buffer"));
  // Touches every page once for write, before the card can see the buffer.
  std::memset(data, 0, size);
  // Ownership passes to the returned object, and its destructor unmaps the memory.
  return HostBuffer(data, size);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  // Without the self check, release would unmap the buffer and the exchange would then copy the
  // null it left.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

HostBuffer::~HostBuffer() { release(); }

void HostBuffer::release() {
  // Both fields are cleared before the unmap, so a second release or a later destructor does
  // nothing.
  if (data_ != nullptr) detail::unmap_host_memory(std::exchange(data_, nullptr), std::exchange(size_, 0));
}

ipu_common::Result<BufferAttachment, DriverError> BufferAttachment::create(Device& device, uint32_t index,
                                                                      const void* address, uint64_t size) {
  // The object is built only after the attach succeeds, so a failed attach never leads to a
  // detach.
  IPU_TRY(device.attach_buffer(index, address, size));
  return BufferAttachment(device, index);
}

BufferAttachment::BufferAttachment(BufferAttachment&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)), index_(other.index_) {}

BufferAttachment& BufferAttachment::operator=(BufferAttachment&& other) noexcept {
  if (this != &other) {
    release();
    device_ = std::exchange(other.device_, nullptr);
    index_ = other.index_;
  }
  return *this;
}

BufferAttachment::~BufferAttachment() { release(); }

void BufferAttachment::release() {
  // device_ is nulled before the call, so each attachment detaches exactly once. detach_buffer
  // reports no result.
  if (device_ != nullptr) std::exchange(device_, nullptr)->detach_buffer(index_);
}

// For example, instance 9 gives 9 / 8 = 1 and gets xb::control(1).
ExchangeBufferGuard::ExchangeBufferGuard(Device& device, uint32_t saved_ccsr)
    : device_(&device), saved_ccsr_(saved_ccsr) {
  // Operational words are fixed by the instance's half, not read from the card.
  for (uint32_t i = 0; i < xb::instances; ++i) operational_[i] = xb::control(i / 8);
}

ipu_common::Result<ExchangeBufferGuard, DriverError> ExchangeBufferGuard::create(Device& device) {
  const uint32_t saved_ccsr = IPU_TRY(device.read_config(ccsr_register));
  // The guard exists before the first parking write, so a failure part-way through restores every
  // register on the way out instead of leaving some parked.
  ExchangeBufferGuard guard(device, saved_ccsr);
  IPU_TRY(guard.park());
  return guard;
}

// Writes the parking request control word to every instance, then writes CCSR with
// ccsr_parked_bits cleared from the saved value, then reads CCSR back and discards the value. The
// first failing write stops the sequence.
ipu_common::Result<void, DriverError> ExchangeBufferGuard::park() {
  for (uint32_t i = 0; i < xb::instances; ++i)
    IPU_TRY(device_->write_config(xb::address(i), xb::control(xb::parking_request_id)));
  IPU_TRY(device_->write_config(ccsr_register, saved_ccsr_ & ~ccsr_parked_bits));
  IPU_TRY(device_->read_config(ccsr_register));
  return {};
}

ipu_common::Result<void, DriverError> ExchangeBufferGuard::restore_primary() {
  // Only the lower half of the instances is restored, e.g. 0 to 7 of 16. The rest stay parked, and
  // CCSR keeps its parked value.
  for (uint32_t i = 0; i < xb::instances / 2; ++i) IPU_TRY(device_->write_config(xb::address(i), operational_[i]));
  return {};
}

ipu_common::Result<void, DriverError> ExchangeBufferGuard::restore_all() {
  // The instances are restored before CCSR gets its saved value back. The read-back mirrors the
  // one in park.
  for (uint32_t i = 0; i < xb::instances; ++i) IPU_TRY(device_->write_config(xb::address(i), operational_[i]));
  IPU_TRY(device_->write_config(ccsr_register, saved_ccsr_));
  IPU_TRY(device_->read_config(ccsr_register));
  return {};
}

ExchangeBufferGuard::ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)), operational_(other.operational_), saved_ccsr_(other.saved_ccsr_) {}

ExchangeBufferGuard& ExchangeBufferGuard::operator=(ExchangeBufferGuard&& other) noexcept {
  if (this != &other) {
    release();
    device_ = std::exchange(other.device_, nullptr);
    operational_ = other.operational_;
    saved_ccsr_ = other.saved_ccsr_;
  }
  return *this;
}

ExchangeBufferGuard::~ExchangeBufferGuard() { release(); }

void ExchangeBufferGuard::release() {
  if (device_ != nullptr) {
    (void)restore_all();
    device_ = nullptr;
  }
}

}  // namespace ipu_driver
