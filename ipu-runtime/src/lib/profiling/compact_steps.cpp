/*
 * Keeps profile steps as one compact byte string and rebuilds a full ProfileStep only when one is
 * indexed. StepWriter appends each step's header varints in begin, recording where the step starts
 * in starts_, then its metadata entries; take() hands over the written bytes together with the
 * interner's shared dictionary. operator[] cuts a step's bytes from its start to the next step's
 * start, and Reader walks them back in the same field order, turning text ids into strings through
 * that dictionary. The span constructor builds such a list from full steps by interning every text
 * first.
 */
#include "lib/profiling/compact_steps.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "ipu_common/text.hpp"

namespace ipu_runtime {

using ipu_package::ProfileMetadata;
using ipu_package::ProfileStep;
using ipu_package::ProfileStepKind;
using profiling::ProfileDictionary;
using profiling::StepWriter;
using profiling::TextInterner;
using profiling::ValueForm;

namespace {

// Reads what StepWriter wrote; the bytes never come from outside.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool done() const { return position_ == bytes_.size(); }
  // Reads a LEB128 value, low seven bits first, until a byte without the high bit; for example
  // bytes 0xAC 0x02 give 0x2C | 2 << 7 = 300.
  uint64_t varint() {
    uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      const uint8_t b = bytes_[position_++];
      value |= uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return value;
    }
  }
  uint32_t id() { return static_cast<uint32_t>(varint()); }

 private:
  std::span<const uint8_t> bytes_;
  std::size_t position_ = 0;
};

// Reads one entry's value in the form its tag names; Send and Receive take three varints in the
// order StepWriter::transfer writes them: tensor, tile, bytes.
std::string value_text(Reader& reader, ValueForm form, const ProfileDictionary& dictionary) {
  switch (form) {
    case ValueForm::Text: return std::string(dictionary[reader.id()]);
    case ValueForm::Decimal: return fmt::format_int(reader.varint()).str();
    case ValueForm::Hex: return ipu_common::hex(reader.varint());
    case ValueForm::Send:
    case ValueForm::Receive: {
      const uint64_t tensor = reader.varint();
      const uint64_t tile = reader.varint();
      const uint64_t bytes = reader.varint();
      if (form == ValueForm::Send) return fmt::format("tensor={},destination_tile={},bytes={}", tensor, tile, bytes);
      return fmt::format("tensor={},source_tile={},bytes={}", tensor, tile, bytes);
    }
  }
  return {};
}

}  // namespace

ProfileSteps::ProfileSteps(std::initializer_list<ProfileStep> steps)
    : ProfileSteps(std::span<const ProfileStep>(steps.begin(), steps.size())) {}

ProfileSteps::ProfileSteps(std::span<const ProfileStep> steps) {
  TextInterner texts;
  StepWriter writer(texts);
  for (const ProfileStep& step : steps) {
    // Equal texts intern to the same id, so a repeated operation, kernel or metadata name is
    // stored once in the dictionary.
    writer.begin(step.local_index, step.phase, step.epoch, step.kind, texts(step.operation), texts(step.kernel));
    for (const ProfileMetadata& entry : step.metadata) writer.text(texts(entry.name), texts(entry.value));
  }
  *this = std::move(writer).take();
}

ProfileStep ProfileSteps::operator[](std::size_t i) const {
  // A step's bytes end where the next step starts; the last step runs to the end of the buffer.
  const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : bytes_.size();
  Reader reader(std::span<const uint8_t>(bytes_).subspan(starts_[i], end - starts_[i]));
  const ProfileDictionary& dictionary = *dictionary_;
  ProfileStep step;
  step.local_index = reader.id();
  step.phase = reader.id();
  step.epoch = reader.id();
  step.kind = static_cast<ProfileStepKind>(reader.varint());
  step.operation = dictionary[reader.id()];
  step.kernel = dictionary[reader.id()];
  // Everything after the six header varints up to the step's end is metadata, one tagged entry
  // after another.
  while (!reader.done()) {
    const uint64_t tag = reader.varint();
    // The low form_bits bits of the tag give the form and the rest the name id; for example tag 41
    // gives form 1 (Decimal) and name id 5.
    const auto form = static_cast<ValueForm>(tag & ((1u << profiling::form_bits) - 1));
    std::string name(dictionary[static_cast<uint32_t>(tag >> profiling::form_bits)]);
    step.metadata.push_back(ProfileMetadata{std::move(name), value_text(reader, form, dictionary)});
  }
  return step;
}

bool operator==(const ProfileSteps& a, const ProfileSteps& b) {
  if (a.size() != b.size()) return false;
  // Shortcut when both lists share one dictionary and identical bytes; otherwise the decoded steps
  // are compared, so lists interned in different orders still match by content.
  if (a.dictionary_ == b.dictionary_ && a.starts_ == b.starts_ && a.bytes_ == b.bytes_) return true;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

namespace profiling {

// For example "42" becomes Decimal 42, while "042", "" and "1234567890" stay Text, so reading a
// Decimal back always yields the original text.
CompactEntry compact_entry(TextInterner& texts, uint32_t name, std::string_view value) {
  // Nine digits always fit in 32 bits; a leading zero would not read back.
  const bool plain = !value.empty() && value.size() <= 9 && (value[0] != '0' || value.size() == 1) &&
                     std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; });
  if (!plain) return CompactEntry{name, texts(value), ValueForm::Text};
  uint32_t number = 0;
  for (char c : value) number = number * 10 + static_cast<uint32_t>(c - '0');
  return CompactEntry{name, number, ValueForm::Decimal};
}

void StepWriter::transfer(uint32_t name, ValueForm form, uint64_t tensor, uint64_t tile, uint64_t bytes) {
  reserve(4 * varint_bytes);
  this->name(name, form);
  varint(tensor);
  varint(tile);
  varint(bytes);
}

void StepWriter::grow(std::size_t bytes) {
  // Capacity at least doubles, which keeps appends amortized; the new buffer is left uninitialized
  // and only the used_ bytes are copied across.
  const std::size_t capacity = std::max(2 * capacity_, used_ + bytes);
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  if (used_ > 0) std::memcpy(buffer.get(), buffer_.get(), used_);
  buffer_ = std::move(buffer);
  capacity_ = capacity;
}

StepWriter::StepWriter(TextInterner& texts) : texts_(texts) { steps_.dictionary_ = texts.shared_dictionary(); }

void StepWriter::begin(uint32_t local_index, uint32_t phase, uint32_t epoch, ProfileStepKind kind,
                       uint32_t operation, uint32_t kernel) {
  // The offset is recorded before the header is written, so it points at the step's first byte.
  steps_.starts_.push_back(used_);
  reserve(6 * varint_bytes);
  varint(local_index);
  varint(phase);
  varint(epoch);
  varint(static_cast<uint8_t>(kind));
  varint(operation);
  varint(kernel);
}

ProfileSteps StepWriter::take() && {
  // bytes_ receives exactly the used_ bytes, dropping the spare capacity that grow left in the
  // buffer.
  steps_.starts_.shrink_to_fit();
  steps_.bytes_.assign(buffer_.get(), buffer_.get() + used_);
  return std::move(steps_);
}

}  // namespace profiling

}  // namespace ipu_runtime
