/*
 * Simulates the application's side of the host exchange on a SimulatedCard. After the startup mark
 * and then the rendezvous mark on GS1, it checks the attached host pages. It then treats each
 * acknowledgement the host writes to GS2 as one phase of a host call, reading the command word and
 * inputs from host memory and writing a responder's outputs back. The GS1 and 0x3044 handlers, and
 * the attach and detach requests, wrap the behaviour installed before the session, such as a
 * SimulatedBootloader. All handlers share one State and record slips as text faults; an
 * acknowledgement that is not taken is never cleared, so the driver's wait runs out.
 */
#include "ipu_driver_testing/card_session.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "ipu_driver/requests.hpp"

namespace ipu_driver_testing {

using ipu_package::HostCall;
using ipu_package::HostSlice;

namespace {

// Written out here rather than taken from the driver, so that a slip in the driver shows.
constexpr uint32_t gs1 = 0x302C;
constexpr uint32_t gs2 = 0x3030;
constexpr uint32_t host_exchange_register = 0x3044;
constexpr uint32_t host_exchange_enable = 0x800;
constexpr uint32_t rendezvous_mark = 1;
constexpr uint64_t attach_buffer = 0xC008ED0B;
constexpr uint64_t detach_all_buffers = 0xED12;

}  // namespace

// Shared by every handler the session installs and by its accessors; it holds the card by
// reference, so the card must outlive them.
struct CardSession::State {
  SimulatedCard& card;
  ipu_package::HostExchange protocol;
  Respond respond;
  std::optional<uint32_t> stall_phase;
  std::optional<std::pair<std::size_t, int>> attach_fault;  // position, error number
  // How many GS2 reads still return an accepted acknowledgement before GS2 reads as 0.
  uint32_t acknowledge_reads = 1;

  Stage stage = Stage::Booting;
  uint32_t gs2_value = 0;
  std::optional<uint32_t> gs2_reads_left;  // set while an accepted acknowledgement waits to be cleared
  bool enabled_for_attach = false;         // 0x3044 <- 0x800 since the last attach or mark
  bool detached_all = false;
  std::size_t attaches = 0;
  std::vector<uint32_t> attached_order;
  std::vector<std::string> faults;
  std::optional<HostCall> call;
  std::optional<uint32_t> command;
  std::vector<uint8_t> input;
  uint32_t phase = 0;

  State(SimulatedCard& card, ipu_package::HostExchange protocol) : card(card), protocol(std::move(protocol)) {}

  void fault(std::string text) { faults.push_back(std::move(text)); }

  // Where a slice lies in host memory, if its page is attached and holds it.
  uint8_t* slice(const HostSlice& slice) {
    auto found = card.attachments().find(slice.page);
    if (found == card.attachments().end()) {
      fault(fmt::format("page {} is not attached", slice.page));
      return nullptr;
    }
    // The subtraction runs only after page_offset is known to be within the page, so it cannot
    // wrap. Example: on a 4096-byte page, offset 4000 with size 200 fails because 200 > 96.
    if (slice.page_offset > found->second.size || slice.size > found->second.size - slice.page_offset) {
      fault(fmt::format("slice at {} of {} bytes leaves page {}", slice.page_offset, slice.size, slice.page));
      return nullptr;
    }
    return reinterpret_cast<uint8_t*>(found->second.address) + slice.page_offset;
  }

  bool check_attachments() {
    // Compares the fault count before and after, so every problem found is reported and any one of
    // them makes the result false.
    const std::size_t before = faults.size();
    if (!detached_all) fault("pages attached without detaching all host buffers first");
    if (attached_order != protocol.attach_order)
      fault(fmt::format("pages attached in order {}, expected {}", attached_order, protocol.attach_order));
    std::map<uint32_t, uint64_t> page_sizes;
    for (const ipu_package::HostPage& page : protocol.pages) page_sizes.emplace(page.index, page.size);
    for (uint32_t index : protocol.attach_order) {
      auto page = page_sizes.find(index);
      auto attached = card.attachments().find(index);
      // Indices missing from the package's pages, or not attached, are skipped here.
      if (page == page_sizes.end() || attached == card.attachments().end()) continue;
      if (attached->second.size != page->second)
        fault(fmt::format("page {} attached with {} bytes, expected {}", index, attached->second.size, page->second));
      // Alignment is checked against the page size the card reports, so set_page_size changes what
      // passes.
      if (attached->second.address % card.page_size() != 0)
        fault(fmt::format("page {} not on a system page boundary", index));
    }
    return faults.size() == before;
  }

