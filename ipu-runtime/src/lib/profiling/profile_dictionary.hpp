#pragma once
// What the profile steps of one layout share: every text kept once and named by id, so that a million
// steps hold a few hundred thousand texts instead of fifteen million strings.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ipu_runtime::profiling {

// Texts by id. It only grows, and a text's view stays valid as long as the
// dictionary lives.
class ProfileDictionary {
 public:
  std::string_view operator[](uint32_t id) const { return views_[id]; }
  // Appends the text (equal texts are the interner's business) and gives its id.
  uint32_t add(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_size_ = 0;  // of the last block
  std::size_t used_ = 0;        // bytes taken in the last block
  std::vector<std::string_view> views_;
};

// Texts every profile needs, with fixed ids: an interner starts its dictionary with them in this order.
enum class Word : uint32_t {
  empty,
  true_text,
  false_text,
  label,
  role,
  shape,
  worker_count,
  alignment,
  output_tensor,
  output_address,
  active,
  send_count,
  receive_count,
  send_bytes,
  receive_bytes,
  next_kernel,
  next_role,
  active_commands,
  scheduled_kernel,
  scheduled_role,
  scheduled_shape,
  graph,
};

// Names that carry an index: "input_" i "_tensor", "input_" i "_address", "argument_" i, "send_" i,
// "receive_" i.
enum class IndexedName : uint8_t { input_tensor, input_address, argument, send, receive };

// Gives every distinct text one id in a dictionary that the steps built with it share.
class TextInterner {
 public:
  TextInterner();

  uint32_t operator()(std::string_view text);
  // Adds the text without looking for an equal one: for texts that seldom repeat (command labels),
  // where the lookup would cost more than the copy.
  uint32_t once(std::string_view text) { return dictionary_->add(text); }
  // The same as operator(), for texts that recur at one place of similar lists (the keys of a
  // command's metadata): the id last given for `place` is tried before the lookup.
  uint32_t recurring(std::size_t place, std::string_view text);
  static constexpr uint32_t id(Word word) { return static_cast<uint32_t>(word); }
  uint32_t indexed(IndexedName name, std::size_t index);
  // "next_" followed by the text `key` names.
  uint32_t next(uint32_t key) { return key < next_.size() && next_[key] != unmade ? next_[key] : make_next(key); }

  std::string_view operator[](uint32_t id) const { return (*dictionary_)[id]; }
  std::shared_ptr<const ProfileDictionary> shared_dictionary() const { return dictionary_; }

 private:
  static constexpr uint32_t unmade = UINT32_MAX;
  uint32_t make_next(uint32_t key);

  std::shared_ptr<ProfileDictionary> dictionary_;
  std::unordered_map<std::string_view, uint32_t> ids_;  // views into the dictionary
  std::array<std::vector<uint32_t>, 5> indexed_;        // by IndexedName, then index
  std::vector<uint32_t> next_;                          // by key id
  std::vector<uint32_t> recent_;                        // by place
};

}  // namespace ipu_runtime::profiling
