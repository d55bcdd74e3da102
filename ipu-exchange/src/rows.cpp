/*
 * Builds the fixed-size instruction rows for tile-to-tile exchanges and edits them afterwards.
 * Topology::point_to_point and Topology::multicast check the count and tile ids, take timing from
 * time_to_mux and the receiver's physical row, then assemble the sender row with sender_row and
 * each receiver row with RowWriter and receiver_tail, returning an error on the first field that
 * would not fit. A point-to-point receiver row begins with a patch index, which
 * finalize_point_receiver drops while writing the source tile into the word it names. offset_plan,
 * patch_sender_address, patch_receiver_address and normalize_sender_instruction edit built rows in
 * place: inserting a leading delay, filling the data addresses, or clearing the send word's
 * address bits.
 */
#include <algorithm>

#include "ipu_common/checked.hpp"
#include "ipu_common/log.hpp"
#include "ipu_common/text.hpp"
#include "ipu_common/tile_memory.hpp"
#include "ipu_exchange/instructions.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_exchange {

namespace {

using ipu_common::log::field;
using ipu_common::log::Level;

std::unexpected<ExchangeError> fail(std::string_view detail) { return std::unexpected(ExchangeError::schedule(detail)); }

// Fills a row front to back; the rest stays zero.
struct RowWriter {
  ExchangeRow row{};
  // Count of words written so far and the index of the next one; push does not check it against
  // the row length, so each builder keeps its own count small: point_to_point writes the most,
  // seven words.
  std::size_t size = 0;
  void push(uint32_t word) { row[size++] = word; }
};

// Largest field values of the PIC delay word's delay and the XPIC delay word's selector.
constexpr int32_t max_pic_delay_field = 0x7F;
// Thirteen bits; the same bound limits the slot in patch_receiver_address and the source id in
// finalize_point_receiver.
constexpr uint32_t max_selector = 0x1FFF;
// Words of the first send; the rest go in one continued send.
constexpr uint32_t send_packet_words = 64;

// Delay field of the receiver's PIC delay word: the receive phase plus the slack for the count. A
// one-word multicast has no closing XPIC delay word before it, so it waits the full 51.
int32_t receiver_pic_field(uint32_t count, int32_t receiver_phase, bool multicast) {
  // Worked values at receiver phase 4: count 10 gives 51 - 10 + 4 = 45, count 52 gives 54, count
  // 100 gives 55, and a one-word multicast gives 55.
  if (multicast && count == 1) return receiver_phase + 51;
  if (count <= 51) return 51 - static_cast<int32_t>(count) + receiver_phase;
  if (count == 52) return receiver_phase + 50;
  return receiver_phase + 51;
}

// The sender's words: optional leading delay, send, optional continued send, optional trailing pad.
ExchangeRow sender_row(int32_t sender_delay, uint32_t count, uint32_t send_direction, uint32_t continued_direction) {
  RowWriter w;
  w.push(entry_sync_word);
  // A delay of -1 means the send follows the entry word directly, with no leading delay word.
  if (sender_delay >= 0) w.push(delay(static_cast<uint32_t>(sender_delay)));
  const uint32_t first_packet = std::min(count, send_packet_words);
  // Bits 21 and up carry the first packet's length minus one and the low bits carry the direction;
  // bits 3..20 stay zero until patch_sender_address writes the word address there.
  w.push(0x78000000u | (first_packet - 1) << 21 | send_direction);  // base word 0 until patched
  // For 100 words the first send carries 64 and this one the other 36, encoded as 100 - 65 = 35,
  // one less than the remainder.
  if (count > send_packet_words) w.push(send_off(count - 65, continued_direction, 0));
  // The pad exists only for short early sends: sender delay -1 with 3 words gives 4 + 1 - 3 = 2,
  // so delay(2) is appended; sender delay 50 with 10 words gives a negative value and no pad.
  const int32_t trailing_delay = 4 - sender_delay - static_cast<int32_t>(count);
  if (trailing_delay >= 0) w.push(delay(static_cast<uint32_t>(trailing_delay)));
  w.push(return_word);
  return w.row;
}

// The receiver's words after its first XPIC delay word, up to the return word. `pic_or` marks
// multicast PIC delay words; a one-word multicast keeps the selector on the sender.
void receiver_tail(RowWriter& w, uint32_t count, int32_t pic_field, uint32_t pic_or, bool multicast) {
  // The same PIC word serves every branch below; multicast passes 0x14000 as pic_or,
  // point-to-point passes 0.
  const uint32_t pic = delay_pic(static_cast<uint32_t>(pic_field), 0, 0) | pic_or;
  if (multicast && count == 1) {
    w.push(pic);
    w.push(delay(5));
  } else if (count <= 51) {
    w.push(delay_xpic(count - 1, 0, 1600));
    w.push(pic);
    w.push(delay(count + 4));
  } else if (count == 52) {
    w.push(pic);
    w.push(delay_xpic(0, 0, 1600));
    w.push(delay(56));
  } else {
    w.push(pic);
    w.push(delay_xpic(count - 53, 0, 1600));
    w.push(delay(56));
  }
  w.push(return_word);
}

}  // namespace

