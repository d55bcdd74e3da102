#pragma once
// The MLP's host data: the bindings that say where the input matrix, each layer's weights and the
// output matrix lie on the tiles, and the host input image (the input matrix, then every layer's
// weights) in the plan's block order.

#include <cstdint>
#include <vector>

#include "hestrel/settings.hpp"
#include "ipu_compiler/mlp.hpp"
#include "ipu_package/application.hpp"
#include "ipu_runtime/error.hpp"
#include "ipu_runtime/executable_graph.hpp"

namespace ipu_runtime::hestrel {

struct HostBindings {
  // "input", then "layer_{l}_weight" for each layer in order.
  std::vector<ipu_package::Binding> inputs;
  ipu_package::Binding output;  // "output"
};

// The host input image: the input matrix's blocks in AmpA8 order, then each layer's weight blocks in
// AmpB8x16 order. Only a device run reads its bytes (over 130 MB at the default shape), so it keeps
// the blocks and builds the bytes when asked. Planning it checks everything that building checks:
// its length and any failure are known where the program lays out its host data.
class InputImage {
 public:
  static Result<InputImage> plan(const ipu_compiler::BlockedMlpPlan& plan, const Shape& shape);

  uint64_t size() const { return size_; }
  // Cannot fail once planned; the error passes on what the blocking reports all the same.
  Result<std::vector<uint8_t>> build() const;

 private:
  std::vector<ipu_compiler::BlockPlacement> input_;
  std::vector<std::vector<ipu_compiler::BlockPlacement>> weights_;
  uint64_t size_ = 0;
};

// Moving a HostData into the graph moves its bindings only; the input image stays for the run.
struct HostData : HostBindings {
  InputImage input_image;
};

// The bindings over the plan's blocks.
Result<HostBindings> host_bindings(const ipu_compiler::BlockedMlpPlan& plan, const Shape& shape);

// The bindings and the planned input image, for a shape whose input the host generator can address.
Result<HostData> build_host_data(const ipu_compiler::BlockedMlpPlan& plan, const Shape& shape);

// The graph that packaging is given: the plan's schedule, no initial buffers and no device-only
// outputs, the host inputs and the one host output. The program, its tests and the benchmarks build
// the MLP's graph only through this.
ExecutableGraph executable_graph(ipu_compiler::BlockedMlpPlan plan, HostBindings bindings);

}  // namespace ipu_runtime::hestrel
