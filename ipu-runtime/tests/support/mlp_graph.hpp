#pragma once
// MLPs as executable graphs for large tests and benchmarks, built by the program's own steps: the
// planned schedule with the program's host bindings over the plan's blocks, "input" and one
// "layer_<i>_weight" per layer as host inputs and "output" as host output.

#include <optional>
#include <string>
#include <utility>

#include "hestrel/environment.hpp"
#include "hestrel/host_data.hpp"
#include "hestrel/program.hpp"
#include "hestrel/settings.hpp"
#include "ipu_common/expected.hpp"
#include "ipu_common/fatal.hpp"
#include "ipu_compiler/mlp.hpp"
#include "ipu_runtime/error.hpp"
#include "ipu_runtime/executable_graph.hpp"

namespace ipu_runtime::testing {

// The program's default shape (batch 512, width 2048, 8 layers, row block 13), as the program reads it
// from an environment that sets nothing.
inline hestrel::Shape default_shape() {
  const auto shape = hestrel::read_shape(hestrel::Environment([](const std::string&) { return std::nullopt; }));
  if (!shape) ipu_common::fatal("default_shape", shape.error().to_string());
  return *shape;
}

// The planner's configuration of the program's default MLP.
inline ipu_compiler::BlockedMlpConfig default_mlp_config() { return hestrel::mlp_config(default_shape()); }

// The graph of a plan of `config`, as the program builds it.
inline Result<ExecutableGraph> mlp_graph(ipu_compiler::BlockedMlpPlan plan,
                                         const ipu_compiler::BlockedMlpConfig& config) {
  const hestrel::Shape shape{config.batch, config.width, config.layers, config.row_block_dimension};
  hestrel::HostBindings bindings = IPU_TRY(hestrel::host_bindings(plan, shape));
  return hestrel::executable_graph(std::move(plan), std::move(bindings));
}

}  // namespace ipu_runtime::testing
