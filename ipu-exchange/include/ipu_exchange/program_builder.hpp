#pragma once
// Merges one tile's exchange rows of a phase into a single timed program.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ipu_exchange/error.hpp"
#include "ipu_exchange/rows.hpp"

namespace ipu_exchange {

// Cycles a list of words spans: the sum of instruction_advance; Schedule "plan event horizon overflow"
// beyond 32 bits.
std::expected<uint32_t, ExchangeError> plan_event_cycles(std::span<const uint32_t> words);

}  // namespace ipu_exchange
