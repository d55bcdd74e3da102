/*
 * Lays out a Cap'n Proto message in memory and writes it in the stream framing of a segment table
 * followed by the segments. MessageBuilder owns zero-filled segments and places each object behind
 * a pointer word. An object that does not fit moves to another segment through a far pointer and a
 * landing pad. StructBuilder and the list builders hold the segment and word they fill. After a
 * failure the message keeps its first description, init calls return empty builders, and write
 * reports that failure without writing any bytes.
 */
#include "ipu_package/capnp_writer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "ipu_common/out_of_memory.hpp"

namespace ipu_package::wire {

using namespace detail;

namespace {

// The upper half of a struct pointer holds data words in the low 16 bits and the pointer count in
// the high 16, so 2 data words and 1 pointer give 0x00010002.
uint32_t struct_upper(StructSize size) { return uint32_t{size.data_words} | (uint32_t{size.pointers} << 16); }

// Rounds up to whole 8-byte words: 0 bytes take 0 words, and 9 bytes take 2.
uint64_t words_for_bytes(uint64_t bytes) { return (bytes + 7) / 8; }

}  // namespace

// ---- MessageBuilder ----

MessageBuilder::MessageBuilder() {
  append_segment(first_segment_words);
  // Word 0 of segment 0 is reserved before anything is placed, since init_root writes the root
  // pointer there.
  segments_[0].used = 1;  // the root pointer
}

void MessageBuilder::append_segment(uint32_t capacity) {
  // calloc zeroes the segment, so any field that is never set reads as zero in the written
  // message.
  std::unique_ptr<uint8_t, Free> bytes(static_cast<uint8_t*>(std::calloc(capacity, 8)));
  // Memory running out is reported as everywhere else, not as a fault of the message.
  if (bytes == nullptr) ipu_common::out_of_memory();
  segments_.push_back(Segment{std::move(bytes), capacity, 0});
}

void MessageBuilder::fail(std::string description) {
  // Only the first description is kept and later ones are dropped, so write reports that one.
  if (!error_) error_.emplace(std::move(description));
}

void MessageBuilder::fail_text(uint64_t size) {
  fail(fmt::format("text of {} bytes exceeds the largest list of {} elements", size, max_list_count));
}

// An object that does not fit behind its pointer (place has checked that).
std::optional<MessageBuilder::Placed> MessageBuilder::place_far(uint32_t segment, uint32_t pointer_word,
                                                                uint64_t words, uint32_t kind) {
  uint64_t needed = words + 1;  // with the landing pad
  if (needed > max_segment_words) {
    fail(fmt::format("object of {} words exceeds the largest segment of {} words", words, max_segment_words));
    return std::nullopt;
  }
  // First fit: the lowest-numbered segment with enough free words, the pointer's own segment
  // included.
  size_t target = 0;
  while (target < segments_.size() && segments_[target].capacity - segments_[target].used < needed) ++target;
  if (target == segments_.size()) {
    // A new segment takes at least next_size_ words, and next_size_ then grows by that capacity up
    // to max_segment_words. With next_size_ 1024 and 10 words needed, the segment gets 1024 words
    // and next_size_ becomes 2048.
    uint64_t capacity = std::max(needed, next_size_);
    if (segments_.size() == std::numeric_limits<uint32_t>::max()) {
      fail("message has more segments than its segment table can count");
      return std::nullopt;
    }
    append_segment(static_cast<uint32_t>(capacity));
    next_size_ = std::min<uint64_t>(next_size_ + capacity, max_segment_words);
  }

  Segment& far = segments_[target];
  uint32_t pad = far.used;
  far.used += static_cast<uint32_t>(needed);
  // Far pointer: landing pad offset in words (29 bits; segments hold at most 2^29 words), segment id.
  store_word(segment, pointer_word, (uint64_t{static_cast<uint32_t>(target)} << 32) | (uint64_t{pad} << 3) | kind_far);
  // The pad points at the object right behind it.
  store_le(word_ptr(static_cast<uint32_t>(target), pad), kind, 4);
  // Only the pad's lower half is written here. The returned ref_word is the pad, so the caller's
  // store_upper completes it with the struct or list size; object is the word after it.
  return Placed{static_cast<uint32_t>(target), pad + 1, pad};
}

StructBuilder MessageBuilder::init_root(StructSize size) {
  // The root pointer is word 0 of segment 0; on failure an empty builder is returned.
  auto placed = place(0, 0, size.words(), kind_struct);
  if (!placed) return {};
  store_upper(placed->segment, placed->ref_word, struct_upper(size));
  return StructBuilder(this, placed->segment, placed->object, size);
}

// Words in use per segment, which write puts in the segment table; segment_capacities gives the
// words allocated.
std::vector<uint32_t> MessageBuilder::segment_sizes() const {
  std::vector<uint32_t> sizes;
  for (const Segment& segment : segments_) sizes.push_back(segment.used);
  return sizes;
}

std::vector<uint32_t> MessageBuilder::segment_capacities() const {
  std::vector<uint32_t> sizes;
  for (const Segment& segment : segments_) sizes.push_back(segment.capacity);
  return sizes;
}

ipu_common::Result<void, CapnpError> MessageBuilder::write(OutputStream& output) const {
  // A failed build writes nothing and returns its first failure.
  if (error_) return std::unexpected(*error_);

  size_t count = segments_.size();
  // A count of 1 gives 8 bytes: count minus one, then one size. A count of 2 gives 16: three
  // 4-byte entries and 4 bytes of padding.
  std::vector<uint8_t> table(((count + 2) / 2) * 8, 0);  // (1 + count) words of 4 bytes, padded to 8
  store_le(table.data(), count - 1, 4);
  for (size_t i = 0; i < count; ++i) store_le(table.data() + 4 * (i + 1), segments_[i].used, 4);

  // Stream failures become Capnp errors that carry the I/O text.
  auto fail_write = [](const IoError& error) { return std::unexpected(CapnpError("failed to write message: " + error.to_string())); };
  if (auto written = output.write_all(table); !written) return fail_write(written.error());
  for (const Segment& segment : segments_) {
    // Only used words are written; the unused tail of each segment is left out.
    if (auto written = output.write_all({segment.bytes.get(), size_t{segment.used} * 8}); !written)
      return fail_write(written.error());
  }
  return {};
}

// ---- StructBuilder ----

void StructBuilder::set_data(uint16_t pointer, std::span<const uint8_t> data) {
  uint32_t slot;
  if (!pointer_slot(pointer, slot)) return;
  // A Data field is a byte list. Its length sits above the element-size code in the pointer's
  // upper half, and its bytes are rounded up to whole words.
  if (data.size() > max_list_count) {
    message_->fail(fmt::format("data of {} bytes exceeds the largest list of {} elements", data.size(), max_list_count));
    return;
  }
  auto placed = message_->place(segment_, slot, words_for_bytes(data.size()), kind_list);
  if (!placed) return;
  message_->store_upper(placed->segment, placed->ref_word, static_cast<uint32_t>(data.size() << 3) | element_byte);
  // Empty data still gets a list pointer of length zero; only the copy is skipped.
  if (!data.empty()) std::memcpy(message_->word_ptr(placed->segment, placed->object), data.data(), data.size());
}

StructBuilder StructBuilder::init_struct(uint16_t pointer, StructSize size) {
  uint32_t slot;
  if (!pointer_slot(pointer, slot)) return {};
  auto placed = message_->place(segment_, slot, size.words(), kind_struct);
  if (!placed) return {};
  message_->store_upper(placed->segment, placed->ref_word, struct_upper(size));
  return StructBuilder(message_, placed->segment, placed->object, size);
}

StructListBuilder StructBuilder::init_struct_list(uint16_t pointer, uint64_t count, StructSize size) {
  uint32_t slot;
  if (!pointer_slot(pointer, slot)) return {};
  // The element count sits in the tag's 30-bit signed offset, the element words in the pointer's
  // 29-bit count; either overflowing would silently wrap.
  uint64_t element_words = count * size.words();
  if (count > max_list_count || element_words > max_list_count) {
    message_->fail(fmt::format("list of {} elements of {} words exceeds the largest list", count, size.words()));
    return {};
  }
  // One extra word holds the tag in front of the elements. For 3 elements of 2 words, 7 words are
  // placed and the pointer counts 6. The tag holds the count 3 and the struct size.
  auto placed = message_->place(segment_, slot, element_words + 1, kind_list);
  if (!placed) return {};
  message_->store_upper(placed->segment, placed->ref_word, static_cast<uint32_t>(element_words << 3) | element_composite);
  message_->store_word(placed->segment, placed->object,
                       (uint64_t{struct_upper(size)} << 32) | (count << 2) | kind_struct);
  // The elements start after the tag.
  return StructListBuilder(message_, placed->segment, placed->object + 1, count, size);
}

U32ListBuilder StructBuilder::init_u32_list(uint16_t pointer, uint64_t count) {
  uint32_t slot;
  if (!pointer_slot(pointer, slot)) return {};
  if (count > max_list_count) {
    message_->fail(fmt::format("list of {} elements exceeds the largest list of {} elements", count, max_list_count));
    return {};
  }
  // Elements are 4 bytes each, packed two to a word: 3 elements need 12 bytes, rounded up to 2
  // words.
  auto placed = message_->place(segment_, slot, words_for_bytes(count * 4), kind_list);
  if (!placed) return {};
  message_->store_upper(placed->segment, placed->ref_word, static_cast<uint32_t>(count << 3) | element_four_bytes);
  return U32ListBuilder(message_, placed->segment, placed->object, count);
}

// ---- lists ----

void U32ListBuilder::set(uint64_t i, uint32_t value) {
  // The call does nothing for an empty builder with no message, for a message that has already
  // failed, or for an index past the count. Element i sits i*4 bytes from the list's first word.
  if (message_ == nullptr || message_->error_ || i >= count_) return;
  store_le(message_->word_ptr(segment_, word_) + i * 4, value, 4);
}

}  // namespace ipu_package::wire
