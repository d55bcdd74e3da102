// The host session: host page arena, startup rendezvous, host calls and their acknowledgement rounds.

#include "ipu_driver/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "ipu_common/checked.hpp"
#include "ipu_common/expected.hpp"
#include "ipu_common/log.hpp"

namespace ipu_driver {

using ipu_common::log::display_field;
using ipu_common::log::field;
using ipu_common::log::Level;
using ipu_package::HostCall;
using ipu_package::HostSlice;

namespace {

// Log target under which every message from this file is filed.
constexpr std::string_view target = "ipu_driver";
// Value written to GS2 to acknowledge a step; the tile side clears it back to 0 once it has taken
// it.
constexpr uint32_t acknowledgement = 1;
// GS1 value that opens the startup rendezvous.
constexpr uint32_t startup_rendezvous_mark = 1;

std::unexpected<DriverError> invalid(std::string text) {
  return std::unexpected(DriverError::invalid(std::move(text)));
}

// The furthest end of a slice list in its call's image, 0 for none. Ends are summed in 64 bits and
// an end that cannot be represented is refused instead of wrapping to a short image.
ipu_common::Result<uint64_t, DriverError> image_length(const std::vector<HostSlice>& slices, std::string_view overflow) {
  uint64_t length = 0;
  for (const HostSlice& slice : slices) {
    const auto end = ipu_common::add<uint64_t>(slice.file_offset, slice.size);
    if (!end) return invalid(std::string(overflow));
    length = std::max(length, *end);
  }
  return length;
}

// Arena offset of a slice's first byte. The bounds are checked here against the page as this arena
// lays it out, whatever the package says: a slice that reaches past its page is refused, never
// read or written.
ipu_common::Result<std::size_t, DriverError> slice_offset(std::size_t arena_size, const HostPageMap& pages,
                                                     const HostSlice& slice, const HostCall& call,
                                                     std::string_view missing) {
  const auto page = pages.find(slice.page);
  if (page == pages.end()) return invalid(std::string(missing));
  const HostPageRange& range = page->second;
  const auto end_in_page = ipu_common::add<uint64_t>(slice.page_offset, slice.size);
  // Besides the slice's end within its page, the page range itself must lie inside the arena. This
  // makes the returned offset plus `slice.size` safe to use on an arena of `arena_size` bytes.
  if (!end_in_page || *end_in_page > range.size || range.offset > arena_size || range.size > arena_size - range.offset)
    return invalid(fmt::format("host call {} exceeds page bounds", call.name));
  return range.offset + slice.page_offset;
}

// Converts microseconds to nanoseconds for sleeping, saturating at the largest duration. The limit
// is INT64_MAX / 1000, so the later multiplication by 1000 cannot overflow.
std::chrono::nanoseconds saturating_micros(uint64_t micros) {
  constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000;
  if (micros > limit) return std::chrono::nanoseconds::max();
  return std::chrono::microseconds(static_cast<int64_t>(micros));
}

}  // namespace

// Lays out the pages one after another in a single arena, each starting on a platform page
// boundary. With 4096-byte pages and page sizes 100 and 5000, the ranges are {0, 100} and {4096,
// 5000} and the arena holds 9096 bytes.
ipu_common::Result<HostSession, DriverError> HostSession::create(Device& device, ipu_package::HostExchange protocol) {
  const std::size_t page_size = device.platform().page_size();
  // The rounding mask `~(page_size - 1)` only works for a power of two; zero is refused as well.
  if (!std::has_single_bit(page_size)) return invalid("invalid host page size");

  HostPageMap pages;
  std::size_t cursor = 0;
  for (const ipu_package::HostPage& page : protocol.pages) {
    const auto rounded = ipu_common::add<std::size_t>(cursor, page_size - 1);
    if (!rounded) return invalid("host page arena is too large");
    // Rounds the cursor up to the next page boundary; a cursor already on a boundary stays where
    // it is.
    cursor = *rounded & ~(page_size - 1);
    // A repeated page index replaces the earlier range, and the space laid out for the earlier one
    // is left unused.
    pages.insert_or_assign(page.index, HostPageRange{cursor, page.size});
    const auto end = ipu_common::add<std::size_t>(cursor, page.size);
    if (!end) return invalid("host page arena is too large");
    cursor = *end;
  }

  // At least one byte is allocated, so a protocol with no pages still gets an arena.
  HostBuffer storage = IPU_TRY(HostBuffer::create(std::max<std::size_t>(cursor, 1)));
  return HostSession(device, std::move(protocol), std::move(storage), std::move(pages));
}

HostSession::HostSession(Device& device, ipu_package::HostExchange protocol, HostBuffer storage, HostPageMap pages)
    : device_(&device), protocol_(std::move(protocol)), storage_(std::move(storage)), pages_(std::move(pages)) {}

// The moved-from session loses its device pointer and attached list, so its destructor detaches
// nothing the new owner now holds.
HostSession::HostSession(HostSession&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      protocol_(std::move(other.protocol_)),
      storage_(std::move(other.storage_)),
      pages_(std::move(other.pages_)),
      attached_pages_(std::exchange(other.attached_pages_, {})),
      write_jitter_(std::exchange(other.write_jitter_, std::nullopt)) {}

HostSession& HostSession::operator=(HostSession&& other) noexcept {
  if (this != &other) {
    // Pages this session attached are released before it takes over the other's, because the card
    // must not keep ranges from storage about to be replaced.
    detach_pages();
    device_ = std::exchange(other.device_, nullptr);
    protocol_ = std::move(other.protocol_);
    storage_ = std::move(other.storage_);
    pages_ = std::move(other.pages_);
    attached_pages_ = std::exchange(other.attached_pages_, {});
    write_jitter_ = std::exchange(other.write_jitter_, std::nullopt);
  }
  return *this;
}

// The pages are detached before the arena is unmapped (a member, released after this body), so the
// card never holds a range the process no longer owns.
HostSession::~HostSession() { detach_pages(); }

// Detaches in reverse attach order. Without a device, as after a move, it only empties the list.
// The results of `detach_buffer` are not examined.
void HostSession::detach_pages() {
  if (device_ != nullptr)
    for (auto index = attached_pages_.rbegin(); index != attached_pages_.rend(); ++index)
      device_->detach_buffer(*index);
  attached_pages_.clear();
}

// A zero maximum turns jitter off; any other maximum reseeds the generator, so equal seeds give
// equal delay sequences.
void HostSession::set_write_jitter(uint64_t seed, JitterDelay max_delay) {
  if (max_delay == JitterDelay::zero())
    write_jitter_.reset();
  else
    write_jitter_ = HostWriteJitter{WyRand(seed), max_delay};
}

// Adds a random pause before a synchronisation write, used to shake out timing assumptions on the
// tile side. Without jitter it returns at once.
void HostSession::delay_host_write() {
  if (!write_jitter_) return;
  const uint64_t delay = write_jitter_->rng.uniform_inclusive(write_jitter_->max_delay.count());
  IPU_LOG(Level::Trace, target, "delaying host synchronization write", field("delay_micros", delay));
  // Also a zero delay sleeps, so that every jittered write yields the same way.
  device_->platform().sleep(saturating_micros(delay));
}

// Writes GS2 ← 1 after any jitter delay. `write_sync_mark`'s read-back makes sure the write has
// reached the card.
ipu_common::Result<void, DriverError> HostSession::acknowledge_device() {
  delay_host_write();
  return device_->write_sync_mark(gs2_register, acknowledgement);
}

// Clears every buffer on the card, then attaches the pages in the protocol's attach order. Each
// attach is preceded by its own host exchange enable write. If an attach fails, the pages attached
// so far are detached again before the error is returned.
ipu_common::Result<void, DriverError> HostSession::attach() {
  IPU_LOG(Level::Info, target, "attaching host exchange pages",
          field("pages", static_cast<uint64_t>(protocol_.attach_order.size())));
  IPU_TRY(device_->detach_all_buffers());
  // The card holds nothing now, whatever an earlier start attached.
  attached_pages_.clear();
  // A page missing from the map returns without detaching the pages attached earlier in this loop.
  for (uint32_t index : protocol_.attach_order) {
    const auto page = pages_.find(index);
    if (page == pages_.end()) return invalid(fmt::format("missing host page {}", index));
    IPU_TRY(device_->write_config(host_exchange_register, host_exchange_enable));
    const auto* address = static_cast<const uint8_t*>(storage_.data()) + page->second.offset;
    if (auto attached = device_->attach_buffer(index, address, page->second.size); !attached) {
      detach_pages();
      return attached;
    }
    attached_pages_.push_back(index);
  }
  return {};
}

// Startup order: enable host exchange, raise GS1 to the rendezvous mark, wait for GS2 to be clear,
// attach the pages, acknowledge on GS2, then wait for GS2 to clear again. Attaching before the
// first wait would reach the tile side before it is ready for it.
ipu_common::Result<void, DriverError> HostSession::start() {
  IPU_LOG(Level::Info, target, "starting host exchange session", field("startup_mark", protocol_.startup_mark));
  IPU_TRY(device_->write_config(host_exchange_register, host_exchange_enable));
  delay_host_write();
  IPU_TRY(device_->set_mark(startup_rendezvous_mark));
  IPU_TRY(device_->wait_mark(gs2_register, 0, sync_timeout));
  IPU_TRY(attach());
  IPU_TRY(acknowledge_device());
  // The tile side clears GS2 once it has taken the acknowledgement.
  IPU_TRY(device_->wait_mark(gs2_register, 0, sync_timeout));
  IPU_LOG(Level::Info, target, "host exchange session started");
  return {};
}

// Runs a call's handshake but leaves its outputs in the arena; the caller reads them later with
// `collect`. A session whose attach did not finish completely is refused before anything is
// written.
ipu_common::Result<HostCall, DriverError> HostSession::invoke_deferred(std::string_view name,
                                                                  std::span<const uint8_t> input) {
  if (attached_pages_.size() != protocol_.attach_order.size()) return invalid("host session not attached");
  HostCall call = IPU_TRY(prepare(name, input));
  IPU_TRY(drive_handshake(call));
  return call;
}

// Takes the first call with this name. It stages the call's inputs, poison in its output slices
// and the command word in the arena, and returns a copy of the call.
ipu_common::Result<HostCall, DriverError> HostSession::prepare(std::string_view name, std::span<const uint8_t> input) {
  const auto found = std::find_if(protocol_.calls.begin(), protocol_.calls.end(),
                                  [&](const HostCall& call) { return call.name == name; });
  if (found == protocol_.calls.end()) return invalid(fmt::format("unknown host call {}", name));
  HostCall call = *found;

  const std::span<uint8_t> arena = storage_.bytes_mut();
  IPU_TRY(copy_input(arena, pages_, call, input));
  // After the inputs, so that an output slice over an input slice holds poison.
  IPU_TRY(poison_output(arena, pages_, call));

  const auto command_page = pages_.find(protocol_.command_page);
  if (command_page == pages_.end()) return invalid("missing command page");
  const auto command_end = ipu_common::add<uint64_t>(protocol_.command_offset, sizeof(uint32_t));
  // Only the word's end within its page is checked here; the page's start offset is taken from the
  // layout built in `create`.
  if (!command_end || *command_end > command_page->second.size) return invalid("host command word exceeds page bounds");
  const std::size_t at = command_page->second.offset + protocol_.command_offset;
  const uint32_t command = call.command;
  // Stored little-endian: command 0x01020304 becomes the bytes 04 03 02 01.
  for (std::size_t i = 0; i < sizeof command; ++i) arena[at + i] = static_cast<uint8_t>(command >> (8 * i));

  // Every arena write above is ordered before the first synchronisation write of the handshake.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return call;
}

// Each phase waits for GS2 to be clear, acknowledges, then waits for the tile side to clear the
// acknowledgement. A call with zero phases performs no handshake. Only the second wait's error is
// rewritten as a timeout naming the phase, for example "phase 1/3".
ipu_common::Result<void, DriverError> HostSession::drive_handshake(const HostCall& call) {
  IPU_LOG(Level::Info, target, "invoking host exchange call", display_field("call", call.name),
          field("command", call.command), field("phases", call.phases));
  for (uint32_t phase = 0; phase < call.phases; ++phase) {
    IPU_TRY(device_->wait_mark(gs2_register, 0, sync_timeout));
    IPU_TRY(acknowledge_device());
    IPU_TRY_MAP(device_->wait_mark(gs2_register, 0, sync_timeout), [&](const DriverError& error) {
      return DriverError::timeout(
          fmt::format("host call {} phase {}/{}: {}", call.name, phase, call.phases, error.to_string()));
    });
  }
  return {};
}

// Valid only after `drive_handshake` has succeeded for this call; before that the slices still
// hold poison or stale data.
ipu_common::Result<std::vector<uint8_t>, DriverError> HostSession::collect(const HostCall& call) const {
  return copy_output(arena(), pages_, call);
}

// The input must be exactly as long as the furthest input slice end. Each slice is copied from its
// file offset to its place in the page; overlapping slices are copied in list order, so later
// slices win.
ipu_common::Result<void, DriverError> copy_input(std::span<uint8_t> arena, const HostPageMap& pages, const HostCall& call,
                                            std::span<const uint8_t> input) {
  const uint64_t required = IPU_TRY(image_length(call.inputs, "host input image size overflow"));
  if (input.size() != required) return invalid(fmt::format("{} expects {} bytes", call.name, required));
  for (const HostSlice& slice : call.inputs) {
    const std::size_t at = IPU_TRY(slice_offset(arena.size(), pages, slice, call, "missing input page"));
    // The length rule keeps [file_offset, file_offset + size) inside the input image.
    if (slice.size != 0) std::memcpy(arena.data() + at, input.data() + slice.file_offset, slice.size);
  }
  return {};
}

// Fills every output slice with `poison_byte`. Any output byte the device never writes is then
// recognisable in the collected image.
ipu_common::Result<void, DriverError> poison_output(std::span<uint8_t> arena, const HostPageMap& pages,
                                               const HostCall& call) {
  for (const HostSlice& slice : call.outputs) {
    const std::size_t at = IPU_TRY(slice_offset(arena.size(), pages, slice, call, "missing output page"));
    std::fill_n(arena.begin() + static_cast<std::ptrdiff_t>(at), slice.size, HostSession::poison_byte);
  }
  return {};
}

// Assembles the output image from the output slices. Its length is the furthest slice end, and
// bytes that no slice covers stay zero from the resize.
ipu_common::Result<std::vector<uint8_t>, DriverError> copy_output(std::span<const uint8_t> arena, const HostPageMap& pages,
                                                             const HostCall& call) {
  constexpr std::string_view overflow = "host output image size overflow";
  const uint64_t length = IPU_TRY(image_length(call.outputs, overflow));
  std::vector<uint8_t> output;
  // `image_length` works in 64 bits, so a length the vector cannot hold is refused here rather
  // than thrown by `resize`.
  if (length > output.max_size()) return invalid(std::string(overflow));
  output.resize(length);
  // No arena read may be performed before the device writes that the completion handshake confirmed.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (const HostSlice& slice : call.outputs) {
    const std::size_t at = IPU_TRY(slice_offset(arena.size(), pages, slice, call, "missing output page"));
    if (slice.size != 0) std::memcpy(output.data() + slice.file_offset, arena.data() + at, slice.size);
  }
  return output;
}

}  // namespace ipu_driver
