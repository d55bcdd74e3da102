#pragma once
// Control requests to the accelerator's kernel driver and the records passed to them by address.
// Every request fails when the call returns anything other than 0.

#include <array>
#include <cstdint>
#include <string_view>

namespace ipu_driver {

namespace request {
inline constexpr uint64_t attach_ipu = 0xC008ED0A;            // argument 0
inline constexpr uint64_t set_ipu_id = 0xC008ED0E;            // argument 0
inline constexpr uint64_t attach_buffer = 0xC008ED0B;         // address of an AttachBufferData
inline constexpr uint64_t detach_buffer = 0xC008ED0C;         // the buffer index
inline constexpr uint64_t detach_all_buffers = 0xED12;        // argument 0
inline constexpr uint64_t mailbox = 0xC008ED1F;               // address of a MailboxArgument
inline constexpr uint64_t stop_monitoring = 0xED22;           // argument 0
inline constexpr uint64_t start_monitoring = 0xED23;          // argument 0
inline constexpr uint64_t accumulate_errors = 0xED24;         // argument 0
inline constexpr uint64_t notify_reset = 0x4004ED2D;          // argument 0
inline constexpr uint64_t set_secondary_ipu_id = 0x4008ED2F;  // address of 8 zero bytes
}  // namespace request

// The operation texts that name a failed request in `DriverError::Io`. The single-buffer detach has
// none: its result is ignored.
namespace request_operation {
inline constexpr std::string_view attach_ipu = "attach IPU";
inline constexpr std::string_view set_ipu_id = "set IPU ID";
inline constexpr std::string_view attach_buffer = "attach host buffer";
inline constexpr std::string_view detach_all_buffers = "detach all host buffers";
inline constexpr std::string_view mailbox = "ICU mailbox transaction";
inline constexpr std::string_view stop_monitoring = "stop monitoring";
inline constexpr std::string_view start_monitoring = "start monitoring";
inline constexpr std::string_view accumulate_errors = "accumulate errors";
inline constexpr std::string_view notify_reset = "notify reset";
inline constexpr std::string_view set_secondary_ipu_id = "set secondary IPU ID";
}  // namespace request_operation

// One message of the card's ICU mailbox: five words, 20 bytes in host (little-endian) order.
struct MailboxMessage {
  std::array<uint32_t, 5> words{};
  friend bool operator==(const MailboxMessage&, const MailboxMessage&) = default;
};
static_assert(sizeof(MailboxMessage) == 20);

// The mailbox request's record: where the request is and where the kernel driver puts the reply.
struct MailboxArgument {
  uint64_t sent = 0;      // address of the request MailboxMessage
  uint64_t received = 0;  // address of the reply MailboxMessage
};
static_assert(sizeof(MailboxArgument) == 16);

// The attach request's record: a host range handed to the card under a buffer index.
struct AttachBufferData {
  uint32_t index = 0;
  uint32_t size = 0;     // 1 to 0xFFFFFFFF bytes
  uint64_t address = 0;  // host virtual address of the first byte
};
static_assert(sizeof(AttachBufferData) == 16);

}  // namespace ipu_driver
