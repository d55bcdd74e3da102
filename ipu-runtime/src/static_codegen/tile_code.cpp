#include "static_codegen/tile_code.hpp"

#include <fmt/format.h>

#include "ipu_common/checked.hpp"
#include "ipu_common/expected.hpp"
#include "ipu_exchange/instructions.hpp"

namespace ipu_runtime {

namespace {

EncodeResult append(std::vector<uint32_t>& words, ipu_common::Result<uint32_t, ipu_exchange::ExchangeError> word) {
  if (!word) return std::unexpected(word.error());
  words.push_back(*word);
  return {};
}

}  // namespace

EncodeResult TileCode::setzi(uint8_t reg, uint32_t immediate) {
  return append(words, ipu_exchange::encode_setzi_m(reg, immediate));
}

EncodeResult TileCode::call(uint32_t target, uint8_t link) {
  return append(words, ipu_exchange::encode_call_m_immediate(link, target));
}

EncodeResult TileCode::jump(uint32_t target) {
  // Only the setzi can fail; the branch through m0 always encodes.
  const auto load = ipu_exchange::encode_setzi_m(registers::jump_scratch, target);
  if (!load) return std::unexpected(load.error());
  words.push_back(*load);
  words.push_back(ipu_exchange::br_m(registers::jump_scratch));
  return {};
}

EncodeResult TileCode::branch(uint8_t reg) { return append(words, ipu_exchange::encode_br_m(reg)); }

EncodeResult TileCode::brz(uint8_t reg, uint32_t target) {
  return append(words, ipu_exchange::encode_brz_m_immediate(reg, target));
}

EncodeResult TileCode::ld32(uint8_t destination, uint8_t base, uint8_t index, uint16_t word_offset) {
  return append(words, ipu_exchange::encode_ld32_m_immediate(destination, base, index, word_offset));
}

EncodeResult TileCode::st32(uint8_t source, uint8_t base, uint8_t index, uint16_t word_offset) {
  return append(words, ipu_exchange::encode_st32_m_immediate(source, base, index, word_offset));
}

EncodeResult TileCode::add_immediate(uint8_t destination, uint8_t source, int32_t immediate) {
  return append(words, ipu_exchange::encode_add_m_immediate(destination, source, immediate));
}

EncodeResult TileCode::put_special(uint8_t special, uint8_t reg) {
  return append(words, ipu_exchange::encode_put_special_m(special, reg));
}

Result<uint32_t> symbol(const SymbolTable& symbols, std::string_view name) {
  const auto found = symbols.find(std::string(name));
  if (found == symbols.end()) return fail(fmt::format("static runtime has no {} symbol", name));
  return found->second;
}

Result<uint32_t> generated_address(uint32_t base, std::size_t word) {
  const uint32_t index = IPU_TRY(narrow<uint32_t>(word));
  const uint32_t offset =
      IPU_TRY_MAP(ipu_common::checked_mul(index, uint32_t{4}, "generated code offset overflow"), Error::message);
  return IPU_TRY_MAP(ipu_common::checked_add(base, offset, "generated code address overflow"), Error::message);
}

Result<void> emit_cycle_sample(TileCode& code, const SymbolTable& symbols, uint32_t address) {
  IPU_TRY(code.setzi(registers::first_argument, address));
  const uint32_t target = IPU_TRY(symbol(symbols, sample_cycle_symbol));
  IPU_TRY(code.call(target, registers::kernel_link));
  return {};
}

Result<void> emit_next_cycle_sample(TileCode& code, const SymbolTable& symbols, std::optional<bool> enabled) {
  if (!enabled.value_or(false)) return {};
  const uint32_t target = IPU_TRY(symbol(symbols, sample_cycle_next_symbol));
  IPU_TRY(code.call(target, registers::kernel_link));
  return {};
}

}  // namespace ipu_runtime
