#pragma once
// A device opened on a fresh simulated card, with the card's trace of the opening cleared.

#include <memory>

#include <gtest/gtest.h>

#include "ipu_common/fatal.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver_testing/simulated_card.hpp"

namespace ipu_driver_test {

using ipu_driver_testing::SimulatedCard;
using ipu_driver_testing::TraceEntry;

inline ipu_driver::Device open_device(SimulatedCard& card) {
  auto device = ipu_driver::Device::open(card, "/dev/ipu0");
  if (!device) {
    ADD_FAILURE() << "open on the simulated card failed: " << device.error();
    ipu_common::fatal("open_device", "the simulated card did not open");
  }
  card.clear_trace();
  return std::move(*device);
}

// The card first, so that the device is released while the card still exists.
struct CardTest : ::testing::Test {
  SimulatedCard card;
  ipu_driver::Device device = open_device(card);
};

}  // namespace ipu_driver_test
