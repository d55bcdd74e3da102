#pragma once
// A simulated accelerator behind the platform seam, for tests only.
//
// It is reactive and single-threaded: nothing happens between calls. Its clock is virtual and moves
// only when the driver sleeps and by a small step per register access, so every polling loop times
// out in virtual time. Every call is traced; faults can be injected per request and per register.
//
// Requests and registers are handled by small handlers looked up by request number and by register
// range, so later behaviours (tile debug registers, the autoloader, the host session's protocol) are
// added with `on_request` and `on_registers` without touching the card itself. Registers without a
// handler are plain cells that read back what was last written (0 at first).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ipu_driver/platform.hpp"
#include "ipu_driver/requests.hpp"

namespace ipu_driver_testing {

struct TraceEntry {
  enum class Kind : uint8_t { Open, Close, MapWindow, UnmapWindow, Ioctl, Read, Write, BlockSignals, Sleep };
  Kind kind;
  uint64_t request = 0;   // Ioctl: the request number
  uint64_t argument = 0;  // Ioctl: the argument; Open: the flags; MapWindow/UnmapWindow: the size
  uint32_t offset = 0;    // Read/Write: the register
  uint32_t value = 0;     // Read/Write: the value read or written
  bool ok = true;         // false when the call failed
  std::string path{};     // Open
};

// One attached host range as the card decoded it from the attach record.
struct Attachment {
  uint32_t index = 0;
  uint32_t size = 0;
  uint64_t address = 0;
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

class SimulatedCard final : public ipu_driver::Platform {
 public:
  // Gets the call's argument; returns the call's result and sets errno itself when it fails.
  using RequestHandler = std::function<int(SimulatedCard& card, uint64_t argument)>;
  struct RegisterHandler {
    std::function<uint32_t(SimulatedCard& card, uint32_t offset)> read;
    std::function<void(SimulatedCard& card, uint32_t offset, uint32_t value)> write;
  };

  // Descriptor number the card hands out; far from any real descriptor.
  static constexpr int card_fd = 1000;
  static constexpr std::chrono::nanoseconds default_access_step = std::chrono::microseconds(1);

  SimulatedCard();

  // Platform.
  int open(const char* path, int flags) override;
  int close(int fd) override;
  void* map_window(int fd, std::size_t size) override;
  int unmap_window(void* base, std::size_t size) override;
  int ioctl(int fd, uint64_t request, uint64_t argument) override;
  bool read_register(void* base, uint32_t offset, uint32_t& value) override;
  bool write_register(void* base, uint32_t offset, uint32_t value) override;
  int block_all_signals() override;
  std::size_t page_size() override { return page_size_; }
  std::chrono::nanoseconds monotonic_now() override { return now_; }
  void sleep(std::chrono::nanoseconds duration) override;

  // Behaviour. A later handler replaces an earlier one for the same request; for registers, the most
  // recently added range that contains the offset wins.
  void on_request(uint64_t request, RequestHandler handler);
  void on_registers(uint32_t first, uint32_t last, RegisterHandler handler);
  // The handlers in force now (empty when there is none), so that a later behaviour can wrap them.
  RequestHandler request_handler(uint64_t request) const;
  std::optional<RegisterHandler> register_handler(uint32_t offset) const;

  // What the platform answers for the system page size.
  void set_page_size(std::size_t size) { page_size_ = size; }

  // Plain cells (registers without a handler).
  uint32_t cell(uint32_t offset) const;
  void set_cell(uint32_t offset, uint32_t value);

  // GS1 and GS2: after the host writes a non-zero mark, the tile side writes 0 back once `reads`
  // reads have returned the mark (0: the first read already sees 0); nothing: never.
  void tile_clears_after(uint32_t sync_register, std::optional<uint32_t> reads);
  // The register reads `value` whatever is written to it.
  void hold_register(uint32_t offset, uint32_t value);

  // The reply the mailbox gives for a request; by default the request itself.
  void set_mailbox_reply(std::function<ipu_driver::MailboxMessage(const ipu_driver::MailboxMessage&)> reply);

  // Faults. A failing call returns `result` (-1 by default) and sets errno to `error_number` unless it
  // is 0, in which case errno is left as the driver left it.
  void fail_request(uint64_t request, int error_number, int result = -1);
  void fail_register(uint32_t offset, int error_number);
  void fail_open(int error_number);
  void fail_map(int error_number);
  void fail_block_signals(int error_number);

  // What the card saw.
  const std::vector<TraceEntry>& trace() const { return trace_; }
  void clear_trace() { trace_.clear(); }
  std::vector<uint64_t> requests() const;
  // Register writes in order, as (offset, value).
  std::vector<std::pair<uint32_t, uint32_t>> writes() const;
  std::size_t register_accesses() const;
  const std::vector<ipu_driver::MailboxMessage>& mailbox_requests() const { return mailbox_requests_; }
  // The 8 bytes of each "set secondary IPU ID" argument, as a little-endian number.
  const std::vector<uint64_t>& secondary_ids() const { return secondary_ids_; }
  const std::map<uint32_t, Attachment>& attachments() const { return attachments_; }
  bool descriptor_open() const { return open_fd_.has_value(); }
  bool window_mapped() const { return mapped_; }

  std::chrono::nanoseconds now() const { return now_; }
  void set_access_step(std::chrono::nanoseconds step) { access_step_ = step; }

 private:
  struct Range {
    uint32_t first;
    uint32_t last;
    RegisterHandler handler;
  };
  struct SyncCell {
    uint32_t value = 0;
    std::optional<uint32_t> clear_after;
    std::optional<uint32_t> reads_left;  // set while a mark waits for the tile side
  };
  struct Fault {
    int error_number;
    int result;
  };

  const RegisterHandler* handler_for(uint32_t offset) const;
  void install_standard_behaviour();

  std::chrono::nanoseconds now_{0};
  std::chrono::nanoseconds access_step_ = default_access_step;
  std::size_t page_size_ = 4096;
  std::vector<TraceEntry> trace_;
  std::map<uint64_t, RequestHandler> requests_;
  std::vector<Range> ranges_;
  std::map<uint32_t, uint32_t> cells_;
  std::map<uint32_t, SyncCell> sync_cells_;
  std::map<uint64_t, Fault> request_faults_;
  std::map<uint32_t, int> register_faults_;
  std::optional<int> open_fault_, map_fault_, signal_fault_;
  std::function<ipu_driver::MailboxMessage(const ipu_driver::MailboxMessage&)> mailbox_reply_;
  std::vector<ipu_driver::MailboxMessage> mailbox_requests_;
  std::vector<uint64_t> secondary_ids_;
  std::map<uint32_t, Attachment> attachments_;
  std::optional<int> open_fd_;
  bool mapped_ = false;
  char window_ = 0;  // the window's base is this byte's address; it is never dereferenced as registers
};

}  // namespace ipu_driver_testing
