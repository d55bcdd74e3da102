#pragma once
// Builders of lowered tile steps for tests that need a tile program but no schedule.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ipu_compiler/lowering.hpp"

namespace ipu_runtime::testing {

inline constexpr uint32_t inactive_word = 0x40C00000;
inline constexpr uint32_t return_word = 0x43A00000;

inline ipu_compiler::LoweredTileStep exchange_step(uint64_t phase, std::vector<uint32_t> words, uint64_t epoch = 0) {
  return {ipu_compiler::LoweredTileStep::Exchange{
      phase, epoch, std::make_shared<const std::vector<uint32_t>>(std::move(words))}};
}

// A row in which the tile takes part: it does not open with the inactive marker.
inline ipu_compiler::LoweredTileStep active_exchange(uint64_t phase, uint32_t tag = 1) {
  return exchange_step(phase, {0x41800001, tag, return_word});
}

inline ipu_compiler::LoweredTileStep inactive_exchange(uint64_t phase) {
  return exchange_step(phase, {inactive_word, 0x41800001, return_word, 0, 0, 0, 0, 0, 0});
}

// A lowered command with the schedule command and the input addresses that it refers to, for tests
// that build steps without lowering a schedule.
struct HeldCommand {
  ipu_compiler::KernelCommand command;
  std::vector<uint32_t> input_addresses;
  ipu_compiler::OpId op;
  uint64_t phase = 0;
  uint32_t output_address = 0;

  // Valid while this record lives unchanged.
  ipu_compiler::LoweredComputeCommand lowered() const { return {op, phase, &command, output_address, input_addresses}; }
};

// A compute step that holds its command.
inline ipu_compiler::LoweredTileStep compute_step(HeldCommand held) {
  struct Owned {
    HeldCommand held;
    ipu_compiler::LoweredComputeCommand lowered;
  };
  auto owned = std::make_shared<Owned>(Owned{std::move(held), {}});
  owned->lowered = owned->held.lowered();
  return {ipu_compiler::LoweredTileStep::Compute{
      std::shared_ptr<const ipu_compiler::LoweredComputeCommand>(owned, &owned->lowered)}};
}

struct CommandSpec {
  std::string operation = "gemm";
  uint32_t output = 0xA0000;
  std::vector<uint32_t> inputs = {0xA1000, 0xA2000};
  std::vector<uint32_t> arguments = {};
};

inline ipu_compiler::LoweredTileStep compute_step(uint64_t phase, CommandSpec spec = {}) {
  HeldCommand held;
  held.op = ipu_compiler::OpId{phase};
  held.phase = phase;
  held.output_address = spec.output;
  for (std::size_t k = 0; k < spec.inputs.size(); ++k) held.command.inputs.push_back(ipu_compiler::TensorId{k + 1});
  held.input_addresses = std::move(spec.inputs);
  held.command.arguments = std::move(spec.arguments);
  held.command.specialization.operation = std::move(spec.operation);
  return compute_step(std::move(held));
}

inline ipu_compiler::LoweredTileStep idle_step(uint64_t phase) {
  return {ipu_compiler::LoweredTileStep::IdleCompute{ipu_compiler::OpId{phase}, phase}};
}

inline ipu_compiler::LoweredTileProgram program(std::vector<ipu_compiler::LoweredTileStep> steps, uint16_t tile = 0) {
  return {tile, std::move(steps)};
}

}  // namespace ipu_runtime::testing
