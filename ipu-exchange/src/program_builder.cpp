#include "ipu_exchange/program_builder.hpp"

#include <algorithm>

#include "ipu_common/checked.hpp"
#include "ipu_exchange/instructions.hpp"

namespace ipu_exchange {

namespace {

std::unexpected<ExchangeError> fail(std::string_view detail) { return std::unexpected(ExchangeError::schedule(detail)); }

// The largest advance one delay word carries.
constexpr uint32_t max_delay_advance = 0x80000;
// Room for what most tiles take in one phase: the entry word, a sender and a receiver row, the padding
// and the return word (12 words at the default MLP shape). Reserving it once keeps the appends of
// lowering, hundreds of thousands per run, from reallocating row by row.
constexpr std::size_t usual_program_words = 12;

}  // namespace

ipu_common::Result<uint32_t, ExchangeError> plan_event_cycles(std::span<const uint32_t> words) {
  uint32_t total = 0;
  for (uint32_t word : words) {
    const auto sum = ipu_common::add(total, instruction_advance(word));
    if (!sum) return fail("plan event horizon overflow");
    total = *sum;
  }
  return total;
}

PlanProgramBuilder::PlanProgramBuilder() : event_cycles_(0) {
  words_.reserve(usual_program_words);
  words_.push_back(entry_sync_word);
}

ipu_common::Result<void, ExchangeError> PlanProgramBuilder::append_scheduled_row(const ExchangeRow& row) {
  if (row[0] != entry_sync_word) return fail("exchange row entry");
  const auto end = std::find(row.begin(), row.end(), return_word);
  if (end == row.end()) return fail("exchange row return");

  // The body is at most seven words; edit a copy so that a failure changes nothing.
  ExchangeRow body{};
  const auto body_size = static_cast<std::size_t>(end - row.begin()) - 1;
  std::copy(row.begin() + 1, end, body.begin());
  const std::span<uint32_t> body_words(body.data(), body_size);

  if (event_cycles_ != 0) {
    const auto timed =
        std::find_if(body_words.begin(), body_words.end(), [](uint32_t w) { return instruction_advance(w) != 0; });
    if (timed == body_words.end()) return fail("exchange row has no timed event");
    const uint32_t advance = instruction_advance(*timed);
    if (advance <= event_cycles_) return fail("overlapping tile exchange roles");
    if (auto ok = set_instruction_advance(*timed, advance - event_cycles_); !ok) return std::unexpected(ok.error());
  }

  // The program already spans event_cycles_, so the new span is that plus the body's; check it before
  // anything is appended.
  auto body_cycles = plan_event_cycles(body_words);
  if (!body_cycles) return std::unexpected(body_cycles.error());
  const auto total = ipu_common::add(event_cycles_, *body_cycles);
  if (!total) return fail("plan event horizon overflow");

  words_.insert(words_.end(), body_words.begin(), body_words.end());
  event_cycles_ = *total;
  return {};
}

ipu_common::Result<std::vector<uint32_t>, ExchangeError> PlanProgramBuilder::finish(uint32_t horizon) && {
  if (horizon < event_cycles_) return fail("plan horizon precedes tile events");
  // One delay word covers at most 0x80000 cycles; a longer gap takes several, so that the program
  // never ends short of the horizon.
  uint32_t gap = horizon - event_cycles_;
  words_.reserve(words_.size() + gap / max_delay_advance + 2);
  while (gap > 0) {
    const uint32_t step = std::min(gap, max_delay_advance);
    words_.push_back(delay(step - 1));
    gap -= step;
  }
  words_.push_back(return_word);
  event_cycles_ = horizon;
  return std::move(words_);
}

}  // namespace ipu_exchange
