#pragma once
// Tile debug access: the per-tile debug register block, and the exception cause that a worker's
// status word carries. The accesses themselves are operations of `Device` (device.hpp).

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "ipu_common/tile_memory.hpp"

namespace ipu_driver {

namespace tile_debug {
// Each tile's block of 16 registers: 0x30000 + 0x40 * physical tile + 4 * register.
inline constexpr uint32_t block_base = 0x30000;
inline constexpr uint32_t block_stride = 0x40;

inline constexpr uint32_t context_state = 0;     // two bits per context
inline constexpr uint32_t stop_mask = 1;         // bit c asks context c to stop
inline constexpr uint32_t tdi_instruction = 3;   // the injected instruction word
inline constexpr uint32_t tdi_context = 4;       // the context that executes it
inline constexpr uint32_t resume = 6;            // bit c resumes context c
inline constexpr uint32_t data = 7;              // operand and result of injected instructions
inline constexpr uint32_t tdi_status = 8;        // busy bit and error code
inline constexpr uint32_t tdi_command = 9;       // written before each injected instruction

inline constexpr uint32_t tdi_busy = 0x8;
inline constexpr uint32_t tdi_error_mask = 0x7;
inline constexpr uint32_t tdi_execute_command = 6;

// The state field has two bits for each of contexts 0 to 15.
inline constexpr uint32_t context_count = 16;
inline constexpr uint32_t state_inactive = 0;
inline constexpr uint32_t state_active = 1;
inline constexpr uint32_t state_stopped = 2;
inline constexpr uint32_t state_trapped = 3;

// Both polls spin without pausing for at most this long.
inline constexpr std::chrono::milliseconds poll_timeout{100};

// Words readable through injected instructions: [0x4C000, 0xE7FFC], 4-byte aligned.
inline constexpr uint32_t first_word_address = ipu_common::tile_memory::base;
inline constexpr uint32_t last_word_address = ipu_common::tile_memory::end - 4;

// Injected instruction words: a memory word at the address in the data register into the data
// register; a context's program counter, respectively a worker's status, into the data register.
inline constexpr uint32_t load_address_from_data = 0x41010070;
inline constexpr uint32_t load_word = 0x01F01000;
inline constexpr uint32_t store_to_data = 0x43008070;
inline constexpr uint32_t get_program_counter = 0x41000000;
inline constexpr uint32_t get_worker_status = 0x41000001;
}  // namespace tile_debug

// The exception cause of a worker, bits 4 to 7 of its status word.
class TileException {
 public:
  enum class Kind : uint8_t {
    None,
    RetirementBreak,
    PatchedBreak0,
    PatchedBreak1,
    BreakOnSync,
    FloatingPoint,
    MemoryConflict,
    InvalidExchangeConfiguration,
    InvalidMemoryAddress,
    InvalidOperand,
    InvalidProgramCounter,
    DataBreak,
    InvalidInstruction,
    ExchangeError,
    MemoryError,
    InstructionBreak,
  };

  constexpr TileException(Kind kind) : kind_(kind) {}  // NOLINT(implicit)

  // Every other bit of the status is ignored.
  static constexpr TileException from_status(uint32_t status) { return Kind(static_cast<uint8_t>((status >> 4) & 0xF)); }

  constexpr Kind kind() const { return kind_; }
  constexpr uint8_t value() const { return static_cast<uint8_t>(kind_); }
  // "TEXCPT_NONE", "TEXCPT_INVALID_OP", ...
  std::string_view architecture_name() const;
  // The display: the architecture name.
  std::string to_string() const { return std::string(architecture_name()); }

  friend constexpr bool operator==(TileException a, TileException b) { return a.kind_ == b.kind_; }
  friend std::ostream& operator<<(std::ostream& out, TileException exception) {
    return out << exception.architecture_name();
  }

 private:
  Kind kind_;
};

}  // namespace ipu_driver
