#pragma once
// Merges one tile's exchange rows of a phase into a single timed program: each row is timed from the
// phase start, so its first timed word is shortened by the cycles the program already spans, and
// finish pads the program to the phase horizon.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ipu_common/expected.hpp"
#include "ipu_exchange/error.hpp"
#include "ipu_exchange/rows.hpp"

namespace ipu_exchange {

// Cycles a list of words spans: the sum of instruction_advance; Schedule "plan event horizon overflow"
// beyond 32 bits.
ipu_common::Result<uint32_t, ExchangeError> plan_event_cycles(std::span<const uint32_t> words);

class PlanProgramBuilder {
 public:
  // words = [0x41800003], event_cycles = 0.
  PlanProgramBuilder();

  // The program so far; always begins with the entry synchronisation word.
  const std::vector<uint32_t>& words() const { return words_; }
  // Cycles the program spans so far (plan_event_cycles of words()).
  uint32_t event_cycles() const { return event_cycles_; }

  // Appends the row's body (between its entry word and its return word) so that each of its events
  // keeps its cycle from the phase start. Rows must come in time order: the row's first event has to
  // end after the program so far. On failure the builder is unchanged.
  ipu_common::Result<void, ExchangeError> append_scheduled_row(const ExchangeRow& row);

  // Pads the program to exactly `horizon` cycles and ends it with the return word. The builder is
  // consumed on success and unchanged on failure.
  ipu_common::Result<std::vector<uint32_t>, ExchangeError> finish(uint32_t horizon) &&;

 private:
  std::vector<uint32_t> words_;
  uint32_t event_cycles_;
};

}  // namespace ipu_exchange
