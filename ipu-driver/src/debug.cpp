// Tile debug registers, the stop-access-resume discipline and injected instructions.

#include "ipu_driver/debug.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "ipu_common/expected.hpp"
#include "ipu_driver/device.hpp"

namespace ipu_driver {

namespace td = tile_debug;

namespace {

// The state field addresses contexts 0 to 15 only; a larger number would shift past the word.
ipu_common::Result<void, DriverError> check_context(uint32_t context) {
  // The bound also keeps the shift in tile_context_state inside the word: context 15 reads bits 30
  // and 31.
  if (context >= td::context_count)
    return std::unexpected(DriverError::invalid(fmt::format("tile context {} out of range", context)));
  return {};
}

// The register's configuration offset. Formed in 64 bits: a large register number must be refused
// like any other offset past the window, not wrap back into it.
ipu_common::Result<uint32_t, DriverError> debug_offset(uint16_t physical_tile, uint32_t debug_register) {
  // For example, a debug_register of 0x40000000 gives 4 times that, 0x100000000. In 32 bits that
  // would wrap to 0 and land on the tile's own first register.
  const uint64_t offset = uint64_t{td::block_base} + uint64_t{td::block_stride} * physical_tile + 4 * uint64_t{debug_register};
  if (offset > Device::last_config_offset)
    return std::unexpected(DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
  return static_cast<uint32_t>(offset);
}

// Stopped and trapped always count as quiescent. Inactive counts only when the caller passes true.
bool quiescent(uint32_t state, bool inactive_is_quiescent) {
  return state == td::state_stopped || state == td::state_trapped ||
         (inactive_is_quiescent && state == td::state_inactive);
}

}  // namespace

std::string_view TileException::architecture_name() const {
  static constexpr std::array<std::string_view, 16> names = {
      "TEXCPT_NONE",        "TEXCPT_RBRK",         "TEXCPT_PBRK0",        "TEXCPT_PBRK1",
      "TEXCPT_BOS",         "TEXCPT_FP",           "TEXCPT_CONFLICT",     "TEXCPT_EXCONF",
      "TEXCPT_INVALID_ADDR", "TEXCPT_INVALID_OP",  "TEXCPT_INVALID_PC",   "TEXCPT_DBRK",
      "TEXCPT_INVALID_INSTR", "TEXCPT_EXERR",      "TEXCPT_MEMERR",       "TEXCPT_IBRK",
  };
  // The mask keeps the index in the table for any value. For example, 0x13 gives 3, which is
  // TEXCPT_PBRK1.
  return names[value() & 0xF];
}

ipu_common::Result<uint32_t, DriverError> Device::read_tile_debug(uint16_t physical_tile, uint32_t debug_register) {
  return read_config(IPU_TRY(debug_offset(physical_tile, debug_register)));
}

ipu_common::Result<void, DriverError> Device::write_tile_debug(uint16_t physical_tile, uint32_t debug_register,
                                                          uint32_t value) {
  return write_config(IPU_TRY(debug_offset(physical_tile, debug_register)), value);
}

ipu_common::Result<uint32_t, DriverError> Device::tile_context_state(uint16_t physical_tile, uint32_t context) {
  IPU_TRY(check_context(context));
  const uint32_t states = IPU_TRY(read_tile_debug(physical_tile, td::context_state));
  // Each context has a 2-bit field. Context 5 gives a shift of 10, so bits 10 and 11 are returned
  // as 0 to 3.
  return (states >> (2 * context)) & 3;
}

// Runs the operation while the context is quiescent. A context that is already quiescent runs it
// at once. Otherwise the context's stop-mask bit is set, the state is polled until it is stopped
// or trapped, the operation runs, the saved mask is written back, and the context is resumed.
ipu_common::Result<uint32_t, DriverError> Device::with_tile_context(uint16_t physical_tile, uint32_t context,
                                                               bool inactive_is_quiescent,
                                                               const TileAccess& operation) {
  IPU_TRY(check_context(context));
  const uint32_t bit = uint32_t{1} << context;
  // The mask is read before any change, so that restoring it keeps other contexts' stop requests.
  const uint32_t saved_mask = IPU_TRY(read_tile_debug(physical_tile, td::stop_mask));
  const uint32_t state = IPU_TRY(tile_context_state(physical_tile, context));
  // On this path the stop mask and the resume register are not touched, so a stopped context stays
  // stopped.
  if (quiescent(state, inactive_is_quiescent)) return operation(*this);

  IPU_TRY(write_tile_debug(physical_tile, td::stop_mask, saved_mask | bit));
  const auto deadline = platform_->monotonic_now() + td::poll_timeout;
  // The loop polls without sleeping. Inactive does not end the wait here, even when
  // inactive_is_quiescent is true.
  for (;;) {
    const uint32_t polled = IPU_TRY(tile_context_state(physical_tile, context));
    if (polled == td::state_stopped || polled == td::state_trapped) break;
    // The stop request stays set: the context may still stop later, and then stays stopped.
    if (platform_->monotonic_now() >= deadline)
      return std::unexpected(DriverError::timeout("stopping tile context"));
  }

  // The result is not unwrapped, so a failed operation still gets the mask restored and the
  // context resumed, and its error is returned afterwards. A failure while restoring is returned
  // in its place.
  auto result = operation(*this);
  IPU_TRY(write_tile_debug(physical_tile, td::stop_mask, saved_mask));
  // A context that was already asked to stop before this access stays as it was asked.
  if ((saved_mask & bit) == 0) IPU_TRY(write_tile_debug(physical_tile, td::resume, bit));
  return result;
}

ipu_common::Result<uint32_t, DriverError> Device::with_stopped_tile_context(uint16_t physical_tile, uint32_t context,
                                                                       const TileAccess& operation) {
  return with_tile_context(physical_tile, context, false, operation);
}

// Writes the execute command, then the context, then the instruction, and polls status until busy
// clears. After that, any bit under tdi_error_mask fails with the status in hex. Within this file
// it is called only from inside with_tile_context.
ipu_common::Result<void, DriverError> Device::execute_tile_instruction(uint16_t physical_tile, uint32_t context,
                                                                  uint32_t instruction) {
  IPU_TRY(check_context(context));
  IPU_TRY(write_tile_debug(physical_tile, td::tdi_command, td::tdi_execute_command));
  IPU_TRY(write_tile_debug(physical_tile, td::tdi_context, context));
  IPU_TRY(write_tile_debug(physical_tile, td::tdi_instruction, instruction));
  const auto deadline = platform_->monotonic_now() + td::poll_timeout;
  for (;;) {
    const uint32_t status = IPU_TRY(read_tile_debug(physical_tile, td::tdi_status));
    if ((status & td::tdi_busy) == 0) {
      if ((status & td::tdi_error_mask) != 0)
        return std::unexpected(DriverError::invalid(fmt::format("TDI instruction failed with status 0x{:x}", status)));
      return {};
    }
    if (platform_->monotonic_now() >= deadline) return std::unexpected(DriverError::timeout("TDI instruction"));
  }
}

// Puts the address in the data register, injects the load-address, load-word and store-to-data
// instructions in that order, then reads the word back from the data register. It assumes a
// quiescent context and a checked address.
ipu_common::Result<uint32_t, DriverError> Device::read_tile_word_in_context(uint16_t physical_tile, uint32_t context,
                                                                       uint32_t address) {
  IPU_TRY(write_tile_debug(physical_tile, td::data, address));
  for (uint32_t instruction : {td::load_address_from_data, td::load_word, td::store_to_data})
    IPU_TRY(execute_tile_instruction(physical_tile, context, instruction));
  return read_tile_debug(physical_tile, td::data);
}

ipu_common::Result<uint32_t, DriverError> Device::read_tile_word_from_context(uint16_t physical_tile, uint32_t context,
                                                                         uint32_t address,
                                                                         bool inactive_is_quiescent) {
  // For example, address 6 is refused because 6 % 4 = 2. Addresses outside first_word_address to
  // last_word_address are refused too, before any register is touched.
  if (address % 4 != 0 || address < td::first_word_address || address > td::last_word_address)
    return std::unexpected(DriverError::invalid(fmt::format("invalid tile memory address 0x{:x}", address)));
  return with_tile_context(physical_tile, context, inactive_is_quiescent, [&](Device& device) {
    return device.read_tile_word_in_context(physical_tile, context, address);
  });
}

ipu_common::Result<uint32_t, DriverError> Device::read_tile_word(uint16_t physical_tile, uint32_t address) {
  // Context 0 with inactive not accepted as quiescent, so the context must be stopped or trapped
  // before the read.
  return read_tile_word_from_context(physical_tile, 0, address, false);
}

ipu_common::Result<uint32_t, DriverError> Device::read_tile_word_from_inactive_context(uint16_t physical_tile,
                                                                                  uint32_t context, uint32_t address) {
  // Only worker contexts may be read while inactive, so context 0 is refused before any register
  // access.
  if (context == 0)
    return std::unexpected(DriverError::invalid("inactive SRAM diagnostic requires a worker context"));
  return read_tile_word_from_context(physical_tile, context, address, true);
}

namespace {

// One value that an injected instruction puts into the data register, read with the context stopped.
ipu_common::Result<uint32_t, DriverError> read_through_data(Device& device, uint16_t physical_tile, uint32_t context,
                                                       uint32_t instruction) {
  // Inactive is not quiescent here, so an inactive context gets a stop request like a running one.
  return device.with_stopped_tile_context(physical_tile, context, [&](Device& stopped) -> ipu_common::Result<uint32_t, DriverError> {
    IPU_TRY(stopped.execute_tile_instruction(physical_tile, context, instruction));
    // The first instruction produces the value and store_to_data moves it into the data register,
    // which is read while the context is still stopped.
    IPU_TRY(stopped.execute_tile_instruction(physical_tile, context, td::store_to_data));
    return stopped.read_tile_debug(physical_tile, td::data);
  });
}

}  // namespace

ipu_common::Result<uint32_t, DriverError> Device::read_tile_program_counter(uint16_t physical_tile, uint32_t context) {
  return read_through_data(*this, physical_tile, context, td::get_program_counter);
}

ipu_common::Result<uint32_t, DriverError> Device::read_tile_worker_status(uint16_t physical_tile, uint32_t context) {
  // Context 0 is refused before the context is stopped.
  if (context == 0) return std::unexpected(DriverError::invalid("worker status requires a worker context"));
  return read_through_data(*this, physical_tile, context, td::get_worker_status);
}

}  // namespace ipu_driver
