#pragma once
// How `ProfileSteps` keeps its steps: one byte string per tile, each step a header (local index,
// phase, epoch, kind, operation and kernel text ids) followed by its metadata entries until the next
// step starts. An entry starts with its name's text id shifted left by `form_bits` with the value's
// form in those bits, then the value: a text id, a number shown in decimal or as "0x" hex, or the
// three numbers of a send or a receive. Numbers are LEB128 varints. The texts are made only when a
// step is read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "ipu_package/profile.hpp"
#include "ipu_runtime/profiling.hpp"
#include "lib/profiling/profile_dictionary.hpp"

namespace ipu_runtime::profiling {

enum class ValueForm : uint8_t { Text, Decimal, Hex, Send, Receive };
inline constexpr unsigned form_bits = 3;

// A metadata entry as an index keeps a command's: its name, and a text id or a number of at most nine
// digits (twelve bytes; an index holds millions).
struct CompactEntry {
  uint32_t name = 0;
  uint32_t value = 0;
  ValueForm form = ValueForm::Text;
};

// A metadata text as an entry: the number when the text is one written in plain decimal (which reads
// back as the same text), else the text.
CompactEntry compact_entry(TextInterner& texts, uint32_t name, std::string_view value);

// Appends steps to a list whose texts come from the interner's dictionary.
class StepWriter {
 public:
  explicit StepWriter(TextInterner& texts);

  TextInterner& texts() { return texts_; }
  // Steps written so far.
  std::size_t size() const { return steps_.size(); }

  // Starts a step; the entries written next are its metadata, in order.
  void begin(uint32_t local_index, uint32_t phase, uint32_t epoch, ipu_package::ProfileStepKind kind,
             uint32_t operation, uint32_t kernel);
  void entry(const CompactEntry& entry) { this->entry(entry.name, entry.form, entry.value); }
  void text(uint32_t name, uint32_t value) { entry(name, ValueForm::Text, value); }
  void decimal(uint32_t name, uint64_t value) { entry(name, ValueForm::Decimal, value); }
  void hex(uint32_t name, uint64_t value) { entry(name, ValueForm::Hex, value); }
  // "tensor=" t ",destination_tile=" d ",bytes=" b, or with "source_tile" for a receive.
  void transfer(uint32_t name, ValueForm form, uint64_t tensor, uint64_t tile, uint64_t bytes);

  // The steps written, without spare room.
  ProfileSteps take() &&;

 private:
  static constexpr std::size_t varint_bytes = 10;  // of a 64-bit value

  // Room for `bytes` more bytes at buffer_[used_]: growing by whole entries instead of byte by byte
  // is what makes writing cheap.
  void reserve(std::size_t bytes) {
    if (capacity_ - used_ < bytes) grow(bytes);
  }
  void grow(std::size_t bytes);
  // An entry with one value: a text id or a number.
  void entry(uint32_t name, ValueForm form, uint64_t value) {
    reserve(2 * varint_bytes);
    this->name(name, form);
    varint(value);
  }
  void varint(uint64_t value) {
    while (value >= 0x80) {
      buffer_[used_++] = static_cast<uint8_t>(value | 0x80);
      value >>= 7;
    }
    buffer_[used_++] = static_cast<uint8_t>(value);
  }
  void name(uint32_t name, ValueForm form) { varint(uint64_t{name} << form_bits | static_cast<uint64_t>(form)); }

  TextInterner& texts_;
  ProfileSteps steps_;
  std::unique_ptr<uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

}  // namespace ipu_runtime::profiling
