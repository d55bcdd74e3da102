/*
 * Stands in for the kernel driver and the card's register window so the driver can be tested
 * without hardware. Every open, close, map, request, register access, signal block and sleep is
 * appended to the trace, which requests(), writes() and register_accesses() later filter. Requests
 * go through a table of handlers keyed by request number; standard handlers are installed at
 * construction and tests can replace them. A register access goes to the newest handler range
 * covering its offset, or otherwise to plain cells. Faults can be injected for open, map, signal
 * blocking, single requests and single registers, and each call must use the descriptor from open
 * or the base from map_window.
 */
#include "ipu_driver_testing/simulated_card.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

namespace ipu_driver_testing {

using ipu_driver::MailboxMessage;

namespace {

// Request numbers as the kernel driver knows them; written out here rather than taken from the
// driver, so that a wrong number in the driver shows as an unknown request.
constexpr uint64_t attach_ipu = 0xC008ED0A;
constexpr uint64_t set_ipu_id = 0xC008ED0E;
constexpr uint64_t attach_buffer = 0xC008ED0B;
constexpr uint64_t detach_buffer = 0xC008ED0C;
constexpr uint64_t detach_all_buffers = 0xED12;
constexpr uint64_t mailbox = 0xC008ED1F;
constexpr uint64_t stop_monitoring = 0xED22;
constexpr uint64_t start_monitoring = 0xED23;
constexpr uint64_t accumulate_errors = 0xED24;
constexpr uint64_t notify_reset = 0x4004ED2D;
constexpr uint64_t set_secondary_ipu_id = 0x4008ED2F;

// The two sync registers, which get a clearing behaviour below.
constexpr uint32_t gs1 = 0x302C;
constexpr uint32_t gs2 = 0x3030;

// Sets errno and returns -1, the failure convention of the system calls the card replaces.
int fail_with(int error_number) {
  errno = error_number;
  return -1;
}

// The card copies argument records out of the caller's memory, as the kernel driver does.
template <class T>
T copy_in(uint64_t address) {
  T value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

template <class T>
void copy_out(uint64_t address, const T& value) {
  // Writes straight into the caller's memory, the way the kernel driver copies results out.
  std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}

// A request whose argument must be the plain number 0.
int expects_zero(SimulatedCard&, uint64_t argument) { return argument == 0 ? 0 : fail_with(EINVAL); }

}  // namespace

// By default the mailbox reply echoes the request unchanged; set_mailbox_reply replaces it.
SimulatedCard::SimulatedCard() : mailbox_reply_([](const MailboxMessage& request) { return request; }) {
  install_standard_behaviour();
}

void SimulatedCard::install_standard_behaviour() {
  // These requests only check that their argument is 0 and answer EINVAL otherwise.
  for (uint64_t request : {attach_ipu, set_ipu_id, stop_monitoring, start_monitoring,
                           accumulate_errors, notify_reset})
    on_request(request, expects_zero);
  on_request(detach_all_buffers, [](SimulatedCard& card, uint64_t argument) {
    if (argument != 0) return fail_with(EINVAL);
    card.attachments_.clear();
    return 0;
  });
  // An empty buffer fails with EINVAL, and a second attach of an index still attached fails with
  // EBUSY, so each index holds at most one attachment.
  on_request(attach_buffer, [](SimulatedCard& card, uint64_t argument) {
    const auto data = copy_in<ipu_driver::AttachBufferData>(argument);
    if (data.size == 0) return fail_with(EINVAL);
    if (card.attachments_.contains(data.index)) return fail_with(EBUSY);
    card.attachments_[data.index] = Attachment{data.index, data.size, data.address};
    return 0;
  });
  // The argument is the index itself, not a record; an index above 32 bits, or one that is not
  // attached, fails with EINVAL.
  on_request(detach_buffer, [](SimulatedCard& card, uint64_t argument) {
    if (argument > UINT32_MAX || card.attachments_.erase(static_cast<uint32_t>(argument)) == 0)
      return fail_with(EINVAL);
    return 0;
  });
  // The argument points to a record holding two more addresses: the message sent, which is copied
  // in and kept, and the place where the reply is written.
  on_request(mailbox, [](SimulatedCard& card, uint64_t argument) {
    const auto record = copy_in<ipu_driver::MailboxArgument>(argument);
    const auto sent = copy_in<MailboxMessage>(record.sent);
    card.mailbox_requests_.push_back(sent);
    copy_out(record.received, card.mailbox_reply_(sent));
    return 0;
  });
  // The request number declares 8 bytes of argument, so that is what the card copies in.
  on_request(set_secondary_ipu_id, [](SimulatedCard& card, uint64_t argument) {
    card.secondary_ids_.push_back(copy_in<uint64_t>(argument));
    return 0;
  });

  // Each sync register models a tile side that clears a mark. A write whose low 16 bits are
  // non-zero starts a countdown of clear_after reads, and the read that finds the countdown at 0
  // clears the cell and returns 0. With clear_after 1, a write of 0x10001 reads back once as
  // 0x10001 and then as 0.
  for (uint32_t sync_register : {gs1, gs2}) {
    sync_cells_[sync_register] = SyncCell{};
    on_registers(sync_register, sync_register,
                 RegisterHandler{
                     [](SimulatedCard& card, uint32_t offset) {
                       SyncCell& cell = card.sync_cells_.at(offset);
                       if (cell.reads_left) {
                         if (*cell.reads_left == 0) {
                           cell.value = 0;  // the tile side has acted on the mark
                           cell.reads_left.reset();
                         } else {
                           --*cell.reads_left;
                         }
                       }
                       return cell.value;
                     },
                     [](SimulatedCard& card, uint32_t offset, uint32_t value) {
                       SyncCell& cell = card.sync_cells_.at(offset);
                       cell.value = value;
                       // Every write drops an earlier countdown; a write with zero low bits, or
                       // made while clear_after is empty, leaves its value in place.
                       cell.reads_left.reset();
                       if ((value & 0xFFFF) != 0 && cell.clear_after) cell.reads_left = cell.clear_after;
                     },
                 });
  }
}

int SimulatedCard::open(const char* path, int flags) {
  TraceEntry entry{.kind = TraceEntry::Kind::Open, .argument = static_cast<uint64_t>(flags), .path = path};
  // Only one open at a time is allowed: a second open fails with EBUSY unless an injected error
  // replaces it, and the failed attempt is still traced.
  if (open_fault_ || open_fd_) {
    entry.ok = false;
    trace_.push_back(std::move(entry));
    return fail_with(open_fault_.value_or(EBUSY));
  }
  trace_.push_back(std::move(entry));
  open_fd_ = card_fd;
  return card_fd;
}

int SimulatedCard::close(int fd) {
  // Only the descriptor returned by open can be closed, and only once.
  const bool ok = open_fd_ == fd;
  trace_.push_back(TraceEntry{.kind = TraceEntry::Kind::Close, .argument = static_cast<uint64_t>(fd), .ok = ok});
  if (!ok) return fail_with(EBADF);
  open_fd_.reset();
  return 0;
}

void* SimulatedCard::map_window(int fd, std::size_t size) {
  TraceEntry entry{.kind = TraceEntry::Kind::MapWindow, .argument = size};
  // An injected map fault takes precedence over a wrong descriptor, which takes precedence over a
  // second mapping.
  int error = map_fault_.value_or(0);
  if (error == 0 && open_fd_ != fd) error = EBADF;
  if (error == 0 && mapped_) error = EBUSY;
  entry.ok = error == 0;
  trace_.push_back(entry);
  if (error != 0) {
    fail_with(error);
    return nullptr;
  }
  mapped_ = true;
  // The base is the address of window_; register accesses compare their base against it and never
  // index into it.
  return &window_;
}

int SimulatedCard::unmap_window(void* base, std::size_t size) {
  const bool ok = mapped_ && base == &window_;
  trace_.push_back(TraceEntry{.kind = TraceEntry::Kind::UnmapWindow, .argument = size, .ok = ok});
  if (!ok) return fail_with(EINVAL);
  mapped_ = false;
  return 0;
}

int SimulatedCard::ioctl(int fd, uint64_t request, uint64_t argument) {
  TraceEntry entry{.kind = TraceEntry::Kind::Ioctl, .request = request, .argument = argument};
  int result = 0;
  // The checks run in order: descriptor, then injected fault, then handler, then ENOTTY for a
  // request with no handler.
  if (open_fd_ != fd) {
    result = fail_with(EBADF);
  } else if (auto fault = request_faults_.find(request); fault != request_faults_.end()) {
    // An injected fault overrides any handler and returns its result as given; errno is left
    // untouched when the fault's error number is 0.
    if (fault->second.error_number != 0) errno = fault->second.error_number;
    result = fault->second.result;
  } else if (auto handler = requests_.find(request); handler != requests_.end()) {
    result = handler->second(*this, argument);
  } else {
    result = fail_with(ENOTTY);
  }
  // Only a zero result is traced as success, so a fault with a positive result shows as failed.
  entry.ok = result == 0;
  trace_.push_back(entry);
  return result;
}

// Searches newest first, so a range added later, e.g. by hold_register, shadows older ranges over
// the same offsets; both bounds are inclusive.
const SimulatedCard::RegisterHandler* SimulatedCard::handler_for(uint32_t offset) const {
  for (auto range = ranges_.rbegin(); range != ranges_.rend(); ++range)
    if (offset >= range->first && offset <= range->last) return &range->handler;
  return nullptr;
}

bool SimulatedCard::read_register(void* base, uint32_t offset, uint32_t& value) {
  // Simulated time advances by one access step for every register access, including failed ones.
  now_ += access_step_;
  TraceEntry entry{.kind = TraceEntry::Kind::Read, .offset = offset};
  int error = 0;
  if (!mapped_ || base != &window_) error = EFAULT;
  // A register fault is checked only when the window check passed, so EFAULT takes precedence.
  if (auto fault = register_faults_.find(offset); error == 0 && fault != register_faults_.end()) error = fault->second;
  if (error == 0) {
    const RegisterHandler* handler = handler_for(offset);
    value = handler && handler->read ? handler->read(*this, offset) : cell(offset);
  }
  entry.value = value;
  entry.ok = error == 0;
  trace_.push_back(entry);
  if (error != 0) fail_with(error);
  return error == 0;
}

bool SimulatedCard::write_register(void* base, uint32_t offset, uint32_t value) {
  now_ += access_step_;
  TraceEntry entry{.kind = TraceEntry::Kind::Write, .offset = offset, .value = value};
  int error = 0;
  if (!mapped_ || base != &window_) error = EFAULT;
  if (auto fault = register_faults_.find(offset); error == 0 && fault != register_faults_.end()) error = fault->second;
  if (error == 0) {
    const RegisterHandler* handler = handler_for(offset);
    // A handler without a write function drops the write; only an offset with no handler at all
    // stores into cells_.
    if (handler && handler->write)
      handler->write(*this, offset, value);
    else if (!handler)
      cells_[offset] = value;
  }
  entry.ok = error == 0;
  trace_.push_back(entry);
  if (error != 0) fail_with(error);
  return error == 0;
}

int SimulatedCard::block_all_signals() {
  const bool ok = !signal_fault_;
  trace_.push_back(TraceEntry{.kind = TraceEntry::Kind::BlockSignals, .ok = ok});
  return ok ? 0 : fail_with(*signal_fault_);
}

void SimulatedCard::sleep(std::chrono::nanoseconds duration) {
  trace_.push_back(TraceEntry{.kind = TraceEntry::Kind::Sleep, .argument = static_cast<uint64_t>(duration.count())});
  // Only a positive duration moves simulated time, though every sleep is traced with its
  // nanosecond count.
  if (duration > std::chrono::nanoseconds::zero()) now_ += duration;
}

void SimulatedCard::on_request(uint64_t request, RequestHandler handler) { requests_[request] = std::move(handler); }

// Ranges are only ever added, and a new range shadows the older ones.
void SimulatedCard::on_registers(uint32_t first, uint32_t last, RegisterHandler handler) {
  ranges_.push_back(Range{first, last, std::move(handler)});
}

SimulatedCard::RequestHandler SimulatedCard::request_handler(uint64_t request) const {
  auto found = requests_.find(request);
  return found == requests_.end() ? RequestHandler{} : found->second;
}

std::optional<SimulatedCard::RegisterHandler> SimulatedCard::register_handler(uint32_t offset) const {
  const RegisterHandler* handler = handler_for(offset);
  return handler ? std::optional(*handler) : std::nullopt;
}

// Reads stored state without calling any handler, so it neither polls nor advances time. Sync
// registers answer from their own cell, and unset offsets read as 0.
uint32_t SimulatedCard::cell(uint32_t offset) const {
  if (auto sync = sync_cells_.find(offset); sync != sync_cells_.end()) return sync->second.value;
  auto found = cells_.find(offset);
  return found == cells_.end() ? 0 : found->second;
}

// Setting a sync register changes its value but keeps any running countdown.
void SimulatedCard::set_cell(uint32_t offset, uint32_t value) {
  if (auto sync = sync_cells_.find(offset); sync != sync_cells_.end())
    sync->second.value = value;
  else
    cells_[offset] = value;
}

// at() throws for an offset other than the two sync registers; an empty count means the mark is
// never cleared.
void SimulatedCard::tile_clears_after(uint32_t sync_register, std::optional<uint32_t> reads) {
  sync_cells_.at(sync_register).clear_after = reads;
}

// Pins one offset to a constant: reads return value and writes are dropped. It shadows any earlier
// handler for that offset because the newest range is searched first.
void SimulatedCard::hold_register(uint32_t offset, uint32_t value) {
  on_registers(offset, offset,
               RegisterHandler{[value](SimulatedCard&, uint32_t) { return value; }, [](SimulatedCard&, uint32_t, uint32_t) {}});
}

void SimulatedCard::set_mailbox_reply(std::function<MailboxMessage(const MailboxMessage&)> reply) {
  mailbox_reply_ = std::move(reply);
}

void SimulatedCard::fail_request(uint64_t request, int error_number, int result) {
  request_faults_[request] = Fault{error_number, result};
}
void SimulatedCard::fail_register(uint32_t offset, int error_number) { register_faults_[offset] = error_number; }
void SimulatedCard::fail_open(int error_number) { open_fault_ = error_number; }
void SimulatedCard::fail_map(int error_number) { map_fault_ = error_number; }
void SimulatedCard::fail_block_signals(int error_number) { signal_fault_ = error_number; }

// Lists requests in the order issued, including failed ones and unknown numbers.
std::vector<uint64_t> SimulatedCard::requests() const {
  std::vector<uint64_t> out;
  for (const TraceEntry& entry : trace_)
    if (entry.kind == TraceEntry::Kind::Ioctl) out.push_back(entry.request);
  return out;
}

std::vector<std::pair<uint32_t, uint32_t>> SimulatedCard::writes() const {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const TraceEntry& entry : trace_)
    if (entry.kind == TraceEntry::Kind::Write) out.emplace_back(entry.offset, entry.value);
  return out;
}

// Failed reads and writes are counted too.
std::size_t SimulatedCard::register_accesses() const {
  std::size_t count = 0;
  for (const TraceEntry& entry : trace_)
    count += entry.kind == TraceEntry::Kind::Read || entry.kind == TraceEntry::Kind::Write;
  return count;
}

}  // namespace ipu_driver_testing
