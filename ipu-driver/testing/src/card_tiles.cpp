/*
 * Simulates the card's per-tile register blocks for tests. Each tile occupies a 0x40-byte block
 * starting at 0x30000, and the constructor installs one read handler and one write handler over
 * the whole range. These handlers turn an offset into a tile number and a register, then dispatch
 * to State. State holds each tile's sixteen contexts, stop mask, plain cells and instruction
 * bookkeeping, and creates a tile the first time it is touched. Tests set stop timing, busy
 * periods and memory words through the setters, drive the driver, and then inspect the recorded
 * injected instructions, resumed contexts and fault texts. An instruction is accepted only after 6
 * is written to register 9, then the context to register 4, then the instruction to register 3,
 * with the previous instruction no longer busy.
 */
#include "ipu_driver_testing/card_tiles.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace ipu_driver_testing {

namespace {

// The register block as the card lays it out; written out here rather than taken from the driver.
constexpr uint32_t block_base = 0x30000;
// Sixteen 4-byte registers per tile; e.g. offset 0x30060 gives tile 0x60 / 0x40 = 1 and byte 0x20,
// which is register 8, the status register.
constexpr uint32_t block_stride = 0x40;
constexpr uint32_t window_last = 0x7FFFC;
// Default status while an instruction is busy; tdi_busy_for can replace it per tile.
constexpr uint32_t busy = 0x8;
// Status reported after an instruction that raised a fault.
constexpr uint32_t failed = 0x1;

struct Context {
  uint32_t state = 0;
  // Reads of register 0 to wait after a stop request. With 0 the context stops on the very next
  // read; with no value, a stop request never stops it.
  std::optional<uint32_t> stop_after = 0;
  uint32_t stopped_state = 2;          // the state a stop request leads to
  std::optional<uint32_t> countdown;  // armed by a stop request
  bool stopped_by_request = false;
  // Put back by a resume, but only for a context stopped by a request.
  uint32_t state_before_stop = 0;
  uint32_t program_counter = 0;
  uint32_t worker_status = 0;
  uint32_t scratch = 0;  // the tile register the injected words load into and store from
};

struct Tile {
  std::array<Context, 16> contexts{};
  // Last value written to register 1; it is read back unchanged and checked by resume.
  uint32_t stop_mask = 0;
  std::map<uint32_t, uint32_t> cells;  // registers without behaviour, and the data register
  // Set by writing 6 to register 9; the next accepted instruction consumes it.
  bool command_armed = false;
  bool context_written = false;  // register 4 written since the command
  // Status reads each instruction stays busy for; with no value, the tile is busy for ever.
  std::optional<uint32_t> busy_reads = 0;
  uint32_t busy_status = busy;
  std::optional<uint32_t> busy_left = 0;  // idle until the first instruction
  // When set, this replaces the instruction's own outcome once it is no longer busy.
  std::optional<uint32_t> final_status;
  uint32_t outcome = 0;
  // Tile memory read by the load instruction; an absent address reads as 0.
  std::map<uint32_t, uint32_t> words;
};

}  // namespace

struct SimulatedTiles::State {
  std::map<uint16_t, Tile> tiles;
  std::vector<Injected> injected;
  std::vector<std::pair<uint16_t, uint32_t>> resumed;
  std::vector<std::string> faults;

  // Creates a default tile on first use, so every accessor, including the const ones, can add a
  // tile.
  Tile& tile(uint16_t id) { return tiles[id]; }

  // Each read of register 0 is one poll: it advances every armed countdown and packs context c's
  // state into bits 2c and 2c+1. With stop_after 2, the countdown goes 2, 1, 0 over two reads and
  // the third read applies the stop; state 2 in context 3 then contributes 0x80.
  uint32_t packed_states(Tile& tile) {
    uint32_t states = 0;
    for (uint32_t c = 0; c < 16; ++c) {
      Context& context = tile.contexts[c];
      if (context.countdown) {
        if (*context.countdown == 0) {
          context.countdown.reset();
          context.state_before_stop = context.state;
          context.state = context.stopped_state;
          context.stopped_by_request = true;
        } else {
          --*context.countdown;
        }
      }
      states |= (context.state & 3) << (2 * c);
    }
    return states;
  }

