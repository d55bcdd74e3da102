#pragma once
// A Cap'n Proto message writer (unpacked stream framing), shared by the three file writers.
//
// Placement is fixed so that the file bytes are reproducible: segment 0 has 1024 words; an object goes
// at the end of the segment that holds its pointer when it fits there, otherwise it and a one-word
// landing pad go to the first segment (in segment order) with room for both, reached by a far
// pointer; when no segment has room a new one is appended, as large as needed but at least the next
// size, which starts at 2048 words and grows by each appended segment. The library's own builder
// only retries its newest segment, which gives other bytes.
//
// Objects the encoding cannot address (lists and byte blobs past their 29-bit counts, objects larger
// than a segment can be) are not written: the builder keeps the first such failure, every later
// operation does nothing, and `write` reports it before touching the stream.

#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ipu_common/expected.hpp"
#include "ipu_common/fatal.hpp"
#include "ipu_package/error.hpp"
#include "ipu_package/output_stream.hpp"

namespace ipu_package::wire {

inline constexpr uint32_t first_segment_words = 1024;
inline constexpr uint32_t second_segment_words = 2048;
inline constexpr uint32_t max_segment_words = uint32_t{1} << 29;
// List element counts, byte counts and composite list word counts are 29-bit fields.
inline constexpr uint64_t max_list_count = (uint64_t{1} << 29) - 1;

struct StructSize {
  uint16_t data_words = 0;
  uint16_t pointers = 0;
  uint32_t words() const { return uint32_t{data_words} + pointers; }
};

class MessageBuilder;
class StructListBuilder;
class U32ListBuilder;

// One struct in the message. A default-constructed (detached) builder ignores every call; builders
// returned after the message failed are detached.
class StructBuilder {
 public:
  StructBuilder() = default;

  void set_u16(uint32_t byte_offset, uint16_t value);
  void set_u32(uint32_t byte_offset, uint32_t value);
  void set_u64(uint32_t byte_offset, uint64_t value);
  void set_bool(uint32_t bit_offset, bool value);

  // A text with its terminating zero byte.
  void set_text(uint16_t pointer, std::string_view text);
  // A text of `size` bytes (and its terminating zero) whose bytes the caller fills in; empty when the
  // builder is detached or the text cannot be written.
  std::span<char> init_text(uint16_t pointer, uint64_t size);
  void set_data(uint16_t pointer, std::span<const uint8_t> data);
  StructBuilder init_struct(uint16_t pointer, StructSize size);
  // A composite list: a tag word, then the elements inline.
  StructListBuilder init_struct_list(uint16_t pointer, uint64_t count, StructSize size);
  U32ListBuilder init_u32_list(uint16_t pointer, uint64_t count);

 private:
  friend class MessageBuilder;
  friend class StructListBuilder;
  StructBuilder(MessageBuilder* message, uint32_t segment, uint32_t word, StructSize size)
      : message_(message), segment_(segment), word_(word), size_(size) {}
  // Where the pointer lives, or nothing when detached or out of range.
  bool pointer_slot(uint16_t pointer, uint32_t& word) const;
  uint8_t* data_bytes(uint32_t byte_offset, uint32_t width) const;

  MessageBuilder* message_ = nullptr;
  uint32_t segment_ = 0;
  uint32_t word_ = 0;  // first word of the data section
  StructSize size_{};
};

class StructListBuilder {
 public:
  StructListBuilder() = default;
  uint64_t size() const { return count_; }
  // Element i; detached when i is out of range.
  StructBuilder operator[](uint64_t i) const;

 private:
  friend class StructBuilder;
  StructListBuilder(MessageBuilder* message, uint32_t segment, uint32_t word, uint64_t count, StructSize size)
      : message_(message), segment_(segment), word_(word), count_(count), size_(size) {}
  MessageBuilder* message_ = nullptr;
  uint32_t segment_ = 0;
  uint32_t word_ = 0;  // first word of element 0
  uint64_t count_ = 0;
  StructSize size_{};
};

class U32ListBuilder {
 public:
  U32ListBuilder() = default;
  uint64_t size() const { return count_; }
  void set(uint64_t i, uint32_t value);

 private:
  friend class StructBuilder;
  U32ListBuilder(MessageBuilder* message, uint32_t segment, uint32_t word, uint64_t count)
      : message_(message), segment_(segment), word_(word), count_(count) {}
  MessageBuilder* message_ = nullptr;
  uint32_t segment_ = 0;
  uint32_t word_ = 0;
  uint64_t count_ = 0;
};

class MessageBuilder {
 public:
  MessageBuilder();
  MessageBuilder(const MessageBuilder&) = delete;
  MessageBuilder& operator=(const MessageBuilder&) = delete;

  // The root struct, behind the root pointer at word 0 of segment 0. Call once.
  StructBuilder init_root(StructSize size);

  // The first failure, if any: the message is then incomplete and is never written.
  const std::optional<CapnpError>& error() const { return error_; }

  size_t segment_count() const { return segments_.size(); }
  // Used words of each segment: what the segment table records and what is written.
  std::vector<uint32_t> segment_sizes() const;
  // Capacity of each segment in words.
  std::vector<uint32_t> segment_capacities() const;

  // The stream framing: segment count - 1, each segment's size in words, a zero padding word when the
  // count is even, then the used words of each segment. One write for the table, one per segment.
  ipu_common::Result<void, CapnpError> write(OutputStream& output) const;

 private:
  friend class StructBuilder;
  friend class StructListBuilder;
  friend class U32ListBuilder;

  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  struct Segment {
    std::unique_ptr<uint8_t, Free> bytes;  // zeroed when allocated
    uint32_t capacity = 0;                 // words
    uint32_t used = 0;                     // words
  };
  struct Placed {
    uint32_t segment;
    uint32_t object;      // first word of the object
    uint32_t ref_word;    // the pointer whose upper half describes the object: the original or the pad
  };

