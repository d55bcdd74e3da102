#pragma once
// The graph compiler's common vocabulary: tensors, transfers, allocations, kernel commands, phases and
// the schedule that holds them, plus the address lookup over a schedule's allocations.
//
// The default MLP schedule holds hundreds of thousands of commands and allocations, so the records are
// kept small: command metadata is one packed buffer per command, and planners move schedules instead
// of copying them. Every record is still an ordinary copyable value.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>

#include <ipu_common/expected.hpp>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <ipu_compiler/error.hpp>

namespace ipu_exchange {
struct Topology;
}

namespace ipu_compiler {

// Results of lowering; defined with the lowering passes.
struct LoweredExchangePhase;
struct LoweredTileProgram;

// Names a tensor, or one block of a tensor, within one schedule. Messages write the bare integer.
struct TensorId {
  uint64_t value = 0;

  friend constexpr auto operator<=>(const TensorId&, const TensorId&) = default;
};

// Names the operation of a compute phase; planners make it equal to the phase's index.
struct OpId {
  uint64_t value = 0;

  friend constexpr auto operator<=>(const OpId&, const OpId&) = default;
};

// One tile-to-tile copy inside an exchange phase.
struct Transfer {
  uint16_t source_tile = 0;
  uint16_t destination_tile = 0;
  TensorId tensor;
  uint32_t bytes = 0;

  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// Where an allocation sits in a tensor's life: its resident place, or a staging place that the
// exchange phase `phase` fills.
struct AllocationKind {
  struct Home {
    friend bool operator==(const Home&, const Home&) = default;
  };
  struct ExchangeStaging {
    uint64_t phase = 0;
    friend bool operator==(const ExchangeStaging&, const ExchangeStaging&) = default;
  };

  std::variant<Home, ExchangeStaging> value;

  static AllocationKind home() { return {Home{}}; }
  static AllocationKind exchange_staging(uint64_t phase) { return {ExchangeStaging{phase}}; }

  bool is_home() const { return std::holds_alternative<Home>(value); }
  const ExchangeStaging* as_exchange_staging() const { return std::get_if<ExchangeStaging>(&value); }
  ExchangeStaging* as_exchange_staging() { return std::get_if<ExchangeStaging>(&value); }

  // "Home" or "ExchangeStaging { phase: 4 }".
  std::string debug_string() const;

  friend bool operator==(const AllocationKind&, const AllocationKind&) = default;
};

// The live_until of data that stays for the whole schedule.
inline constexpr uint64_t live_forever = std::numeric_limits<uint64_t>::max();

// One region of one tile's memory reserved for one tensor over the phases live_from..=live_until.
struct Allocation {
  TensorId tensor;
  uint16_t tile = 0;
  uint32_t address = 0;
  uint32_t size = 0;
  uint64_t live_from = 0;
  uint64_t live_until = 0;
  AllocationKind kind;

  friend bool operator==(const Allocation&, const Allocation&) = default;
};

// What one kernel instance is compiled for.
struct SpecializationKey {
  std::string operation;
  std::vector<uint64_t> shape;
  uint8_t worker_count = 0;
  std::string role;
  uint32_t alignment = 0;

  friend bool operator==(const SpecializationKey&, const SpecializationKey&) = default;
};

// A small text-to-text map ordered by key: the descriptive entries of a kernel command ("label",
// "layer", ...). All entries live in one buffer, and the keys that planners put on every command take
// one byte each, so a command costs one small allocation for its metadata instead of one per text.
// Iteration yields (key, value) views in key order; views stay valid until the map is next changed.
class CommandMetadata {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;

  class const_iterator {
   public:
    using value_type = Entry;
    using reference = Entry;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;
    Entry operator*() const;
    const_iterator& operator++();
    const_iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.position_ == b.position_; }

   private:
    friend class CommandMetadata;
    explicit const_iterator(const char* position) : position_(position) {}
    const char* position_ = nullptr;
  };

  CommandMetadata() = default;
  // A later entry with the same key replaces an earlier one.
  CommandMetadata(std::initializer_list<Entry> entries);
  explicit CommandMetadata(std::span<const Entry> entries);

  std::optional<std::string_view> get(std::string_view key) const;
  bool contains(std::string_view key) const { return get(key).has_value(); }
  // Inserts the entry, or replaces the value of an existing key.
  void set(std::string_view key, std::string_view value);
  // Several set() calls at once, rebuilding the buffer only once.
  void set_all(std::span<const Entry> entries);

  // A part of a joined metadata: a single entry, or every entry of a metadata made once for many
  // commands.
  using Part = std::variant<Entry, std::reference_wrapper<const CommandMetadata>>;
  // The metadata of all the parts' entries, as CommandMetadata(entries) of them in the same order. When
  // each part's keys all come before the next part's, as a planner joins them, the packed parts are
  // copied one after another instead of being packed again entry by entry.
  static CommandMetadata joined(std::span<const Part> parts);

  std::size_t size() const;
  bool empty() const { return packed_.empty(); }
  const_iterator begin() const { return const_iterator(packed_.data()); }
  const_iterator end() const { return const_iterator(packed_.data() + packed_.size()); }

  // {"key": "value", ...}
  std::string debug_string() const;