  // Arms a countdown only for masked contexts that are in state 0 or 1, not already counting down
  // and allowed to stop. The mask is stored even when nothing is armed.
  void request_stop(Tile& tile, uint32_t mask) {
    tile.stop_mask = mask;
    for (uint32_t c = 0; c < 16; ++c) {
      Context& context = tile.contexts[c];
      if ((mask >> c & 1) && context.state <= 1 && !context.countdown && context.stop_after)
        context.countdown = context.stop_after;
    }
  }

  // Records every selected context, even one that was never stopped; only a context stopped by a
  // request gets its earlier state back.
  void resume(uint16_t id, Tile& tile, uint32_t bits) {
    for (uint32_t c = 0; c < 16; ++c) {
      if (!(bits >> c & 1)) continue;
      resumed.emplace_back(id, c);
      // The stop request would stop it again at once.
      if (tile.stop_mask >> c & 1) faults.push_back(fmt::format("tile {}: context {} resumed while its stop request is set", id, c));
      Context& context = tile.contexts[c];
      if (context.stopped_by_request) {
        context.state = context.state_before_stop;
        context.stopped_by_request = false;
      }
    }
  }

  // Every write to register 3 is recorded before any check, so a rejected instruction appears both
  // in injected and in faults, and it still restarts the busy period.
  void execute(uint16_t id, Tile& tile, uint32_t instruction) {
    const uint32_t c = tile.cells[4 * 4];
    injected.push_back(Injected{id, c, instruction});
    // The first instruction finds busy_left at 0 and so is not busy; later ones need enough status
    // reads in between.
    const bool still_busy = !tile.busy_left || *tile.busy_left > 0;
    tile.busy_left = tile.busy_reads;
    tile.outcome = 0;
    auto fault = [&](std::string text) {
      faults.push_back(fmt::format("tile {}: {}", id, text));
      tile.outcome = failed;
    };
    if (still_busy) return fault(fmt::format("instruction 0x{:08x} while the previous one is busy", instruction));
    if (!tile.command_armed) return fault(fmt::format("instruction 0x{:08x} without the TDI command", instruction));
    // One command arms a single instruction; the next instruction needs 6 written to register 9
    // again.
    tile.command_armed = false;
    // The context write counts only if it came after the command, and it is consumed here either
    // way.
    if (!std::exchange(tile.context_written, false))
      return fault(fmt::format("instruction 0x{:08x} without its context after the TDI command", instruction));
    if (c >= 16) return fault(fmt::format("instruction for context {}", c));
    Context& context = tile.contexts[c];
    // Refused while the selected context is running (state 1).
    if (context.state == 1) return fault(fmt::format("instruction 0x{:08x} in running context {}", instruction, c));
    uint32_t& data = tile.cells[7 * 4];
    // Known words move values between the data register (register 7), the context's scratch value,
    // tile memory, the program counter and the worker status; any other word is a fault.
    switch (instruction) {
      case 0x41010070: context.scratch = data; break;
      case 0x01F01000: {
        auto word = tile.words.find(context.scratch);
        context.scratch = word == tile.words.end() ? 0 : word->second;
        break;
      }
      case 0x43008070: data = context.scratch; break;
      case 0x41000000: context.scratch = context.program_counter; break;
      case 0x41000001: context.scratch = context.worker_status; break;
      default: fault(fmt::format("unknown instruction 0x{:08x}", instruction));
    }
  }

  // With busy_reads 2, the two status reads after an instruction return the busy status and the
  // third returns the outcome or final_status; only after that does execute accept the next
  // instruction.
  uint32_t status(Tile& tile) {
    if (!tile.busy_left) return tile.busy_status;  // busy for ever
    if (*tile.busy_left > 0) {
      --*tile.busy_left;
      return tile.busy_status;
    }
    return tile.final_status.value_or(tile.outcome);
  }
};

