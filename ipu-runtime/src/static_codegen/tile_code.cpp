/*
 * Turns register operands into tile instruction words through the ipu_exchange encoders and
 * appends them to `words`, growing the list only when encoding succeeds. The overloads that take a
 * SymbolAddress also record which word holds which symbol's address, so `rebind` can rewrite
 * exactly those words for another symbol table. `symbol` must be called before a symbol's address
 * is used, because it records the lookup that `rebind` later replays first. The free functions
 * look up runtime symbols, compute addresses of generated words with overflow checks, and emit
 * calls to the cycle-sampling routines.
 */
#include "static_codegen/tile_code.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ipu_common/checked.hpp"
#include "ipu_common/expected.hpp"
#include "ipu_exchange/instructions.hpp"

namespace ipu_runtime {

namespace {

// Forwards the encoder's error without touching `words`, which gives every single-word emit its
// "unchanged on failure" rule.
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

// The index is the name's position in `names`; for a new name `known` is end(), so the index is
// the current size, which is where emplace_back then puts it. Example: with names {"a", "b"},
// looking up "c" gives index 2 and appends it.
Result<SymbolAddress> TileCode::symbol(const SymbolTable& symbols, std::string_view name) {
  const uint32_t address = IPU_TRY(ipu_runtime::symbol(symbols, name));
  std::vector<std::string>& names = symbol_uses.names;
  const auto known = std::ranges::find(names, name);
  const auto index = static_cast<uint16_t>(known - names.begin());
  if (known == names.end()) {
    // Only a name's first lookup is noted: a table that has the name answers every later one.
    names.emplace_back(name);
    symbol_uses.uses.push_back({0, index, SymbolUses::Form::Lookup, 0});
  }
  return SymbolAddress{address, index};
}

// Refers to the last word, so it must run right after a successful one-word emit; the IPU_TRY in
// the callers returns before reaching here when encoding failed.
void TileCode::note(SymbolAddress target, SymbolUses::Form form, uint8_t reg) {
  symbol_uses.uses.push_back({static_cast<uint32_t>(words.size() - 1), target.symbol, form, reg});
}

EncodeResult TileCode::setzi(uint8_t reg, SymbolAddress target) {
  IPU_TRY(setzi(reg, target.address));
  note(target, SymbolUses::Form::Setzi, reg);
  return {};
}

EncodeResult TileCode::call(SymbolAddress target, uint8_t link) {
  IPU_TRY(call(target.address, link));
  note(target, SymbolUses::Form::Call, link);
  return {};
}

// Goes through the noted setzi overload so that `rebind` rewrites the target word; the br word
// holds only a register and needs no note.
EncodeResult TileCode::jump(SymbolAddress target) {
  IPU_TRY(setzi(registers::jump_scratch, target));
  words.push_back(ipu_exchange::br_m(registers::jump_scratch));
  return {};
}

// Replays uses in writing order. A name's Lookup entry is always written before any Setzi or Call
// that uses it, so `addresses[use.symbol]` is filled before it is read. An early return leaves the
// words already rewritten in place.
Result<void> TileCode::rebind(const SymbolTable& symbols) {
  std::vector<uint32_t> addresses(symbol_uses.names.size());
  for (const SymbolUses::Use& use : symbol_uses.uses) {
    uint32_t& address = addresses[use.symbol];
    switch (use.form) {
      case SymbolUses::Form::Lookup:
        address = IPU_TRY(ipu_runtime::symbol(symbols, symbol_uses.names[use.symbol]));
        break;
      case SymbolUses::Form::Setzi:
        words[use.word] = IPU_TRY(ipu_exchange::encode_setzi_m(use.reg, address));
        break;
      case SymbolUses::Form::Call:
        words[use.word] = IPU_TRY(ipu_exchange::encode_call_m_immediate(use.reg, address));
        break;
    }
  }
  return {};
}

// Builds a std::string because the map's key comparison takes std::string, not string_view.
Result<uint32_t> symbol(const SymbolTable& symbols, std::string_view name) {
  const auto found = symbols.find(std::string(name));
  if (found == symbols.end()) return fail(fmt::format("static runtime has no {} symbol", name));
  return found->second;
}

// Example: base 0x40000 and word 3 give 0x4000C. A word count beyond uint32, or a product or sum
// past 2^32 - 1, fails instead of wrapping.
Result<uint32_t> generated_address(uint32_t base, std::size_t word) {
  const uint32_t index = IPU_TRY(narrow<uint32_t>(word));
  const uint32_t offset =
      IPU_TRY_MAP(ipu_common::checked_mul(index, uint32_t{4}, "generated code offset overflow"), Error::message);
  return IPU_TRY_MAP(ipu_common::checked_add(base, offset, "generated code address overflow"), Error::message);
}

Result<void> emit_cycle_sample(TileCode& code, const SymbolTable& symbols, uint32_t address) {
  IPU_TRY(code.setzi(registers::first_argument, address));
  const SymbolAddress target = IPU_TRY(code.symbol(symbols, sample_cycle_symbol));
  IPU_TRY(code.call(target, registers::kernel_link));
  return {};
}

// An empty optional counts as disabled, the same as false.
Result<void> emit_next_cycle_sample(TileCode& code, const SymbolTable& symbols, std::optional<bool> enabled) {
  if (!enabled.value_or(false)) return {};
  const SymbolAddress target = IPU_TRY(code.symbol(symbols, sample_cycle_next_symbol));
  IPU_TRY(code.call(target, registers::kernel_link));
  return {};
}

}  // namespace ipu_runtime
