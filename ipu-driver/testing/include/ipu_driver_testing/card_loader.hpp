#pragma once
// The card's hardware autoloader and a stand-in for the tile bootloader, for tests only.
//
// The autoloader takes the words written to its data register after a reset (control 0), then two
// starts: the first (descriptor with bit 25) checks the block count and last-word field against the
// pushed words, the second (descriptor 0x209C000 | blocks) boots the tile count held in the control
// word; a start or a descriptor written while the autoloader is busy is a fault. The stand-in
// bootloader then plays the tile side of GS1: it takes the mark 1 of each batch by reading the
// transport buffer attached as host buffer 0 (batch header table and frames, checked against the wire
// format), then the execute sentinel (the whole buffer 0xFF), then the final mark, and clears each
// mark. For each batch and the sentinel it also checks that 0x3044 was written with 0x800 after the
// boot and that the exchange buffers stand as a load needs them (instances 0 to 7 operational, 8 to
// 15 parked, CCSR bits 1 and 10 clear). It records every tile's received payload so that tests can compare it with
// the package's tile images. Anything off the protocol is kept in `faults()`.
//
//   SimulatedCard card;
//   SimulatedBootloader boot(card);
//   ... Loader::load(app, 23) ...
//   EXPECT_TRUE(boot.faults().empty());
//   EXPECT_EQ(compare_loaded_images(boot, app), std::vector<std::string>{});

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipu_driver_testing/simulated_card.hpp"
#include "ipu_package/application.hpp"

namespace ipu_driver_testing {

class SimulatedBootloader {
 public:
  struct Batch {
    // The header table as read: (first frame offset, frame count) per slot.
    std::array<std::pair<uint32_t, uint32_t>, 64> entries{};
    // Physical tile ids in slot order.
    std::vector<uint32_t> tiles;
  };

  // Takes over the autoloader registers and GS1 of `card`, and watches 0x3044 (passing its writes on);
  // the card must outlive every use.
  explicit SimulatedBootloader(SimulatedCard& card);

  // From now on and after each autoloader start, the control register reads busy `reads` times;
  // nothing: for ever. A reset (control 0) ends it. Default 0.
  void autoloader_busy_for(std::optional<uint32_t> reads);
  // Each mark is taken and cleared once `reads` reads of GS1 returned it (0: the first read, which is
  // the host's read-back). Default 0.
  void clear_marks_after(uint32_t reads);
  // The mark of the `index`-th host write of GS1 (0-based) is never taken.
  void stall_at_mark_write(std::size_t index);
  // The `index`-th host read of GS1 (0-based, at least 1) and every access after it fail with
  // `error_number`.
  void fail_mark_read(std::size_t index, int error_number);

  // The autoloader: words pushed since the last reset, as bytes; the tile count booted (both stages
  // checked), if any.
  std::vector<uint8_t> pushed_bootloader() const;
  std::optional<uint32_t> booted_tiles() const;

  // Host writes of GS1, in order.
  const std::vector<uint32_t>& mark_writes() const;
  const std::vector<Batch>& batches() const;
  bool execute_sentinel_taken() const;
  std::optional<uint32_t> final_mark() const;
  // Each tile's payload, in frame order: ceil(n / 992) * 992 bytes for an image of n bytes (the last
  // frame's zeros included: the frames do not carry the image length).
  const std::map<uint32_t, std::vector<uint8_t>>& received() const;
  const std::vector<std::string>& faults() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Compares what each tile of `app` received with `Application::tile_image`: the image, then only
// zeros. One text per tile that differs, that received nothing, or that received without being in
// the package; empty when the load delivered the package exactly.
std::vector<std::string> compare_loaded_images(const SimulatedBootloader& bootloader,
                                               const ipu_package::Application& app);

}  // namespace ipu_driver_testing