  bool begin_call() {
    // The command word is 4 little-endian bytes in the command page. An unattached page or an
    // unknown word refuses the acknowledgement.
    const uint8_t* command_word = slice(HostSlice{protocol.command_page, protocol.command_offset, 0, 4});
    if (command_word == nullptr) return false;
    uint32_t word = 0;
    for (std::size_t i = 0; i < 4; ++i) word |= static_cast<uint32_t>(command_word[i]) << (8 * i);
    command = word;
    auto found = std::find_if(protocol.calls.begin(), protocol.calls.end(),
                              [&](const HostCall& c) { return c.command == word; });
    if (found == protocol.calls.end()) {
      fault(fmt::format("unknown command word 0x{:x}", word));
      return false;
    }
    call = *found;
    uint64_t length = 0;
    // The input image reaches the furthest end of any input slice, with gaps left zero; inputs at
    // file offsets 0 (8 bytes) and 16 (4 bytes) give a 20-byte image.
    for (const HostSlice& s : call->inputs) length = std::max(length, s.file_offset + s.size);
    input.assign(length, 0);
    for (const HostSlice& s : call->inputs) {
      const uint8_t* from = slice(s);
      if (from == nullptr) return false;
      if (s.size != 0) std::memcpy(input.data() + s.file_offset, from, s.size);
    }
    // Phases count afresh for each call.
    phase = 0;
    stage = Stage::InCall;
    return true;
  }

  void write_outputs() {
    // Without a responder the call still finishes, but host memory is left untouched.
    if (!respond) return;
    const std::vector<uint8_t> output = respond(*call, input);
    // Every output slice is checked against the response first, so a short response writes nothing
    // at all.
    for (const HostSlice& s : call->outputs)
      if (s.file_offset + s.size > output.size()) {
        fault(fmt::format("output image of {} bytes misses slice at {}", output.size(), s.file_offset));
        return;
      }
    for (const HostSlice& s : call->outputs) {
      uint8_t* to = slice(s);
      // A slice that is unattached or out of range stops the copy, leaving the slices before it
      // written.
      if (to == nullptr) return;
      if (s.size != 0) std::memcpy(to, output.data() + s.file_offset, s.size);
    }
  }

  // Whether the tile side takes the acknowledgement just written to GS2.
  bool take_acknowledgement() {
    // Returning false leaves the acknowledgement on GS2, never cleared; in Finished, every later
    // acknowledgement is taken without checks.
    switch (stage) {
      case Stage::Booting:
      case Stage::Loaded:
        fault("acknowledgement before the startup rendezvous");
        return false;
      case Stage::Rendezvous:
        if (!check_attachments()) return false;
        stage = Stage::Started;
        return true;
      case Stage::Started:
        if (!begin_call()) return false;
        // The acknowledgement that begins a call also counts as its first phase. For a 2-phase
        // call, the first acknowledgement reads the command and reaches phase 1; the second
        // reaches phase 2, writes the outputs and finishes.
        [[fallthrough]];
      case Stage::InCall:
        // A stalled phase is refused each time it comes up, so the host never gets past it;
        // stalling at 0 still lets the call read its command and input.
        if (stall_phase == phase) return false;
        if (++phase == call->phases) {
          write_outputs();
          stage = Stage::Finished;
        }
        return true;
      case Stage::Finished:
        return true;
    }
    return false;
  }

  void gs1_written(uint32_t mark) {
    // Only the package's startup mark moves Booting on; other marks during booting are left to the
    // loader.
    if (stage == Stage::Booting && mark == protocol.startup_mark) {
      stage = Stage::Loaded;
      enabled_for_attach = false;  // the loader's write of 0x3044 does not count for the session
      card.set_cell(gs1, 0);       // the application's initial synchronisation
    } else if (stage == Stage::Loaded && mark == rendezvous_mark) {
      // The enable must come between the startup mark and the rendezvous mark. std::exchange also
      // uses it up, so the first attach needs a fresh enable.
      if (!std::exchange(enabled_for_attach, false)) fault("startup rendezvous without 0x3044 <- 0x800 before it");
      stage = Stage::Rendezvous;
      // Each rendezvous starts attachment tracking over.
      detached_all = false;
      attaches = 0;
      attached_order.clear();
      card.set_cell(gs1, 0);
    } else if (stage == Stage::Loaded && mark != 0) {
      fault(fmt::format("mark {} on GS1 where the startup rendezvous was due", mark));
    }
  }

