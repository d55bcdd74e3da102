#pragma once
// The tiles' debug register blocks on the simulated card, for tests only: context states and stop
// requests, the TDI engine that executes injected instructions in a stopped context, and the tile
// memory words, program counters and worker status words those instructions read.
//
//   SimulatedCard card;
//   SimulatedTiles tiles(card);
//   tiles.set_context_state(7, 0, 1);      // tile 7's supervisor runs
//   tiles.stop_after(7, 0, 3);             // and stops on the fourth poll after a stop request
//   tiles.set_word(7, 0x4C100, 0x1234);
//
// Registers per block (0x30000 + 0x40 * tile + 4 * r): 0 the packed 2-bit context states, 1 the stop
// mask, 3 the instruction, 4 its context, 6 resume, 7 data, 8 TDI status, 9 TDI command. The other
// registers of a block are plain cells. Protocol slips the card notices (an instruction without the
// command word and its context written after it, one while the previous instruction is still busy,
// one into a running context, an unknown word) are kept in `faults()` and make the instruction end
// with error code 1; a resume of a context whose stop request is still set is kept there too.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipu_driver_testing/simulated_card.hpp"

namespace ipu_driver_testing {

class SimulatedTiles {
 public:
  struct Injected {
    uint16_t tile;
    uint32_t context;
    uint32_t instruction;
    friend bool operator==(const Injected&, const Injected&) = default;
  };

  // Takes over the whole debug register range of `card`; the card must outlive every use.
  explicit SimulatedTiles(SimulatedCard& card);

  // Sets a context's state without any request (0 inactive, 1 active, 2 or 3 stopped).
  void set_context_state(uint16_t tile, uint32_t context, uint32_t state);
  uint32_t context_state(uint16_t tile, uint32_t context) const;
  // Sets the stop mask as if requested earlier; arms nothing.
  void set_stop_mask(uint16_t tile, uint32_t mask);
  uint32_t stop_mask(uint16_t tile) const;

  // Once a stop request for an inactive or active context is written, the context reads
  // `stopped_state` (2 or 3) from the (polls + 1)-th read of register 0 on; nothing: it never stops.
  // Default 0: the first poll.
  void stop_after(uint16_t tile, uint32_t context, std::optional<uint32_t> polls, uint32_t stopped_state = 2);

  // After each injected instruction the status reads `busy_status` (which has bit 3 set; its error
  // bits may still hold an earlier code) `reads` times, then the outcome; nothing: busy for ever.
  // Default 0.
  void tdi_busy_for(uint16_t tile, std::optional<uint32_t> reads, uint32_t busy_status = 0x8);
  // The status word every instruction ends with instead of its own outcome (0x5, 0x10, ...).
  void tdi_final_status(uint16_t tile, std::optional<uint32_t> status);

  void set_word(uint16_t tile, uint32_t address, uint32_t value);
  void set_program_counter(uint16_t tile, uint32_t context, uint32_t value);
  void set_worker_status(uint16_t tile, uint32_t context, uint32_t value);

  // Every instruction written to a TDI instruction register, in order.
  const std::vector<Injected>& injected() const;
  // Contexts resumed through register 6, as (tile, context), in order.
  const std::vector<std::pair<uint16_t, uint32_t>>& resumed() const;
  const std::vector<std::string>& faults() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ipu_driver_testing
