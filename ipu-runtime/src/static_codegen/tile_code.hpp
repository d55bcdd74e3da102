#pragma once
// The words of generated tile code, and the contract with the device runtime that the code calls:
// routine names, the registers that carry arguments and return addresses, and how a routine is reached.
//
// Generated code reaches the runtime and the kernels only through addresses taken from the symbol table
// of the tile's linked image.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipu_common/expected.hpp"
#include "ipu_exchange/error.hpp"
#include "ipu_runtime/error.hpp"

namespace ipu_runtime {

// Fixed register roles of generated code.
namespace registers {
inline constexpr uint8_t jump_scratch = 0;      // m0: holds a `jump` target; the flag `brz` tests in templates
inline constexpr uint8_t record_cursor = 1;     // m1: record cursor inside template bodies
inline constexpr uint8_t first_argument = 2;    // m2..m9: call arguments, lowest first
inline constexpr uint8_t barrier_link = 7;      // m7: link of the worker barrier
inline constexpr uint8_t template_address = 8;  // m8: plan or kernel address in template code
inline constexpr uint8_t service_link = 9;      // m9: link of called runtime services and template subroutines
inline constexpr uint8_t kernel_link = 10;      // m10: link of kernels, exchange plans and cycle samples
inline constexpr uint8_t stack_pointer = 11;    // m11
inline constexpr uint8_t zero = 15;             // m15: reads as zero; the index register of every load/store
}  // namespace registers

// Device-runtime routines that generated code calls, with the link register each is called with.
inline constexpr std::string_view worker_barrier_symbol = "tolvane_static_worker_barrier";              // link m7
inline constexpr std::string_view repeat_call_symbol = "tolvane_static_repeat_call";                    // link m9
inline constexpr std::string_view host_run_symbol = "tolvane_static_host_run";                          // link m9
inline constexpr std::string_view exchange_compute_run_symbol = "tolvane_static_exchange_compute_run";  // link m9
inline constexpr std::string_view sample_cycle_symbol = "tolvane_static_sample_cycle";                  // link m10
inline constexpr std::string_view sample_cycle_next_symbol = "tolvane_static_sample_cycle_next";        // link m10
// Reached by `jump`; never returns.
inline constexpr std::string_view complete_symbol = "tolvane_static_complete";
// A kernel's entry symbol is this prefix followed by its operation name; called with link m10.
inline constexpr std::string_view kernel_symbol_prefix = "tolvane_";

// The symbol table of a linked tile image: name -> tile byte address.
using SymbolTable = std::map<std::string, uint32_t>;

using EncodeResult = ipu_common::Result<void, ipu_exchange::ExchangeError>;

// A symbol's address as code took it from the symbol table, and the symbol's place among the names
// the code has looked up.
struct SymbolAddress {
  uint32_t address = 0;
  uint16_t symbol = 0;
};

// How code used its symbol table: the names it looked up, in order of first lookup, and each word
// that holds a symbol's address, in the order the words were written. Bound to another image of the
// same symbols (the same names at other addresses), the code differs only in those words, so packaging
// rewrites them instead of generating the code again.
struct SymbolUses {
  enum class Form : uint8_t { Lookup, Setzi, Call };
  struct Use {
    uint32_t word = 0;  // the word that holds the address; none for a lookup
    uint16_t symbol = 0;
    Form form = Form::Lookup;
    uint8_t reg = 0;  // the setzi's register or the call's link
  };
  std::vector<std::string> names;
  std::vector<Use> uses;
};

// A growable list of tile instruction words. Each emit appends its word(s) only when every operand
// encodes; a failing emit leaves the list unchanged and returns the encoder's error. Symbols taken
// through `symbol` are noted with the words that hold their addresses.
struct TileCode {
  TileCode() = default;
  TileCode(std::vector<uint32_t> code_words) : words(std::move(code_words)) {}  // NOLINT: implicit on purpose

  std::vector<uint32_t> words;
  SymbolUses symbol_uses;

  void instruction(uint32_t word) { words.push_back(word); }
  // register := zero-extended 20-bit immediate.
  EncodeResult setzi(uint8_t reg, uint32_t immediate);
  // Call the byte address `target`; the return address goes to `link`.
  EncodeResult call(uint32_t target, uint8_t link);
  // setzi m0, target; br m0.
  EncodeResult jump(uint32_t target);
  EncodeResult branch(uint8_t reg);
  // Branch to `target` when `reg` is zero.
  EncodeResult brz(uint8_t reg, uint32_t target);
  // destination := word at base + 4 * word_offset (the index register is m15 in generated code).
  EncodeResult ld32(uint8_t destination, uint8_t base, uint8_t index, uint16_t word_offset);
  EncodeResult st32(uint8_t source, uint8_t base, uint8_t index, uint16_t word_offset);
  // destination := source + immediate (-32768..32767).
  EncodeResult add_immediate(uint8_t destination, uint8_t source, int32_t immediate);
  // Special register `special` := reg.
  EncodeResult put_special(uint8_t special, uint8_t reg);

  // The address of `name`, or "static runtime has no {name} symbol".
  Result<SymbolAddress> symbol(const SymbolTable& symbols, std::string_view name);
  // setzi, call and jump with a symbol's address.
  EncodeResult setzi(uint8_t reg, SymbolAddress target);
  EncodeResult call(SymbolAddress target, uint8_t link);
  EncodeResult jump(SymbolAddress target);

  // The words this code would have with `symbols`, an image of the symbols it was written with at
  // other addresses: every lookup and every word that holds a symbol's address is made again, in the
  // order of writing, and the first failure is the one writing the code with `symbols` would give;
  // after a failure the code is part rebound and is to be dropped. Addresses that the code took
  // otherwise (of its own words, or passed in as numbers) are not changed.
  Result<void> rebind(const SymbolTable& symbols);

 private:
  void note(SymbolAddress target, SymbolUses::Form form, uint8_t reg);
};

// The address of `name`, or "static runtime has no {name} symbol".
Result<uint32_t> symbol(const SymbolTable& symbols, std::string_view name);

// The tile address of word `word` of code placed at `base`: base + 4 * word.
Result<uint32_t> generated_address(uint32_t base, std::size_t word);

// setzi m2, address; call tolvane_static_sample_cycle with link m10. A missing symbol fails after the
// setzi word was appended; the caller drops the code on any failure.
Result<void> emit_cycle_sample(TileCode& code, const SymbolTable& symbols, uint32_t address);

// call tolvane_static_sample_cycle_next with link m10 when `enabled` holds true; otherwise nothing,
// and no symbol is looked up.
Result<void> emit_next_cycle_sample(TileCode& code, const SymbolTable& symbols, std::optional<bool> enabled);

}  // namespace ipu_runtime