  // Writes of the host to GS2. The host acknowledges only once the tile side has cleared the last
  // acknowledgement; one written over another is a breach and is never taken.
  void gs2_written(uint32_t value) {
    // pending is read before the new value replaces it. Writing 0 clears GS2 and is never a fault.
    const bool pending = (gs2_value & 0xFFFF) != 0;
    gs2_value = value;
    // Any write cancels the countdown, so an acknowledgement that is not taken stays on GS2 for
    // good.
    gs2_reads_left.reset();
    if ((value & 0xFFFF) == 0) return;
    if (pending) return fault("acknowledgement written while GS2 still held one");
    if (take_acknowledgement()) gs2_reads_left = acknowledge_reads;
  }
};

CardSession::CardSession(SimulatedCard& card, ipu_package::HostExchange protocol)
    : state_(std::make_shared<State>(card, std::move(protocol))) {
  // Each handler keeps its own copy of the shared_ptr, so the State outlives the session for as
  // long as a handler remains installed.
  auto state = state_;

  // A write goes to the behaviour that was there before; a register without one is a plain cell.
  auto chain = [&card](uint32_t offset) {
    // previous is captured when the session is built, so only behaviour installed before it is
    // chained.
    auto previous = card.register_handler(offset);
    return [previous](SimulatedCard& c, uint32_t at, uint32_t value) {
      if (previous && previous->write)
        previous->write(c, at, value);
      else
        c.set_cell(at, value);
    };
  };
  auto read_through = [&card](uint32_t offset) {
    auto previous = card.register_handler(offset);
    return [previous](SimulatedCard& c, uint32_t at) {
      return previous && previous->read ? previous->read(c, at) : c.cell(at);
    };
  };

  card.on_registers(gs1, gs1,
                    {read_through(gs1), [state, write = chain(gs1)](SimulatedCard& c, uint32_t at, uint32_t value) {
                       write(c, at, value);
                       // The session sees only the low 16 bits of the mark, after the earlier
                       // behaviour has handled the full value.
                       state->gs1_written(value & 0xFFFF);
                     }});
  card.on_registers(host_exchange_register, host_exchange_register,
                    {read_through(host_exchange_register),
                     [state, write = chain(host_exchange_register)](SimulatedCard& c, uint32_t at, uint32_t value) {
                       write(c, at, value);
                       // Any other value written to 0x3044 leaves the flag as it was.
                       if (value == host_exchange_enable) state->enabled_for_attach = true;
                     }});
  card.on_registers(gs2, gs2,
                    {[state](SimulatedCard&, uint32_t) {
                       // With acknowledge_reads 1, the first read after an accepted
                       // acknowledgement returns it and the second clears it and returns 0; with
                       // 0, the first read already clears it.
                       if (state->gs2_reads_left) {
                         if (*state->gs2_reads_left == 0) {
                           state->gs2_value = 0;
                           state->gs2_reads_left.reset();
                         } else {
                           --*state->gs2_reads_left;
                         }
                       }
                       return state->gs2_value;
                     },
                     [state](SimulatedCard&, uint32_t, uint32_t value) { state->gs2_written(value); }});

  card.on_request(attach_buffer,
                  [state, previous = card.request_handler(attach_buffer)](SimulatedCard& c, uint64_t argument) {
                    // Outside the rendezvous the request goes straight to the earlier handler, and
                    // nothing is counted.
                    if (state->stage != Stage::Rendezvous) return previous(c, argument);
                    // position counts every attach during the rendezvous from 0, failed ones
                    // included.
                    const std::size_t position = state->attaches++;
                    if (!std::exchange(state->enabled_for_attach, false))
                      state->fault(fmt::format("attach {} without 0x3044 <- 0x800 before it", position));
                    // An injected failure returns before the earlier handler sees the request, so
                    // nothing is attached or recorded.
                    if (state->attach_fault && state->attach_fault->first == position) {
                      errno = state->attach_fault->second;
                      return -1;
                    }
                    const int result = previous(c, argument);
                    if (result == 0) {
                      ipu_driver::AttachBufferData data;
                      // The index is read back from the attach record only after the earlier
                      // handler has accepted it.
                      std::memcpy(&data, reinterpret_cast<const void*>(argument), sizeof data);
                      state->attached_order.push_back(data.index);
                    }
                    return result;
                  });
  card.on_request(detach_all_buffers,
                  [state, previous = card.request_handler(detach_all_buffers)](SimulatedCard& c, uint64_t argument) {
                    const int result = previous(c, argument);
                    // Only a successful detach during the rendezvous counts, and it restarts the
                    // recorded order.
                    if (result == 0 && state->stage == Stage::Rendezvous) {
                      state->detached_all = true;
                      state->attached_order.clear();
                    }
                    return result;
                  });
}

void CardSession::respond_with(Respond respond) { state_->respond = std::move(respond); }
void CardSession::stall_at_phase(uint32_t phase) { state_->stall_phase = phase; }
void CardSession::fail_attach(std::size_t position, int error_number) {
  state_->attach_fault = std::pair(position, error_number);
}
void CardSession::set_acknowledge_reads(uint32_t reads) { state_->acknowledge_reads = reads; }

CardSession::Stage CardSession::stage() const { return state_->stage; }
const std::vector<uint32_t>& CardSession::attached_order() const { return state_->attached_order; }
const std::vector<std::string>& CardSession::faults() const { return state_->faults; }
std::optional<uint32_t> CardSession::command() const { return state_->command; }
const std::vector<uint8_t>& CardSession::input() const { return state_->input; }
// Counts the phases taken in the current call; it restarts at 0 when the next call begins.
uint32_t CardSession::phases_taken() const { return state_->phase; }

}  // namespace ipu_driver_testing
