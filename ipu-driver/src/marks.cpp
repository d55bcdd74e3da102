// Host synchronisation marks on GS1/GS2 and the replay of the device configuration image.

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "ipu_common/checked.hpp"
#include "ipu_common/expected.hpp"
#include "ipu_common/log.hpp"
#include "ipu_common/text.hpp"
#include "ipu_driver/device.hpp"

namespace ipu_driver {

using ipu_common::log::display_field;
using ipu_common::log::field;
using ipu_common::log::Level;

namespace {

// Log target under which every message from this file is filed.
constexpr std::string_view target = "ipu_driver";
// Marks are 16 bits wide: writes above this are refused and reads keep only these bits, so
// anything the card leaves in the upper half never affects a comparison.
constexpr uint32_t mark_mask = 0xFFFF;
constexpr std::array<uint8_t, 8> config_magic = {'I', 'P', 'U', 'C', 'F', 'G', '1', 0};
// Eight magic bytes followed by the 32-bit little-endian entry count.
constexpr uint64_t config_header_size = 12;
// Each entry is a little-endian offset word followed by a value word.
constexpr uint64_t config_entry_size = 8;

// True only for GS1 and GS2, the two registers the host synchronisation protocol drives.
bool is_sync_register(uint32_t offset) { return offset == gs1_register || offset == gs2_register; }

}  // namespace

// Little-endian read of four bytes at `offset`; bytes 01 02 00 00 give 0x201. Testing `offset >
// size` first keeps the subtraction from wrapping, and fewer than four bytes left is an error.
ipu_common::Result<uint32_t, DriverError> read_u32(std::span<const uint8_t> bytes, uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return std::unexpected(DriverError::invalid("truncated data"));
  const uint8_t* p = bytes.data() + offset;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

ipu_common::Result<void, DriverError> Device::write_sync_mark(uint32_t sync_register, uint32_t mark) {
  // Refused before any register access, so a bad argument leaves the card untouched.
  if (mark > mark_mask) return std::unexpected(DriverError::invalid("HSP mark out of range"));
  if (!is_sync_register(sync_register))
    return std::unexpected(DriverError::invalid(
        fmt::format("0x{:x} is not an HSP synchronization control register", sync_register)));
  IPU_TRY(write_config(sync_register, mark));
  // The read-back makes the write reach the card before the caller goes on; its value is not needed.
  IPU_TRY(read_config(sync_register));
  return {};
}

ipu_common::Result<void, DriverError> Device::set_mark(uint32_t mark) { return write_sync_mark(gs1_register, mark); }

// Polls until the low 16 bits of the register equal `expected`. The register is read before the
// deadline is checked, so a mark already present succeeds even with a zero or negative timeout.
// Between reads it sleeps `poll_interval`.
ipu_common::Result<void, DriverError> Device::wait_mark(uint32_t sync_register, uint32_t expected,
                                                   std::chrono::nanoseconds timeout) {
  // A negative timeout is logged as 0 ms.
  IPU_LOG(Level::Trace, target, "waiting for HSP mark", display_field("register", ipu_common::hex(sync_register)),
          field("expected", expected),
          field("timeout_ms", static_cast<uint64_t>(
                                  std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()))));
  const int64_t now = platform_->monotonic_now().count();
  // A deadline beyond the clock's range means no deadline in practice.
  const std::chrono::nanoseconds deadline(
      ipu_common::add<int64_t>(now, timeout.count()).value_or(std::numeric_limits<int64_t>::max()));
  for (;;) {
    const uint32_t observed = IPU_TRY(read_config(sync_register)) & mark_mask;
    if (observed == expected) {
      IPU_LOG(Level::Trace, target, "observed HSP mark", display_field("register", ipu_common::hex(sync_register)),
              field("observed", observed));
      return {};
    }
    // The timeout error carries the last value observed, which helps tell a stalled card from a
    // wrong mark.
    if (platform_->monotonic_now() >= deadline)
      return std::unexpected(DriverError::timeout(fmt::format("HSP register 0x{:x}: expected {}, observed {}",
                                                              sync_register, expected, observed)));
    platform_->sleep(poll_interval);
  }
}

// Clears GS1 and then GS2, reading each back. It stops at the first register that still holds a
// nonzero mark, so GS2 is not touched if GS1 fails.
ipu_common::Result<void, DriverError> Device::clear_host_sync_marks() {
  for (uint32_t sync_register : {gs1_register, gs2_register}) {
    IPU_TRY(write_config(sync_register, 0));
    const uint32_t observed = IPU_TRY(read_config(sync_register)) & mark_mask;
    if (observed != 0)
      return std::unexpected(DriverError::invalid(
          fmt::format("HSP register 0x{:x} did not clear: observed {}", sync_register, observed)));
  }
  return {};
}

// Replays an image of (offset, value) register writes. Its size must be exactly the 12-byte header
// plus 8 bytes per entry; a count of 3 needs 36 bytes, and any trailing or missing byte is
// refused.
ipu_common::Result<void, DriverError> Device::replay_configuration(std::span<const uint8_t> bytes) {
  if (bytes.size() < config_header_size || !std::equal(config_magic.begin(), config_magic.end(), bytes.begin()))
    return std::unexpected(DriverError::invalid("bad configuration image"));
  const uint32_t count = IPU_TRY(read_u32(bytes, 8));
  IPU_LOG(Level::Info, target, "replaying device configuration", field("register_writes", count));
  // A 32-bit count keeps this far below 2^64.
  if (bytes.size() != config_header_size + config_entry_size * count)
    return std::unexpected(DriverError::invalid("bad configuration image size"));

  // Every offset is checked before the first write, so a bad entry cannot leave the card half
  // configured.
  for (uint64_t k = 0; k < count; ++k) {
    const uint32_t offset = IPU_TRY(read_u32(bytes, config_header_size + config_entry_size * k));
    // Sync registers skip `check_offset` because the second pass never writes them.
    if (!is_sync_register(offset)) IPU_TRY(check_offset(offset));
  }

  uint64_t skipped = 0;
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t entry = config_header_size + config_entry_size * k;
    const uint32_t offset = IPU_TRY(read_u32(bytes, entry));
    const uint32_t value = IPU_TRY(read_u32(bytes, entry + 4));
    // The image was captured from a run whose host protocol writes are meaningless now; the two
    // registers are cleared below instead.
    if (is_sync_register(offset)) {
      ++skipped;
      continue;
    }
    IPU_TRY(write_config(offset, value));
  }

  // The marks end cleared whether or not the image contained writes to them.
  IPU_TRY(clear_host_sync_marks());
  IPU_LOG(Level::Debug, target, "discarded captured HSP protocol writes", field("skipped_host_sync_writes", skipped));
  return {};
}

}  // namespace ipu_driver
