#pragma once
// Tile instruction words. Unchecked encoders only combine operands that the caller has already bounded
// (used inside this library, where every value is known to fit); the `encode_` forms check every
// operand and fail with ExchangeError::Schedule naming it. Nothing here allocates.

#include <cstdint>
#include <expected>

#include "ipu_common/expected.hpp"

#include "ipu_exchange/error.hpp"

namespace ipu_exchange {

// Opens every exchange row and program the planners build.
inline constexpr uint32_t entry_sync_word = 0x41800003;
// A branch through m10; ends every exchange row and program.
inline constexpr uint32_t return_word = 0x43A00000;

// ---- unchecked forms --------------------------------------------------------------------------------

// The caller keeps register < 16 and immediate < 0x100000; nothing is masked.
constexpr uint32_t setzi_m(uint8_t reg, uint32_t immediate) {
  return 0x19000000u | static_cast<uint32_t>(reg) << 20 | immediate;
}
constexpr uint32_t br_m(uint8_t reg) { return 0x43000000u | static_cast<uint32_t>(reg) << 20; }
// Put m8 into a special register.
constexpr uint32_t put_special_from_m8(uint8_t special) { return 0x43808000u | special; }
constexpr uint32_t sans(uint8_t selector) { return 0x40C00000u | selector; }
// Delay field cut to its 19 bits; advance is field + 1.
constexpr uint32_t delay(uint32_t cycles) { return 0x40A00000u | (cycles & 0x7FFFFu); }
constexpr uint32_t delay_pic(uint32_t a, uint32_t b, uint32_t c) {
  return 0x60000000u | (a & 0x7Fu) << 19 | (b & 1u) << 18 | (c & 0x3FFFFu);
}
constexpr uint32_t delay_xpic(uint32_t a, uint32_t b, uint32_t c) {
  return 0x64000000u | (a & 0xFFFu) << 14 | (b & 1u) << 13 | (c & 0x1FFFu);
}
// Continued send: a 12-bit count - 1 split into two 6-bit fields around bit 20.
constexpr uint32_t send_off(uint32_t count_minus_one, uint32_t direction, uint32_t base_word) {
  return 0x70000000u | (count_minus_one & 63u) << 21 | ((count_minus_one >> 6) & 63u) << 14 |
         (base_word & 0x7FFu) << 3 | (direction & 7u);
}

// ---- validating forms -------------------------------------------------------------------------------

ipu_common::Result<uint32_t, ExchangeError> encode_setzi_m(uint8_t reg, uint32_t immediate);
ipu_common::Result<uint32_t, ExchangeError> encode_br_m(uint8_t reg);
ipu_common::Result<uint32_t, ExchangeError> encode_put_special_m(uint8_t special, uint8_t reg);
// The immediate is checked before the registers.
ipu_common::Result<uint32_t, ExchangeError> encode_add_m_immediate(uint8_t destination, uint8_t source, int32_t immediate);
ipu_common::Result<uint32_t, ExchangeError> encode_brz_m_immediate(uint8_t reg, uint32_t target_address);
ipu_common::Result<uint32_t, ExchangeError> encode_call_m_immediate(uint8_t return_register, uint32_t target_address);
ipu_common::Result<uint32_t, ExchangeError> encode_ld32_m_immediate(uint8_t destination, uint8_t base, uint8_t delta,
                                                               uint16_t word_offset);
ipu_common::Result<uint32_t, ExchangeError> encode_st32_m_immediate(uint8_t source, uint8_t base, uint8_t delta,
                                                               uint16_t word_offset);
ipu_common::Result<uint32_t, ExchangeError> encode_send(uint32_t count_minus_one, uint32_t direction, uint32_t base_word);

// ---- timing -----------------------------------------------------------------------------------------

// Cycles a timed word occupies in an exchange timeline; 0 for untimed words.
constexpr uint32_t instruction_advance(uint32_t word) {
  if ((word & 0xFFF80000u) == 0x40A00000u) return (word & 0x7FFFFu) + 1;
  if ((word & 0xFC000000u) == 0x60000000u) return ((word >> 19) & 0x7Fu) + 1;
  if ((word & 0xFC000000u) == 0x64000000u) return ((word >> 14) & 0xFFFu) + 1;
  if ((word & 0xF8000000u) == 0x70000000u) return (((word >> 21) & 63u) | (((word >> 14) & 63u) << 6)) + 1;
  if ((word & 0xF8000000u) == 0x78000000u) return ((word >> 21) & 63u) + 1;
  return 0;
}

// Rewrites the delay field of a delay, PIC delay or XPIC delay word so that its advance becomes
// `advance`. The word is unchanged on failure.
ipu_common::Result<void, ExchangeError> set_instruction_advance(uint32_t& instruction, uint32_t advance);

}  // namespace ipu_exchange
