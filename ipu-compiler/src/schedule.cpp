#include <ipu_compiler/schedule.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>

#include <fmt/format.h>

#include <ipu_common/fatal.hpp>
#include <ipu_common/text.hpp>

namespace ipu_compiler {

std::string AllocationKind::debug_string() const {
  if (const auto* staging = as_exchange_staging()) return fmt::format("ExchangeStaging {{ phase: {} }}", staging->phase);
  return "Home";
}

// ---- CommandMetadata ------------------------------------------------------------------------------
// Buffer layout, per entry in key order: the key, then the value's length and bytes. A key that the
// planners write on every command is one byte, its index in `known_keys` plus 1; any other key is a
// 0 byte followed by its length and bytes. Lengths are LEB128, one byte below 128. The GEMM commands
// alone number hundreds of thousands, so their keys are not spelled out in each one.

namespace {

constexpr std::string_view known_keys[] = {
    "block_dimension", "bytes",  "columns", "inner_block", "inner_block_dimension", "label",
    "layer",           "output_block_column", "output_block_row", "output_bytes", "row_start", "rows", "wave",
};

static_assert(std::ranges::is_sorted(known_keys), "known keys are ordered by their tags");

// The first byte of a key: its index in `known_keys` plus 1, or 0 for a key spelled out.
uint8_t key_tag(std::string_view key) {
  const auto* found = std::find(std::begin(known_keys), std::end(known_keys), key);
  return found == std::end(known_keys) ? 0 : static_cast<uint8_t>(found - std::begin(known_keys) + 1);
}

// An entry on its way into the buffer, with its key's tag.
struct TaggedEntry {
  CommandMetadata::Entry entry;
  uint8_t tag = 0;
};

// Key order. Two known keys compare by tag, which saves comparing their texts.
bool key_less(const TaggedEntry& a, const TaggedEntry& b) {
  if (a.tag != 0 && b.tag != 0) return a.tag < b.tag;
  return a.entry.first < b.entry.first;
}

bool same_key(const TaggedEntry& a, const TaggedEntry& b) {
  return a.tag != 0 || b.tag != 0 ? a.tag == b.tag : a.entry.first == b.entry.first;
}

char* put_length(char* out, std::size_t length) {
  while (length >= 0x80) {
    *out++ = static_cast<char>((length & 0x7F) | 0x80);
    length >>= 7;
  }
  *out++ = static_cast<char>(length);
  return out;
}

char* put_text(char* out, std::string_view text) {
  out = put_length(out, text.size());
  return std::copy(text.begin(), text.end(), out);
}

std::size_t length_size(std::size_t length) {
  std::size_t bytes = 1;
  while (length >= 0x80) {
    length >>= 7;
    ++bytes;
  }
  return bytes;
}

std::size_t take_length(const char*& p) {
  std::size_t length = 0;
  unsigned shift = 0;
  while (true) {
    const auto byte = static_cast<unsigned char>(*p++);
    length |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return length;
    shift += 7;
  }
}

std::size_t entry_size(const TaggedEntry& e) {
  const std::size_t key = e.tag != 0 ? 1 : 1 + length_size(e.entry.first.size()) + e.entry.first.size();
  return key + length_size(e.entry.second.size()) + e.entry.second.size();
}

// Writes the entry at `out`, which has room for entry_size(e) bytes, and returns the end.
char* put_entry(char* out, const TaggedEntry& e) {
  *out++ = static_cast<char>(e.tag);
  if (e.tag == 0) out = put_text(out, e.entry.first);
  return put_text(out, e.entry.second);
}

// Decodes the entry at `p` and leaves `p` after it.
CommandMetadata::Entry take_entry(const char*& p) {
  std::string_view key;
  const auto tag = static_cast<unsigned char>(*p++);
  if (tag != 0) {
    key = known_keys[tag - 1];
  } else {
    const std::size_t key_length = take_length(p);
    key = std::string_view(p, key_length);
    p += key_length;
  }
  const std::size_t value_length = take_length(p);
  std::string_view value(p, value_length);
  p += value_length;
  return {key, value};
}

// take_entry with the entry's tag.
TaggedEntry take_tagged(const char*& p) {
  const auto tag = static_cast<uint8_t>(*p);
  return TaggedEntry{take_entry(p), tag};
}

}  // namespace

CommandMetadata::Entry CommandMetadata::const_iterator::operator*() const {
  const char* p = position_;
  return take_entry(p);
}

CommandMetadata::const_iterator& CommandMetadata::const_iterator::operator++() {
  take_entry(position_);
  return *this;
}

CommandMetadata::CommandMetadata(std::initializer_list<Entry> entries)
    : CommandMetadata(std::span<const Entry>(entries.begin(), entries.size())) {}

CommandMetadata::CommandMetadata(std::span<const Entry> entries) { rebuild(entries); }

void CommandMetadata::rebuild(std::span<const Entry> entries) {
  // A command has about ten entries, so they are tagged in a buffer on the stack.
  constexpr std::size_t stack_entries = 16;
  std::array<TaggedEntry, stack_entries> on_stack;
  std::vector<TaggedEntry> on_heap;
  std::span<TaggedEntry> sorted(on_stack.data(), entries.size());
  if (entries.size() > stack_entries) {
    on_heap.resize(entries.size());
    sorted = on_heap;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) sorted[i] = TaggedEntry{entries[i], key_tag(entries[i].first)};
  // Planners give each key once, in key order, and their entries are packed as they come. Anything else
  // is sorted, stably (by insertion on the stack), and of equal keys the later entry wins.
  if (std::adjacent_find(sorted.begin(), sorted.end(), std::not_fn(key_less)) != sorted.end()) {
    if (sorted.size() > stack_entries) {
      std::stable_sort(sorted.begin(), sorted.end(), key_less);
    } else {
      for (std::size_t i = 1; i < sorted.size(); ++i)
        for (std::size_t j = i; j > 0 && key_less(sorted[j], sorted[j - 1]); --j) std::swap(sorted[j], sorted[j - 1]);
    }
    std::size_t kept = 0;
    for (const TaggedEntry& entry : sorted) {
      if (kept > 0 && same_key(sorted[kept - 1], entry))
        sorted[kept - 1] = entry;
      else
        sorted[kept++] = entry;
    }
    sorted = sorted.first(kept);
  }
  std::size_t total = 0;
  for (const TaggedEntry& entry : sorted) total += entry_size(entry);
  std::string packed;
  packed.resize_and_overwrite(total, [&](char* out, std::size_t) {
    for (const TaggedEntry& entry : sorted) out = put_entry(out, entry);
    return total;
  });
  // The entries may view the old buffer, so it is replaced only now.
  packed_ = std::move(packed);
}

std::optional<std::string_view> CommandMetadata::get(std::string_view key) const {
  // Known keys are matched by their tags, without comparing texts.
  const TaggedEntry wanted{{key, {}}, key_tag(key)};
  const char* const end = packed_.data() + packed_.size();
  for (const char* p = packed_.data(); p != end;) {
    const auto tag = static_cast<uint8_t>(*p);
    const TaggedEntry entry{take_entry(p), tag};
    if (same_key(entry, wanted)) return entry.entry.second;
    if (key_less(wanted, entry)) break;
  }
  return std::nullopt;
}

void CommandMetadata::set(std::string_view key, std::string_view value) {
  const Entry entry{key, value};
  set_all(std::span<const Entry>(&entry, 1));
}

void CommandMetadata::set_all(std::span<const Entry> entries) {
  std::vector<Entry> merged(begin(), end());
  merged.insert(merged.end(), entries.begin(), entries.end());
  rebuild(merged);
}

CommandMetadata CommandMetadata::joined(std::span<const Part> parts) {
  // The packed size, and whether the keys strictly ascend from part to part. A metadata's own keys
  // ascend already, so only its first and last entries are compared with the neighbouring parts.
  std::size_t total = 0;
  bool ascending = true;
  std::optional<TaggedEntry> previous;
  const auto follow = [&](const TaggedEntry& first, const TaggedEntry& last) {
    if (previous && !key_less(*previous, first)) ascending = false;
    previous = last;
  };
  for (const Part& part : parts) {
    if (const auto* entry = std::get_if<Entry>(&part)) {
      const TaggedEntry tagged{*entry, key_tag(entry->first)};
      total += entry_size(tagged);
      follow(tagged, tagged);
      continue;
    }
    const std::string& packed = std::get<1>(part).get().packed_;
    if (packed.empty()) continue;
    total += packed.size();
    const char* p = packed.data();
    const char* last = p;
    const TaggedEntry first = take_tagged(p);
    while (p != packed.data() + packed.size()) {
      last = p;
      take_entry(p);
    }
    follow(first, take_tagged(last));
  }

  CommandMetadata result;
  if (!ascending) {
    std::vector<Entry> entries;
    for (const Part& part : parts) {
      if (const auto* entry = std::get_if<Entry>(&part))
        entries.push_back(*entry);
      else
        entries.insert(entries.end(), std::get<1>(part).get().begin(), std::get<1>(part).get().end());
    }
    result.rebuild(entries);
    return result;
  }
  result.packed_.resize_and_overwrite(total, [&](char* out, std::size_t) {
    for (const Part& part : parts) {
      if (const auto* entry = std::get_if<Entry>(&part)) {
        out = put_entry(out, TaggedEntry{*entry, key_tag(entry->first)});
      } else {
        const std::string& packed = std::get<1>(part).get().packed_;
        out = std::copy(packed.begin(), packed.end(), out);
      }
    }
    return total;
  });
  return result;
}

std::size_t CommandMetadata::size() const { return static_cast<std::size_t>(std::distance(begin(), end())); }

std::string CommandMetadata::debug_string() const {
  return ipu_common::debug_map(*this, [](std::string& out, std::string_view key, std::string_view value) {
    out += ipu_common::debug_string(key);
    out += ": ";
    out += ipu_common::debug_string(value);
  });
}

// ---- AllocationIndex ------------------------------------------------------------------------------

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations) {
  const std::size_t count = allocations.size();
  if (count == 0) {
    tensor_starts_.push_back(0);
    return;
  }
  const auto [lowest, highest] = std::minmax_element(
      allocations.begin(), allocations.end(),
      [](const Allocation& a, const Allocation& b) { return a.tensor.value < b.tensor.value; });
  first_tensor_ = lowest->tensor.value;
  const uint64_t tensor_span = highest->tensor.value - first_tensor_;
  // Planners number tensors from 0 with few gaps; a direct table then costs little beside the list.
  dense_ = tensor_span <= 2 * uint64_t{count} + 64;

  // Group the positions by tensor, keeping list order within each tensor.
  std::vector<std::size_t> order(count);
  if (dense_) {
    tensor_starts_.assign(tensor_span + 2, 0);
    for (const Allocation& a : allocations) ++tensor_starts_[a.tensor.value - first_tensor_ + 1];
    for (std::size_t t = 1; t < tensor_starts_.size(); ++t) tensor_starts_[t] += tensor_starts_[t - 1];
    std::vector<std::size_t> next(tensor_starts_.begin(), tensor_starts_.end() - 1);
    for (std::size_t i = 0; i < count; ++i) order[next[allocations[i].tensor.value - first_tensor_]++] = i;
  } else {
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const uint64_t ta = allocations[a].tensor.value;
      const uint64_t tb = allocations[b].tensor.value;
      return ta != tb ? ta < tb : a < b;
    });
    for (std::size_t i = 0; i < count; ++i) {
      const uint64_t tensor = allocations[order[i]].tensor.value;
      if (tensors_.empty() || tensors_.back() != tensor) {
        tensors_.push_back(tensor);
        tensor_starts_.push_back(i);
      }
    }
    tensor_starts_.push_back(count);
  }

  // Within each tensor, order by tile; list order breaks ties so that each pair keeps it.
  const auto by_tile = [&](std::size_t a, std::size_t b) {
    const uint16_t ta = allocations[a].tile;
    const uint16_t tb = allocations[b].tile;
    return ta != tb ? ta < tb : a < b;
  };
  for (std::size_t t = 0; t + 1 < tensor_starts_.size(); ++t) {
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(tensor_starts_[t]);
    const auto last = order.begin() + static_cast<std::ptrdiff_t>(tensor_starts_[t + 1]);
    if (last - first > 1 && !std::is_sorted(first, last, by_tile)) std::sort(first, last, by_tile);
  }

  references_.resize(count);
  tiles_.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    references_[i] = &allocations[order[i]];
    tiles_[i] = allocations[order[i]].tile;
  }
}

