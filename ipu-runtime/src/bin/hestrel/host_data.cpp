/*
 * Builds the host side of the blocked MLP: the input, per-layer weight and output bindings, and an
 * input image that is planned and checked first and built only by InputImage::build.
 * executable_graph then moves the schedule and bindings into the graph packaging takes.
 */
#include "hestrel/host_data.hpp"

#include <span>
#include <string>
#include <utility>

#include "ipu_common/checked.hpp"
#include "ipu_runtime/blocked_data.hpp"
#include "ipu_runtime/reference.hpp"

namespace ipu_runtime::hestrel {

namespace {

std::string weight_name(uint64_t layer) { return "layer_" + std::to_string(layer) + "_weight"; }

// The length of a matrix's image, after the checks that building it makes of every block.
Result<uint64_t> matrix_bytes(std::span<const ipu_compiler::BlockPlacement> placements, BlockLayout layout) {
  BlockElementOrder order(layout);
  uint64_t elements = 0;
  for (const ipu_compiler::BlockPlacement& placement : placements)
    elements += IPU_TRY(order.positions(placement)).size();
  return elements * 4;
}

}  // namespace

Result<HostBindings> host_bindings(const ipu_compiler::BlockedMlpPlan& plan, const Shape& shape) {
  HostBindings bindings;
  // The activation input first, then one weight binding per layer, the same order build lays the
  // image out in.
  bindings.inputs.reserve(plan.weights.size() + 1);
  bindings.inputs.push_back(IPU_TRY(block_binding("input", shape.batch, shape.width, plan.input)));
  for (uint64_t layer = 0; layer < plan.weights.size(); ++layer)
    bindings.inputs.push_back(
        IPU_TRY(block_binding(weight_name(layer), shape.width, shape.width, plan.weights[layer])));
  bindings.output = IPU_TRY(block_binding("output", shape.batch, shape.width, plan.output));
  return bindings;
}

Result<HostData> build_host_data(const ipu_compiler::BlockedMlpPlan& plan, const Shape& shape) {
  // The shape check runs first, so nothing is planned for a shape the input generator cannot
  // address.
  IPU_TRY(check_reference_shape(shape.batch, shape.width));
  HostBindings bindings = IPU_TRY(host_bindings(plan, shape));
  InputImage image = IPU_TRY(InputImage::plan(plan, shape));
  return HostData{std::move(bindings), std::move(image)};
}

Result<InputImage> InputImage::plan(const ipu_compiler::BlockedMlpPlan& plan, const Shape& shape) {
  // The whole image must be addressable before any of it is built.
  constexpr const char* overflow = "host input image size overflow";
  // Both factors are u16, so these products fit; only the layer multiply and the times-4 can
  // overflow, e.g. width 65535 gives 4294836225 elements per matrix.
  const uint64_t input_elements = uint64_t{shape.batch} * shape.width;
  const uint64_t matrix_elements = uint64_t{shape.width} * shape.width;
  const uint64_t weight_elements =
      IPU_TRY_MAP(ipu_common::checked_mul<uint64_t>(matrix_elements, plan.weights.size(), overflow), Error::message);
  const uint64_t image_bytes =
      IPU_TRY_MAP(ipu_common::checked_mul<uint64_t>(input_elements + weight_elements, 4, overflow), Error::message);
  (void)IPU_TRY(narrow<size_t>(image_bytes));

  InputImage image;
  // size_ sums the actual block positions rather than reusing the dense product above.
  image.size_ = IPU_TRY(matrix_bytes(plan.input, BlockLayout::AmpA8));
  for (const auto& weights : plan.weights) image.size_ += IPU_TRY(matrix_bytes(weights, BlockLayout::AmpB8x16));
  image.input_ = plan.input;
  image.weights_ = plan.weights;
  return image;
}

Result<std::vector<uint8_t>> InputImage::build() const {
  std::vector<uint8_t> image = IPU_TRY(blocked_matrix(input_, BlockLayout::AmpA8, input_value));
  // Reserving to the planned total after the input matrix lets the weight appends grow into
  // existing capacity.
  image.reserve(IPU_TRY(narrow<size_t>(size_)));
  for (uint64_t layer = 0; layer < weights_.size(); ++layer) {
    // Captures layer by value so each matrix gets its own layer's scale.
    const auto weight = [layer](uint16_t row, uint16_t column) { return weight_value(layer, row, column); };
    const std::vector<uint8_t> bytes = IPU_TRY(blocked_matrix(weights_[layer], BlockLayout::AmpB8x16, weight));
    image.insert(image.end(), bytes.begin(), bytes.end());
  }
  return image;
}

ExecutableGraph executable_graph(ipu_compiler::BlockedMlpPlan plan, HostBindings bindings) {
  ExecutableGraph graph;
  graph.schedule = std::move(plan.schedule);
  graph.host_inputs = std::move(bindings.inputs);
  // The one output binding is the only host output; initial_buffers and outputs stay empty.
  graph.host_outputs.push_back(std::move(bindings.output));
  return graph;
}

}  // namespace ipu_runtime::hestrel
