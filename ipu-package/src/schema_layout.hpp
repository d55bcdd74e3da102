/*
 * Each namespace covers one struct. size is its StructSize, given as data words then pointer
 * count. uint32_t constants are byte offsets into the data section, except a name ending in _bit,
 * which is a bit offset. uint16_t constants are pointer indices, apart from the codec values. The
 * writers pass these to the wire builders, so an offset that disagrees with the schema puts a
 * field where readers do not look.
 */
#pragma once
// Where each field of the three schemas lives: struct sizes, data byte (or bit) offsets and pointer
// indices. They follow from the field order of schema/*.capnp; the tests decode our output with
// readers generated from those files.

#include "ipu_package/capnp_writer.hpp"

namespace ipu_package::layout {

using wire::StructSize;

namespace application {
// Three 32-bit fields take 12 bytes, which needs two 8-byte words; eleven pointers cover indices 0
// to 10.
inline constexpr StructSize size{2, 11};
inline constexpr uint32_t schema_version = 0, tile_memory_base = 4, tile_memory_size = 8;
inline constexpr uint16_t compiler_version = 0, target = 1, blobs = 2, tiles = 3, inputs = 4, outputs = 5, weights = 6,
                          host_exchange = 7, entry_points = 8, build_digest = 9, device_config_writes = 10;
}  // namespace application

namespace blob {
inline constexpr StructSize size{2, 2};
// uncompressed_size is 64 bits at byte 0 and codec is 16 bits at byte 8, hence two words.
inline constexpr uint32_t uncompressed_size = 0, codec = 8;
inline constexpr uint16_t sha256 = 0, data = 1;
// The two codec values that Application::write stores in codec.
inline constexpr uint16_t codec_raw = 0, codec_zstd = 1;
}  // namespace blob

namespace tile_image {
inline constexpr StructSize size{2, 1};
inline constexpr uint32_t physical_tile = 0, entry_point = 4, command_address = 8, diagnostic_address = 12;
inline constexpr uint16_t segments = 0;
}  // namespace tile_image

namespace segment {
inline constexpr StructSize size{4, 0};
// blob_index and file_size fill bytes 8 to 15, blob_offset takes 16 to 23 and flags 24 to 27, so
// 28 bytes round up to four words.
inline constexpr uint32_t address = 0, memory_size = 4, blob_index = 8, file_size = 12, blob_offset = 16, flags = 24;
}  // namespace segment

namespace binding {
inline constexpr StructSize size{0, 4};
inline constexpr uint16_t name = 0, dtype = 1, shape = 2, slices = 3;
}  // namespace binding

namespace region_slice {
inline constexpr StructSize size{3, 0};
inline constexpr uint32_t tile = 0, tile_address = 4, file_offset = 8, size_bytes = 16;
}  // namespace region_slice

namespace host_exchange {
inline constexpr StructSize size{2, 3};
// command_offset is 64 bits, so it starts at byte 8, after the two 32-bit fields.
inline constexpr uint32_t startup_mark = 0, command_page = 4, command_offset = 8;
inline constexpr uint16_t pages = 0, attach_order = 1, calls = 2;
}  // namespace host_exchange

namespace host_page {
inline constexpr StructSize size{2, 0};
// Bytes 4 to 7 stay unused so that size_bytes sits 8-byte aligned.
inline constexpr uint32_t index = 0, size_bytes = 8;
}  // namespace host_page

namespace host_call {
inline constexpr StructSize size{1, 3};
inline constexpr uint32_t command = 0, phases = 4;
inline constexpr uint16_t name = 0, inputs = 1, outputs = 2;
}  // namespace host_call

namespace host_slice {
inline constexpr StructSize size{4, 0};
inline constexpr uint32_t page = 0, page_offset = 8, file_offset = 16, size_bytes = 24;
}  // namespace host_slice

namespace entry_point {
inline constexpr StructSize size{1, 1};
inline constexpr uint32_t command = 0, external_syncs = 4;
inline constexpr uint16_t name = 0;
}  // namespace entry_point

namespace device_config_write {
inline constexpr StructSize size{1, 0};
inline constexpr uint32_t offset = 0, value = 4;
}  // namespace device_config_write

namespace profile {
inline constexpr StructSize size{2, 1};
// clock_hz is 64 bits at byte 8; bytes 4 to 7 are unused.
inline constexpr uint32_t schema_version = 0, clock_hz = 8;
inline constexpr uint16_t tiles = 0;
}  // namespace profile

namespace tile_profile {
inline constexpr StructSize size{1, 1};
inline constexpr uint32_t physical_tile = 0;
inline constexpr uint16_t samples = 0;
}  // namespace tile_profile

namespace cycle_sample {
inline constexpr StructSize size{1, 1};
inline constexpr uint32_t start_cycle = 0, end_cycle = 4;
inline constexpr uint16_t step = 0;
}  // namespace cycle_sample

namespace profile_step {
inline constexpr StructSize size{2, 3};
// kind sits at byte 12 and is written as 16 bits.
inline constexpr uint32_t local_index = 0, phase = 4, epoch = 8, kind = 12;
inline constexpr uint16_t operation = 0, kernel = 1, metadata = 2;
}  // namespace profile_step

namespace metadata_entry {
inline constexpr StructSize size{0, 2};
inline constexpr uint16_t name = 0, value = 1;
}  // namespace metadata_entry

namespace memory_profile {
inline constexpr StructSize size{2, 1};
inline constexpr uint32_t schema_version = 0, memory_base = 4, memory_size = 8;
inline constexpr uint16_t tiles = 0;
}  // namespace memory_profile

namespace tile_memory {
inline constexpr StructSize size{1, 1};
inline constexpr uint32_t logical_tile = 0, physical_tile = 4;
inline constexpr uint16_t regions = 0;
}  // namespace tile_memory

namespace memory_region {
inline constexpr StructSize size{5, 2};
// has_tensor_bit is a bit offset: bit 64 is bit 0 of byte 8. The last field ends at byte 40,
// giving five words.
inline constexpr uint32_t address = 0, size_bytes = 4, has_tensor_bit = 64, tensor = 16, live_from = 24, live_until = 32;
inline constexpr uint16_t category = 0, name = 1;
}  // namespace memory_region

}  // namespace ipu_package::layout
