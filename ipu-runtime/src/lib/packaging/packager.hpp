#pragma once
// The packaging pipeline as a list of steps over one plan per tile. Each step is a member that reads
// what earlier steps left and fills in its own part; `run` calls them in order and stops at the first
// failure.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ipu_compiler/lowering.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_package/application.hpp"
#include "ipu_runtime/error.hpp"
#include "lib/host_layout/host_layout.hpp"
#include "lib/host_layout/host_plans.hpp"
#include "lib/packaging/initial_data.hpp"
#include "lib/packaging/linking.hpp"
#include "lib/packaging/pipeline.hpp"
#include "lib/packaging/program_emitter.hpp"
#include "lib/packaging/tile_plan.hpp"

namespace ipu_runtime {

class Packager {
 public:
  // Told the name of each step once it has succeeded; the packaging benchmark times the steps with it.
  using StepObserver = std::function<void(std::string_view step)>;

  explicit Packager(const PackagingInput& input, StepObserver observer = {});

  Result<ipu_package::Application> run();

 private:
  template <class Step>
  Result<void> step(std::string_view name, Step member);

  // pipeline.cpp
  Result<void> check_topology();
  Result<void> take_programs();
  Result<void> collect_allocation_ranges();
  Result<void> count_exchange_launches();
  Result<void> lay_out_exchange_plans();
  Result<void> lay_out_host_transfers();
  Result<void> check_host_transfers();
  Result<void> lay_out_tile_host_plans();
  Result<void> pack_runtime_blocks();
  Result<void> place_templates();
  void list_retained_symbols();
  Result<void> measure();
  Result<void> place_executables();
  Result<void> link_at_placed_bases();
  Result<void> emit_final_programs();
  Result<void> check_overlaps();
  void collect_initial_data();
  Result<void> choose_completion_tile();
  Result<void> complete_package();

  // tile_assembly.cpp
  Result<void> assemble_tiles();
  Result<ipu_package::TileImage> assemble_tile(std::size_t index, std::vector<StaticRegion>& regions);

  // report.cpp
  void report_host_transfer(std::size_t index, const StaticHostTransfer& transfer, uint32_t xreq_tile) const;
  void report_host_runtime(const TilePlan& tile) const;
  void report_host_plan_ends() const;
  void report_largest_template() const;
  void report_largest_program() const;
  void report_package() const;

  const ProfileCode* profile_of(std::size_t program) const;
  // The schedule's allocations, then the added ones.
  std::array<std::span<const ipu_compiler::Allocation>, 2> allocation_lists() const;

  const PackagingInput in_;
  StepObserver observer_;
  const bool profiling_;
  const ipu_exchange::Topology topology_;
  std::vector<ipu_compiler::LoweredTileProgram> lowered_;  // when the schedule is lowered here
  std::span<const ipu_compiler::LoweredTileProgram> programs_;
  std::vector<TilePlan> tiles_;  // one per program, in program order
  std::size_t exchange_count_ = 0;
  StaticHostLayout host_layout_;
  HostPhases phases_;
  TileLinks preliminary_;
  TileLinks final_;
  InitialDataTable initial_data_;
  uint32_t completion_tile_ = 0;  // physical
  const TilePlan* completion_plan_ = nullptr;
  ipu_package::Application application_;
};

}  // namespace ipu_runtime
