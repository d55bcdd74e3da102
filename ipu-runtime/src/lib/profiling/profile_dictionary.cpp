/*
 * Stores every profile text once in large character blocks and hands out 32-bit ids for them.
 * ProfileDictionary only appends, so views into its blocks stay valid. TextInterner owns a shared
 * dictionary and deduplicates through a map keyed by those views. It seeds the fixed words so
 * their ids equal their Word values, and it adds caches per place, per indexed name and per
 * "next_" key, which skip the map lookup for texts that repeat.
 */
#include "lib/profiling/profile_dictionary.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "ipu_common/fatal.hpp"

namespace ipu_runtime::profiling {

namespace {

// Large enough that a layout's texts take a few hundred blocks, small enough to waste little.
constexpr std::size_t block_bytes = 64 * 1024;

// In Word order.
constexpr std::string_view words[] = {
    "",
    "true",
    "false",
    "label",
    "role",
    "shape",
    "worker_count",
    "alignment",
    "output_tensor",
    "output_address",
    "active",
    "send_count",
    "receive_count",
    "send_bytes",
    "receive_bytes",
    "next_kernel",
    "next_role",
    "active_commands",
    "scheduled_kernel",
    "scheduled_role",
    "scheduled_shape",
    "graph",
};
// Keeps the table in step with the Word enum, since TextInterner::id relies on a word's position
// being its id.
static_assert(std::size(words) == static_cast<std::size_t>(Word::graph) + 1);

std::string indexed_text(IndexedName name, std::size_t index) {
  switch (name) {
    case IndexedName::input_tensor: return fmt::format("input_{}_tensor", index);
    case IndexedName::input_address: return fmt::format("input_{}_address", index);
    case IndexedName::argument: return fmt::format("argument_{}", index);
    case IndexedName::send: return fmt::format("send_{}", index);
    case IndexedName::receive: return fmt::format("receive_{}", index);
  }
  // Reached only for a value outside the enumerators, because every named case returns.
  ipu_common::fatal("profile dictionary", "unknown indexed name");
}

}  // namespace

// Refusing at UINT32_MAX texts means no id ever equals that value, which TextInterner uses as its
// "unmade" mark.
uint32_t ProfileDictionary::add(std::string_view text) {
  // Ids are 32 bits; 2^32 texts could not be held in memory anyway.
  if (views_.size() == std::numeric_limits<uint32_t>::max()) ipu_common::fatal("profile dictionary", "no text id left");
  // A new block starts when the text does not fit in what remains. With used_ = 65530 in a
  // 65536-byte block, a 10-byte text opens a new block.
  if (blocks_.empty() || text.size() > block_size_ - used_) {
    // A text longer than a normal block gets a block of exactly its own size. A 100000-byte text,
    // for example, gets a 100000-byte block.
    block_size_ = std::max(block_bytes, text.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
    used_ = 0;
  }
  // Texts are stored without a terminator; each view carries its length.
  char* start = blocks_.back().get() + used_;
  std::memcpy(start, text.data(), text.size());
  used_ += text.size();
  views_.emplace_back(start, text.size());
  return static_cast<uint32_t>(views_.size() - 1);
}

// The dictionary starts empty and every seeded word is distinct, so "" gets id 0, "true" gets id
// 1, and so on through "graph".
TextInterner::TextInterner() : dictionary_(std::make_shared<ProfileDictionary>()) {
  for (std::string_view word : words) (*this)(word);
}

uint32_t TextInterner::operator()(std::string_view text) {
  if (const auto found = ids_.find(text); found != ids_.end()) return found->second;
  const uint32_t id = dictionary_->add(text);
  // The map key views the dictionary's copy rather than the caller's text, so it stays valid after
  // the caller's buffer is gone.
  ids_.emplace((*dictionary_)[id], id);
  return id;
}

uint32_t TextInterner::recurring(std::size_t place, std::string_view text) {
  if (place >= recent_.size()) recent_.resize(place + 1, unmade);
  uint32_t& recent = recent_[place];
  // A hit costs one string compare. A miss falls back to full interning and replaces the cached id
  // for this place.
  if (recent == unmade || (*dictionary_)[recent] != text) recent = (*this)(text);
  return recent;
}

uint32_t TextInterner::indexed(IndexedName name, std::size_t index) {
  std::vector<uint32_t>& ids = indexed_[static_cast<std::size_t>(name)];
  if (index >= ids.size()) ids.resize(index + 1, unmade);
  // Each (name, index) text is formatted and interned at most once. For example,
  // indexed(IndexedName::send, 2) interns "send_2".
  if (ids[index] == unmade) ids[index] = (*this)(indexed_text(name, index));
  return ids[index];
}

uint32_t TextInterner::make_next(uint32_t key) {
  if (key >= next_.size()) next_.resize(std::size_t{key} + 1, unmade);
  // The key is an id, so the text is read back from the dictionary. For key id(Word::label), this
  // interns "next_label".
  if (next_[key] == unmade) next_[key] = (*this)("next_" + std::string((*dictionary_)[key]));
  return next_[key];
}

}  // namespace ipu_runtime::profiling