ipu_common::Result<void, ExchangeError> validate_count(uint32_t count) {
  // Both zero and any count above max_exchange_words are refused with the count carried in the
  // error.
  if (count < 1 || count > max_exchange_words) return std::unexpected(ExchangeError::count(count));
  return {};
}

ipu_common::Result<Plan, ExchangeError> Topology::point_to_point(uint16_t sender_logical, uint16_t receiver_logical,
                                                            uint32_t count) const {
  if (auto ok = validate_count(count); !ok) return std::unexpected(ok.error());
  // Identical endpoints are refused before either id is translated, so this error takes precedence
  // over an out-of-range tile.
  if (sender_logical == receiver_logical) return std::unexpected(ExchangeError::duplicate_tile());
  auto s = physical(sender_logical);
  if (!s) return std::unexpected(s.error());
  auto r = physical(receiver_logical);
  if (!r) return std::unexpected(r.error());

  const uint32_t send_direction = direction(*s, *r);
  const int32_t mux_time = time_to_mux(*s, *r);
  // Two cycles per group of 64 physical tiles: physical tile 1410 lies in group 22 and gets phase
  // 44.
  const int32_t receiver_phase = 2 * (*r >> 6);
  const int32_t sender_delay = 111 - mux_time;
  // The upper bound 524287 is the largest value one delay word holds; a mux time of 112 gives -1,
  // which sender_row treats as no leading delay.
  if (sender_delay < -1 || sender_delay > 524287) return fail("sender delay");
  // Far rows of a topology larger than the C600 would overflow the PIC delay field.
  const int32_t pic_field = receiver_pic_field(count, receiver_phase, false);
  if (pic_field > max_pic_delay_field) return fail("receiver phase");

  Plan plan;
  plan.sender = sender_row(sender_delay, count, send_direction, send_direction);
  RowWriter w;
  w.push(1);  // patch index: the XPIC delay word below, in the final row
  w.push(entry_sync_word);
  w.push(delay_xpic(112, 0, 0));
  receiver_tail(w, count, pic_field, 0, false);
  plan.receiver = w.row;

  IPU_LOG(Level::Debug, "ipu_exchange", "assembled point-to-point exchange", field("sender_logical", sender_logical),
          field("receiver_logical", receiver_logical), field("count", count));
  return plan;
}

ipu_common::Result<MulticastPlan, ExchangeError> Topology::multicast(uint16_t sender_logical,
                                                                std::span<const uint16_t> receiver_logical,
                                                                uint32_t count, uint32_t schedule_offset) const {
  if (auto ok = validate_count(count); !ok) return std::unexpected(ok.error());
  auto s = physical(sender_logical);
  if (!s) return std::unexpected(s.error());

  // An empty receiver list is refused before the per-receiver checks run.
  if (receiver_logical.empty()) return std::unexpected(ExchangeError::receiver_set());
  std::vector<bool> seen(logical_to_physical.size());
  // Marking the sender first makes a receiver equal to the sender count as a repeat.
  seen[sender_logical] = true;
  for (uint16_t receiver : receiver_logical) {
    // Ids past the logical tile count and repeated ids both give receiver_set.
    if (receiver >= seen.size() || seen[receiver]) return std::unexpected(ExchangeError::receiver_set());
    seen[receiver] = true;
  }

  std::vector<int32_t> mux_times;
  mux_times.reserve(receiver_logical.size());
  for (uint16_t receiver : receiver_logical) mux_times.push_back(time_to_mux(*s, logical_to_physical[receiver]));
  const int32_t minimum_mux = *std::min_element(mux_times.begin(), mux_times.end());
  // Shifts the schedule so the earliest receiver gets a non-negative receive cycle: a minimum mux
  // time of -7 gives a natural start of 7, an offset of 3 makes it 10, and the sender delay
  // becomes 9.
  const uint32_t natural_start = static_cast<uint32_t>(std::max(-minimum_mux, 0));
  const auto start = ipu_common::add(natural_start, schedule_offset);
  if (!start || *start > 4095) return fail("multicast start cycle");
  const uint32_t start_cycle = *start;
  const int32_t sender_delay = static_cast<int32_t>(start_cycle) - 1;
  // A lone receiver gets its computed route; two or more use direction 3, which sender_row also
  // gives the continued send.
  const uint32_t send_direction =
      receiver_logical.size() == 1 ? direction(*s, logical_to_physical[receiver_logical[0]]) : 3;

  // Every receiver's selector names the sender; a topology beyond 13-bit ids cannot say so.
  if (*s > max_selector) return fail("multicast sender selector");

  MulticastPlan plan;
  plan.sender = sender_row(sender_delay, count, send_direction, 3);
  plan.receivers.reserve(receiver_logical.size());
  for (std::size_t i = 0; i < receiver_logical.size(); ++i) {
    const uint16_t r = logical_to_physical[receiver_logical[i]];
    // Continuing the example above, a receiver with mux time -7 receives at 10 - 7 = 3; each must
    // stay in 0..4095.
    const int32_t receive_cycle = static_cast<int32_t>(start_cycle) + mux_times[i];
    if (receive_cycle < 0 || receive_cycle > 4095) return fail("multicast receive cycle");
    const int32_t receiver_phase = 2 * (r >> 6);
    const int32_t pic_field = receiver_pic_field(count, receiver_phase, true);
    if (pic_field > max_pic_delay_field) return fail("receiver phase");
    RowWriter w;
    w.push(entry_sync_word);
    // The selector holds the sender's physical id, so receivers need no later patch, unlike the
    // point-to-point row.
    w.push(delay_xpic(static_cast<uint32_t>(receive_cycle), 0, *s));
    receiver_tail(w, count, pic_field, 0x14000, true);
    plan.receivers.push_back(w.row);
  }

  IPU_LOG(Level::Debug, "ipu_exchange", "assembled multicast exchange", field("sender_logical", sender_logical),
          ipu_common::log::debug_field("receiver_logical", ipu_common::debug_list(receiver_logical)),
          field("count", count), field("schedule_offset", schedule_offset));
  return plan;
}

