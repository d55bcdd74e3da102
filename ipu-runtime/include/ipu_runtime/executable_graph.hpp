#pragma once
// What packaging is given: a compiled schedule with its host bindings and initial tile-memory contents.

#include <cstdint>
#include <string_view>
#include <vector>

#include "ipu_compiler/schedule.hpp"
#include "ipu_package/application.hpp"

namespace ipu_runtime {

// Initial contents of one tile-memory location, stored little-endian from `address` upward.
struct InitialBuffer {
  uint16_t tile = 0;  // logical tile
  uint32_t address = 0;
  std::vector<uint32_t> words;
  friend bool operator==(const InitialBuffer&, const InitialBuffer&) = default;
};

// Binding slices name physical tiles; the schedule names logical tiles. Move the schedule in: copying
// a graph copies it deeply.
struct ExecutableGraph {
  ipu_compiler::Schedule schedule;
  std::vector<InitialBuffer> initial_buffers;
  // Tile regions listed as package outputs without a host transfer; the first slice of the first one
  // also chooses the completion tile.
  std::vector<ipu_package::Binding> outputs;
  // Copied from the host input image into tile memory by the generated host call.
  std::vector<ipu_package::Binding> host_inputs;
  // Copied from tile memory into the host output image by the generated host call.
  std::vector<ipu_package::Binding> host_outputs;
};

enum class HostDirection : uint8_t { ToTile = 0, ToHost = 1 };

// "ToTile" or "ToHost".
constexpr std::string_view host_direction_name(HostDirection direction) {
  return direction == HostDirection::ToTile ? "ToTile" : "ToHost";
}

}  // namespace ipu_runtime