// Both handlers capture the shared State, which keeps it alive for as long as the card holds them.
SimulatedTiles::SimulatedTiles(SimulatedCard& card) : state_(std::make_shared<State>()) {
  std::shared_ptr<State> state = state_;
  card.on_registers(
      block_base, window_last,
      SimulatedCard::RegisterHandler{
          [state](SimulatedCard&, uint32_t offset) -> uint32_t {
            const auto id = static_cast<uint16_t>((offset - block_base) / block_stride);
            const uint32_t r = (offset - block_base) % block_stride;
            Tile& tile = state->tile(id);
            // Reads of registers 0 and 8 change state, so every such read counts as a poll.
            switch (r / 4) {
              case 0: return state->packed_states(tile);
              case 1: return tile.stop_mask;
              case 8: return state->status(tile);
              default: return tile.cells[r];
            }
          },
          [state](SimulatedCard&, uint32_t offset, uint32_t value) {
            const auto id = static_cast<uint16_t>((offset - block_base) / block_stride);
            const uint32_t r = (offset - block_base) % block_stride;
            Tile& tile = state->tile(id);
            switch (r / 4) {
              case 1: state->request_stop(tile, value); break;
              case 3: state->execute(id, tile, value); break;
              // Register 4 selects the context; the write satisfies execute only if the command
              // was armed first.
              case 4:
                tile.context_written = tile.command_armed;
                tile.cells[r] = value;
                break;
              case 6: state->resume(id, tile, value); break;
              // Any value other than 6 disarms the command, and every write forgets an earlier
              // context write.
              case 9:
                tile.command_armed = value == 6;
                tile.context_written = false;
                tile.cells[r] = value;
                break;
              default: tile.cells[r] = value;
            }
          },
      });
}

void SimulatedTiles::set_context_state(uint16_t tile, uint32_t context, uint32_t state) {
  // Only the two low bits are kept, as in the packed read; a context index past 15 throws from
  // at().
  state_->tile(tile).contexts.at(context).state = state & 3;
}

uint32_t SimulatedTiles::context_state(uint16_t tile, uint32_t context) const {
  return state_->tile(tile).contexts.at(context).state;
}

void SimulatedTiles::set_stop_mask(uint16_t tile, uint32_t mask) { state_->tile(tile).stop_mask = mask; }

uint32_t SimulatedTiles::stop_mask(uint16_t tile) const { return state_->tile(tile).stop_mask; }

// Takes effect at the next stop request; a countdown that is already armed keeps its length.
void SimulatedTiles::stop_after(uint16_t tile, uint32_t context, std::optional<uint32_t> polls, uint32_t stopped_state) {
  Context& context_of_tile = state_->tile(tile).contexts.at(context);
  context_of_tile.stop_after = polls;
  context_of_tile.stopped_state = stopped_state;
}

// Applies from the next instruction, which copies reads into busy_left.
void SimulatedTiles::tdi_busy_for(uint16_t tile, std::optional<uint32_t> reads, uint32_t busy_status) {
  state_->tile(tile).busy_reads = reads;
  state_->tile(tile).busy_status = busy_status;
}

void SimulatedTiles::tdi_final_status(uint16_t tile, std::optional<uint32_t> status) {
  state_->tile(tile).final_status = status;
}

void SimulatedTiles::set_word(uint16_t tile, uint32_t address, uint32_t value) { state_->tile(tile).words[address] = value; }

void SimulatedTiles::set_program_counter(uint16_t tile, uint32_t context, uint32_t value) {
  state_->tile(tile).contexts.at(context).program_counter = value;
}

void SimulatedTiles::set_worker_status(uint16_t tile, uint32_t context, uint32_t value) {
  state_->tile(tile).contexts.at(context).worker_status = value;
}

const std::vector<SimulatedTiles::Injected>& SimulatedTiles::injected() const { return state_->injected; }

const std::vector<std::pair<uint16_t, uint32_t>>& SimulatedTiles::resumed() const { return state_->resumed; }

const std::vector<std::string>& SimulatedTiles::faults() const { return state_->faults; }

}  // namespace ipu_driver_testing