// Drops the leading patch index by shifting the row down one word, then replaces the low 13 bits
// of the word it names with the source tile; with index 1 that is the XPIC delay word after the
// entry word.
ipu_common::Result<ExchangeRow, ExchangeError> finalize_point_receiver(const ExchangeRow& receiver_template,
                                                                  uint16_t source_physical) {
  const uint32_t index = receiver_template[0];
  // The index is checked before use because it is read from the row's own first word.
  if (index >= 8 || source_physical > max_selector) return fail("point receiver patch index");
  ExchangeRow row{};
  std::copy(receiver_template.begin() + 1, receiver_template.end(), row.begin());
  row[index] = (row[index] & 0xFFFFE000u) | source_physical;
  return row;
}

// Inserts one delay word of cycles right after the entry word, shifting the body and return word
// up one place; zero cycles leaves the row unchanged and skips all checks.
ipu_common::Result<void, ExchangeError> offset_plan(ExchangeRow& row, uint32_t cycles) {
  if (cycles == 0) return {};
  if (row[0] != entry_sync_word) return fail("plan offset entry");
  const auto ret = std::find(row.begin(), row.end(), return_word);
  if (ret == row.end()) return fail("plan offset return");
  const auto pos = static_cast<std::size_t>(ret - row.begin());
  // The row needs a free word after the return word to shift into, and cycles may not exceed
  // 0x80000, the most one delay word carries as delay(cycles - 1): 20 cycles become delay(19).
  if (pos + 1 >= row.size() || cycles > 0x80000) return fail("plan offset range");
  std::copy_backward(row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(pos) + 1,
                     row.begin() + static_cast<std::ptrdiff_t>(pos) + 2);
  row[1] = delay(cycles - 1);
  return {};
}

ipu_common::Result<void, ExchangeError> patch_sender_address(ExchangeRow& row, uint32_t byte_address) {
  // Byte addresses must be word aligned and below 0x100000, so the word address fits bits 3..20:
  // 0x60000 becomes word 0x18000, stored as 0xC0000.
  if (byte_address % 4 != 0 || byte_address >= 0x100000) return std::unexpected(ExchangeError::address(byte_address));
  for (uint32_t& word : row) {
    // Only the first word whose top five bits match the send word built by sender_row is patched.
    if ((word & 0xF8000000u) == 0x78000000u) {
      word = (word & 0xFFE00007u) | (byte_address / 4) << 3;
      return {};
    }
  }
  return std::unexpected(ExchangeError::address(byte_address));
}

ipu_common::Result<void, ExchangeError> patch_receiver_address(ExchangeRow& row, uint32_t byte_address) {
  constexpr uint32_t window = ipu_common::tile_memory::exchange_window_start;
  if (byte_address < window || byte_address % 4 != 0) return std::unexpected(ExchangeError::address(byte_address));
  // The slot is the word offset from the exchange window's start and must fit 13 bits.
  const uint32_t slot = (byte_address - window) / 4;
  if (slot > 0x1FFF) return std::unexpected(ExchangeError::address(byte_address));
  for (uint32_t& word : row) {
    if ((word & 0xFC000000u) == 0x60000000u) {
      // Clears bits 0..12, 14 and 16 of the first matching word, then sets bits 14 and 16 and the
      // slot.
      word = (word & 0xFFFEA000u) | 0x14000u | slot;
      return {};
    }
  }
  return std::unexpected(ExchangeError::address(byte_address));
}

// Clears the address bits of the first send word and returns its index with the word as it was, so
// a caller can restore it; a row with no send word gives nullopt and is left untouched.
std::optional<std::pair<std::size_t, uint32_t>> normalize_sender_instruction(std::span<uint32_t> row) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    if ((row[i] & 0xF8000000u) == 0x78000000u) {
      const uint32_t before = row[i];
      row[i] = before & 0xFFE00007u;
      return std::pair{i, before};
    }
  }
  return std::nullopt;
}

}  // namespace ipu_exchange
