#include <ipu_compiler/schedule.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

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

std::optional<std::size_t> known_key_index(std::string_view key) {
  const auto* found = std::find(std::begin(known_keys), std::end(known_keys), key);
  if (found == std::end(known_keys)) return std::nullopt;
  return static_cast<std::size_t>(found - std::begin(known_keys));
}

void put_length(std::string& out, std::size_t length) {
  while (length >= 0x80) {
    out.push_back(static_cast<char>((length & 0x7F) | 0x80));
    length >>= 7;
  }
  out.push_back(static_cast<char>(length));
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

std::size_t key_size(std::string_view key) {
  return known_key_index(key) ? 1 : 1 + length_size(key.size()) + key.size();
}

void put_key(std::string& out, std::string_view key) {
  if (const auto index = known_key_index(key)) {
    out.push_back(static_cast<char>(*index + 1));
    return;
  }
  out.push_back(0);
  put_length(out, key.size());
  out.append(key);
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

CommandMetadata::CommandMetadata(std::span<const Entry> entries) {
  rebuild(std::vector<Entry>(entries.begin(), entries.end()));
}

void CommandMetadata::rebuild(std::vector<Entry> entries) {
  // Stable, so that of equal keys the later entry ends up last and wins below.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
  std::vector<Entry> unique;
  unique.reserve(entries.size());
  for (const Entry& entry : entries) {
    if (!unique.empty() && unique.back().first == entry.first)
      unique.back() = entry;
    else
      unique.push_back(entry);
  }
  std::size_t total = 0;
  for (const auto& [key, value] : unique) total += key_size(key) + length_size(value.size()) + value.size();
  std::string packed;
  packed.reserve(total);
  for (const auto& [key, value] : unique) {
    put_key(packed, key);
    put_length(packed, value.size());
    packed.append(value);
  }
  // The entries may view the old buffer, so it is replaced only now.
  packed_ = std::move(packed);
}

std::optional<std::string_view> CommandMetadata::get(std::string_view key) const {
  for (const auto& [k, v] : *this) {
    if (k == key) return v;
    if (k > key) break;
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
  rebuild(std::move(merged));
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
  // Count each pair's allocations, give each pair a contiguous range, then fill the ranges in list
  // order: one hash entry per pair and one flat array of references instead of a list per pair.
  by_location_.reserve(allocations.size());
  for (const Allocation& allocation : allocations) ++by_location_[Location{allocation.tensor.value, allocation.tile}].count;
  uint32_t next = 0;
  for (auto& [location, range] : by_location_) {
    range.start = next;
    next += range.count;
    range.count = 0;
  }
  references_.resize(allocations.size());
  for (const Allocation& allocation : allocations) {
    Range& range = by_location_.find(Location{allocation.tensor.value, allocation.tile})->second;
    references_[range.start + range.count++] = &allocation;
  }
}

std::span<const Allocation* const> AllocationIndex::at(TensorId tensor, uint16_t tile) const {
  const auto found = by_location_.find(Location{tensor.value, tile});
  if (found == by_location_.end()) return {};
  return std::span<const Allocation* const>(references_.data() + found->second.start, found->second.count);
}

std::expected<uint32_t, CompileError> AllocationIndex::home_address(TensorId tensor, uint16_t tile) const {
  for (const Allocation* allocation : at(tensor, tile))
    if (allocation->kind.is_home()) return allocation->address;
  return std::unexpected(
      CompileError::memory(fmt::format("missing home allocation for tensor {} on tile {}", tensor.value, tile)));
}

std::expected<uint32_t, CompileError> AllocationIndex::compute_input_address(TensorId tensor, uint16_t tile,
                                                                             uint64_t compute_phase) const {
  for (const Allocation* allocation : at(tensor, tile)) {
    if (allocation->kind.as_exchange_staging() != nullptr && allocation->live_from < compute_phase &&
        compute_phase <= allocation->live_until)
      return allocation->address;
  }
  return home_address(tensor, tile);
}

uint32_t align_u32(uint32_t value, uint32_t alignment) {
  if (alignment == 0) {
    std::fputs("align_u32: alignment must not be zero\n", stderr);
    std::abort();
  }
  const uint64_t aligned = (static_cast<uint64_t>(value) + alignment - 1) / alignment * alignment;
  if (aligned > std::numeric_limits<uint32_t>::max()) {
    std::fputs("align_u32: aligned value exceeds 32 bits\n", stderr);
    std::abort();
  }
  return static_cast<uint32_t>(aligned);
}

}  // namespace ipu_compiler
