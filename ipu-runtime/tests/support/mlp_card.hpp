#pragma once
// A simulated card that plays the FP32 MLP application at the protocol level, for tests only.
//
// It boots and loads like the card (RunCard), meets the host in the startup rendezvous and takes every
// phase of the call. At the call's last phase it computes the MLP from the bytes that actually crossed
// the host pages: it finds the input matrix and each layer's weights in the call's input image through
// the package's input bindings and their slices, decodes the blocks' element orders (AmpA8 for the
// activations, AmpB8x16 for the weights) itself, runs every layer (a GEMM, then GELU) with an FP32
// implementation of its own, and writes the output blocks in AmpA8 order into the output slices. The
// final acknowledgement then stores the completion word and stops every tile in state 3. With cycle
// profiling (an output binding "runtime-profile"), each tile's sample buffer gets the stamps 100, 150,
// 200, ... of a running cycle counter.
//
// Nothing here uses the host reference model or the host blocking code, so that a fault in the
// layout, the bindings or the transfers shows up as a wrong output.
//
//   MlpCard tiles(app, MlpBlocks::of(plan), batch, width);
//   auto output = run_host_with_options(tiles.rig.card, app, ...);
//   EXPECT_EQ(tiles.faults(), std::vector<std::string>{});

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ipu_compiler/gemm.hpp"
#include "ipu_compiler/mlp.hpp"
#include "ipu_package/application.hpp"
#include "support/run_card.hpp"

namespace ipu_runtime::testing {

// Where the blocks of each matrix lie, in the order of their binding's slices: the geometry that the
// planner decided, which the package's bindings do not carry.
struct MlpBlocks {
  std::vector<ipu_compiler::BlockPlacement> input;
  std::vector<std::vector<ipu_compiler::BlockPlacement>> weights;
  std::vector<ipu_compiler::BlockPlacement> output;

  static MlpBlocks of(const ipu_compiler::BlockedMlpPlan& plan) { return {plan.input, plan.weights, plan.output}; }
};

// The stored position of the n-th element of a block, as the card decodes it.
struct CardCoordinates {
  uint32_t row = 0;
  uint32_t column = 0;
  friend bool operator==(const CardCoordinates&, const CardCoordinates&) = default;
};
CardCoordinates amp_a8_position(uint32_t rows, uint32_t n);
CardCoordinates amp_b8x16_position(uint32_t rows, uint32_t n);

// The card's own FP32 arithmetic.
float card_gelu(float x);

class MlpCard {
 public:
  MlpCard(const ipu_package::Application& app, MlpBlocks blocks, uint16_t batch, uint16_t width);

  // What the card could not decode or do (missing bindings, slices that do not match the blocks,
  // short images); empty after a clean run.
  const std::vector<std::string>& faults() const;

  RunCard rig;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ipu_runtime::testing
