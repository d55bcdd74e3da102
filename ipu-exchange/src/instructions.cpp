/*
 * Checked encoders for instruction words. Each encoder first validates register numbers (below 16)
 * and immediate ranges, returning a Schedule error that names the bad operand, and only then ORs
 * the fields into a fixed opcode word. set_instruction_advance rewrites the cycle advance of a
 * delay-kind word in place.
 */
#include "ipu_exchange/instructions.hpp"

namespace ipu_exchange {

namespace {

std::unexpected<ExchangeError> fail(std::string_view detail) { return std::unexpected(ExchangeError::schedule(detail)); }

}  // namespace

ipu_common::Result<uint32_t, ExchangeError> encode_setzi_m(uint8_t reg, uint32_t immediate) {
  if (reg >= 16 || immediate >= 0x100000) return fail("setzi operand");
  return setzi_m(reg, immediate);
}

ipu_common::Result<uint32_t, ExchangeError> encode_br_m(uint8_t reg) {
  if (reg >= 16) return fail("branch register");
  return br_m(reg);
}

ipu_common::Result<uint32_t, ExchangeError> encode_put_special_m(uint8_t special, uint8_t reg) {
  if (reg >= 16) return fail("put source register");
  // special fills the low 8 bits unchecked, and reg goes at bit 20.
  return 0x43008000u | static_cast<uint32_t>(reg) << 20 | special;
}

ipu_common::Result<uint32_t, ExchangeError> encode_add_m_immediate(uint8_t destination, uint8_t source, int32_t immediate) {
  if (immediate < -32768 || immediate > 32767) return fail("add immediate operand");
  if (destination >= 16 || source >= 16) return fail("add register operand");
  // The immediate is stored as its low 16 two's-complement bits, so -1 becomes 0xFFFF.
  return 0x22000000u | static_cast<uint32_t>(source) << 20 | static_cast<uint32_t>(destination) << 16 |
         (static_cast<uint32_t>(immediate) & 0xFFFFu);
}

ipu_common::Result<uint32_t, ExchangeError> encode_brz_m_immediate(uint8_t reg, uint32_t target_address) {
  // The target is a byte address below 0x200000 stored as a word index; e.g. 0x1000 encodes as
  // 0x400.
  if (reg >= 16 || target_address % 4 != 0 || target_address >= 0x200000) return fail("brz operand");
  return 0x13000000u | static_cast<uint32_t>(reg) << 20 | target_address / 4;
}

ipu_common::Result<uint32_t, ExchangeError> encode_call_m_immediate(uint8_t return_register, uint32_t target_address) {
  if (return_register >= 16 || target_address % 4 != 0 || target_address >= 0x200000) return fail("call operand");
  return 0x18000000u | static_cast<uint32_t>(return_register) << 20 | target_address / 4;
}

ipu_common::Result<uint32_t, ExchangeError> encode_ld32_m_immediate(uint8_t destination, uint8_t base, uint8_t delta,
                                                               uint16_t word_offset) {
  if (destination >= 16 || base >= 16 || delta >= 16 || word_offset >= 0x1000) return fail("ld32 operand");
  return 0x01000000u | static_cast<uint32_t>(base) << 20 | static_cast<uint32_t>(destination) << 16 |
         static_cast<uint32_t>(delta) << 12 | word_offset;
}

ipu_common::Result<uint32_t, ExchangeError> encode_st32_m_immediate(uint8_t source, uint8_t base, uint8_t delta,
                                                               uint16_t word_offset) {
  if (source >= 16 || base >= 16 || delta >= 16 || word_offset >= 0x1000) return fail("st32 operand");
  return 0x4F000000u | static_cast<uint32_t>(base) << 20 | static_cast<uint32_t>(source) << 16 |
         static_cast<uint32_t>(delta) << 12 | word_offset;
}

// count_minus_one goes at bit 21, base_word at bit 3, and direction in the low three bits. E.g.
// (1, 3, 0x14002) gives 0x782A0013.
ipu_common::Result<uint32_t, ExchangeError> encode_send(uint32_t count_minus_one, uint32_t direction, uint32_t base_word) {
  if (count_minus_one > 63 || direction > 7 || base_word > 0x3FFFF) return fail("send instruction operand");
  return 0x78000000u | count_minus_one << 21 | base_word << 3 | direction;
}

// The advance is stored as advance - 1, so 0 is rejected. Each recognised form has its own field:
// a delay uses 19 low bits, a PIC delay uses 7 bits from bit 19 (at most 128 cycles), and an XPIC
// delay uses 12 bits from bit 14. E.g. advance 5 on a PIC delay word puts 4 in bits 19..25. On
// failure the word is left unchanged.
ipu_common::Result<void, ExchangeError> set_instruction_advance(uint32_t& instruction, uint32_t advance) {
  if (advance == 0) return fail("zero event advance");
  const uint32_t v = advance - 1;
  const uint32_t word = instruction;
  if ((word & 0xFFF80000u) == 0x40A00000u) {
    if (v > 0x7FFFF) return fail("delay advance overflow");
    instruction = (word & 0xFFF80000u) | v;
  } else if ((word & 0xFC000000u) == 0x60000000u) {
    if (v > 0x7F) return fail("PIC delay advance overflow");
    instruction = (word & 0xFC07FFFFu) | v << 19;
  } else if ((word & 0xFC000000u) == 0x64000000u) {
    if (v > 0xFFF) return fail("XPIC delay advance overflow");
    instruction = (word & 0xFC003FFFu) | v << 14;
  } else {
    return fail("first scheduled event is not a delay");
  }
  return {};
}

}  // namespace ipu_exchange
