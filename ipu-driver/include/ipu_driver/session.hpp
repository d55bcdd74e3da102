#pragma once
// HostSession: the host half of the host exchange. It lays the package's host pages out in one
// pinned arena, meets the tile runtime in the startup rendezvous (attaching the pages to the card on
// the way), and runs host calls: inputs into the pages, poison into the outputs, the command word,
// then one acknowledgement round on GS2 per phase. Outputs are collected once the caller has seen
// the call complete.
//
// The session borrows the device and must be released before it; its release detaches the pages it
// attached, last attached first, and only then unmaps the arena.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ipu_common/expected.hpp"
#include "ipu_driver/buffer.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver/error.hpp"
#include "ipu_driver/wyrand.hpp"
#include "ipu_package/application.hpp"

namespace ipu_driver {

// Where one host page lies in the arena.
struct HostPageRange {
  std::size_t offset = 0;
  std::size_t size = 0;  // the page's size from the package
  friend bool operator==(const HostPageRange&, const HostPageRange&) = default;
};

// Page index to its place in the arena.
using HostPageMap = std::map<uint32_t, HostPageRange>;

// Delays are drawn in whole microseconds; an unsigned count holds every maximum the run options can
// express.
using JitterDelay = std::chrono::duration<uint64_t, std::micro>;

// The random delay before each of the session's synchronisation writes.
struct HostWriteJitter {
  WyRand rng;
  JitterDelay max_delay;  // never zero: a zero maximum means no jitter at all
};

class HostSession {
 public:
  // Written to the card's register 0x3044 before the handshake and before every page attach.
  static constexpr uint32_t host_exchange_register = 0x3044;
  static constexpr uint32_t host_exchange_enable = 0x800;
  // Every wait for the tile side to clear GS2.
  static constexpr std::chrono::seconds sync_timeout{10};
  // Written over every output slice before a call runs, so that bytes the tile side never wrote
  // stand out.
  static constexpr uint8_t poison_byte = 0xA5;

  // Lays out the arena; touches no register.
  static ipu_common::Result<HostSession, DriverError> create(Device& device, ipu_package::HostExchange protocol);

  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  HostSession(HostSession&& other) noexcept;
  HostSession& operator=(HostSession&& other) noexcept;
  ~HostSession();

  // A zero maximum removes any jitter; otherwise a generator seeded with `seed` replaces any earlier one.
  void set_write_jitter(uint64_t seed, JitterDelay max_delay);
  // The startup rendezvous: GS1 <- 1, the pages attached in attach order, the first acknowledgement.
  ipu_common::Result<void, DriverError> start();
  // Runs the first call named `name` with its whole input image and returns a copy of it for
  // `collect`; its outputs stay in the arena until then.
  ipu_common::Result<ipu_package::HostCall, DriverError> invoke_deferred(std::string_view name,
                                                                    std::span<const uint8_t> input);
  // The call's output image, read from the arena.
  ipu_common::Result<std::vector<uint8_t>, DriverError> collect(const ipu_package::HostCall& call) const;

  const ipu_package::HostExchange& protocol() const { return protocol_; }
  const HostPageMap& pages() const { return pages_; }
  const std::vector<uint32_t>& attached_pages() const { return attached_pages_; }
  const std::optional<HostWriteJitter>& write_jitter() const { return write_jitter_; }
  std::span<const uint8_t> arena() const { return {static_cast<const uint8_t*>(storage_.data()), storage_.size()}; }

 private:
  HostSession(Device& device, ipu_package::HostExchange protocol, HostBuffer storage, HostPageMap pages);
  ipu_common::Result<void, DriverError> attach();
  ipu_common::Result<ipu_package::HostCall, DriverError> prepare(std::string_view name, std::span<const uint8_t> input);
  ipu_common::Result<void, DriverError> drive_handshake(const ipu_package::HostCall& call);
  ipu_common::Result<void, DriverError> acknowledge_device();
  void delay_host_write();
  void detach_pages();

  Device* device_;
  ipu_package::HostExchange protocol_;
  HostBuffer storage_;
  HostPageMap pages_;
  std::vector<uint32_t> attached_pages_;
  std::optional<HostWriteJitter> write_jitter_;
};

// The call's input image into its input slices. The image must be exactly as long as the furthest
// input slice end; bytes no slice covers are ignored.
ipu_common::Result<void, DriverError> copy_input(std::span<uint8_t> arena, const HostPageMap& pages,
                                            const ipu_package::HostCall& call, std::span<const uint8_t> input);
// The poison byte over every output slice.
ipu_common::Result<void, DriverError> poison_output(std::span<uint8_t> arena, const HostPageMap& pages,
                                               const ipu_package::HostCall& call);
// The output image, as long as the furthest output slice end; bytes no slice covers stay 0.
ipu_common::Result<std::vector<uint8_t>, DriverError> copy_output(std::span<const uint8_t> arena, const HostPageMap& pages,
                                                             const ipu_package::HostCall& call);

}  // namespace ipu_driver
