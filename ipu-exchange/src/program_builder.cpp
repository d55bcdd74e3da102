#include "ipu_exchange/program_builder.hpp"

#include "ipu_exchange/instructions.hpp"

namespace ipu_exchange {

std::expected<uint32_t, ExchangeError> plan_event_cycles(std::span<const uint32_t> words) {
  uint32_t total = 0;
  for (uint32_t word : words)
    if (__builtin_add_overflow(total, instruction_advance(word), &total))
      return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
  return total;
}

}  // namespace ipu_exchange
