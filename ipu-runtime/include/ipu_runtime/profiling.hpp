#pragma once
// Cycle profiling and the allocator memory profile: how finely tiles are sampled, where each tile's
// samples land in the host output image and how they decode into a cycle profile, and the memory
// profile of a graph's allocations.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <ostream>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ipu_package/application.hpp"
#include "ipu_package/memory_profile.hpp"
#include "ipu_package/output_stream.hpp"
#include "ipu_package/profile.hpp"
#include "ipu_runtime/error.hpp"
#include "ipu_runtime/executable_graph.hpp"

namespace ipu_runtime {

namespace profiling {
class ProfileDictionary;
class StepWriter;
}  // namespace profiling

// How finely tile cycles are sampled. Usable like an enumeration (`ProfileGranularity::Step`, switch,
// ==); a class only so that it can carry `from_environment`.
class ProfileGranularity {
 public:
  enum Value : uint8_t {
    Graph = 0,  // one start/end pair per tile for the whole program
    Phase = 1,  // one step per run of compute steps of one phase; exchanges compacted
    Step = 2,   // every lowered step on its own
  };

  constexpr ProfileGranularity(Value value) : value_(value) {}  // NOLINT(implicit)
  constexpr operator Value() const { return value_; }           // NOLINT(implicit)

  // Graph when IPU_PROFILE_AGGREGATE is present (any value); else IPU_PROFILE_GRANULARITY exactly
  // "graph", "phase" or "step", "phase" when it is unset or not UTF-8.
  static Result<ProfileGranularity> from_environment();

  // "Graph", "Phase" or "Step".
  std::string_view name() const;

  friend std::ostream& operator<<(std::ostream& out, ProfileGranularity granularity) {
    return out << granularity.name();
  }

 private:
  Value value_;
};

// A tile's profile steps, read as `ProfileStep` records. Kept compactly until then: the steps of one
// layout share one dictionary of texts, and numbers stay numbers; reading a step makes its record,
// with every text in the form the profile file shows. A default-shape profile has over a million steps
// with thirteen million metadata entries, which as records would take over a gigabyte.
class ProfileSteps {
 public:
  class const_iterator {
   public:
    using value_type = ipu_package::ProfileStep;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;
    const_iterator() = default;
    value_type operator*() const { return (*steps_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++index_;
      return old;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    friend class ProfileSteps;
    const_iterator(const ProfileSteps* steps, std::size_t index) : steps_(steps), index_(index) {}
    const ProfileSteps* steps_ = nullptr;
    std::size_t index_ = 0;
  };
  using value_type = ipu_package::ProfileStep;
  using iterator = const_iterator;

  ProfileSteps() = default;
  ProfileSteps(std::initializer_list<ipu_package::ProfileStep> steps);  // NOLINT(implicit)
  explicit ProfileSteps(std::span<const ipu_package::ProfileStep> steps);

  std::size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  // The record of step i, its texts made now.
  ipu_package::ProfileStep operator[](std::size_t i) const;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // Equal records, however they are kept.
  friend bool operator==(const ProfileSteps& a, const ProfileSteps& b);

 private:
  friend class profiling::StepWriter;
  std::shared_ptr<const profiling::ProfileDictionary> dictionary_;
  std::vector<std::size_t> starts_;  // of each step in bytes_
  std::vector<uint8_t> bytes_;
};

// One tile's samples in the profile binding's bytes.
struct ProfileTileLayout {
  uint32_t physical_tile = 0;
  std::size_t file_offset = 0;  // within the profile binding's bytes
  ProfileSteps steps;           // in sample order
  // True: n + 1 consecutive boundary stamps for n steps (step i runs from word i to word i + 1).
  // False: one start/end pair of words per step.
  bool boundary_samples = false;

  friend bool operator==(const ProfileTileLayout&, const ProfileTileLayout&) = default;
};

// Where the profile samples lie in the host output image, and what they measure.
struct ProfileLayout {
  std::size_t output_offset = 0;         // start of the profile binding's bytes in the host output image
  std::vector<ProfileTileLayout> tiles;  // in tile program order

  // Cuts every tile's little-endian 32-bit stamps out of `output` (the whole host output image) and
  // pairs them with the tiles' steps. The clock rate is only recorded in the report.
  Result<ipu_package::ProfileReport> decode(std::span<const uint8_t> output, uint64_t clock_hz) const;

  friend bool operator==(const ProfileLayout&, const ProfileLayout&) = default;
};

// Packages the graph as `package_graph` does, with cycle profiling built in: every tile gets a buffer of
// 32-bit cycle stamps (8-byte aligned at or above 0x60000, above its allocations) that its control
// program fills at the granularity's sampling points, and the host output "runtime-profile" brings
// every buffer back after the other host outputs. The layout says where each tile's stamps land in
// the host output image and what they measure. The graph itself is not changed.
Result<std::pair<ipu_package::Application, ProfileLayout>> package_graph_profiled_with(
    const ExecutableGraph& graph, std::span<const std::vector<uint8_t>> objects, ProfileGranularity granularity);
// The same; `package_graph_profiled_with` forwards to it.
Result<std::pair<ipu_package::Application, ProfileLayout>> package_graph_with_profile(
    const ExecutableGraph& graph, std::span<const std::vector<uint8_t>> objects, ProfileGranularity granularity);

// Every schedule allocation of every logical tile with a category, a readable name and its lifetime,
// over the C600 tile memory window. Code, plans and runtime data placed by packaging are not in it.
Result<ipu_package::MemoryProfile> allocator_memory_profile(const ExecutableGraph& graph);
// The same profile written into the stream that `open` gives, built a tile at a time so that it is
// never held whole: the bytes of `allocator_memory_profile(graph)->write`. `open` is called only once
// the graph has passed every check, so a graph without a profile leaves no file. Gives the number of
// tiles.
Result<uint64_t> write_allocator_memory_profile(const ExecutableGraph& graph,
                                                const std::function<Result<ipu_package::OutputStream>()>& open);

}  // namespace ipu_runtime