  uint8_t* word_ptr(uint32_t segment, uint32_t word) { return segments_[segment].bytes.get() + size_t{word} * 8; }
  void store_word(uint32_t segment, uint32_t word, uint64_t value);
  void store_upper(uint32_t segment, uint32_t word, uint32_t value);
  // A zeroed segment of `capacity` words at the end; std::bad_alloc when there is no memory for it.
  void append_segment(uint32_t capacity);
  // Places `words` words for the pointer at (segment, pointer_word) and writes its lower half (kind
  // and offset, or a far pointer and the landing pad's lower half). Nothing when the message failed.
  // Most objects fit behind their pointer, so that case is inline and the rest goes to place_far.
  std::optional<Placed> place(uint32_t segment, uint32_t pointer_word, uint64_t words, uint32_t kind);
  std::optional<Placed> place_far(uint32_t segment, uint32_t pointer_word, uint64_t words, uint32_t kind);
  void fail(std::string description);
  void fail_text(uint64_t size);

  std::vector<Segment> segments_;
  uint64_t next_size_ = second_segment_words;
  std::optional<CapnpError> error_;
};

// The calls made once per field of every record stay inline: out of line they cost more than the
// stores they make.

namespace detail {

inline constexpr uint32_t kind_struct = 0;
inline constexpr uint32_t kind_list = 1;
inline constexpr uint32_t kind_far = 2;

inline constexpr uint32_t element_byte = 2;
inline constexpr uint32_t element_four_bytes = 4;
inline constexpr uint32_t element_composite = 7;

inline void store_le(uint8_t* at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace detail

inline void MessageBuilder::store_word(uint32_t segment, uint32_t word, uint64_t value) {
  detail::store_le(word_ptr(segment, word), value, 8);
}

inline void MessageBuilder::store_upper(uint32_t segment, uint32_t word, uint32_t value) {
  detail::store_le(word_ptr(segment, word) + 4, value, 4);
}

inline std::optional<MessageBuilder::Placed> MessageBuilder::place(uint32_t segment, uint32_t pointer_word,
                                                                   uint64_t words, uint32_t kind) {
  if (error_) return std::nullopt;
  Segment& home = segments_[segment];
  if (words > home.capacity - home.used) return place_far(segment, pointer_word, words, kind);
  uint32_t object = home.used;
  home.used += static_cast<uint32_t>(words);
  // Objects always follow their pointer within a segment, so the offset is never negative.
  detail::store_le(word_ptr(segment, pointer_word), (uint64_t{object - pointer_word - 1} << 2) | kind, 4);
  return Placed{segment, object, pointer_word};
}

inline bool StructBuilder::pointer_slot(uint16_t pointer, uint32_t& word) const {
  if (message_ == nullptr || message_->error_) return false;
  if (pointer >= size_.pointers)
    ipu_common::fatal("StructBuilder", "pointer slot beyond the struct: a schema constant is wrong");
  word = word_ + size_.data_words + pointer;
  return true;
}

inline uint8_t* StructBuilder::data_bytes(uint32_t byte_offset, uint32_t width) const {
  if (message_ == nullptr || message_->error_) return nullptr;
  if (byte_offset + width > uint32_t{size_.data_words} * 8)
    ipu_common::fatal("StructBuilder", "data field beyond the struct: a schema constant is wrong");
  return message_->word_ptr(segment_, word_) + byte_offset;
}

inline void StructBuilder::set_u16(uint32_t byte_offset, uint16_t value) {
  if (uint8_t* at = data_bytes(byte_offset, 2)) detail::store_le(at, value, 2);
}

inline void StructBuilder::set_u32(uint32_t byte_offset, uint32_t value) {
  if (uint8_t* at = data_bytes(byte_offset, 4)) detail::store_le(at, value, 4);
}

inline void StructBuilder::set_u64(uint32_t byte_offset, uint64_t value) {
  if (uint8_t* at = data_bytes(byte_offset, 8)) detail::store_le(at, value, 8);
}

inline void StructBuilder::set_bool(uint32_t bit_offset, bool value) {
  if (uint8_t* at = data_bytes(bit_offset / 8, 1)) {
    uint8_t mask = static_cast<uint8_t>(1u << (bit_offset % 8));
    *at = value ? (*at | mask) : (*at & ~mask);
  }
}

inline void StructBuilder::set_text(uint16_t pointer, std::string_view text) {
  const std::span<char> bytes = init_text(pointer, text.size());
  if (!text.empty() && bytes.size() == text.size()) std::memcpy(bytes.data(), text.data(), text.size());
}

inline std::span<char> StructBuilder::init_text(uint16_t pointer, uint64_t size) {
  uint32_t slot;
  if (!pointer_slot(pointer, slot)) return {};
  const uint64_t bytes = size + 1;
  if (bytes > max_list_count) {
    message_->fail_text(size);
    return {};
  }
  auto placed = message_->place(segment_, slot, (bytes + 7) / 8, detail::kind_list);
  if (!placed) return {};
  message_->store_upper(placed->segment, placed->ref_word, static_cast<uint32_t>(bytes << 3) | detail::element_byte);
  return {reinterpret_cast<char*>(message_->word_ptr(placed->segment, placed->object)), size};
}

inline StructBuilder StructListBuilder::operator[](uint64_t i) const {
  if (message_ == nullptr || i >= count_) return {};
  return StructBuilder(message_, segment_, word_ + static_cast<uint32_t>(i * size_.words()), size_);
}

}  // namespace ipu_package::wire
