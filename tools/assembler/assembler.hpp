#pragma once
// The stand-in kernel compiler's assembler. It turns a small dialect of our own (already run through the
// C preprocessor, which removes // and /* */ comments and substitutes -D values) into an ELF32
// little-endian relocatable object for machine 0xF8. It is not the vendor's assembly language and
// produces no meaningful device code: it only lets every host step run.
//
// Statements, one per line or separated by ';':
//   .section NAME, "FLAGS"[, ALIGN][, @nobits]  switch to (or open) a section; FLAGS from a (alloc),
//                                               w (write), x (execute); ALIGN defaults to 4
//   LABEL:                                      a symbol at the current offset (local unless declared)
//   .global NAME / .weak NAME / .local NAME     the symbol's binding
//   .type NAME, @function | @object             the symbol's type (default: no type)
//   .word EXPR[, EXPR ...]                      32-bit words; EXPR is an integer (decimal or 0x hex,
//                                               optional '-') or SYMBOL[+|-INTEGER], the latter a
//                                               32-bit relocation (type 4) with that addend
//   .reloc TYPE, WORD, SYMBOL[+|-INTEGER]       the word WORD with a relocation of TYPE at it
//   .zero N                                     N zero bytes (in an @nobits section: N more bytes)
//   .align N                                    zero fill to a multiple of N and raise the alignment

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_common/expected.hpp"

namespace standin {

struct AssemblyError {
  size_t line = 0;  // 1-based line of the preprocessed text
  std::string message;
};

struct Assembled {
  std::vector<uint8_t> object;
  std::vector<std::string> sections;        // in section order
  std::vector<std::string> global_symbols;  // defined global and weak symbols, in definition order
  std::vector<std::string> undefined_symbols;
};

ipu_common::Result<Assembled, AssemblyError> assemble(std::string_view text);

}  // namespace standin