std::span<const Allocation* const> AllocationIndex::at(TensorId tensor, uint16_t tile) const {
  std::size_t slot = 0;
  if (dense_) {
    if (tensor.value < first_tensor_ || tensor.value - first_tensor_ >= tensor_starts_.size() - 1) return {};
    slot = tensor.value - first_tensor_;
  } else {
    const auto found = std::lower_bound(tensors_.begin(), tensors_.end(), tensor.value);
    if (found == tensors_.end() || *found != tensor.value) return {};
    slot = static_cast<std::size_t>(found - tensors_.begin());
  }
  // A tensor has a few allocations, one or a few per tile it visits.
  const uint16_t* const begin = tiles_.data() + tensor_starts_[slot];
  const uint16_t* const end = tiles_.data() + tensor_starts_[slot + 1];
  const auto [first, last] = std::equal_range(begin, end, tile);
  return std::span<const Allocation* const>(references_.data() + (first - tiles_.data()),
                                            static_cast<std::size_t>(last - first));
}

ipu_common::Result<uint32_t, CompileError> AllocationIndex::home_address(TensorId tensor, uint16_t tile) const {
  for (const Allocation* allocation : at(tensor, tile))
    if (allocation->kind.is_home()) return allocation->address;
  return std::unexpected(
      CompileError::memory(fmt::format("missing home allocation for tensor {} on tile {}", tensor.value, tile)));
}

ipu_common::Result<uint32_t, CompileError> AllocationIndex::compute_input_address(TensorId tensor, uint16_t tile,
                                                                             uint64_t compute_phase) const {
  // One walk over the pair's allocations finds both the staged copy and the home to fall back on.
  const Allocation* home = nullptr;
  for (const Allocation* allocation : at(tensor, tile)) {
    if (allocation->kind.as_exchange_staging() == nullptr) {
      if (home == nullptr) home = allocation;
    } else if (allocation->live_from < compute_phase && compute_phase <= allocation->live_until) {
      return allocation->address;
    }
  }
  if (home != nullptr) return home->address;
  return home_address(tensor, tile);  // its error
}

uint32_t align_u32(uint32_t value, uint32_t alignment) {
  if (alignment == 0) {
    ipu_common::fatal("align_u32", "alignment must not be zero");
  }
  const uint64_t aligned = (static_cast<uint64_t>(value) + alignment - 1) / alignment * alignment;
  if (aligned > std::numeric_limits<uint32_t>::max()) {
    ipu_common::fatal("align_u32", "aligned value exceeds 32 bits");
  }
  return static_cast<uint32_t>(aligned);
}

}  // namespace ipu_compiler