  friend bool operator==(const CommandMetadata&, const CommandMetadata&) = default;

 private:
  void rebuild(std::span<const Entry> entries);
  std::string packed_;
};

// One kernel invocation on one tile in one compute phase. It writes `output` at that tensor's Home
// on `tile` and reads `inputs` in kernel operand order.
struct KernelCommand {
  uint16_t tile = 0;
  TensorId output;
  std::vector<TensorId> inputs;
  std::vector<uint32_t> arguments;
  SpecializationKey specialization;
  CommandMetadata metadata;

  friend bool operator==(const KernelCommand&, const KernelCommand&) = default;
};

// A step that all tiles pass through together: an exchange of transfers, or a compute step.
struct Phase {
  struct Exchange {
    std::vector<Transfer> transfers;
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };
  struct Compute {
    OpId op;
    std::vector<KernelCommand> commands;
    friend bool operator==(const Compute&, const Compute&) = default;
  };

  std::variant<Exchange, Compute> value;

  static Phase exchange(std::vector<Transfer> transfers) { return {Exchange{std::move(transfers)}}; }
  static Phase compute(OpId op, std::vector<KernelCommand> commands) { return {Compute{op, std::move(commands)}}; }

  bool is_exchange() const { return std::holds_alternative<Exchange>(value); }
  bool is_compute() const { return std::holds_alternative<Compute>(value); }
  const Exchange* as_exchange() const { return std::get_if<Exchange>(&value); }
  Exchange* as_exchange() { return std::get_if<Exchange>(&value); }
  const Compute* as_compute() const { return std::get_if<Compute>(&value); }
  Compute* as_compute() { return std::get_if<Compute>(&value); }

  friend bool operator==(const Phase&, const Phase&) = default;
};

enum class Sharding : uint8_t { Replicated = 0, Rows = 1, Columns = 2, Heads = 3 };

// How a tensor is spread over tiles. Carried and copied with a schedule; no planner builds one.
struct Layout {
  TensorId tensor;
  std::vector<uint16_t> tiles;
  Sharding sharding = Sharding::Replicated;
  uint32_t alignment = 0;

  friend bool operator==(const Layout&, const Layout&) = default;
};

// A workload as ordered phases over `tile_count` logical tiles with every tile memory region they use.
struct Schedule {
  std::vector<Layout> layouts;
  std::vector<Phase> phases;
  std::vector<Allocation> allocations;
  uint16_t tile_count = 0;
  std::map<uint16_t, uint32_t> peak_sram;

  // Timed exchange programs of every exchange phase, in phase order.
  ipu_common::Result<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges(
      const ipu_exchange::Topology& topology) const;
  // One step list per logical tile, in tile order. The programs refer to this schedule's commands, so
  // the schedule must outlive them unchanged; a temporary schedule cannot be lowered.
  ipu_common::Result<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
      const ipu_exchange::Topology& topology) const&;
  ipu_common::Result<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
      const ipu_exchange::Topology& topology) const&& = delete;

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

// Read-only lookup of the allocations of a (tensor, tile) pair, in the order of the indexed list.
// Built once over a borrowed list, which must stay unchanged while the index lives.
class AllocationIndex {
 public:
  explicit AllocationIndex(std::span<const Allocation> allocations);
  // The index keeps references, so it must not be built over a temporary list.
  explicit AllocationIndex(std::vector<Allocation>&&) = delete;

  // The pair's allocations in list order; empty when there are none.
  std::span<const Allocation* const> at(TensorId tensor, uint16_t tile) const;
  // Address of the pair's first Home allocation, whatever its lifetime.
  ipu_common::Result<uint32_t, CompileError> home_address(TensorId tensor, uint16_t tile) const;
  // Address a compute phase reads an input from: the first staging allocation of the pair filled
  // strictly before the phase and still read at it, else the home address.
  ipu_common::Result<uint32_t, CompileError> compute_input_address(TensorId tensor, uint16_t tile,
                                                              uint64_t compute_phase) const;

 private:
  // The references sorted by (tensor, tile), list order within a pair, with each one's tile beside it,
  // so that a pair's references are one contiguous run. A flat layout instead of a hash map: the
  // default MLP has one distinct pair for almost every one of its ~675,000 allocations.
  std::vector<const Allocation*> references_;
  std::vector<uint16_t> tiles_;
  // Where each tensor's run starts in `references_` (one more entry than tensors, the last is the end).
  // Dense tensor numbers (the planners' case) index `tensor_starts_` directly from `first_tensor_`;
  // otherwise `tensors_` lists the distinct tensors in ascending order and is searched.
  std::vector<std::size_t> tensor_starts_;
  std::vector<uint64_t> tensors_;
  uint64_t first_tensor_ = 0;
  bool dense_ = true;
};

// Smallest multiple of `alignment` not below `value`. An alignment of 0 or a result past 32 bits is a
// broken caller and aborts.
uint32_t align_u32(uint32_t value, uint32_t alignment);

}  // namespace ipu_compiler

template <>
struct std::hash<ipu_compiler::TensorId> {
  std::size_t operator()(const ipu_compiler::TensorId& id) const noexcept { return std::hash<uint64_t>{}(id.value); }
};
