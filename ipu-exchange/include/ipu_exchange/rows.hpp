#pragma once
// Exchange rows: the fixed nine-word timed programs of one transfer (one row per sender and per
// receiver), and the in-place edits callers apply to them. The builders live on Topology
// (topology.hpp), since they need the tile map. Every edit leaves the row unchanged on failure.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ipu_common/expected.hpp"
#include "ipu_exchange/error.hpp"

namespace ipu_exchange {

// Entry synchronisation word, instructions, the return word, then zeros. A point-to-point receiver
// template uses the same shape with word 0 holding the patch index and words 1..8 the final row.
using ExchangeRow = std::array<uint32_t, 9>;

// A point-to-point exchange: the sender's row and the receiver's template (see finalize_point_receiver).
struct Plan {
  ExchangeRow sender;
  ExchangeRow receiver;
};

// A multicast exchange: the sender's row and one row per receiver, in receiver order.
struct MulticastPlan {
  ExchangeRow sender;
  std::vector<ExchangeRow> receivers;
};

// Ok for 1..=4148 words, else ExchangeError::Count.
ipu_common::Result<void, ExchangeError> validate_count(uint32_t count);

// The final receiver row of a point-to-point plan, its selector set to the sender's physical id.
ipu_common::Result<ExchangeRow, ExchangeError> finalize_point_receiver(const ExchangeRow& receiver_template,
                                                                  uint16_t source_physical);

// Delays every event of the row by `cycles` (a leading delay word); 0 does nothing.
ipu_common::Result<void, ExchangeError> offset_plan(ExchangeRow& row, uint32_t cycles);

// Writes the source byte address into the row's send word.
ipu_common::Result<void, ExchangeError> patch_sender_address(ExchangeRow& row, uint32_t byte_address);

// Writes the receive byte address (in [0x50000, 0x58000)) into the row's PIC delay word.
ipu_common::Result<void, ExchangeError> patch_receiver_address(ExchangeRow& row, uint32_t byte_address);

// Clears the address of the first send word; returns its index and its value before the change.
std::optional<std::pair<std::size_t, uint32_t>> normalize_sender_instruction(std::span<uint32_t> row);

}  // namespace ipu_exchange
