#pragma once
// The memory map of a tile, the same on every tile, in tile byte addresses. Ranges are half-open:
// [start, end). Every component takes these numbers from here.

#include <cstdint>

namespace ipu_common::tile_memory {

// The window that a tile's memory occupies.
inline constexpr uint32_t base = 0x4C000;
inline constexpr uint32_t size = 0x9C000;
inline constexpr uint32_t end = base + size;
static_assert(end == 0xE8000 && end > base, "tile memory window");

// [base, reserved_end) is reserved; the tile's 8-byte entry stub lies at `entry_stub` inside it.
inline constexpr uint32_t reserved_end = 0x4C018;
inline constexpr uint32_t entry_stub = 0x4C010;

// Exchange receive buffers.
inline constexpr uint32_t exchange_window_start = 0x50000;
inline constexpr uint32_t exchange_window_end = 0x58000;

// Host packets arrive at the start of the exchange window and 8 bytes above it; the host command
// word follows.
inline constexpr uint32_t host_packet = exchange_window_start;
inline constexpr uint32_t host_target_packet = 0x50008;
inline constexpr uint32_t host_command = 0x50160;

// The low runtime range above the packets and the command word, which holds the staging buffer of the
// inputs the host cannot write directly: the host writes tile memory only below its end.
inline constexpr uint32_t low_runtime_start = 0x50180;
inline constexpr uint32_t low_runtime_end = 0x54000;

// The static exchange plans start here, right above the exchange window.
inline constexpr uint32_t static_plans = exchange_window_end;

// Profile sample buffers lie at or above this address.
inline constexpr uint32_t profile_samples_floor = 0x60000;

// Where the GEMM accumulators live; never used for code or for static objects that must not be
// interleaved with tensor data.
inline constexpr uint32_t accumulator_start = 0x80000;
inline constexpr uint32_t accumulator_end = 0x88000;

// The MLP's resident data.
inline constexpr uint32_t resident_data_start = 0xA0000;
inline constexpr uint32_t resident_data_end = end;

}  // namespace ipu_common::tile_memory
