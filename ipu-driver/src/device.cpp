/*
 * Wraps an opened IPU device file and its mapped configuration window, making every system call
 * through a Platform so that another platform can be supplied. open checks the path, opens the
 * file, maps the window, then attaches and sets the IPU id by ioctl. Once the Device object
 * exists, any failure releases the mapping and the descriptor through its destructor.
 * Configuration reads and writes check word alignment and range before touching the window. The
 * ioctl helpers turn a non-zero return into an io error carrying errno, and initialize runs the
 * reset and monitoring sequence on an opened device.
 */
#include "ipu_driver/device.hpp"

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "ipu_common/expected.hpp"
#include "ipu_common/log.hpp"

namespace ipu_driver {

using ipu_common::log::Level;

namespace {
constexpr std::string_view target = "ipu_driver";
// A register access that the platform reports as failed; the real window never does.
constexpr std::string_view register_access_operation = "configuration register access";
}  // namespace

// Uses the process-wide Linux platform.
ipu_common::Result<Device, DriverError> Device::open(std::string_view path) { return open(linux_platform(), path); }

ipu_common::Result<Device, DriverError> Device::open(Platform& platform, std::string_view path) {
  IPU_LOG(Level::Info, target, "opening IPU device", ipu_common::log::display_field("path", std::string(path)));
  // c_str would end the path at the first NUL and open a different file, so such a path is
  // refused.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(DriverError::invalid("NUL in path"));
  const std::string system_path(path);

  int fd = platform.open(system_path.c_str(), open_flags);
  if (fd < 0) return std::unexpected(io_error("open IPU device"));

  void* config = platform.map_window(fd, config_size);
  if (config == nullptr) {
    DriverError error = io_error("map configuration BAR");  // before close can change errno
    platform.close(fd);
    return std::unexpected(std::move(error));
  }

  // From here on, every failure releases the device on the way out.
  Device device(platform, fd, config);
  // A failure here returns through IPU_TRY, and the device's destructor unmaps the window and
  // closes the descriptor.
  IPU_TRY(device.ioctl_value(request::attach_ipu, 0, request_operation::attach_ipu));
  IPU_TRY(device.ioctl_value(request::set_ipu_id, 0, request_operation::set_ipu_id));

  IPU_LOG(Level::Info, target, "IPU device attached", ipu_common::log::display_field("path", system_path));
  return device;
}

Device::Device(Device&& other) noexcept
    : platform_(other.platform_), fd_(std::exchange(other.fd_, -1)), config_(std::exchange(other.config_, nullptr)) {}

Device& Device::operator=(Device&& other) noexcept {
  if (this != &other) {
    release();
    platform_ = other.platform_;
    fd_ = std::exchange(other.fd_, -1);
    config_ = std::exchange(other.config_, nullptr);
  }
  return *this;
}

Device::~Device() { release(); }

void Device::release() {
  // The window is unmapped before the descriptor it was mapped from is closed. Each field is
  // reset, so a second release does nothing.
  if (config_ != nullptr) platform_->unmap_window(std::exchange(config_, nullptr), config_size);
  if (fd_ >= 0) platform_->close(std::exchange(fd_, -1));
}

ipu_common::Result<void, DriverError> Device::check_offset(uint32_t offset) {
  // For example, offset 6 is refused because it is not a word offset. last_config_offset itself is
  // accepted.
  if (offset % 4 != 0 || offset > last_config_offset)
    return std::unexpected(DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
  return {};
}

ipu_common::Result<uint32_t, DriverError> Device::read_config(uint32_t offset) {
  IPU_TRY(check_offset(offset));
  uint32_t value = 0;
  if (!platform_->read_register(config_, offset, value)) return std::unexpected(io_error(register_access_operation));
  return value;
}

ipu_common::Result<void, DriverError> Device::write_config(uint32_t offset, uint32_t value) {
  IPU_TRY(check_offset(offset));
  if (!platform_->write_register(config_, offset, value)) return std::unexpected(io_error(register_access_operation));
  return {};
}

int Device::issue(uint64_t request, uint64_t argument) {
  // errno is cleared first, so an io_error after a failure that leaves errno untouched reports
  // zero, not a value from an earlier call.
  errno = 0;
  return platform_->ioctl(fd_, request, argument);
}

ipu_common::Result<void, DriverError> Device::ioctl_value(uint64_t request, uint64_t value, std::string_view operation) {
  if (issue(request, value) != 0) return std::unexpected(io_error(operation));
  return {};
}

ipu_common::Result<void, DriverError> Device::ioctl_pointer(uint64_t request, void* value, std::string_view operation) {
  return ioctl_value(request, reinterpret_cast<uintptr_t>(value), operation);
}

// The kernel receives the addresses of request and reply, both on this frame, and fills reply
// before the ioctl returns.
ipu_common::Result<MailboxMessage, DriverError> Device::mailbox(MailboxMessage request) {
  MailboxMessage reply;
  MailboxArgument argument{reinterpret_cast<uintptr_t>(&request), reinterpret_cast<uintptr_t>(&reply)};
  IPU_TRY(ioctl_pointer(request::mailbox, &argument, request_operation::mailbox));
  return reply;
}

ipu_common::Result<void, DriverError> Device::initialize() {
  IPU_LOG(Level::Info, target, "initializing IPU device");
  // Monitoring is stopped around the ICU reset and started again only after the reply has been
  // checked. Error accumulation, reset notification and the secondary id follow in that order.
  IPU_TRY(ioctl_value(request::stop_monitoring, 0, request_operation::stop_monitoring));

  constexpr uint32_t icu_reset = 0x4078020E;
  MailboxMessage reply = IPU_TRY(mailbox(MailboxMessage{{icu_reset, 0, 0, 0, 0}}));
  // Only the upper half of the first word answers the reset; the card fills the rest as it likes.
  if ((reply.words[0] & 0xFFFF0000) != (icu_reset & 0xFFFF0000))
    return std::unexpected(DriverError::invalid("unexpected ICU reset response"));

  IPU_TRY(ioctl_value(request::start_monitoring, 0, request_operation::start_monitoring));
  IPU_TRY(ioctl_value(request::accumulate_errors, 0, request_operation::accumulate_errors));
  IPU_TRY(ioctl_value(request::notify_reset, 0, request_operation::notify_reset));
  // The request number declares an 8-byte argument, so the kernel driver reads 8 bytes: a 4-byte
  // zero would let it read past the value.
  uint64_t secondary_id = 0;
  IPU_TRY(ioctl_pointer(request::set_secondary_ipu_id, &secondary_id, request_operation::set_secondary_ipu_id));

  IPU_LOG(Level::Info, target, "IPU device initialized");
  return {};
}

ipu_common::Result<void, DriverError> Device::attach_buffer(uint32_t index, const void* address, uint64_t size) {
  // AttachBufferData holds a 32-bit size. A 4 GiB buffer, 0x100000000 bytes, is refused instead of
  // being truncated to 0.
  if (size > 0xFFFFFFFF) return std::unexpected(DriverError::invalid("host buffer too large"));
  if (size == 0) return std::unexpected(DriverError::invalid("empty host buffer"));
  AttachBufferData data{index, static_cast<uint32_t>(size), reinterpret_cast<uintptr_t>(address)};
  return ioctl_pointer(request::attach_buffer, &data, request_operation::attach_buffer);
}

// The result is discarded, because BufferAttachment::release calls this from a destructor and
// cannot report it.
void Device::detach_buffer(uint32_t index) { issue(request::detach_buffer, index); }

ipu_common::Result<void, DriverError> Device::detach_all_buffers() {
  return ioctl_value(request::detach_all_buffers, 0, request_operation::detach_all_buffers);
}

ipu_common::Result<void, DriverError> block_device_interrupt_signals() {
  return block_device_interrupt_signals(linux_platform());
}

ipu_common::Result<void, DriverError> block_device_interrupt_signals(Platform& platform) {
  // The platform returns non-zero with errno set, and io_error reads that errno.
  if (platform.block_all_signals() != 0) return std::unexpected(io_error("block device interrupt signals"));
  return {};
}

}  // namespace ipu_driver
