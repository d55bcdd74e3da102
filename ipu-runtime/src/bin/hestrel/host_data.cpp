#include "hestrel/host_data.hpp"

#include <string>
#include <utility>

#include "ipu_common/checked.hpp"
#include "ipu_runtime/blocked_data.hpp"
#include "ipu_runtime/reference.hpp"

namespace ipu_runtime::hestrel {

namespace {

void append(std::vector<uint8_t>& image, const std::vector<uint8_t>& bytes) {
  image.insert(image.end(), bytes.begin(), bytes.end());
}

std::string weight_name(uint64_t layer) { return "layer_" + std::to_string(layer) + "_weight"; }

}  // namespace

Result<HostBindings> host_bindings(const ipu_compiler::BlockedMlpPlan& plan, const Shape& shape) {
  HostBindings bindings;
  bindings.inputs.reserve(plan.weights.size() + 1);
  bindings.inputs.push_back(IPU_TRY(block_binding("input", shape.batch, shape.width, plan.input)));
  for (uint64_t layer = 0; layer < plan.weights.size(); ++layer)
    bindings.inputs.push_back(
        IPU_TRY(block_binding(weight_name(layer), shape.width, shape.width, plan.weights[layer])));
  bindings.output = IPU_TRY(block_binding("output", shape.batch, shape.width, plan.output));
  return bindings;
}

Result<HostData> build_host_data(const ipu_compiler::BlockedMlpPlan& plan, const Shape& shape) {
  IPU_TRY(check_reference_shape(shape.batch, shape.width));
  HostData host{IPU_TRY(host_bindings(plan, shape)), {}};

  // Sized once: at the default shape the image is over 130 MB, and each layer's weights would
  // otherwise grow it again.
  constexpr const char* overflow = "host input image size overflow";
  const uint64_t input_elements = uint64_t{shape.batch} * shape.width;
  const uint64_t matrix_elements = uint64_t{shape.width} * shape.width;
  const uint64_t weight_elements =
      IPU_TRY_MAP(ipu_common::checked_mul<uint64_t>(matrix_elements, plan.weights.size(), overflow), Error::message);
  const uint64_t image_bytes =
      IPU_TRY_MAP(ipu_common::checked_mul<uint64_t>(input_elements + weight_elements, 4, overflow), Error::message);
  host.input_image.reserve(IPU_TRY(narrow<size_t>(image_bytes)));

  append(host.input_image, IPU_TRY(blocked_matrix(plan.input, BlockLayout::AmpA8, input_value)));
  for (uint64_t layer = 0; layer < plan.weights.size(); ++layer) {
    const auto weight = [layer](uint16_t row, uint16_t column) { return weight_value(layer, row, column); };
    append(host.input_image, IPU_TRY(blocked_matrix(plan.weights[layer], BlockLayout::AmpB8x16, weight)));
  }
  return host;
}

ExecutableGraph executable_graph(ipu_compiler::BlockedMlpPlan plan, HostBindings bindings) {
  ExecutableGraph graph;
  graph.schedule = std::move(plan.schedule);
  graph.host_inputs = std::move(bindings.inputs);
  graph.host_outputs.push_back(std::move(bindings.output));
  return graph;
}

}  // namespace ipu_runtime::hestrel
